// 8-bit gray pictures as PNG files, small and quick to write.
//
// The bit depth is the smallest that holds every pixel exactly: all pixels
// 0 or 255 give 1 bit, all multiples of 85 give 2 bits, all multiples of 17
// give 4 bits, anything else 8 bits. A reader that expands the low depths
// (png_set_expand_gray_1_2_4_to_8, or libpng's simplified API) gets back the
// very pixels that were written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <span>
#include <string>

#include "vx3260/common/result.h"

namespace vx3260::graypng {

// 1, 2, 4 or 8: the smallest PNG gray depth that holds every pixel exactly.
int depth_for(std::span<const std::uint8_t> pixels);

// Appends the PNG of `width` x `height` pixels (rows top first, no gaps) to
// `out`. On failure one line (`out` then holds a partial file).
Result<void> encode(std::span<const std::uint8_t> pixels, std::uint32_t width, std::uint32_t height,
                    std::string& out);

// Writes the PNG to `f` from its current position; on failure one line. The
// caller flushes and closes.
Result<void> write(std::FILE* f, std::span<const std::uint8_t> pixels, std::uint32_t width,
                   std::uint32_t height);

// How the rows are deflated: what the functions above use, and what the
// benchmark tries against it.
struct Tuning {
    int level;    // zlib compression level
    int strategy; // zlib strategy (Z_DEFAULT_STRATEGY, Z_RLE, ...)
    int filters;  // PNG_FILTER_* bits offered to libpng for 8-bit rows
    int depth;    // 0: depth_for(); 8: always 8 bits
};
extern const Tuning kTuning;

Result<void> encode_tuned(std::span<const std::uint8_t> pixels, std::uint32_t width,
                          std::uint32_t height, const Tuning& tuning, std::string& out);

} // namespace vx3260::graypng
