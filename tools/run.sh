#!/usr/bin/env bash
# Builds the program and opens its window.
set -euo pipefail
cd "$(dirname "$0")/.."

bash tools/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j "$(nproc)"
if [ -x build/bin/piaskownica ]; then
  if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
    echo "piaskownica needs a desktop session: no DISPLAY or WAYLAND_DISPLAY is set." >&2
    exit 1
  fi
  exec build/bin/piaskownica
fi
exec build/bin/piaskownica-cli --help
