// Helpers shared by the image and application tests: standard output capture,
// the reference gray formula and small BMP files.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "vx3260/test/capture.h"

namespace vxapptest {

// Standard output captured byte for byte (the shared capture on descriptor 1).
using StdoutCapture = vx3260::test::Capture;

// The gray of a pixel by the formula as written, one rounded operation at a
// time; volatile keeps any compiler from contracting it into multiply-adds.
inline std::uint8_t reference_gray(unsigned r, unsigned g, unsigned b) {
    volatile double red = 0.3 * r;
    volatile double green = 0.587 * g;
    volatile double blue = 0.114 * b;
    volatile double partial = red + green;
    volatile double sum = partial + blue;
    return static_cast<std::uint8_t>(static_cast<int>(sum));
}

// A 24-bit BMP of w x h pixels (blue, green, red; bottom row first) with the
// pixel array at `offset` (at least 54; the gap is filled with 0xEE).
inline std::string bmp_file(const std::vector<std::uint8_t>& bgr, std::uint32_t w, std::uint32_t h,
                            std::uint32_t offset = 54) {
    std::string f(offset, '\xEE');
    auto put32 = [&f](std::size_t at, std::uint32_t v) {
        for (int i = 0; i < 4; ++i)
            f[at + i] = static_cast<char>(v >> (8 * i));
    };
    f[0] = 'B';
    f[1] = 'M';
    put32(2, static_cast<std::uint32_t>(offset + bgr.size()));
    put32(6, 0);
    put32(10, offset);
    put32(14, 40);
    put32(18, w);
    put32(22, h);
    put32(26, 1 | 24u << 16);
    put32(30, 0);
    put32(34, static_cast<std::uint32_t>(bgr.size()));
    f.append(bgr.begin(), bgr.end());
    return f;
}

} // namespace vxapptest
