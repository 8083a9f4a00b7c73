// Small picture files for the decoder tests, made with the format libraries'
// own encoders (BMP and PNM written out by hand: their layout is a header and
// the samples).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vxpicturetest {

using Bytes = std::vector<std::uint8_t>;

// Interleaved 8-bit samples: 1 (gray), 2 (gray, alpha), 3 (RGB) or 4 (RGBA).
struct Samples {
    std::uint32_t w = 0;
    std::uint32_t h = 0;
    unsigned channels = 1;
    std::vector<std::uint8_t> px;

    Samples() = default;
    Samples(std::uint32_t w_, std::uint32_t h_, unsigned c)
        : w(w_), h(h_), channels(c), px(std::size_t{w_} * h_ * c) {}
    std::uint8_t* at(std::uint32_t x, std::uint32_t y) {
        return &px[(std::size_t{y} * w + x) * channels];
    }
};

// Cells of different grays (as RGB when channels is 3), cell x cell pixels
// each, cols x rows of them: orientation is easy to read back even after
// lossy compression.
Samples cells(unsigned cols, unsigned rows, unsigned cell, unsigned channels);
// The gray of cell (i, j) in `cells`.
std::uint8_t cell_gray(unsigned i, unsigned j, unsigned cols);

// An EXIF block ("Exif\0\0" and a TIFF structure) holding only the orientation.
Bytes exif_block(int orientation);

Bytes encode_jpeg(const Samples& s, int quality, int orientation = 0, bool progressive = false);
Bytes encode_png(const Samples& s, bool interlaced = false, int orientation = 0,
                 bool sixteen_bits = false);
// A PNG declaring w x h with one IDAT chunk of 16 zero bytes.
Bytes png_header_only(std::uint32_t w, std::uint32_t h);
Bytes encode_webp(const Samples& s, bool lossless, int orientation = 0);
Bytes encode_tiff(const Samples& s, int orientation = 1, bool tiled = false);
// A TIFF whose directory declares w x h and that holds one row of data.
Bytes tiff_header_only(std::uint32_t w, std::uint32_t h);
// A GIF of palette indices, frames one after the other (each w x h at 0, 0).
Bytes encode_gif(std::uint32_t w, std::uint32_t h,
                 const std::vector<std::vector<std::uint8_t>>& frames,
                 const std::vector<std::uint8_t>& palette_rgb, int transparent = -1,
                 bool interlaced = false);
Bytes encode_bmp(const Samples& s); // 24-bit, bottom-up
// P5 for gray, P6 for RGB (P2, P3 when plain), samples scaled to `maxval`
// (two bytes each, most significant first, past 255).
Bytes encode_pnm(const Samples& s, unsigned maxval = 255, bool plain = false);
// A bitmap, P4 (P1 when plain): `black` holds w x h pixels, nonzero black.
Bytes encode_pbm(std::uint32_t w, std::uint32_t h, const std::vector<std::uint8_t>& black,
                 bool plain = false);

} // namespace vxpicturetest
