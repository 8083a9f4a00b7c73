// Pictures in memory and the eight ways to turn and mirror them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "vx3260/picture/result.h"

namespace vx3260::picture {

// One value per pixel, row after row, top row first, stride equal to the width.
template <class T> struct Plane {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<T> pixels;

    Plane() = default;
    Plane(std::uint32_t w, std::uint32_t h, T fill = T{})
        : width(w), height(h), pixels(std::size_t{w} * h, fill) {}

    T& at(std::uint32_t x, std::uint32_t y) { return pixels[std::size_t{y} * width + x]; }
    const T& at(std::uint32_t x, std::uint32_t y) const {
        return pixels[std::size_t{y} * width + x];
    }
    bool empty() const { return pixels.empty(); }
};

// Gray as files store it: 0 black, 255 white, gamma-encoded.
using GrayPicture = Plane<std::uint8_t>;
// Light, proportional to what reaches the eye: 0 black, kLinearWhite white.
using LinearPicture = Plane<std::uint32_t>;
inline constexpr std::uint32_t kLinearWhite = 1u << 20;

// The eight turns and mirrors, numbered as the EXIF and TIFF orientation tag:
// each is what shows a picture stored with that tag upright. Rotations are
// clockwise.
enum class Orientation : std::uint8_t {
    normal = 1,
    mirror = 2, // left to right
    rotate180 = 3,
    flip = 4,      // top to bottom
    transpose = 5, // about the top-left to bottom-right diagonal
    rotate90 = 6,
    transverse = 7, // about the top-right to bottom-left diagonal
    rotate270 = 8,
};

// The orientation of an EXIF or TIFF tag value; values outside 1..8 are
// taken as Normal, as viewers do.
Orientation orientation_from_tag(long tag);
// True when the orientation exchanges width and height.
bool swaps_sides(Orientation o);
// `first`, then `second`, as one orientation.
Orientation then(Orientation first, Orientation second);

// The picture turned or mirrored.
GrayPicture orient(const GrayPicture& p, Orientation o);
LinearPicture orient(const LinearPicture& p, Orientation o);

// The user's turn of the picture on the panel: first a clockwise rotation by
// `rotate` degrees (0, 90, 180 or 270), then mirrored left to right, then
// flipped top to bottom.
struct Transform {
    int rotate = 0;
    bool mirror = false;
    bool flip = false;
};

// The one orientation that does `t`; refuses other rotations than the four.
Result<Orientation> orientation_of(const Transform& t);

} // namespace vx3260::picture
