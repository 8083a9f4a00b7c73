"""What users of e-paper frameworks run today to put a picture on a 16-gray
panel, with Pillow: open, EXIF transpose, gray, fit (thumbnail, centred on
white), quantize to 16 grays with Floyd-Steinberg, write PGM.

    /usr/bin/python3 pillow_show.py IN OUT.pgm [WIDTH HEIGHT]
"""
import sys

from PIL import Image, ImageOps


def main():
    src, out = sys.argv[1], sys.argv[2]
    width, height = (int(sys.argv[3]), int(sys.argv[4])) if len(sys.argv) > 4 else (1600, 1200)
    im = Image.open(src)
    im = ImageOps.exif_transpose(im)
    im = im.convert("L")
    im.thumbnail((width, height))
    canvas = Image.new("L", (width, height), 255)
    canvas.paste(im, ((width - im.width) // 2, (height - im.height) // 2))
    palette = Image.new("P", (1, 1))
    palette.putpalette([v for k in range(16) for v in (k * 17,) * 3])
    shown = canvas.convert("RGB").quantize(palette=palette, dither=Image.Dither.FLOYDSTEINBERG)
    shown.convert("L").save(out)


if __name__ == "__main__":
    main()
