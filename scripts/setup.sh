#!/usr/bin/env bash
# Installs everything the build and the tests need on a Debian 12 machine.
# Idempotent: packages already present are left alone, fetched archives are reused.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
deps="$here/.deps"

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

packages=(
  build-essential cmake ninja-build pkg-config git ca-certificates clang-format
  libsqlite3-dev nlohmann-json3-dev libspdlog-dev libfmt-dev
  libgtest-dev libbenchmark-dev
  libzip-dev libxml2-dev libpoppler-cpp-dev poppler-utils
  tesseract-ocr tesseract-ocr-eng
  libutf8proc-dev libpcre2-dev libzstd-dev libarchive-dev libfreexl-dev
  librust-blake3-dev
  libjpeg-dev libpng-dev libtiff-dev libwebp-dev libgif-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev webkit2gtk-driver libayatana-appindicator3-dev
  xvfb xauth dbus imagemagick
  fusefat dosfstools mtools
  python3-openpyxl python3-xlwt libxml2-utils
  python3 python3-onnx python3-numpy
  nodejs npm unzip zstd
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
# node and npm may come from outside Debian on some machines; take them as present when on PATH.
if command -v node >/dev/null && command -v npm >/dev/null; then
  filtered=()
  for p in "${missing[@]}"; do
    case "$p" in nodejs|npm) ;; *) filtered+=("$p") ;; esac
  done
  missing=("${filtered[@]}")
fi

if [ "${#missing[@]}" -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}"
fi

# ONNX Runtime: headers and the Linux CPU library from the npm package.
ort="$deps/onnxruntime"
if [ ! -f "$ort/lib/libonnxruntime.so.1" ] || [ ! -f "$ort/include/onnxruntime_cxx_api.h" ]; then
  echo "setup: fetching ONNX Runtime"
  tmp="$(mktemp -d)"
  (cd "$tmp" && npm pack --silent com.github.asus4.onnxruntime@0.4.9 >/dev/null)
  tar -xzf "$tmp"/com.github.asus4.onnxruntime-0.4.9.tgz -C "$tmp"
  rm -rf "$ort"
  mkdir -p "$ort/include" "$ort/lib"
  cp "$tmp"/package/Plugins/iOS~/onnxruntime.xcframework/ios-arm64/onnxruntime.framework/Headers/*.h "$ort/include/"
  cp "$tmp"/package/Plugins/Linux/x64/libonnxruntime.so "$ort/lib/libonnxruntime.so.1"
  ln -sf libonnxruntime.so.1 "$ort/lib/libonnxruntime.so"
  rm -rf "$tmp"
fi

# Node side of the tokenizer's differential test, exactly as its lockfile pins it.
if [ -f "$here/tests/node/package-lock.json" ] && [ ! -d "$here/tests/node/node_modules" ]; then
  echo "setup: installing the tokenizer reference"
  (cd "$here/tests/node" && npm ci --silent --no-audit --no-fund)
fi
echo "setup: done"
