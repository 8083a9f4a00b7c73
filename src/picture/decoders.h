// What the format decoders share; not installed.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "vx3260/picture/decode.h"

namespace vx3260::picture::detail {

// A decoder's result: the picture as stored, and the orientation that shows
// it upright.
struct Stored {
    GrayPicture picture;
    std::uint32_t width = 0; // declared
    std::uint32_t height = 0;
    Orientation orientation = Orientation::normal;
};

using Bytes = std::span<const std::uint8_t>;

// A declared or decoded size against the limits.
Result<void> check_size(std::uint64_t w, std::uint64_t h, const Limits& limits);

inline std::uint8_t luma(unsigned r, unsigned g, unsigned b) {
    return static_cast<std::uint8_t>((19595 * r + 38470 * g + 7471 * b + 32768) >> 16);
}

// v with opacity a (of 255) over the background, rounded.
inline std::uint8_t over(unsigned v, unsigned a, unsigned background) {
    return static_cast<std::uint8_t>((v * a + background * (255 - a) + 127) / 255);
}

// One row of 8-bit samples, 1 (gray), 2 (gray, alpha), 3 (RGB) or 4 (RGBA) a
// pixel, to gray over the background.
void row_to_gray(const std::uint8_t* src, unsigned channels, std::uint32_t w,
                 std::uint8_t background, std::uint8_t* dst);

// The smallest scale M / 8 (M from 1 to 8) with M / 8 >= need; 8 when no
// shrinking is asked for.
unsigned eighths_needed(const ScaleNeed& need);
// What the decoders aim at for a stored w x h picture with orientation `o`.
ScaleNeed shrink_need(std::uint32_t w, std::uint32_t h, Orientation o, const DecodeOptions& d);

// The orientation in an EXIF block (with or without its "Exif\0\0" header);
// Normal when there is none or the block is unreadable.
Orientation exif_orientation(Bytes exif);

Result<Stored> decode_jpeg(Bytes data, const DecodeOptions& o);
Result<Stored> decode_png(Bytes data, const DecodeOptions& o);
Result<Stored> decode_webp(Bytes data, const DecodeOptions& o);
Result<Stored> decode_tiff(Bytes data, const DecodeOptions& o);
Result<Stored> decode_gif(Bytes data, const DecodeOptions& o);
// BMP.
Result<Stored> decode_stb(Bytes data, Format f, const DecodeOptions& o);
// PBM, PGM and PPM, plain and raw.
Result<Stored> decode_pnm(Bytes data, const DecodeOptions& o);

} // namespace vx3260::picture::detail
