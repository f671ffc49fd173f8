#!/usr/bin/python3
"""Decodes a BMP file with an independent decoder and prints what it read.

Usage: bmp_pixels.py pillow|magick FILE

Output: a line "WIDTH HEIGHT ALPHA" (ALPHA 1 when the decoder gives the picture an alpha channel),
then one line of hex RGBA bytes, rows from the top. Exit status 2 when the decoder refuses the file.
"""

import subprocess
import sys


def pillow(path):
    from PIL import Image

    try:
        with Image.open(path) as image:
            image.load()
            has_alpha = "A" in image.mode
            return image.width, image.height, has_alpha, image.convert("RGBA").tobytes()
    except Exception as error:  # Pillow raises several kinds for files it does not read
        raise Refused(str(error))


def magick(path):
    info = subprocess.run(["/usr/bin/identify", "-format", "%w %h %A\n", path], capture_output=True, text=True)
    if info.returncode != 0 or not info.stdout:
        raise Refused(info.stderr.strip())
    width, height, alpha = info.stdout.split("\n")[0].split()
    pixels = subprocess.run(["/usr/bin/convert", path, "-depth", "8", "rgba:-"], capture_output=True)
    if pixels.returncode != 0:
        raise Refused(pixels.stderr.decode(errors="replace").strip())
    return int(width), int(height), alpha.lower() in ("true", "blend"), pixels.stdout


class Refused(Exception):
    pass


def main():
    decoder, path = sys.argv[1], sys.argv[2]
    try:
        width, height, has_alpha, rgba = {"pillow": pillow, "magick": magick}[decoder](path)
    except Refused as error:
        print("refused:", error)
        return 2
    print(width, height, 1 if has_alpha else 0)
    print(rgba.hex())
    return 0


if __name__ == "__main__":
    sys.exit(main())
