#!/usr/bin/env bash
# Builds the program, installs it into a folder of its own and puts it in this user's desktop menu.
#
#   tools/install.sh [DIR [BUILD]]
#
# DIR defaults to ~/Piaskownica. The program saves its snapshots beside itself, in DIR/bin, so DIR
# must be a folder you can write. BUILD names a build folder that is already built; without it the
# program is built in build/ first, as tools/run.sh does.
set -euo pipefail
cd "$(dirname "$0")/.."

prefix=${1:-$HOME/Piaskownica}
build=${2:-}
if [ -z "$build" ]; then
  bash tools/install-deps.sh
  build=build
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
  cmake --build "$build" -j "$(nproc)"
fi

mkdir -p "$prefix"
prefix=$(cd "$prefix" && pwd)
if [ ! -w "$prefix" ]; then
  echo "install.sh: $prefix is not writable, and the program saves its snapshots there (in bin/)" >&2
  exit 1
fi
cmake --install "$build" --prefix "$prefix"

# The menu entry and its icon where the desktop looks for this user's own programs.
data=${XDG_DATA_HOME:-$HOME/.local/share}
if [ ! "$prefix/share" -ef "$data" ]; then
  mkdir -p "$data/applications"
  install -m 644 "$prefix/share/applications/piaskownica.desktop" "$data/applications/piaskownica.desktop"
  for icon in "$prefix"/share/icons/hicolor/*/apps/piaskownica.png; do
    size=$(basename "$(dirname "$(dirname "$icon")")")
    install -D -m 644 "$icon" "$data/icons/hicolor/$size/apps/piaskownica.png"
  done
fi
# File managers find the programs that open a kind of file in the folder's MIME cache: without the
# entry there, BMP files would not offer "Open With Piaskownica".
if command -v update-desktop-database >/dev/null; then
  update-desktop-database -q "$data/applications" || true
fi
# A theme folder with a cache would hide the new icon until the cache is made again.
if [ -f "$data/icons/hicolor/icon-theme.cache" ] && command -v gtk-update-icon-cache >/dev/null; then
  gtk-update-icon-cache -q -t "$data/icons/hicolor" || true
fi

echo "Installed in $prefix; \"Piaskownica\" is in the desktop's menu."
echo "Start it from there or as $prefix/bin/piaskownica; snapshots you save go to $prefix/bin."
