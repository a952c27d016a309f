#!/usr/bin/env bash
# Runs every test of a configured and built tree. The window tests open the real program, so the
# suite runs on a virtual display with a session bus of its own. What each heavy test costs is
# declared to ctest (cmake/module.cmake): test-resources.json says how many web engines may run at
# once.
set -euo pipefail
build="${1:-build}"
bash "$(dirname "$0")/check-format.sh"
cd "$build"
exec xvfb-run -a -s "-screen 0 1600x1000x24" dbus-run-session -- \
  ctest --output-on-failure -j "$(nproc)" --timeout 600 --resource-spec-file test-resources.json
