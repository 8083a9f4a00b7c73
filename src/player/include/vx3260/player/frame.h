// A panel picture in host memory, as it goes to the controller.
#pragma once

#include <cstdint>
#include <vector>

namespace vx3260::player {

struct Size {
    int width = 0;
    int height = 0;
    bool operator==(const Size&) const = default;
};

// A rectangle in panel pixels; empty when either side is 0.
struct Rect {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    bool empty() const { return width <= 0 || height <= 0; }
    bool operator==(const Rect&) const = default;
};

// One byte per pixel, rows top first, stride = width. The bytes are the gray
// levels as the controller takes them: with 16 levels only the top four bits
// count, 0x00 is black and 0xFF white.
struct Frame {
    Size size;
    std::vector<std::uint8_t> pixels;
    bool operator==(const Frame&) const = default;
};

} // namespace vx3260::player
