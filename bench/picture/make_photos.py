"""Photo-like JPEG test pictures of the given sizes, made here so that
nothing large is checked in: smooth colour gradients, a few shapes and
blurred noise, quality 90.

    /usr/bin/python3 make_photos.py DIR 1600x1200 4000x3000 ...
"""
import sys

from PIL import Image, ImageDraw, ImageFilter


def photo(w, h):
    r = Image.linear_gradient("L").resize((w, h))
    g = Image.radial_gradient("L").resize((w, h))
    b = Image.effect_noise((w // 4, h // 4), 60).resize((w, h)).filter(ImageFilter.GaussianBlur(2))
    im = Image.merge("RGB", (r, g, b))
    draw = ImageDraw.Draw(im)
    for i in range(12):
        x, y = (i * 7919) % w, (i * 104729) % h
        draw.ellipse((x, y, x + w // 6, y + h // 6), fill=((i * 40) % 256, 255 - i * 20, i * 15))
    noise = Image.effect_noise((w, h), 12).convert("RGB")
    return Image.blend(im, noise, 0.08)


def main():
    folder = sys.argv[1]
    for size in sys.argv[2:]:
        w, h = (int(v) for v in size.split("x"))
        photo(w, h).save(f"{folder}/photo-{w}x{h}.jpg", quality=90)


if __name__ == "__main__":
    main()
