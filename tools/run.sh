#!/usr/bin/env bash
# Builds the program and opens its window.
set -euo pipefail
cd "$(dirname "$0")/.."

bash tools/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
# The programs and what they load, not the tests: tools/test.sh builds those.
cmake --build build -j "$(nproc)" --target programs
if [ -x build/bin/piaskownica ]; then
  # Without a display the program says so itself.
  exec build/bin/piaskownica
fi
exec build/bin/piaskownica-cli --help
