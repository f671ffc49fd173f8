#!/usr/bin/python3
"""Writes BMP files with two independent encoders, Pillow and ImageMagick, into OUTDIR.

For each file NAME.bmp it also writes NAME.rgb, the pixels an independent decoder reads from it
(Pillow, or ImageMagick for the files Pillow does not read): "W H\\n" and then W*H*3 bytes R, G, B,
top row first; where the picture has alpha, NAME.alpha holds W*H alpha bytes. manifest.txt lists
one file a line: "NAME BITS COMPRESSION HEADERSIZE DECODER", BITS being the bits of the picture
as read. Each file is checked to really be the variant it is listed as, so that a change in either
tool fails here and not as a puzzling pixel difference.

Neither tool writes the kinds of BMP that hold a whole PNG or JPEG file, or OS/2's Huffman 1D
code, so for those the tools write the payload (a PNG or JPEG file; a CCITT group 3 TIFF from
Pillow's libtiff, whose strip is the Huffman data) and this script puts a BMP header around it.
The pixels to expect come from decoding the payload with Pillow (which keeps the high byte of a
16-bit channel where we round: those files are listed with the decoder "pillow-high-byte"), and
for the Huffman data from the picture libtiff was given. JPEG files are listed with the decoder "libjpeg": the test compares
them with libjpeg's own decode of the payload too.

Usage: make_encoder_bmps.py OUTDIR [CONVERT]
"""
import os
import struct
import subprocess
import sys
import warnings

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


def wrapped_bmp(payload, width, height, compression, header_size=40, bits=0, palette=b""):
    """A BMP file around `payload`: file header, an info header of `header_size` bytes (40, 64
    for OS/2 2.x, 124), the palette (4-byte entries), then the payload as the pixel data."""
    # biSize, biWidth, biHeight, biPlanes, biBitCount, biCompression, biSizeImage,
    # biXPelsPerMeter, biYPelsPerMeter, biClrUsed, biClrImportant; the rest of a longer header zero
    info = struct.pack("<IiiHHIIiiII", header_size, width, height, 1, bits, compression, len(payload),
                       2835, 2835, len(palette) // 4, 0)
    info += b"\0" * (header_size - len(info))
    offset = 14 + len(info) + len(palette)
    return b"BM" + struct.pack("<IHHI", offset + len(payload), 0, 0, offset) + info + palette + payload


def tiff_strips(path):
    """The image data of a TIFF file: its strips in order, joined (tags 273 and 279)."""
    tiff = Image.open(path)
    data = open(path, "rb").read()
    return b"".join(data[o:o + n] for o, n in zip(tiff.tag_v2[273], tiff.tag_v2[279]))


def fax_picture(width, height):
    """A 1-bit picture with runs of every length class: short ones, make-up codes (64 and up) and
    the extended make-up codes (1792 and up) of wide rows."""
    im = Image.new("1", (width, height))
    px = im.load()
    for y in range(height):
        for x in range(width):
            if y % 4 == 0:
                on = (x * 7 + y * 3) % 5 < 2
            elif y % 4 == 1:
                start = (y * 97) % 300
                on = (start <= x < start + 1800 + 40 * y) != (y % 8 == 5)
            elif y % 4 == 2:
                on = (x // (y + 1)) % 2 == 0
            else:
                on = x % 3 == 0 or x > width - 70
            px[x, y] = 255 if on else 0
    return im


def main():
    # Pillow warns about a palette PNG's tRNS held as bytes, which is how PNG holds it.
    warnings.filterwarnings("ignore", message="Palette images with Transparency")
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

    def record_wrapped(name, data, bits, compression, header_size, expected, decoder, alpha=None):
        """A BMP we wrapped ourselves, with the pixels expected of it."""
        with open(os.path.join(outdir, name + ".bmp"), "wb") as out:
            out.write(data)
        dump(os.path.join(outdir, name + ".rgb"), expected)
        if alpha is not None:
            with open(os.path.join(outdir, name + ".alpha"), "wb") as out:
                out.write(alpha.tobytes())
        lines.append("%s %d %d %d %s" % (name, bits, compression, header_size, decoder))

    # PNG files inside BMPs (biCompression 5): Pillow's and ImageMagick's.
    p_trns = base_rgb().quantize(60)
    pngs = {
        "png_pil_rgb": (lambda p: base_rgb().save(p, "PNG"), 24),
        "png_pil_rgba": (lambda p: base_rgba().save(p, "PNG"), 32),
        "png_pil_palette_trns": (lambda p: p_trns.save(p, "PNG", transparency=bytes(range(0, 240, 4))), 32),
        "png_pil_grey": (lambda p: base_rgb().convert("L").save(p, "PNG"), 24),
        "png_pil_1bit": (lambda p: base_rgb().convert("1").save(p, "PNG"), 24),
        "png_im_interlaced": (lambda p: subprocess.run([convert, rgb_png, "-interlace", "PNG", "png24:" + p], check=True), 24),
        "png_im_48bit": (lambda p: subprocess.run([convert, "-size", "%dx%d" % (WIDTH, HEIGHT), "gradient:#0102F3-#FE7F09",
                                                   "-depth", "16", "png48:" + p], check=True), 24),
        "png_im_grey_alpha": (lambda p: subprocess.run([convert, rgba_png, "-colorspace", "Gray", "png:" + p], check=True), 32),
    }
    for name, (write, bits) in pngs.items():
        payload_path = os.path.join(outdir, name + ".png")
        write(payload_path)
        png = Image.open(payload_path)
        png.load()
        header = 124 if name.endswith("interlaced") else 40
        decoder = "pillow"
        if name == "png_im_48bit":
            if open(payload_path, "rb").read()[24] != 16:
                sys.exit("%s: expected a 16-bit PNG" % name)
            # Decoders narrow 16-bit channels differently: Pillow keeps the high byte, we round.
            decoder = "pillow-high-byte"
        if name == "png_im_interlaced" and not png.info.get("interlace"):
            sys.exit("%s: expected an interlaced PNG" % name)
        alpha = png.convert("RGBA").getchannel("A") if bits == 32 else None
        record_wrapped(name, wrapped_bmp(open(payload_path, "rb").read(), WIDTH, HEIGHT, 5, header), bits, 5, header,
                       png, decoder, alpha)

    # JPEG files inside BMPs (biCompression 4).
    jpegs = {
        "jpeg_pil": lambda p: base_rgb().save(p, "JPEG", quality=90),
        "jpeg_pil_progressive": lambda p: base_rgb().save(p, "JPEG", quality=80, progressive=True),
        "jpeg_pil_grey": lambda p: base_rgb().convert("L").save(p, "JPEG"),
        "jpeg_im": lambda p: subprocess.run([convert, rgb_png, "jpg:" + p], check=True),
        "jpeg_im_444_restarts": lambda p: subprocess.run([convert, rgb_png, "-sampling-factor", "1x1", "-define",
                                                          "jpeg:restart-interval=2", "jpg:" + p], check=True),
    }
    for name, write in jpegs.items():
        payload_path = os.path.join(outdir, name + ".jpg")
        write(payload_path)
        record_wrapped(name, wrapped_bmp(open(payload_path, "rb").read(), WIDTH, HEIGHT, 4), 24, 4, 40,
                       Image.open(payload_path), "libjpeg")

    # OS/2 Huffman 1D (biCompression 3, 1 bit, 64-byte header): libtiff's CCITT group 3 code, one
    # dimension (T4Options 0), EOL before each row. libtiff codes runs of 0 bits as white and 1
    # bits as black, whatever the photometric tag says; we read white runs as index 0. BMP rows
    # run bottom-up, so the picture read is the TIFF's upside down.
    palette = bytes([40, 30, 200, 0, 90, 220, 10, 0])  # index 0 (white runs) red-ish, index 1 green-ish
    colours = [(200, 30, 40), (10, 220, 90)]
    for name, (width, height) in {"huffman_libtiff": (WIDTH, HEIGHT), "huffman_libtiff_wide": (2650, 12)}.items():
        picture = fax_picture(width, height)
        tiff_path = os.path.join(outdir, name + ".tif")
        picture.save(tiff_path, compression="group3")
        tiff = Image.open(tiff_path)
        if tiff.tag_v2.get(259) != 3 or tiff.tag_v2.get(292, 0) & 1 or tiff.tag_v2.get(266, 1) != 1:
            sys.exit("%s: expected one-dimensional group 3, most significant bit first" % name)
        # The bits libtiff coded: Pillow hands it 1 for white under MinIsBlack, 0 under MinIsWhite.
        white_is_one = tiff.tag_v2.get(262) == 1
        expected = Image.new("RGB", (width, height))
        source = picture.load()
        out = expected.load()
        for y in range(height):
            for x in range(width):
                bit = (source[x, y] != 0) == white_is_one
                out[x, height - 1 - y] = colours[bit]
        record_wrapped(name, wrapped_bmp(tiff_strips(tiff_path), width, height, 3, 64, 1, palette), 1, 3, 64,
                       expected, "libtiff")

    with open(os.path.join(outdir, "manifest.txt"), "w") as out:
        out.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
