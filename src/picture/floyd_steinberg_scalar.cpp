// Floyd-Steinberg in plain code, which every host runs and the vector kernels
// match byte for byte.
#include <algorithm>
#include <array>
#include <vector>

#include "floyd_steinberg_kernels.h"

namespace vx3260::picture::detail {

namespace {

// The scalar kernel walks kWalk rows of a band at once, each row kLag pixels
// behind the one above (from two on, all that row's pixel x needs from above
// is known), so the rows' error chains overlap in time instead of following
// each other; a band takes four such walks, one after the other, all in the
// band's direction. More rows at once would not fit the registers. What the
// next row is owed builds up in registers: cell x - D is complete once pixel
// x has added its 3/16.
// Two pixels behind would do for the values; four keep a row from waiting on
// the store the row above made in the same step.
constexpr std::size_t kWalk = 4;
constexpr std::int64_t kLag = 4;

// The state of one row in a band.
struct FsRow {
    const std::uint32_t* in;
    std::uint8_t* out;
    const std::int32_t* here; // what this row is owed
    std::int32_t* below;      // what the next row is owed
    std::int32_t carry = 0, owed_back = 0, owed_here = 0;
};

// Pixel i of a row (x its column), D the direction.
template <int D>
inline void fs_pixel(FsRow& s, std::int64_t x, const Levels& lv, const Snap& snap) {
    const std::int32_t c = clamp_light(static_cast<std::int32_t>(s.in[x]) + s.carry);
    const unsigned k = snap(c);
    s.out[x] = lv.byte[k];
    const std::int32_t e = c - lv.light[k];
    const std::int32_t e7 = (e * 7) >> 4, e3 = (e * 3) >> 4, e5 = (e * 5) >> 4;
    s.below[x - D] = s.owed_back + e3;
    s.owed_back = s.owed_here + e5;
    s.owed_here = e - e7 - e3 - e5;
    s.carry = s.here[x + D] + e7;
}

// Step t of the band: each row's pixel t - kLag r, where there is one. The
// rows' first and last pixels take their extra work only where `Edges`.
template <int D, std::size_t R, bool Edges>
inline void fs_step(std::array<FsRow, R>& rows, std::int64_t t, std::int64_t w, const Levels& lv,
                    const Snap& snap) {
    const std::int64_t first = D > 0 ? 0 : w - 1;
    for (std::size_t r = 0; r < R; ++r) {
        const std::int64_t i = t - kLag * static_cast<std::int64_t>(r);
        if (Edges && (i < 0 || i >= w))
            continue;
        const std::int64_t x = first + D * i;
        if (Edges && i == 0)
            rows[r].carry = rows[r].here[x];
        fs_pixel<D>(rows[r], x, lv, snap);
        if (Edges && i == w - 1)
            rows[r].below[x] = rows[r].owed_back;
    }
}

template <int D, std::size_t R>
void fs_band(const std::uint32_t* const* in, std::uint8_t* const* out, std::int32_t* const* err,
             std::int64_t w, const Levels& lv, const Snap& snap) {
    std::array<FsRow, R> rows;
    for (std::size_t r = 0; r < R; ++r)
        rows[r] = FsRow{in[r], out[r], err[r], err[r + 1]};
    const std::int64_t end = w + kLag * static_cast<std::int64_t>(R - 1);
    // Every row inside its picture row, none at its first or last pixel.
    const std::int64_t steady0 = kLag * static_cast<std::int64_t>(R - 1) + 1;
    const std::int64_t steady1 = w - 1;
    std::int64_t t = 0;
    for (; t < std::min(steady0, end); ++t)
        fs_step<D, R, true>(rows, t, w, lv, snap);
    for (; t < steady1; ++t)
        fs_step<D, R, false>(rows, t, w, lv, snap);
    for (; t < end; ++t)
        fs_step<D, R, true>(rows, t, w, lv, snap);
}

template <int D, std::size_t R>
void fs_band(std::size_t rows, const std::uint32_t* const* in, std::uint8_t* const* out,
             std::int32_t* const* err, std::int64_t w, const Levels& lv, const Snap& snap) {
    if constexpr (R > 0) {
        if (rows == R)
            fs_band<D, R>(in, out, err, w, lv, snap);
        else
            fs_band<D, R - 1>(rows, in, out, err, w, lv, snap);
    }
}

} // namespace

void fs_scalar(LightRows& p, const Levels& lv, std::uint8_t* out) {
    const Snap snap = nearest_light(lv);
    const std::int64_t w = p.width();
    // Errors owed to each row of a walk and to the row after it, with a
    // spare cell at each end for what falls off the sides.
    std::array<std::vector<std::int32_t>, kWalk + 1> store;
    std::array<std::int32_t*, kWalk + 1> err{};
    for (std::size_t r = 0; r <= kWalk; ++r) {
        store[r].assign(static_cast<std::size_t>(w) + 2, 0);
        err[r] = store[r].data() + 1;
    }
    std::array<const std::uint32_t*, kWalk> in{};
    std::array<std::uint8_t*, kWalk> o{};
    for (std::uint32_t y0 = 0, band = 0; y0 < p.height(); y0 += kFsBand, ++band) {
        const std::size_t rows = std::min<std::size_t>(kFsBand, p.height() - y0);
        const std::uint32_t* light = p.rows(y0, static_cast<std::uint32_t>(rows));
        for (std::size_t r0 = 0; r0 < rows; r0 += kWalk) {
            const std::size_t n = std::min(kWalk, rows - r0);
            for (std::size_t r = 0; r < n; ++r) {
                in[r] = light + (r0 + r) * p.width();
                o[r] = out + (y0 + r0 + r) * p.width();
            }
            for (std::int32_t* e : err)
                e[-1] = e[w] = 0; // what fell off the sides
            if (band % 2 == 0)
                fs_band<1, kWalk>(n, in.data(), o.data(), err.data(), w, lv, snap);
            else
                fs_band<-1, kWalk>(n, in.data(), o.data(), err.data(), w, lv, snap);
            std::swap(err[0], err[n]);
        }
    }
}

} // namespace vx3260::picture::detail
