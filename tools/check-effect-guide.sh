#!/usr/bin/env bash
# Keeps docs/adding-an-effect.md true: its example, docs/examples/invert-effect.patch, must apply
# to a copy of this tree, build, and work in its own test, in the CLI and in the window's binding.
# Builds only what that needs, in build-effect-guide/ (kept, so a second run is incremental).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
patch=$root/docs/examples/invert-effect.patch
work=$root/build-effect-guide
jobs=${JOBS:-$(nproc)}

fail() {
    echo "check-effect-guide: $*" >&2
    echo "check-effect-guide: bring docs/examples/invert-effect.patch up to date (docs/adding-an-effect.md, last section)" >&2
    exit 1
}

# The tracked files as they stand in the working tree, uncommitted edits included, with the patch
# applied. The copy lies inside this repository; the ceiling keeps git apply from taking it for part
# of it.
stage=$work/stage
rm -rf "$stage"
mkdir -p "$stage"
git ls-files -z | tar --null -T - --ignore-failed-read -cf - | tar -xf - -C "$stage"
apply() { (cd "$stage" && GIT_CEILING_DIRECTORIES=$work git apply "$@" "$patch"); }
apply --check || fail "the patch no longer applies"
apply

# Into the tree that is built, file by file: a file whose bytes changed gets a fresh time, so the
# build sees it (even one that went back to older bytes); an unchanged one keeps its time, so a
# second run rebuilds only what changed.
src=$work/src
mkdir -p "$src"
(cd "$stage" && find . -type f -print0) | while IFS= read -r -d '' file; do
    if ! cmp -s "$stage/$file" "$src/$file"; then
        mkdir -p "$(dirname "$src/$file")"
        cp "$stage/$file" "$src/$file"
    fi
done
(cd "$src" && find . -type f -print0) | while IFS= read -r -d '' file; do
    [ -e "$stage/$file" ] || rm "$src/$file"
done

build_log=$work/build.log
{
    cmake -S "$src" -B "$work/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_COMPILE_WARNING_AS_ERROR=ON \
        && cmake --build "$work/build" -j "$jobs" --target effects_test piaskownica-cli window_test
} >"$build_log" 2>&1 || { cat "$build_log" >&2; fail "the patched tree does not build"; }
bin=$work/build/bin

# The example's own test, which must exist and pass.
tests=$("$bin/effects_test" --gtest_list_tests) || fail "effects_test does not start"
grep -q '^InvertColours\.' <<<"$tests" || fail "effects_test has no InvertColours tests"
"$bin/effects_test" --gtest_brief=1 >"$work/effects_test.log" 2>&1 || { cat "$work/effects_test.log" >&2; fail "effects_test fails"; }

# The CLI word, on a picture from an independent encoder: the result is the negative of the input.
scratch=$work/cli
rm -rf "$scratch"
mkdir -p "$scratch"
/usr/bin/python3 - "$scratch" <<'EOF'
import sys
from PIL import Image
folder = sys.argv[1]
im = Image.new('RGB', (5, 3))
im.putdata([(x * 60, y * 100, (x * 37 + y * 11) % 256) for y in range(3) for x in range(5)])
im.save(folder + '/in.bmp')
with open(folder + '/expected.ppm', 'wb') as out:
    out.write(b'P6\n5 3\n255\n' + bytes(255 - v for p in im.getdata() for v in p))
EOF
"$bin/piaskownica-cli" open "$scratch/in.bmp" invert save "$scratch/out.ppm" || fail "piaskownica-cli does not run invert"
cmp -s "$scratch/out.ppm" "$scratch/expected.ppm" || fail "piaskownica-cli open IN invert save OUT does not give the negative"
help=$("$bin/piaskownica-cli" --help) || fail "piaskownica-cli --help fails"
grep -q '^  invert ' <<<"$help" || fail "piaskownica-cli --help does not list invert"

# The window: button 3 bound to a handler that exists, 4 and 5 still placeholders. Through ctest,
# so that the tests get the screen and environment their CMake file gives them.
ctest --test-dir "$work/build" --output-on-failure --no-tests=error -R '^window_test\.(startState|freeButtonsRunTheModuleBesideTheProgram)$' \
    >"$work/window_test.log" 2>&1 || { cat "$work/window_test.log" >&2; fail "the window test fails"; }

echo "check-effect-guide: the invert example applies, builds and works"
