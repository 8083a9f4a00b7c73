// Pictures the picture tests and benchmarks draw for themselves, in integer
// arithmetic so that every architecture draws the same bytes.
#pragma once

#include <cstdint>

#include "vx3260/picture/plane.h"

namespace vxpicturetest {

using vx3260::picture::GrayPicture;

// Something like a photograph: a diagonal ramp, a ring of fine stripes and a
// hash-noise texture, so that every kernel meets smooth areas, edges and noise.
inline GrayPicture photo_like(std::uint32_t w, std::uint32_t h) {
    GrayPicture p(w, h);
    const std::int64_t cx = w / 2, cy = h / 2, r = std::min(w, h) / 3;
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x) {
            std::int64_t v = (std::int64_t{x} * 200 / w + std::int64_t{y} * 55 / h);
            const std::int64_t dx = x - cx, dy = y - cy, d2 = dx * dx + dy * dy;
            if (d2 < r * r && d2 > r * r / 4)
                v = (d2 / 37) % 2 ? 230 : 25;
            std::uint32_t hsh = x * 2654435761u ^ (y * 40503u + 0x9E3779B9u);
            hsh ^= hsh >> 13;
            hsh *= 0x5bd1e995u;
            hsh ^= hsh >> 15;
            v += static_cast<std::int64_t>(hsh % 9) - 4;
            p.at(x, y) = static_cast<std::uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
        }
    return p;
}

// FNV-1a, 64 bits.
inline std::uint64_t fnv1a(const std::uint8_t* p, std::size_t n,
                           std::uint64_t h = 0xcbf29ce484222325ull) {
    for (std::size_t i = 0; i < n; ++i) {
        h ^= p[i];
        h *= 0x100000001b3ull;
    }
    return h;
}

// The same over 32-bit values, byte by byte from the low end, whatever the
// host's byte order.
inline std::uint64_t fnv1a(const std::uint32_t* p, std::size_t n) {
    std::uint64_t h = 0xcbf29ce484222325ull;
    for (std::size_t i = 0; i < n; ++i)
        for (int b = 0; b < 4; ++b) {
            h ^= (p[i] >> (8 * b)) & 0xFF;
            h *= 0x100000001b3ull;
        }
    return h;
}

} // namespace vxpicturetest
