#!/usr/bin/python3
"""pillow_job.py bw|purple IN OUT: the job piaskownica-cli does, written as a Pillow user would.

bw: the grey of the blue channel. purple: each channel larger than the same channel of its right
neighbour rises by 15, up to 255; the neighbour of the last column counts as red -1, green 0,
blue 0. The result is saved in the input's kind where Pillow can write it: palette pictures go back
to their own palette (nearest entry, no dithering), 1-bit stays 1-bit, 32-bit stays 32-bit; 16-bit
input is saved as 24-bit and 4-bit as 8-bit, since Pillow writes neither.
"""

import sys

from PIL import Image, ImageChops


def purple_channel(channel, last_neighbour):
    width, height = channel.size
    neighbour = Image.new("L", (width, height), 0)
    neighbour.paste(channel.crop((1, 0, width, height)), (0, 0))
    # Subtraction clips at 0, so it is non-zero exactly where the pixel is larger.
    larger = ImageChops.subtract(channel, neighbour).point(lambda v: 255 if v else 0)
    if last_neighbour < 0:
        larger.paste(255, (width - 1, 0, width, height))
    raised = channel.point(lambda v: min(v + 15, 255))
    return Image.composite(raised, channel, larger)


def main():
    job, source_name, result_name = sys.argv[1:4]
    source = Image.open(source_name)
    # Read before load(), which forgets it: whether the file holds 32 bits per pixel.
    thirty_two = source.mode == "RGBA" or (bool(source.tile) and source.tile[0][3][0] == "BGRX")
    source.load()
    rgb = source if source.mode == "RGB" else source.convert("RGB")
    if job == "bw":
        blue = rgb.getchannel("B")
        result = Image.merge("RGB", (blue, blue, blue))
    else:
        red, green, blue = rgb.split()
        result = Image.merge("RGB", (purple_channel(red, -1), purple_channel(green, 0), purple_channel(blue, 0)))

    if source.mode == "P":
        result = result.quantize(palette=source, dither=Image.Dither.NONE)
    elif source.mode == "1":
        result = result.convert("1", dither=Image.Dither.NONE)
    elif thirty_two:
        result = result.convert("RGBA")
    result.save(result_name, "BMP")


if __name__ == "__main__":
    main()
