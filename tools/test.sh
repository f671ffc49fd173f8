#!/usr/bin/env bash
# Builds everything and runs every test, on a fresh Debian 12 machine too.
set -euo pipefail
cd "$(dirname "$0")/.."

bash tools/install-deps.sh

jobs=$(nproc)
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_COMPILE_WARNING_AS_ERROR=ON
cmake --build build -j "$jobs"
ctest --test-dir build --output-on-failure -j "$jobs"

# The example of docs/adding-an-effect.md still applies to this tree, builds and works.
JOBS=$jobs bash tools/check-effect-guide.sh

# The same suite again under AddressSanitizer and UndefinedBehaviorSanitizer, with the fuzz corpus
# replay among its tests (the address-space limit test skips itself there).
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPIASKOWNICA_SANITIZE=ON -DCMAKE_COMPILE_WARNING_AS_ERROR=ON
cmake --build build-asan -j "$jobs"
UBSAN_OPTIONS=print_stacktrace=1 ctest --test-dir build-asan --output-on-failure -j "$jobs"
