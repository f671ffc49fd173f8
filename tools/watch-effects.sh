#!/usr/bin/env bash
# Rebuilds the effects module, piaskownica-effects, each time effects/FreeButtons.cpp is saved, so
# that the next click on "3", "4" or "5" runs the new code: edit, save, click. The compiler's errors
# show as they come; while a build fails the window keeps the effects it has.
#
# Usage: tools/watch-effects.sh [BUILD_FOLDER]    (default: build, as tools/run.sh makes it)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}

command -v inotifywait >/dev/null || { echo "watch-effects: inotifywait is missing: run tools/install-deps.sh (inotify-tools)" >&2; exit 1; }
[ -f "$build/CMakeCache.txt" ] || { echo "watch-effects: $build is no build folder: run tools/run.sh, or cmake -S . -B $build, first" >&2; exit 1; }

rebuild() {
    if cmake --build "$build" --target piaskownica-effects; then
        echo "watch-effects: $(date +%T) built $build/bin/piaskownica-effects.so: click \"3\", \"4\" or \"5\""
    else
        echo "watch-effects: $(date +%T) the build failed; the window keeps the effects it has"
    fi
}

rebuild
echo "watch-effects: watching effects/FreeButtons.cpp (Ctrl+C ends)"
# The folder, not the file: an editor may save in place (close_write) or write a new file and
# rename it over the old one (moved_to), which a watch on the file itself would lose.
inotifywait --monitor --quiet --event close_write,moved_to --format '%f' effects | while IFS= read -r name; do
    if [ "$name" = FreeButtons.cpp ]; then
        rebuild
    fi
done
