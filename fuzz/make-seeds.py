#!/usr/bin/env python3
"""Writes the fuzz seed corpus: one small valid BMP file of every variant we read.

The files are built byte by byte here, independently of our own writer, so that the fuzzers start
from every header kind, bit count, compression and palette shape. Usage: make-seeds.py [folder]
(default: corpus/seed beside this script). Widths are odd so that row padding is exercised.
"""

import io
import os
import struct
import sys
import zlib

BI_RGB, BI_RLE8, BI_RLE4, BI_BITFIELDS, BI_JPEG, BI_PNG, BI_ALPHABITFIELDS = 0, 1, 2, 3, 4, 5, 6
# In an OS/2 2.x header, 3 and 4 mean other things.
OS2_HUFFMAN1D, OS2_RLE24 = 3, 4


def palette_of(count, entry_size):
    entries = []
    for i in range(count):
        b, g, r = (i * 37) & 0xFF, (i * 91 + 17) & 0xFF, (255 - i * 53) & 0xFF
        entries.append(bytes([b, g, r]) + (b"\0" if entry_size == 4 else b""))
    return b"".join(entries)


def packed_rows(width, height, bits, value_of):
    """Uncompressed rows, bottom row first in file order as given by value_of(x, row_in_file)."""
    stride = ((bits * width + 31) // 32) * 4
    data = bytearray()
    for row in range(height):
        line = bytearray(stride)
        for x in range(width):
            v = value_of(x, row)
            if bits < 8:
                per_byte = 8 // bits
                shift = (per_byte - 1 - x % per_byte) * bits
                line[x // per_byte] |= (v & ((1 << bits) - 1)) << shift
            else:
                n = bits // 8
                line[x * n:x * n + n] = (v & ((1 << bits) - 1)).to_bytes(n, "little")
        data += line
    return bytes(data)


def bmp(info, palette=b"", masks_after=b"", pixels=b"", gap=b""):
    """A file header, the info header `info`, masks after a 40-byte header, palette, gap, pixels."""
    offset = 14 + len(info) + len(masks_after) + len(palette) + len(gap)
    size = offset + len(pixels)
    return b"BM" + struct.pack("<IHHI", size, 0, 0, offset) + info + masks_after + palette + gap + pixels


def info40(width, height, bits, compression=BI_RGB, image_size=0, clr_used=0, size=40):
    # biSize, biWidth, biHeight, biPlanes, biBitCount, biCompression, biSizeImage,
    # biXPelsPerMeter, biYPelsPerMeter, biClrUsed, biClrImportant
    return struct.pack("<IiiHHIIiiII", size, width, height, 1, bits, compression, image_size,
                       2835, 2835, clr_used, 0)


def with_masks(header, masks, total_size):
    """A 52/56/108/124-byte header: the 40 bytes, the masks, then zeros (colour space etc.)."""
    body = header + b"".join(struct.pack("<I", m) for m in masks)
    if total_size >= 108:
        body += struct.pack("<I", 0x73524742)  # bV4CSType 'sRGB'
    return body + b"\0" * (total_size - len(body))


def core12(width, height, bits):
    # bcSize, bcWidth, bcHeight, bcPlanes, bcBitCount
    return struct.pack("<IHHHH", 12, width, height, 1, bits)


def rle8_stream():
    """A 7x4 RLE8 picture with runs, an odd literal (padded), a delta, end of line and end of bitmap."""
    return bytes([
        3, 1, 0, 4, 2, 3, 4, 5,          # row 0: run of 3 x index 1, literal 2 3 4 5
        0, 0,                            # end of line
        7, 6,                            # row 1: run of 7 x index 6
        0, 0,
        0, 3, 7, 8, 9, 0,                # row 2: literal of 3 (padded to even), then
        0, 2, 2, 1,                      # delta right 2, up 1: to (5, 3)
        2, 2,                            # run of 2 x index 2
        0, 1,                            # end of bitmap
    ])


def rle4_stream():
    """A 7x4 RLE4 picture: alternating runs, odd literal counts, a delta, end of line and bitmap."""
    return bytes([
        5, 0x12,                         # row 0: 1 2 1 2 1
        0, 0,
        0, 5, 0x34, 0x56, 0x70, 0,       # row 1: literal of 5 pixels (3 bytes, padded to 4)
        2, 0xAB,
        0, 0,
        0, 3, 0xCD, 0xE0,                # row 2: literal of 3 pixels (2 bytes, even already)
        0, 2, 1, 1,                      # delta right 1, up 1
        3, 0xF1,
        0, 1,
    ])


def rle24_stream():
    """A 7x4 OS/2 RLE24 picture: runs of B, G, R pixels, an odd literal (9 bytes, padded), a delta."""
    return bytes([
        3, 10, 20, 30,                   # row 0: run of 3 x (B 10, G 20, R 30)
        0, 3, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0,  # literal of 3 pixels, padded to even
        1, 200, 100, 50,                 # run of 1
        0, 0,                            # end of line
        7, 255, 0, 128,                  # row 1: run of 7
        0, 0,
        0, 4, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 0, 0,  # row 2: literal of 4 pixels (12 bytes, even)
        0, 2, 1, 1,                      # delta right 1, up 1
        2, 1, 1, 1,
        0, 1,                            # end of bitmap
    ])


def huffman_stream():
    """A 7x4 OS/2 Huffman 1D picture (T.4 codes, most significant bit first): an EOL before each
    row, then white and black runs taking turns, starting with white."""
    rows = [
        "0111" + "10" + "0111",                  # white 2, black 3, white 2
        "00110101" + "0011" + "0111",            # white 0, black 5, white 2
        "000111" + "010" + "1000" + "11",        # white 1, black 1, white 3, black 2
        "1111",                                  # white 7
    ]
    bits = "".join("000000000001" + row for row in rows) + "000000000001" * 6  # and RTC
    bits += "0" * (-len(bits) % 8)
    return bytes(int(bits[i:i + 8], 2) for i in range(0, len(bits), 8))


def png_file(width, height, colour_type, rows, extra_chunks=(), interlace=0):
    """A PNG file: IHDR (8-bit), any extra chunks (PLTE, tRNS), one IDAT of the rows given as raw
    bytes with filter type 0 (rows must already be in Adam7 order when interlaced), IEND."""
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    ihdr = struct.pack(">IIBBBBB", width, height, 8, colour_type, 0, 0, interlace)
    raw = b"".join(b"\0" + row for row in rows)
    body = b"".join(chunk(kind, data) for kind, data in extra_chunks)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + body + chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b"")


def jpeg_file(width, height, progressive):
    """A small JPEG file from Pillow (libjpeg), the only seed that needs more than the standard library."""
    from PIL import Image
    im = Image.new("RGB", (width, height))
    im.putdata([((x * 37) & 255, (y * 61) & 255, (x * y * 13) & 255) for y in range(height) for x in range(width)])
    out = io.BytesIO()
    im.save(out, "JPEG", quality=75, progressive=progressive)
    return out.getvalue()


def main():
    folder = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus", "seed")
    os.makedirs(folder, exist_ok=True)
    w, h = 7, 4
    files = {}

    def index_pattern(bits):
        return lambda x, y: (x * 3 + y * 5) % (1 << bits)

    def value_pattern(x, y):
        return (x * 0x1F2E3D4C + y * 0x0A1B2C3D) & 0xFFFFFFFF

    # OS/2 1.x core header: 3-byte palette entries, always 2^bits of them.
    for bits in (1, 4, 8):
        files[f"core12-{bits}bit.bmp"] = bmp(core12(w, h, bits), palette_of(1 << bits, 3),
                                             pixels=packed_rows(w, h, bits, index_pattern(bits)))
    files["core12-24bit.bmp"] = bmp(core12(w, h, 24), pixels=packed_rows(w, h, 24, value_pattern))

    # OS/2 2.x: a 16-byte header stops after the bit count; a 64-byte one is 40 bytes plus OS/2 fields.
    files["os2v2-16-8bit.bmp"] = bmp(struct.pack("<IiiHH", 16, w, h, 1, 8), palette_of(256, 4),
                                     pixels=packed_rows(w, h, 8, index_pattern(8)))
    files["os2v2-64-4bit.bmp"] = bmp(info40(w, h, 4, size=64) + b"\0" * 24, palette_of(16, 4),
                                     pixels=packed_rows(w, h, 4, index_pattern(4)))

    # The 40-byte header in every uncompressed bit count.
    for bits in (1, 4, 8):
        files[f"info40-{bits}bit.bmp"] = bmp(info40(w, h, bits), palette_of(1 << bits, 4),
                                             pixels=packed_rows(w, h, bits, index_pattern(bits)))
    for bits in (16, 24, 32):
        files[f"info40-{bits}bit.bmp"] = bmp(info40(w, h, bits), pixels=packed_rows(w, h, bits, value_pattern))
    files["info40-24bit-topdown.bmp"] = bmp(info40(w, -h, 24), pixels=packed_rows(w, h, 24, value_pattern))
    files["info40-1bit-1x1.bmp"] = bmp(info40(1, 1, 1), palette_of(2, 4), pixels=bytes(4))
    # A short palette (clrUsed 3) with indices past it, and a gap before the pixels (bfOffBits).
    files["info40-8bit-clrused3.bmp"] = bmp(info40(w, h, 8, clr_used=3), palette_of(3, 4),
                                            pixels=packed_rows(w, h, 8, lambda x, y: x + y), gap=b"\xEE" * 6)
    files["info40-4bit-clrused5-topdown.bmp"] = bmp(info40(w, -h, 4, clr_used=5), palette_of(5, 4),
                                                    pixels=packed_rows(w, h, 4, index_pattern(4)))

    # Bit fields after a 40-byte header, and masks inside the longer headers.
    masks565 = (0xF800, 0x07E0, 0x001F)
    masks101010 = (0x3FF00000, 0x000FFC00, 0x000003FF)
    files["bitfields-16bit-565.bmp"] = bmp(info40(w, h, 16, BI_BITFIELDS), masks_after=struct.pack("<3I", *masks565),
                                           pixels=packed_rows(w, h, 16, value_pattern))
    files["bitfields-16bit-444.bmp"] = bmp(info40(w, h, 16, BI_BITFIELDS),
                                           masks_after=struct.pack("<3I", 0x0F00, 0x00F0, 0x000F),
                                           pixels=packed_rows(w, h, 16, value_pattern))
    files["bitfields-32bit-101010.bmp"] = bmp(info40(w, h, 32, BI_BITFIELDS), masks_after=struct.pack("<3I", *masks101010),
                                              pixels=packed_rows(w, h, 32, value_pattern))
    files["alphabitfields-32bit.bmp"] = bmp(info40(w, h, 32, BI_ALPHABITFIELDS),
                                            masks_after=struct.pack("<4I", 0xFF0000, 0xFF00, 0xFF, 0xFF000000),
                                            pixels=packed_rows(w, h, 32, value_pattern))
    files["info52-16bit-565.bmp"] = bmp(with_masks(info40(w, h, 16, BI_BITFIELDS, size=52), masks565, 52),
                                        pixels=packed_rows(w, h, 16, value_pattern))
    files["info56-32bit-alpha.bmp"] = bmp(with_masks(info40(w, h, 32, BI_BITFIELDS, size=56),
                                                     (0xFF0000, 0xFF00, 0xFF, 0xFF000000), 56),
                                          pixels=packed_rows(w, h, 32, value_pattern))
    files["v4-32bit-bitfields.bmp"] = bmp(with_masks(info40(w, h, 32, BI_BITFIELDS, size=108),
                                                     (0xFF, 0xFF00, 0xFF0000, 0xFF000000), 108),
                                          pixels=packed_rows(w, h, 32, value_pattern))
    files["v5-24bit.bmp"] = bmp(with_masks(info40(w, h, 24, size=124), (0, 0, 0, 0), 124),
                                pixels=packed_rows(w, h, 24, value_pattern))
    files["v5-16bit-565-topdown.bmp"] = bmp(with_masks(info40(w, -h, 16, BI_BITFIELDS, size=124), masks565 + (0,), 124),
                                            pixels=packed_rows(w, h, 16, value_pattern))
    files["v5-8bit.bmp"] = bmp(with_masks(info40(w, h, 8, size=124), (0, 0, 0, 0), 124), palette_of(256, 4),
                               pixels=packed_rows(w, h, 8, index_pattern(8)))

    # Run-length coded pictures.
    rle8 = rle8_stream()
    files["rle8.bmp"] = bmp(info40(w, h, 8, BI_RLE8, len(rle8), clr_used=10), palette_of(10, 4), pixels=rle8)
    rle4 = rle4_stream()
    files["rle4.bmp"] = bmp(info40(w, h, 4, BI_RLE4, len(rle4)), palette_of(16, 4), pixels=rle4)
    files["v5-rle8.bmp"] = bmp(with_masks(info40(w, h, 8, BI_RLE8, len(rle8), size=124), (0, 0, 0, 0), 124),
                               palette_of(256, 4), pixels=rle8)

    # OS/2 2.x 64-byte header: 24-bit RLE and Huffman 1D (two palette entries: white runs, black runs).
    files["os2v2-64-rle24.bmp"] = bmp(info40(w, h, 24, OS2_RLE24, size=64) + b"\0" * 24, pixels=rle24_stream())
    files["os2v2-64-huffman1d.bmp"] = bmp(info40(w, h, 1, OS2_HUFFMAN1D, size=64) + b"\0" * 24, palette_of(2, 4),
                                          pixels=huffman_stream())

    # 64 bits: B, G, R, A as signed s2.13 (8192 is 1.0), including values below 0 and above 1.
    files["info40-64bit.bmp"] = bmp(info40(w, h, 64), pixels=packed_rows(w, h, 64, lambda x, y: sum(
        (((x * 2900 + y * 1700 + c * 2300) % 12000 - 1500) & 0xFFFF) << (16 * c) for c in range(4))))
    files["v5-64bit-topdown.bmp"] = bmp(with_masks(info40(w, -h, 64, size=124), (0, 0, 0, 0), 124),
                                        pixels=packed_rows(w, h, 64, lambda x, y: (8192 << 48) | ((x * 1100) << 32) | (y * 2000)))

    # Whole PNG and JPEG files as the pixel data; biBitCount 0.
    rgb_rows = [bytes(((x * 40 + y * 9) & 255) for x in range(w * 3)) for y in range(h)]
    rgba_rows = [bytes(((x * 23 + y * 71) & 255) for x in range(w * 4)) for y in range(h)]
    index_rows = [bytes(((x + y) % 4) for x in range(w)) for y in range(h)]
    plte = bytes([0, 0, 0, 255, 0, 0, 0, 255, 0, 0, 0, 255])
    pngs = {
        "png-rgb.bmp": png_file(w, h, 2, rgb_rows),
        "png-rgba.bmp": png_file(w, h, 6, rgba_rows),
        "png-palette-trns.bmp": png_file(w, h, 3, index_rows, [(b"PLTE", plte), (b"tRNS", bytes([0, 128]))]),
    }
    for name, png in pngs.items():
        files[name] = bmp(info40(w, h, 0, BI_PNG, len(png)), pixels=png)
    for name, progressive in (("jpeg.bmp", False), ("jpeg-progressive.bmp", True)):
        jpeg = jpeg_file(w, h, progressive)
        files[name] = bmp(info40(w, h, 0, BI_JPEG, len(jpeg)), pixels=jpeg)

    for name, data in sorted(files.items()):
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)
    print(f"wrote {len(files)} files to {folder}")


if __name__ == "__main__":
    main()
