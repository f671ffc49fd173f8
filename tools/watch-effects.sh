#!/usr/bin/env bash
# Rebuilds the effects module, piaskownica-effects, each time a .cpp or .h file under effects/
# (its folders included) is saved, so that the next click on "3", "4" or "5" runs the new code:
# edit, save, click. The compiler's errors show as they come; while a build fails, a click
# rebuilds too and shows the first of them, and runs no effect.
#
# Usage: tools/watch-effects.sh [BUILD_FOLDER]    (default: build, as tools/run.sh makes it)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}

command -v inotifywait >/dev/null || { echo "watch-effects: inotifywait is missing: run tools/install-deps.sh (inotify-tools)" >&2; exit 1; }
[ -f "$build/CMakeCache.txt" ] || { echo "watch-effects: $build is no build folder: run tools/run.sh, or cmake -S . -B $build, first" >&2; exit 1; }

rebuild() {
    # The lock on the build folder is the one a click takes before it rebuilds a stale module:
    # two builds at once in one folder would spoil ninja's records.
    if flock "$build" cmake --build "$build" --target piaskownica-effects; then
        echo "watch-effects: $(date +%T) built $build/bin/piaskownica-effects.so: click \"3\", \"4\" or \"5\""
    else
        echo "watch-effects: $(date +%T) the build failed; a click shows its first errors and runs no effect"
    fi
}

rebuild
echo "watch-effects: watching the .cpp and .h files under effects/ (Ctrl+C ends)"
# The folders, not the files: an editor may save in place (close_write) or write a new file and
# rename it over the old one (moved_to), which a watch on the file itself would lose; --recursive
# watches folders made later too.
inotifywait --monitor --recursive --quiet --event close_write,moved_to,delete,moved_from --format '%w%f' effects |
    while IFS= read -r name; do
        case "$name" in
        *.cpp | *.h) rebuild ;;
        esac
    done
