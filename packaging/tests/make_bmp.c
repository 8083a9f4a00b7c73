/*
 * Writes a 24-bit bottom-up BMP picture for the package checks:
 *   make_bmp WIDTH HEIGHT PATTERN FILE
 * PATTERN 0: horizontal gray ramp, 1: vertical ramp, 2: checkerboard of
 * 64-pixel squares, 3: colour bars. Rows are padded to four bytes as the
 * format wants (no padding for widths that are multiples of four).
 */
#include <stdio.h>
#include <stdlib.h>

static void put16(FILE* f, unsigned v) {
    fputc((int)(v & 0xFF), f);
    fputc((int)((v >> 8) & 0xFF), f);
}

static void put32(FILE* f, unsigned long v) {
    put16(f, (unsigned)(v & 0xFFFF));
    put16(f, (unsigned)((v >> 16) & 0xFFFF));
}

int main(int argc, char** argv) {
    if (argc != 5) {
        fprintf(stderr, "usage: make_bmp WIDTH HEIGHT PATTERN FILE\n");
        return 2;
    }
    long w = strtol(argv[1], NULL, 10), h = strtol(argv[2], NULL, 10);
    int pattern = atoi(argv[3]);
    if (w <= 0 || h <= 0 || w > 16384 || h > 16384) {
        fprintf(stderr, "make_bmp: bad size\n");
        return 2;
    }
    FILE* f = fopen(argv[4], "wb");
    if (f == NULL) {
        perror(argv[4]);
        return 1;
    }
    unsigned long row = ((unsigned long)w * 3 + 3) / 4 * 4;
    unsigned long data = row * (unsigned long)h;
    fputc('B', f);
    fputc('M', f);
    put32(f, 54 + data);
    put32(f, 0);
    put32(f, 54);          /* pixel data offset */
    put32(f, 40);          /* information header size */
    put32(f, (unsigned long)w);
    put32(f, (unsigned long)h);
    put16(f, 1);           /* planes */
    put16(f, 24);          /* bits per pixel */
    put32(f, 0);           /* no compression */
    put32(f, data);
    put32(f, 2835);        /* 72 dpi */
    put32(f, 2835);
    put32(f, 0);
    put32(f, 0);
    static const unsigned char bars[8][3] = {{255, 255, 255}, {0, 255, 255}, {255, 255, 0}, {0, 255, 0},
                                             {255, 0, 255},   {0, 0, 255},   {255, 0, 0},   {0, 0, 0}};
    for (long y = h - 1; y >= 0; --y) { /* bottom row first */
        long x;
        for (x = 0; x < w; ++x) {
            unsigned char b, g, r;
            if (pattern == 1) {
                b = g = r = (unsigned char)(y * 255 / (h > 1 ? h - 1 : 1));
            } else if (pattern == 2) {
                b = g = r = (unsigned char)((((x / 64) + (y / 64)) & 1) ? 255 : 0);
            } else if (pattern == 3) {
                const unsigned char* c = bars[x * 8 / w];
                b = c[0];
                g = c[1];
                r = c[2];
            } else {
                b = g = r = (unsigned char)(x * 255 / (w > 1 ? w - 1 : 1));
            }
            fputc(b, f);
            fputc(g, f);
            fputc(r, f);
        }
        for (x = w * 3; x < (long)row; ++x)
            fputc(0, f);
    }
    if (fclose(f) != 0) {
        perror(argv[4]);
        return 1;
    }
    return 0;
}
