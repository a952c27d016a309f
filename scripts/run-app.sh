#!/usr/bin/env bash
# Opens the desktop program of a built tree (`make run`).
#
#   scripts/run-app.sh --check-display   only checks that there is a display (before `make run` builds)
#   scripts/run-app.sh [BUILD]           opens the program of the build tree BUILD (default build/)
#
# With the real model archives that `make models MODELS=...` put into resources/models/, the program
# unpacks them into your own data directory and runs there. Without them it runs on the stand-in
# pack of the build tree (tiny generated test models, packed by the build's target standin_resources)
# with a data directory of its own under the build tree, and says so on its first line.
# MARROWFIND_DATA_DIR and MARROWFIND_RESOURCE_DIR, which this script sets for that run, are meant for
# development and tests only.
set -euo pipefail

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "make run opens the Marrowfind window, which needs a graphical desktop, but no display is set (DISPLAY and WAYLAND_DISPLAY are empty). Run it in a desktop session, or on a virtual display: xvfb-run -a dbus-run-session -- make run" >&2
  exit 1
fi
[ "${1:-}" = "--check-display" ] && exit 0

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$(cd "${1:-build}" && pwd)"
program="$build/bin/marrowfind"
registry_ids=(bge-base-en-v1.5 florence2-base-onnx)

real="$root/resources"
have_real=1
for id in "${registry_ids[@]}"; do
  [ -f "$real/models/$id.tar.zst" ] || have_real=0
done
if [ "$have_real" = 1 ] && [ ! -e "$real/STAND-IN" ]; then
  echo "Running Marrowfind on the model archives in $real/models with your own data directory."
  MARROWFIND_RESOURCE_DIR="$real" exec "$program"
fi

stand_in="$build/stand-in-resources"
data="$build/stand-in-data"
echo "Running Marrowfind on STAND-IN models (tiny test models: they match words, not meaning, and give no real captions) with the data directory $data, not your own; see the README to set up the real models."
if [ ! -f "$stand_in/STAND-IN" ]; then
  cmake --build "$build" --target standin_resources >/dev/null
fi
mkdir -p "$data"
MARROWFIND_RESOURCE_DIR="$stand_in" MARROWFIND_DATA_DIR="$data" exec "$program"
