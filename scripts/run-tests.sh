#!/usr/bin/env bash
# Runs every test of a configured and built tree.
set -euo pipefail
build="${1:-build}"
bash "$(dirname "$0")/check-format.sh"
cd "$build"
ctest --output-on-failure -j "$(nproc)" --timeout 600
