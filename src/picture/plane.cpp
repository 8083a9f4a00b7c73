#include "vx3260/picture/plane.h"

#include <array>
#include <string>

namespace vx3260::picture {

namespace {

// Output pixel (x, y) comes from source (sx, sy): (a, b) is (y, x) when the
// sides swap, else (x, y); sx is a, or w - 1 - a when reversed; likewise sy.
struct Mapping {
    bool swap;
    bool reverse_x;
    bool reverse_y;
};

constexpr std::array<Mapping, 9> kMappings = {{
    {false, false, false}, // unused tag 0
    {false, false, false}, // Normal
    {false, true, false},  // Mirror
    {false, true, true},   // Rotate180
    {false, false, true},  // Flip
    {true, false, false},  // Transpose
    {true, false, true},   // Rotate90
    {true, true, true},    // Transverse
    {true, true, false},   // Rotate270
}};

template <class T> Plane<T> orient_plane(const Plane<T>& p, Orientation o) {
    const Mapping m = kMappings[static_cast<std::size_t>(o)];
    if (!m.swap && !m.reverse_x && !m.reverse_y)
        return p;
    const std::uint32_t ow = m.swap ? p.height : p.width;
    const std::uint32_t oh = m.swap ? p.width : p.height;
    Plane<T> out(ow, oh);
    for (std::uint32_t y = 0; y < oh; ++y) {
        T* row = &out.pixels[std::size_t{y} * ow];
        if (!m.swap) {
            const std::uint32_t sy = m.reverse_y ? p.height - 1 - y : y;
            const T* src = &p.pixels[std::size_t{sy} * p.width];
            for (std::uint32_t x = 0; x < ow; ++x)
                row[x] = src[m.reverse_x ? ow - 1 - x : x];
        } else {
            // Source column sx = y (or reversed), walked down its rows.
            const std::uint32_t sx = m.reverse_x ? p.width - 1 - y : y;
            for (std::uint32_t x = 0; x < ow; ++x) {
                const std::uint32_t sy = m.reverse_y ? p.height - 1 - x : x;
                row[x] = p.pixels[std::size_t{sy} * p.width + sx];
            }
        }
    }
    return out;
}

} // namespace

Orientation orientation_from_tag(long tag) {
    return tag >= 1 && tag <= 8 ? static_cast<Orientation>(tag) : Orientation::normal;
}

bool swaps_sides(Orientation o) {
    return kMappings[static_cast<std::size_t>(o)].swap;
}

Orientation then(Orientation first, Orientation second) {
    // Found by trying: the one orientation that moves a probe with distinct
    // pixels as the two steps do.
    Plane<std::uint8_t> probe(3, 2);
    for (std::uint8_t i = 0; i < 6; ++i)
        probe.pixels[i] = i;
    const Plane<std::uint8_t> both = orient_plane(orient_plane(probe, first), second);
    for (std::uint8_t t = 1; t <= 8; ++t) {
        const Plane<std::uint8_t> one = orient_plane(probe, static_cast<Orientation>(t));
        if (one.width == both.width && one.pixels == both.pixels)
            return static_cast<Orientation>(t);
    }
    return Orientation::normal; // not reached: the eight form a group
}

GrayPicture orient(const GrayPicture& p, Orientation o) {
    return orient_plane(p, o);
}
LinearPicture orient(const LinearPicture& p, Orientation o) {
    return orient_plane(p, o);
}

Result<Orientation> orientation_of(const Transform& t) {
    Orientation o;
    switch (t.rotate) {
    case 0:
        o = Orientation::normal;
        break;
    case 90:
        o = Orientation::rotate90;
        break;
    case 180:
        o = Orientation::rotate180;
        break;
    case 270:
        o = Orientation::rotate270;
        break;
    default:
        return Error{"rotation must be 0, 90, 180 or 270 degrees, not " + std::to_string(t.rotate)};
    }
    if (t.mirror)
        o = then(o, Orientation::mirror);
    if (t.flip)
        o = then(o, Orientation::flip);
    return o;
}

} // namespace vx3260::picture
