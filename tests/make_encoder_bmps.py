#!/usr/bin/python3
"""Writes BMP files with two independent encoders, Pillow and ImageMagick, into OUTDIR.

For each file NAME.bmp it also writes NAME.rgb, the pixels an independent decoder reads from it
(Pillow, or ImageMagick for the files Pillow does not read): "W H\\n" and then W*H*3 bytes R, G, B,
top row first. manifest.txt lists one file a line: "NAME BITS COMPRESSION HEADERSIZE DECODER".
Each file is checked to really be the variant it is listed as, so that a change in either tool
fails here and not as a puzzling pixel difference.

Usage: make_encoder_bmps.py OUTDIR [CONVERT]
"""
import os
import struct
import subprocess
import sys

from PIL import Image

WIDTH, HEIGHT = 37, 13  # odd width: rows need padding in every format


def base_rgb():
    im = Image.new("RGB", (WIDTH, HEIGHT))
    px = im.load()
    for y in range(HEIGHT):
        for x in range(WIDTH):
            px[x, y] = ((x * 7 + y * 3) % 256, (x * 13 + y * 29) % 256, (x * x + y * y * 5) % 256)
    return im


def base_rgba():
    im = base_rgb().convert("RGBA")
    px = im.load()
    for y in range(HEIGHT):
        for x in range(WIDTH):
            r, g, b, _ = px[x, y]
            px[x, y] = (r, g, b, (x * 17 + y * 11) % 256)
    return im


def header_of(path):
    data = open(path, "rb").read()
    size = struct.unpack_from("<I", data, 14)[0]
    if size == 12:
        bits = struct.unpack_from("<H", data, 24)[0]
        return bits, 0, size
    bits = struct.unpack_from("<H", data, 28)[0]
    compression = struct.unpack_from("<I", data, 30)[0]
    return bits, compression, size


def dump(path, image):
    rgb = image.convert("RGB")
    with open(path, "wb") as out:
        out.write(b"%d %d\n" % rgb.size)
        out.write(rgb.tobytes())


def main():
    outdir = sys.argv[1]
    convert = sys.argv[2] if len(sys.argv) > 2 else "/usr/bin/convert"
    os.makedirs(outdir, exist_ok=True)
    rgb_png = os.path.join(outdir, "base_rgb.png")
    rgba_png = os.path.join(outdir, "base_rgba.png")
    base_rgb().save(rgb_png)
    base_rgba().save(rgba_png)

    # name: (how to write it, bits, compression, header size)
    pillow = {
        "pil_1": (lambda p: base_rgb().convert("1").save(p), 1, 0, 40),
        "pil_grey8": (lambda p: base_rgb().convert("L").save(p), 8, 0, 40),
        "pil_8": (lambda p: base_rgb().quantize(200).save(p), 8, 0, 40),
        "pil_24": (lambda p: base_rgb().save(p), 24, 0, 40),
        # Pillow writes RGBA as plain 32-bit (BI_RGB): the alpha byte is there but unused.
        "pil_32": (lambda p: base_rgba().save(p), 32, 0, 40),
    }
    magick = {
        "im_1": ([rgb_png, "-monochrome", "bmp3:%s"], 1, 0, 40),
        "im_4": ([rgb_png, "-colors", "12", "-type", "Palette", "-compress", "None", "bmp3:%s"], 4, 0, 40),
        "im_8": ([rgb_png, "-colors", "200", "-type", "Palette", "-compress", "None", "bmp3:%s"], 8, 0, 40),
        "im_rle8": ([rgb_png, "-colors", "200", "-compress", "RLE", "bmp3:%s"], 8, 1, 40),
        "im_rle8_v5": ([rgb_png, "-colors", "200", "-compress", "RLE", "bmp:%s"], 8, 1, 124),
        "im_24": ([rgb_png, "-type", "TrueColor", "bmp3:%s"], 24, 0, 40),
        "im_24_v5": ([rgb_png, "-type", "TrueColor", "bmp:%s"], 24, 0, 124),
        "im_32_alpha_v5": ([rgba_png, "bmp:%s"], 32, 3, 124),
        "im_565": ([rgb_png, "-define", "bmp:subtype=RGB565", "bmp:%s"], 16, 3, 124),
        "im_555": ([rgb_png, "-define", "bmp:subtype=RGB555", "bmp:%s"], 16, 3, 124),
        "im_1555": ([rgba_png, "-define", "bmp:subtype=ARGB1555", "bmp:%s"], 16, 3, 124),
        "im_4444": ([rgba_png, "-define", "bmp:subtype=ARGB4444", "bmp:%s"], 16, 3, 124),
        "im_os2_24": ([rgb_png, "-type", "TrueColor", "bmp2:%s"], 24, 0, 12),
        "im_os2_8": ([rgb_png, "-colors", "200", "-type", "Palette", "bmp2:%s"], 8, 0, 12),
    }

    lines = []

    def record(name, bits, compression, header_size):
        path = os.path.join(outdir, name + ".bmp")
        got = header_of(path)
        if got != (bits, compression, header_size):
            sys.exit("%s: expected bits/compression/header %s, the encoder wrote %s"
                     % (name, (bits, compression, header_size), got))
        try:
            dump(os.path.join(outdir, name + ".rgb"), Image.open(path))
            decoder = "pillow"
        except Exception:
            subprocess.run([convert, path, "-depth", "8", "rgb:" + os.path.join(outdir, name + ".raw")], check=True)
            raw = open(os.path.join(outdir, name + ".raw"), "rb").read()
            with open(os.path.join(outdir, name + ".rgb"), "wb") as out:
                out.write(b"%d %d\n" % (WIDTH, HEIGHT))
                out.write(raw)
            decoder = "imagemagick"
        lines.append("%s %d %d %d %s" % (name, bits, compression, header_size, decoder))

    for name, (write, bits, compression, header_size) in pillow.items():
        write(os.path.join(outdir, name + ".bmp"))
        record(name, bits, compression, header_size)
    for name, (args, bits, compression, header_size) in magick.items():
        target = os.path.join(outdir, name + ".bmp")
        subprocess.run([convert] + [a % target if "%s" in a else a for a in args], check=True)
        record(name, bits, compression, header_size)

    with open(os.path.join(outdir, "manifest.txt"), "w") as out:
        out.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
