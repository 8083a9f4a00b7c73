"""Pillow's quantize step alone, the way e-paper frameworks run it: quantize
to a palette of 16 grays with Floyd-Steinberg. Quantize to a palette takes
RGB (on an "L" picture Pillow ignores the palette), so the gray picture is
converted once, before the clock starts: only the quantize call is timed.
Best of several runs, milliseconds of CPU time, as dither_bench.

    /usr/bin/python3 pillow_quantize.py PICTURE.pgm [RUNS]
"""
import sys
import time

from PIL import Image


def main():
    gray = Image.open(sys.argv[1])
    gray.load()
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 15
    palette = Image.new("P", (1, 1))
    palette.putpalette([v for k in range(16) for v in (k * 17,) * 3])
    rgb = gray.convert("RGB")
    best = None
    for _ in range(runs):
        t0 = time.thread_time()
        rgb.quantize(palette=palette, dither=Image.Dither.FLOYDSTEINBERG)
        t = (time.thread_time() - t0) * 1e3
        best = t if best is None else min(best, t)
    print(f"pillow_fs {best:.3f} ms")


if __name__ == "__main__":
    main()
