#!/usr/bin/env bash
# Runs the given command with an X display and a session bus: as is when the caller already
# provides them (the test runner wraps the suite in xvfb-run and dbus-run-session), else inside a
# private Xvfb server and session bus of its own.
set -euo pipefail
if [[ -n "${DISPLAY:-}" && -n "${DBUS_SESSION_BUS_ADDRESS:-}" ]]; then
  exec "$@"
fi
exec xvfb-run -a -s "-screen 0 1280x800x24" dbus-run-session -- "$@"
