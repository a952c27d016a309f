#!/usr/bin/env bash
# Opens the desktop program of a built tree (`make run`).
#
# With the real model archives that `make models MODELS=...` put into resources/models/, the program
# unpacks them into your own data directory and runs there. Without them it runs on the stand-in
# pack (tiny generated test models, built by `make models` when missing) with a data directory of its
# own under the build tree, and says so on its first line. MARROWFIND_DATA_DIR and
# MARROWFIND_RESOURCE_DIR, which this script sets for that run, are meant for development and tests only.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$(cd "${1:-build}" && pwd)"
program="$build/bin/marrowfind"
registry_ids=(bge-base-en-v1.5 florence2-base-onnx)

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "make run opens the Marrowfind window, which needs a graphical desktop, but no display is set (DISPLAY and WAYLAND_DISPLAY are empty)." >&2
  exit 1
fi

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
  bash "$root/scripts/make-models.sh" --stand-in "$stand_in" >/dev/null
fi
mkdir -p "$data"
MARROWFIND_RESOURCE_DIR="$stand_in" MARROWFIND_DATA_DIR="$data" exec "$program"
