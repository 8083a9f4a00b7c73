// A gray PNG read back as a viewer reads it: 1, 2 and 4 bits a pixel
// expanded to 8, the samples as stored (no gamma applied). Anything else (a
// colour or 16-bit PNG, a damaged file) is an error: the pictures under test
// are all gray at 8 bits or fewer.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "vx3260/common/result.h"

namespace vx3260::test {

struct GrayPng {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    int depth = 0; // bits a pixel in the file
    std::vector<std::uint8_t> pixels; // width x height, top row first

    // The pixels as a string of bytes, to compare with a PGM's.
    std::string pixel_bytes() const { return std::string(pixels.begin(), pixels.end()); }
};

Result<GrayPng> read_gray_png(std::string_view bytes);
Result<GrayPng> read_gray_png_file(const std::string& path);

} // namespace vx3260::test
