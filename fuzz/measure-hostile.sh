#!/usr/bin/env bash
# Peak memory and time of the reader on the worst hostile files: each is written to a temporary
# folder and read under /usr/bin/time -v twice: from the file, as the program opens pictures
# (piaskownica-cli info), and from memory (the replay program's reader target, which first reads
# the whole file into a buffer, so its peak includes the file's size).
# Usage: fuzz/measure-hostile.sh BUILD_DIR   (a build without sanitizers, e.g. build)
set -euo pipefail
build=${1:?usage: measure-hostile.sh BUILD_DIR}
replay="$build/bin/piaskownica-fuzz-replay"
cli="$build/bin/piaskownica-cli"
for program in "$replay" "$cli"; do
    [ -x "$program" ] || { echo "no $program: build the project first" >&2; exit 1; }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

/usr/bin/python3 - "$work" <<'EOF'
import struct, sys
out = sys.argv[1]

def info(width, height, bits, compression=0, clr_used=0, size=40):
    # biSize, biWidth, biHeight, biPlanes, biBitCount, biCompression, biSizeImage, resolutions, biClrUsed, biClrImportant
    return struct.pack("<IiiHHIIiiII", size, width, height, 1, bits, compression, 0, 2835, 2835, clr_used, 0)

def bmp(header, palette=b"", pixels=b""):
    offset = 14 + len(header) + len(palette)
    return b"BM" + struct.pack("<IHHI", offset + len(pixels), 0, 0, offset) + header + palette + pixels

def grey(n):
    return b"".join(bytes([i * 255 // max(n - 1, 1)] * 3) + b"\0" for i in range(n))

cases = {
    "tiny-valid-2x2": bmp(info(2, 2, 24), pixels=bytes(16)),
    "24bit-65535x4096-in-60-bytes": bmp(info(65535, 4096, 24), pixels=bytes(6)),
    "32bit-topdown-16384x16384-in-60-bytes": bmp(info(16384, -16384, 32), pixels=bytes(6)),
    "width-65536": bmp(info(65536, 1, 24), pixels=bytes(6)),
    "8bit-clrused-ffffffff": bmp(info(4, 4, 8, clr_used=0xFFFFFFFF), grey(4), bytes(16)),
    "rle8-16384x16384-end-at-once": bmp(info(16384, 16384, 8, 1), grey(256), bytes([0, 1])),
    "rle4-16384x16384-end-at-once": bmp(info(16384, 16384, 4, 2), grey(16), bytes([0, 1])),
    "rle8-16384x16384-deltas-past-top": bmp(info(16384, 16384, 8, 1), grey(256),
                                            bytes([0, 2, 255, 255]) * 70 + bytes([255, 1, 0, 0, 255, 2, 0, 1])),
    "rle8-16384x16384-every-row-ended": bmp(info(16384, 16384, 8, 1), grey(256), bytes([1, 7, 0, 0]) * 16384 + bytes([0, 1])),
    "rle8-16384x16384-full-runs-1MiB": bmp(info(16384, 16384, 8, 1), grey(256), bytes([255, 9]) * (512 * 1024) + bytes([0, 1])),
    "1bit-16384x16384-complete": bmp(info(16384, 16384, 1), grey(2), bytes([0x5A]) * (32 << 20)),
    "24bit-8192x8192-complete": bmp(info(8192, 8192, 24), pixels=bytes([0x33]) * (8192 * 8192 * 3)),
}
for name, data in cases.items():
    with open(f"{out}/{name}.bmp", "wb") as f:
        f.write(data)
EOF

# Prints "peak-RSS-KiB wall-time" of one run.
measure() {
    /usr/bin/time -v -o "$work/time.txt" "$@" >/dev/null 2>&1 || true
    awk -F': ' '/Maximum resident set size/ {rss = $2} /Elapsed \(wall clock\)/ {wall = $2} END {print rss, wall}' "$work/time.txt"
}

printf '%-40s %10s  %-22s %-22s\n' "file" "bytes" "from file: KiB, wall" "from memory: KiB, wall"
for file in "$work"/*.bmp; do
    printf '%-40s %10s  %-22s %-22s\n' "$(basename "$file" .bmp)" "$(stat -c %s "$file")" \
        "$(measure "$cli" info "$file")" "$(measure "$replay" --target reader "$file")"
done
