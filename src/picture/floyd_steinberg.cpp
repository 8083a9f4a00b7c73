// Floyd-Steinberg: the scalar kernel, which every host runs, and the vector
// kernels, which give its bytes exactly. All pass on exactly the error they
// measured: 7/16, 3/16 and 5/16 of it rounded down (arithmetic shifts), the
// rest to the fourth neighbour.
#include "dither.h"

#include <algorithm>
#include <array>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#define VX_FS_HAVE_AVX2 1
#endif
#if defined(__aarch64__)
#include <arm_neon.h>
#define VX_FS_HAVE_NEON 1
#endif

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

// The vector kernels hold the band's rows in vector lanes, row r in lane r:
// at step t lane r works on pixel t - kLaneLag r of its row, counted in the
// band's direction. Three pixels behind the row above, a lane finds the
// error that row owes it finished two steps before it needs it, so moving
// it one lane down stays out of the chain from one pixel to the next.
//
// Lanes outside their row (before its first pixel, after its last) run on
// with their error forced to zero, so they pass nothing on; the step after a
// row's last pixel thereby hands down the row's last owed cell.
constexpr std::int64_t kLaneLag = 3;
constexpr std::size_t kLanes = kFsBand;
// Steps of a band of width w: lane 15 runs to one past its last pixel.
constexpr std::int64_t lane_steps(std::int64_t w) {
    return w + kLaneLag * static_cast<std::int64_t>(kLanes - 1) + 1;
}
// The steps rounded up to whole blocks of 16, which the layouts move at once.
constexpr std::int64_t lane_blocks_end(std::int64_t w) {
    return (lane_steps(w) + 15) / 16 * 16;
}

// One band as the vector kernels see it.
struct LaneBand {
    const std::uint32_t* light; // the rows' light, x order, w apart
    std::uint8_t* out;          // the rows' level bytes, x order, w apart
    std::size_t rows;           // 1 to 16; lanes past them run on nothing
    std::int64_t w;
    bool backwards;
    const std::int32_t* owed; // x order: what the first row is owed from above
};

// A band is stepped through a block of 16 steps at a time, its input laid
// out a block ahead and its levels laid back after it, so that the layouts'
// work fills the time the steps spend waiting on each other.
constexpr std::int64_t kBlock = 16;
// The input ring holds two blocks: the one being stepped and the next.
constexpr std::int64_t kRing = 2 * kBlock;

// The buffers of the steps, kept from band to band.
struct LaneWork {
    // Light of each lane's pixel, 16 a step, step t at t % kRing; 0 outside
    // the rows. The first row's debt from above is already added.
    std::vector<std::int32_t> in;
    // Each lane's level at each step of a block as -k in a byte, 16 a step, in
    // the kernel's lane order.
    std::vector<std::uint8_t> level;
    // What row 15 hands down at each step of the band.
    std::vector<std::int32_t> handed;
};

// The input of step t in the ring.
inline const std::int32_t* ring_step(const LaneWork& wk, std::int64_t t) {
    // Steps count from 0: an unsigned remainder, which needs no sign fix-up.
    return wk.in.data() + static_cast<std::uint64_t>(t) % kRing * kLanes;
}

// Column of pixel i.
inline std::int64_t lane_col(const LaneBand& b, std::int64_t i) {
    return b.backwards ? b.w - 1 - i : i;
}

// A vector kernel's pass over one band: the levels into b.out, what row 15
// hands down into wk.handed.
using LaneBandFn = void (*)(const LaneBand& b, LaneWork& wk, const Levels& lv);

// Unused where no vector kernel is built (s390x).
[[maybe_unused]] void fs_lanes(LightRows& p, const Levels& lv, std::uint8_t* out,
                               LaneBandFn band_fn) {
    const std::int64_t w = p.width();
    LaneWork wk;
    wk.in.assign(kRing * kLanes, 0);
    wk.level.assign(kBlock * kLanes, 0);
    wk.handed.assign(static_cast<std::size_t>(lane_blocks_end(w)), 0);
    // What the band's first row is owed, by column; in turn what the next
    // band's is.
    std::vector<std::int32_t> owed(static_cast<std::size_t>(w), 0);
    for (std::uint32_t y0 = 0, band = 0; y0 < p.height(); y0 += kFsBand, ++band) {
        const std::size_t rows = std::min<std::size_t>(kFsBand, p.height() - y0);
        const LaneBand b{p.rows(y0, static_cast<std::uint32_t>(rows)),
                         out + std::size_t{y0} * static_cast<std::size_t>(w),
                         rows,
                         w,
                         band % 2 != 0,
                         owed.data()};
        band_fn(b, wk, lv);
        // Row 15 hands down cell i one step after its pixel i.
        const std::int32_t* handed = wk.handed.data() + kLaneLag * (kLanes - 1) + 1;
        if (b.backwards)
            std::reverse_copy(handed, handed + w, owed.begin());
        else
            std::copy(handed, handed + w, owed.begin());
    }
}

#ifdef VX_FS_HAVE_AVX2

#define VX_AVX2 __attribute__((target("avx2")))
#define VX_AVX2_INLINE __attribute__((target("avx2"), always_inline)) inline

// The light of each level in a table of 8 that a permute indexes with -k
// (its low three bits): levels 8h to 8h + 7, each `times` its light.
std::array<std::int32_t, 8> light_by_negated_level(const Levels& lv, unsigned h, int times) {
    std::array<std::int32_t, 8> t{};
    for (unsigned k = 8 * h; k < std::min(lv.n, 8 * h + 8); ++k)
        t[(8 - k % 8) % 8] = times * lv.light[k];
    return t;
}

VX_AVX2_INLINE __m256i avx2_load(const void* p) {
    return _mm256_loadu_si256(static_cast<const __m256i*>(p));
}
VX_AVX2_INLINE __m128i sse_load(const void* p) {
    return _mm_loadu_si128(static_cast<const __m128i*>(p));
}

// v[j] lane k becomes v[k] lane j.
VX_AVX2_INLINE void avx2_transpose8(__m256i* v) {
    __m256i t[8], u[8];
#pragma GCC unroll 16
    for (int j = 0; j < 8; j += 2) {
        t[j] = _mm256_unpacklo_epi32(v[j], v[j + 1]);
        t[j + 1] = _mm256_unpackhi_epi32(v[j], v[j + 1]);
    }
#pragma GCC unroll 16
    for (int j = 0; j < 8; j += 4) {
        u[j] = _mm256_unpacklo_epi64(t[j], t[j + 2]);
        u[j + 1] = _mm256_unpackhi_epi64(t[j], t[j + 2]);
        u[j + 2] = _mm256_unpacklo_epi64(t[j + 1], t[j + 3]);
        u[j + 3] = _mm256_unpackhi_epi64(t[j + 1], t[j + 3]);
    }
#pragma GCC unroll 16
    for (int j = 0; j < 4; ++j) {
        v[j] = _mm256_permute2x128_si256(u[j], u[j + 4], 0x20);
        v[j + 4] = _mm256_permute2x128_si256(u[j], u[j + 4], 0x31);
    }
}

// a[j] byte k becomes a[k] byte j.
VX_AVX2_INLINE void sse_transpose16(__m128i* a) {
    __m128i b[16], c[16], d[16];
// Steps 2k and 2k + 1 side by side: lanes 0-7 in b[k], 8-15 in b[k + 8].
#pragma GCC unroll 16
    for (int k = 0; k < 8; ++k) {
        b[k] = _mm_unpacklo_epi8(a[2 * k], a[2 * k + 1]);
        b[k + 8] = _mm_unpackhi_epi8(a[2 * k], a[2 * k + 1]);
    }
// Four steps of four lanes: c[4g + m] holds lanes 4g to 4g + 3, steps 4m to 4m + 3.
#pragma GCC unroll 16
    for (int h = 0; h < 2; ++h)
#pragma GCC unroll 16
        for (int m = 0; m < 4; ++m) {
            c[8 * h + m] = _mm_unpacklo_epi16(b[8 * h + 2 * m], b[8 * h + 2 * m + 1]);
            c[8 * h + 4 + m] = _mm_unpackhi_epi16(b[8 * h + 2 * m], b[8 * h + 2 * m + 1]);
        }
// Eight steps of two lanes: d[4g + 2q + s] holds lanes 4g + 2s, + 1, steps 8q to 8q + 7.
#pragma GCC unroll 16
    for (int g = 0; g < 4; ++g)
#pragma GCC unroll 16
        for (int q = 0; q < 2; ++q) {
            d[4 * g + 2 * q] = _mm_unpacklo_epi32(c[4 * g + 2 * q], c[4 * g + 2 * q + 1]);
            d[4 * g + 2 * q + 1] = _mm_unpackhi_epi32(c[4 * g + 2 * q], c[4 * g + 2 * q + 1]);
        }
#pragma GCC unroll 16
    for (int g = 0; g < 4; ++g)
#pragma GCC unroll 16
        for (int s = 0; s < 2; ++s) {
            a[4 * g + 2 * s] = _mm_unpacklo_epi64(d[4 * g + s], d[4 * g + 2 + s]);
            a[4 * g + 2 * s + 1] = _mm_unpackhi_epi64(d[4 * g + s], d[4 * g + 2 + s]);
        }
}

// Pixels i0 to i0 + 7 of row r in the band's direction, 0 outside the row;
// the first row with its debt from above.
VX_AVX2_INLINE __m256i avx2_row8(const LaneBand& b, std::size_t r, std::int64_t i0) {
    alignas(32) std::int32_t part[8] = {};
    if (r >= b.rows)
        return _mm256_setzero_si256();
    // The pixels inside the row: j0 to j1.
    const std::int64_t j0 = std::clamp<std::int64_t>(-i0, 0, 8);
    const std::int64_t j1 = std::clamp<std::int64_t>(b.w - i0, j0, 8);
    const std::uint32_t* row = b.light + r * static_cast<std::size_t>(b.w);
    for (std::int64_t j = j0; j < j1; ++j) {
        const std::size_t x = static_cast<std::size_t>(lane_col(b, i0 + j));
        part[j] = static_cast<std::int32_t>(row[x]) + (r == 0 ? b.owed[x] : 0);
    }
    return _mm256_load_si256(reinterpret_cast<const __m256i*>(part));
}

// Lanes g to g + 7 of steps t0 to t0 + 7, where every one of them is inside
// its row: each row's eight pixels in one load (backwards: the eight columns
// below, which the transpose leaves in reverse step order).
template <bool Backwards, bool Owed>
VX_AVX2_INLINE void avx2_inner8(const LaneBand& b, std::size_t g, std::int64_t t0,
                                std::int32_t* in) {
    __m256i v[8];
#pragma GCC unroll 16
    for (std::size_t j = 0; j < 8; ++j) {
        const std::int64_t i0 = t0 - kLaneLag * static_cast<std::int64_t>(g + j);
        const std::int64_t x0 = Backwards ? b.w - 8 - i0 : i0;
        v[j] = avx2_load(b.light + (g + j) * static_cast<std::size_t>(b.w) +
                         static_cast<std::size_t>(x0));
        if (Owed && j == 0)
            v[j] = _mm256_add_epi32(v[j], avx2_load(b.owed + x0));
    }
    avx2_transpose8(v);
#pragma GCC unroll 16
    for (std::size_t k = 0; k < 8; ++k)
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(in + k * kLanes), v[Backwards ? 7 - k : k]);
}

// Blocks t0 to t1 of 8 steps where every lane is inside its row; both
// groups of lanes at a time, so that each step's line is written whole.
template <bool Backwards>
VX_AVX2_INLINE void avx2_inner(const LaneBand& b, std::int64_t t0, std::int64_t t1,
                               std::int32_t* in) {
    for (; t0 < t1; t0 += 8, in += 8 * kLanes) {
        avx2_inner8<Backwards, true>(b, 0, t0, in);
        avx2_inner8<Backwards, false>(b, 8, t0, in + 8);
    }
}

// Steps t0 to t1 (whole blocks of 8) into `in`, which starts at step t0.
VX_AVX2_INLINE void avx2_to_lanes(const LaneBand& b, std::int64_t t0, std::int64_t t1,
                                  std::int32_t* in) {
    // The blocks where all lanes are inside their rows: lane 15 past its
    // first pixel, lane 0 before its last.
    const std::int64_t first = (kLaneLag * static_cast<std::int64_t>(kLanes - 1) + 7) / 8 * 8;
    const std::int64_t last = b.rows == kLanes ? (b.w - 8) / 8 * 8 : -1;
    const std::int64_t inner0 = std::clamp(first, t0, t1);
    const std::int64_t inner1 = std::clamp(last + 8, inner0, t1);
    for (std::int64_t t = t0; t < t1; t += 8) {
        if (t == inner0 && inner1 > inner0) {
            std::int32_t* at = in + (t - t0) * static_cast<std::int64_t>(kLanes);
            if (b.backwards)
                avx2_inner<true>(b, t, inner1, at);
            else
                avx2_inner<false>(b, t, inner1, at);
            t = inner1 - 8;
            continue;
        }
        for (std::size_t g = 0; g < kLanes; g += 8) {
            __m256i v[8];
#pragma GCC unroll 16
            for (std::size_t j = 0; j < 8; ++j)
                v[j] = avx2_row8(b, g + j, t - kLaneLag * static_cast<std::int64_t>(g + j));
            avx2_transpose8(v);
            std::int32_t* at =
                in + (t - t0) * static_cast<std::int64_t>(kLanes) + static_cast<std::int64_t>(g);
#pragma GCC unroll 16
            for (std::size_t k = 0; k < 8; ++k)
                _mm256_storeu_si256(reinterpret_cast<__m256i*>(at + k * kLanes), v[k]);
        }
    }
}

// Where the AVX2 steps store lane r among a step's 16 level bytes.
constexpr std::array<std::uint8_t, kLanes> kAvx2LaneOrder = {0, 1, 2, 3, 8,  9,  10, 11,
                                                             4, 5, 6, 7, 12, 13, 14, 15};

// The level bytes by -k (its low four bits).
VX_AVX2_INLINE __m128i avx2_byte_table(const Levels& lv) {
    alignas(16) std::uint8_t bytes[16] = {};
    for (unsigned k = 0; k < lv.n; ++k)
        bytes[(16 - k) % 16] = lv.byte[k];
    return _mm_load_si128(reinterpret_cast<const __m128i*>(bytes));
}

// Steps t0 to t1 (whole blocks of 16) from `level`, which starts at step t0,
// into the band's rows.
VX_AVX2_INLINE void avx2_from_lanes(const LaneBand& b, std::int64_t t0, std::int64_t t1,
                                    const std::uint8_t* level, __m128i table,
                                    const std::array<std::uint8_t, kLanes>& lane_order) {
    const __m128i low4 = _mm_set1_epi8(15);
    for (std::int64_t t = t0; t < t1; t += 16, level += 16 * kLanes) {
        __m128i a[16];
#pragma GCC unroll 16
        for (std::size_t k = 0; k < 16; ++k)
            a[b.backwards ? 15 - k : k] = sse_load(level + k * kLanes);
        sse_transpose16(a);
        if (b.rows == kLanes && t >= kLaneLag * static_cast<std::int64_t>(kLanes - 1) &&
            t + 16 <= b.w) {
            // Every row's 16 pixels inside it; row r's start kLaneLag r
            // pixels behind row 0's, in the band's direction.
            const std::size_t w = static_cast<std::size_t>(b.w);
            const std::size_t t16 = static_cast<std::size_t>(t);
            std::uint8_t* row = b.out + (b.backwards ? w - 16 - t16 : t16);
            constexpr std::size_t lag = kLaneLag;
            const std::size_t next = b.backwards ? w + lag : w - lag;
#pragma GCC unroll 16
            for (std::size_t r = 0; r < kLanes; ++r, row += next)
                _mm_storeu_si128(reinterpret_cast<__m128i*>(row),
                                 _mm_shuffle_epi8(table, _mm_and_si128(a[lane_order[r]], low4)));
            continue;
        }
        for (std::size_t r = 0; r < b.rows; ++r) {
            const std::int64_t i0 = t - kLaneLag * static_cast<std::int64_t>(r);
            if (i0 + 16 <= 0 || i0 >= b.w)
                continue;
            __m128i v = _mm_shuffle_epi8(table, _mm_and_si128(a[lane_order[r]], low4));
            std::uint8_t* row = b.out + r * static_cast<std::size_t>(b.w);
            if (i0 >= 0 && i0 + 16 <= b.w) {
                if (b.backwards)
                    _mm_storeu_si128(reinterpret_cast<__m128i*>(row + b.w - 16 - i0), v);
                else
                    _mm_storeu_si128(reinterpret_cast<__m128i*>(row + i0), v);
                continue;
            }
            alignas(16) std::uint8_t part[16];
            _mm_store_si128(reinterpret_cast<__m128i*>(part), v);
            for (std::int64_t j = 0; j < 16; ++j)
                if (i0 + j >= 0 && i0 + j < b.w)
                    row[lane_col(b, i0 + j)] = part[b.backwards ? 15 - j : j];
        }
    }
}

// Rows 0-7 in vector a, 8-15 in vector b, 32-bit lanes.
struct Avx2Lanes {
    __m256i e7a, e7b;     // 7/16 of the last error: the next pixel's
    __m256i backa, backb; // owed to the cell behind, below: all but the 3/16 still to come
    __m256i herea, hereb; // owed to the cell below: the 1/16 so far
    __m256i nowa, nowb;   // this step's input with what the row above owes it
    __m256i nexta, nextb; // the next step's
};

// The level thresholds and lights of N levels, for the lanes.
template <unsigned N> struct Avx2Levels {
    __m256i up[N - 1]; // level k + 1 from light above up[k]
    // Light and 7 x light by -k: levels 0-7 and 8-15 (N = 2: of level 0 and 1).
    __m256i lo, hi, lo7, hi7;
    // 16 levels: the thresholds inside quarter q (levels 4q to 4q + 3),
    // up[4q + j] for j = 0, 1, 2, by -q.
    __m256i quarter[3];
};

// -(the count of thresholds up[J..J+M) that c lies above): the -1 masks
// summed as a tree.
template <unsigned N, unsigned J, unsigned M>
VX_AVX2_INLINE __m256i avx2_count(const Avx2Levels<N>& lv, __m256i c) {
    if constexpr (M == 1)
        return _mm256_cmpgt_epi32(c, lv.up[J]);
    else
        return _mm256_add_epi32(avx2_count<N, J, M / 2>(lv, c),
                                avx2_count<N, J + M / 2, M - M / 2>(lv, c));
}

// -1 where c lies above the threshold j of its quarter (-q).
template <unsigned N>
VX_AVX2_INLINE __m256i avx2_inside(const Avx2Levels<N>& lv, __m256i c, __m256i q, int j) {
    return _mm256_cmpgt_epi32(c, _mm256_permutevar8x32_epi32(lv.quarter[j], q));
}

// -k, the level of each lane of c, of 16 levels; `above7` -1 where it is 8
// or more. Levels are found on c unclamped: below 0 it passes no threshold,
// above white all. In two rounds of three compares: the quarter from its
// boundaries, then the level within it from its own thresholds.
VX_AVX2_INLINE __m256i avx2_level16(const Avx2Levels<16>& lv, __m256i c, __m256i& above7) {
    above7 = _mm256_cmpgt_epi32(c, lv.up[7]);
    const __m256i q = _mm256_add_epi32(_mm256_add_epi32(_mm256_cmpgt_epi32(c, lv.up[3]), above7),
                                       _mm256_cmpgt_epi32(c, lv.up[11]));
    return _mm256_add_epi32(
        _mm256_slli_epi32(q, 2),
        _mm256_add_epi32(_mm256_add_epi32(avx2_inside(lv, c, q, 0), avx2_inside(lv, c, q, 1)),
                         avx2_inside(lv, c, q, 2)));
}

// -k, the level of each lane of c, with its light and 7 x its light.
template <unsigned N>
VX_AVX2_INLINE __m256i avx2_level(const Avx2Levels<N>& lv, __m256i c, __m256i& light,
                                  __m256i& light7) {
    if constexpr (N == 2) {
        const __m256i m = _mm256_cmpgt_epi32(c, lv.up[0]);
        light = _mm256_blendv_epi8(lv.lo, lv.hi, m);
        light7 = _mm256_blendv_epi8(lv.lo7, lv.hi7, m);
        return m;
    } else if constexpr (N == 4) {
        const __m256i k = avx2_count<N, 0, 3>(lv, c);
        light = _mm256_permutevar8x32_epi32(lv.lo, k);
        light7 = _mm256_permutevar8x32_epi32(lv.lo7, k);
        return k;
    } else {
        __m256i above7;
        const __m256i k = avx2_level16(lv, c, above7);
        light = _mm256_blendv_epi8(_mm256_permutevar8x32_epi32(lv.lo, k),
                                   _mm256_permutevar8x32_epi32(lv.hi, k), above7);
        light7 = _mm256_blendv_epi8(_mm256_permutevar8x32_epi32(lv.lo7, k),
                                    _mm256_permutevar8x32_epi32(lv.hi7, k), above7);
        return k;
    }
}

// One vector of lanes through a pixel: the shares of its error, what the
// cell behind below is now owed in full (returned).
struct Avx2Row {
    __m256i e7, back, here;
};
template <bool Edges>
VX_AVX2_INLINE __m256i avx2_diffuse(__m256i& e7, __m256i& back, __m256i& here, __m256i c,
                                    __m256i light, __m256i light7, __m256i valid) {
    const __m256i cc =
        _mm256_min_epi32(_mm256_max_epi32(c, _mm256_setzero_si256()), _mm256_set1_epi32(kWhite));
    __m256i e = _mm256_sub_epi32(cc, light);
    // 7/16 of the error straight from 7 x the light, the chain to the next pixel.
    __m256i x7 = _mm256_sub_epi32(_mm256_sub_epi32(_mm256_slli_epi32(cc, 3), cc), light7);
    if constexpr (Edges) {
        e = _mm256_and_si256(e, valid);
        x7 = _mm256_and_si256(x7, valid);
    }
    e7 = _mm256_srai_epi32(x7, 4);
    const __m256i e2 = _mm256_add_epi32(e, e);
    const __m256i x3 = _mm256_add_epi32(e2, e);
    const __m256i e3 = _mm256_srai_epi32(x3, 4);
    const __m256i e5 = _mm256_srai_epi32(_mm256_add_epi32(x3, e2), 4);
    const __m256i below = _mm256_add_epi32(back, e3);
    back = _mm256_add_epi32(here, e5);
    here = _mm256_sub_epi32(_mm256_sub_epi32(e, e7), _mm256_add_epi32(e3, e5));
    return below;
}

// Step t of the band. Where `Edges`, lanes outside their row pass nothing on.
template <unsigned N, bool Edges>
VX_AVX2_INLINE void avx2_step(Avx2Lanes& s, const Avx2Levels<N>& lv, const std::int32_t* ahead,
                              std::uint8_t* level, std::int32_t* handed, std::int64_t t,
                              std::int64_t w) {
    const __m256i ca = _mm256_add_epi32(s.nowa, s.e7a);
    const __m256i cb = _mm256_add_epi32(s.nowb, s.e7b);
    __m256i la, la7, lb, lb7;
    const __m256i ka = avx2_level<N>(lv, ca, la, la7);
    const __m256i kb = avx2_level<N>(lv, cb, lb, lb7);
    __m256i valida = _mm256_setzero_si256(), validb = valida;
    if constexpr (Edges) {
        // Pixel t - 3r of lane r, inside the row or not.
        const __m256i ia = _mm256_sub_epi32(_mm256_set1_epi32(static_cast<std::int32_t>(t)),
                                            _mm256_setr_epi32(0, 3, 6, 9, 12, 15, 18, 21));
        const __m256i ib = _mm256_sub_epi32(ia, _mm256_set1_epi32(24));
        const __m256i minus1 = _mm256_set1_epi32(-1);
        const __m256i wv = _mm256_set1_epi32(static_cast<std::int32_t>(w));
        valida = _mm256_and_si256(_mm256_cmpgt_epi32(ia, minus1), _mm256_cmpgt_epi32(wv, ia));
        validb = _mm256_and_si256(_mm256_cmpgt_epi32(ib, minus1), _mm256_cmpgt_epi32(wv, ib));
    }
    const __m256i belowa = avx2_diffuse<Edges>(s.e7a, s.backa, s.herea, ca, la, la7, valida);
    const __m256i belowb = avx2_diffuse<Edges>(s.e7b, s.backb, s.hereb, cb, lb, lb7, validb);
    // One lane down, into the input two steps on. Lane 0 of a has its debt in
    // its input already; lane 0 of b takes lane 7 of a; lane 7 of b is row 15's.
    const __m256i down = _mm256_setr_epi32(7, 0, 1, 2, 3, 4, 5, 6);
    const __m256i pa = _mm256_permutevar8x32_epi32(belowa, down);
    const __m256i pb = _mm256_permutevar8x32_epi32(belowb, down);
    s.nowa = s.nexta;
    s.nowb = s.nextb;
    s.nexta =
        _mm256_add_epi32(avx2_load(ahead), _mm256_blend_epi32(pa, _mm256_setzero_si256(), 0x01));
    s.nextb = _mm256_add_epi32(avx2_load(ahead + 8), _mm256_blend_epi32(pb, pa, 0x01));
    *handed = _mm_cvtsi128_si32(_mm256_castsi256_si128(pb));
    // -k as bytes: a0-3 b0-3 a4-7 b4-7.
    const __m256i words = _mm256_packs_epi32(ka, kb);
    const __m256i bytes = _mm256_permute4x64_epi64(_mm256_packs_epi16(words, words), 0x08);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(level), _mm256_castsi256_si128(bytes));
}

VX_AVX2_INLINE __m256i avx2_table(const std::array<std::int32_t, 8>& t) {
    return avx2_load(t.data());
}

template <unsigned N> VX_AVX2_INLINE Avx2Levels<N> avx2_levels(const Levels& levels) {
    Avx2Levels<N> lv;
    for (unsigned k = 0; k + 1 < N; ++k)
        lv.up[k] = _mm256_set1_epi32(levels.halfway(k) - 1);
    if constexpr (N == 2) {
        lv.lo = _mm256_set1_epi32(levels.light[0]);
        lv.hi = _mm256_set1_epi32(levels.light[1]);
        lv.lo7 = _mm256_set1_epi32(7 * levels.light[0]);
        lv.hi7 = _mm256_set1_epi32(7 * levels.light[1]);
    } else {
        lv.lo = avx2_table(light_by_negated_level(levels, 0, 1));
        lv.hi = avx2_table(light_by_negated_level(levels, 1, 1));
        lv.lo7 = avx2_table(light_by_negated_level(levels, 0, 7));
        lv.hi7 = avx2_table(light_by_negated_level(levels, 1, 7));
    }
    if constexpr (N == 16) {
        for (unsigned j = 0; j < 3; ++j) {
            std::array<std::int32_t, 8> t{};
            for (unsigned q = 0; q < 4; ++q)
                t[(8 - q) % 8] = levels.halfway(4 * q + j) - 1;
            lv.quarter[j] = avx2_table(t);
        }
    }
    return lv;
}

// Steps t0 to t1 (within a block) of a band of width w; `level` starts at
// step t0. A function of its own, so that the layouts around it leave it
// all the registers.
template <unsigned N>
__attribute__((target("avx2"), noinline)) void
avx2_steps(Avx2Lanes& state, const Avx2Levels<N>& lv, std::int64_t t0, std::int64_t t1,
           std::int64_t w, const LaneWork& wk, std::uint8_t* level, std::int32_t* handed) {
    // In registers for the loop.
    Avx2Lanes s = state;
    // Steps where every lane is inside its row.
    const std::int64_t steady0 =
        std::clamp(kLaneLag * static_cast<std::int64_t>(kLanes - 1), t0, t1);
    const std::int64_t steady1 = std::clamp(w, steady0, t1);
    std::int64_t t = t0;
    for (; t < steady0; ++t, level += kLanes)
        avx2_step<N, true>(s, lv, ring_step(wk, t + 2), level, handed + t, t, w);
    for (; t < steady1; ++t, level += kLanes)
        avx2_step<N, false>(s, lv, ring_step(wk, t + 2), level, handed + t, t, w);
    for (; t < t1; ++t, level += kLanes)
        avx2_step<N, true>(s, lv, ring_step(wk, t + 2), level, handed + t, t, w);
    state = s;
}

template <unsigned N>
VX_AVX2 void avx2_band_of(const LaneBand& b, LaneWork& wk, const Levels& levels) {
    const Avx2Levels<N> lv = avx2_levels<N>(levels);
    const __m128i bytes = avx2_byte_table(levels);
    const std::int64_t steps = lane_steps(b.w), end = lane_blocks_end(b.w);
    std::int32_t* ring = wk.in.data();
    avx2_to_lanes(b, 0, kBlock, ring);
    Avx2Lanes s;
    s.e7a = s.e7b = s.backa = s.backb = s.herea = s.hereb = _mm256_setzero_si256();
    s.nowa = avx2_load(ring);
    s.nowb = avx2_load(ring + 8);
    s.nexta = avx2_load(ring + kLanes);
    s.nextb = avx2_load(ring + kLanes + 8);
    for (std::int64_t t0 = 0; t0 < end; t0 += kBlock) {
        avx2_to_lanes(b, t0 + kBlock, t0 + 2 * kBlock,
                      ring + (t0 + kBlock) % kRing * static_cast<std::int64_t>(kLanes));
        avx2_steps<N>(s, lv, t0, std::min(t0 + kBlock, steps), b.w, wk, wk.level.data(),
                      wk.handed.data());
        avx2_from_lanes(b, t0, t0 + kBlock, wk.level.data(), bytes, kAvx2LaneOrder);
    }
}

void avx2_band(const LaneBand& b, LaneWork& wk, const Levels& lv) {
    switch (lv.n) {
    case 2:
        return avx2_band_of<2>(b, wk, lv);
    case 4:
        return avx2_band_of<4>(b, wk, lv);
    default:
        return avx2_band_of<16>(b, wk, lv);
    }
}

bool cpu_has_avx2() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2");
}

// GCC 12's AVX-512 header makes its "undefined" vectors by self-assignment,
// which -Wmaybe-uninitialized reports wherever one is inlined.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

// AVX-512: the AVX2 kernel's chain from one pixel to the next stays on the
// two halves (compares into vector masks take two cycles where a compare
// into a mask register and its use take eight), and everything off that
// chain works on all sixteen rows at once, in half the instructions. The
// halves take 7 x the light of 16 levels from one two-table permute, and the
// steps keep all their state in the 32 registers.
#define VX_AVX512 __attribute__((target("avx2,avx512f,avx512vl")))
#define VX_AVX512_INLINE __attribute__((target("avx2,avx512f,avx512vl"), always_inline)) inline

template <unsigned N> struct Avx512Levels {
    Avx2Levels<N> half; // thresholds and 7 x light, for the halves
    __m512i light;      // light of level k at (-k) & 15
    // 16 levels: 7 x light of level k at (-k) & 15, entries 0-7 and 8-15.
    __m256i light7_lo, light7_hi;
};

struct Avx512Lanes {
    __m256i e7a, e7b;     // 7/16 of the last error: the next pixel's
    __m256i nowa, nowb;   // this step's input with what the row above owes it
    __m256i nexta, nextb; // the next step's
    __m512i back;         // owed to the cell behind, below: all but the 3/16 still to come
    __m512i here;         // owed to the cell below: the 1/16 so far
};

VX_AVX512_INLINE __m512i avx512_join(__m256i lo, __m256i hi) {
    return _mm512_inserti64x4(_mm512_castsi256_si512(lo), hi, 1);
}

// One half through the chain: its level (-k), its light clamped, the next
// pixel's 7/16 of the error.
template <unsigned N, bool Edges>
VX_AVX512_INLINE __m256i avx512_half(const Avx512Levels<N>& lv, __m256i c, __m256i valid,
                                     __m256i& cc, __m256i& e7) {
    __m256i k, light7;
    if constexpr (N == 16) {
        __m256i above7;
        k = avx2_level16(lv.half, c, above7);
        light7 = _mm256_permutex2var_epi32(lv.light7_lo, k, lv.light7_hi);
    } else {
        __m256i light;
        k = avx2_level<N>(lv.half, c, light, light7);
    }
    cc = _mm256_min_epi32(_mm256_max_epi32(c, _mm256_setzero_si256()), _mm256_set1_epi32(kWhite));
    __m256i x7 = _mm256_sub_epi32(_mm256_sub_epi32(_mm256_slli_epi32(cc, 3), cc), light7);
    if constexpr (Edges)
        x7 = _mm256_and_si256(x7, valid);
    e7 = _mm256_srai_epi32(x7, 4);
    return k;
}

template <unsigned N, bool Edges>
VX_AVX512_INLINE void avx512_step(Avx512Lanes& s, const Avx512Levels<N>& lv,
                                  const std::int32_t* ahead, std::uint8_t* level,
                                  std::int32_t* handed, std::int64_t t, std::int64_t w) {
    __m256i valida = _mm256_setzero_si256(), validb = valida;
    if constexpr (Edges) {
        // Pixel t - 3r of lane r, inside the row or not.
        const __m256i ia = _mm256_sub_epi32(_mm256_set1_epi32(static_cast<std::int32_t>(t)),
                                            _mm256_setr_epi32(0, 3, 6, 9, 12, 15, 18, 21));
        const __m256i ib = _mm256_sub_epi32(ia, _mm256_set1_epi32(24));
        const __m256i minus1 = _mm256_set1_epi32(-1);
        const __m256i wv = _mm256_set1_epi32(static_cast<std::int32_t>(w));
        valida = _mm256_and_si256(_mm256_cmpgt_epi32(ia, minus1), _mm256_cmpgt_epi32(wv, ia));
        validb = _mm256_and_si256(_mm256_cmpgt_epi32(ib, minus1), _mm256_cmpgt_epi32(wv, ib));
    }
    __m256i cca, ccb, e7a, e7b;
    const __m256i ka = avx512_half<N, Edges>(lv, _mm256_add_epi32(s.nowa, s.e7a), valida, cca, e7a);
    const __m256i kb = avx512_half<N, Edges>(lv, _mm256_add_epi32(s.nowb, s.e7b), validb, ccb, e7b);
    s.e7a = e7a;
    s.e7b = e7b;
    // Off the chain, all sixteen rows at once.
    const __m512i k = avx512_join(ka, kb);
    __m512i e = _mm512_sub_epi32(avx512_join(cca, ccb), _mm512_permutexvar_epi32(k, lv.light));
    if constexpr (Edges)
        e = _mm512_and_si512(e, avx512_join(valida, validb));
    const __m512i e7 = avx512_join(e7a, e7b);
    const __m512i e2 = _mm512_add_epi32(e, e);
    const __m512i x3 = _mm512_add_epi32(e2, e);
    const __m512i e3 = _mm512_srai_epi32(x3, 4);
    const __m512i e5 = _mm512_srai_epi32(_mm512_add_epi32(x3, e2), 4);
    const __m512i below = _mm512_add_epi32(s.back, e3);
    s.back = _mm512_add_epi32(s.here, e5);
    s.here = _mm512_sub_epi32(_mm512_sub_epi32(e, e7), _mm512_add_epi32(e3, e5));
    // One lane down, into the input two steps on; lane 15 is row 15's.
    const __m512i next = _mm512_add_epi32(_mm512_loadu_si512(ahead),
                                          _mm512_alignr_epi32(below, _mm512_setzero_si512(), 15));
    s.nowa = s.nexta;
    s.nowb = s.nextb;
    s.nexta = _mm512_castsi512_si256(next);
    s.nextb = _mm512_extracti64x4_epi64(next, 1);
    *handed = _mm_extract_epi32(_mm512_extracti32x4_epi32(below, 3), 3);
    // -k as bytes, lanes in order.
    _mm_storeu_si128(reinterpret_cast<__m128i*>(level), _mm512_cvtepi32_epi8(k));
}

template <unsigned N>
__attribute__((target("avx2,avx512f,avx512vl"), noinline)) void
avx512_steps(Avx512Lanes& state, const Avx512Levels<N>& lv, std::int64_t t0, std::int64_t t1,
             std::int64_t w, const LaneWork& wk, std::uint8_t* level, std::int32_t* handed) {
    Avx512Lanes s = state;
    const std::int64_t steady0 =
        std::clamp(kLaneLag * static_cast<std::int64_t>(kLanes - 1), t0, t1);
    const std::int64_t steady1 = std::clamp(w, steady0, t1);
    std::int64_t t = t0;
    for (; t < steady0; ++t, level += kLanes)
        avx512_step<N, true>(s, lv, ring_step(wk, t + 2), level, handed + t, t, w);
    for (; t < steady1; ++t, level += kLanes)
        avx512_step<N, false>(s, lv, ring_step(wk, t + 2), level, handed + t, t, w);
    for (; t < t1; ++t, level += kLanes)
        avx512_step<N, true>(s, lv, ring_step(wk, t + 2), level, handed + t, t, w);
    state = s;
}

constexpr std::array<std::uint8_t, kLanes> kNaturalLaneOrder = {0, 1, 2,  3,  4,  5,  6,  7,
                                                                8, 9, 10, 11, 12, 13, 14, 15};

template <unsigned N>
VX_AVX512 void avx512_band_of(const LaneBand& b, LaneWork& wk, const Levels& levels) {
    Avx512Levels<N> lv;
    lv.half = avx2_levels<N>(levels);
    alignas(64) std::int32_t light[16] = {}, light7[16] = {};
    for (unsigned k = 0; k < N; ++k) {
        light[(16 - k) % 16] = levels.light[k];
        light7[(16 - k) % 16] = 7 * levels.light[k];
    }
    lv.light = _mm512_load_si512(light);
    lv.light7_lo = avx2_load(light7);
    lv.light7_hi = avx2_load(light7 + 8);
    const __m128i bytes = avx2_byte_table(levels);
    const std::int64_t steps = lane_steps(b.w), end = lane_blocks_end(b.w);
    std::int32_t* ring = wk.in.data();
    avx2_to_lanes(b, 0, kBlock, ring);
    Avx512Lanes s;
    s.e7a = s.e7b = _mm256_setzero_si256();
    s.back = s.here = _mm512_setzero_si512();
    s.nowa = avx2_load(ring);
    s.nowb = avx2_load(ring + 8);
    s.nexta = avx2_load(ring + kLanes);
    s.nextb = avx2_load(ring + kLanes + 8);
    for (std::int64_t t0 = 0; t0 < end; t0 += kBlock) {
        avx2_to_lanes(b, t0 + kBlock, t0 + 2 * kBlock,
                      ring + (t0 + kBlock) % kRing * static_cast<std::int64_t>(kLanes));
        avx512_steps<N>(s, lv, t0, std::min(t0 + kBlock, steps), b.w, wk, wk.level.data(),
                        wk.handed.data());
        avx2_from_lanes(b, t0, t0 + kBlock, wk.level.data(), bytes, kNaturalLaneOrder);
    }
}

void avx512_band(const LaneBand& b, LaneWork& wk, const Levels& lv) {
    switch (lv.n) {
    case 2:
        return avx512_band_of<2>(b, wk, lv);
    case 4:
        return avx512_band_of<4>(b, wk, lv);
    default:
        return avx512_band_of<16>(b, wk, lv);
    }
}

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

bool cpu_has_avx512() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl");
}

#endif

#ifdef VX_FS_HAVE_NEON

// NEON: rows 0-3, 4-7, 8-11 and 12-15 in four vectors of 32-bit lanes, with
// the AVX2 kernel's scheme (NEON is there on every ARM64 processor). The
// layouts are plain code.

// Steps t0 to t1 of the band into the ring.
void plain_to_lanes(const LaneBand& b, std::int64_t t0, std::int64_t t1, std::int32_t* ring) {
    for (std::int64_t t = t0; t < t1; ++t) {
        std::int32_t* in = ring + (t % kRing) * static_cast<std::int64_t>(kLanes);
        for (std::size_t r = 0; r < kLanes; ++r) {
            const std::int64_t i = t - kLaneLag * static_cast<std::int64_t>(r);
            std::int32_t v = 0;
            if (r < b.rows && i >= 0 && i < b.w) {
                const std::size_t x = static_cast<std::size_t>(lane_col(b, i));
                v = static_cast<std::int32_t>(b.light[r * static_cast<std::size_t>(b.w) + x]);
                if (r == 0)
                    v += b.owed[x];
            }
            in[r] = v;
        }
    }
}

// Steps t0 to t1 from `level` (which starts at step t0, lanes in order) into
// the band's rows.
void plain_from_lanes(const LaneBand& b, std::int64_t t0, std::int64_t t1,
                      const std::uint8_t* level, const Levels& lv) {
    for (std::size_t r = 0; r < b.rows; ++r) {
        std::uint8_t* row = b.out + r * static_cast<std::size_t>(b.w);
        const std::int64_t lead = kLaneLag * static_cast<std::int64_t>(r);
        const std::int64_t i0 = std::max<std::int64_t>(t0 - lead, 0);
        const std::int64_t i1 = std::min<std::int64_t>(t1 - lead, b.w);
        for (std::int64_t i = i0; i < i1; ++i) {
            const unsigned v = level[static_cast<std::size_t>(i + lead - t0) * kLanes + r];
            row[lane_col(b, i)] = lv.byte[(256u - v) % 16u];
        }
    }
}

// The thresholds and lights of N levels, for the lanes.
template <unsigned N> struct NeonLevels {
    int32x4_t up[N - 1]; // level k + 1 from light above up[k]
    // 16 levels: the thresholds up[4q + j] inside quarter q, j = 0, 1, 2, as
    // tables of four words by q.
    uint8x16_t quarter[3];
    uint8x16x4_t light, light7; // light and 7 x light of level k, by k
};

// The bytes of word k of a table, from -k in each lane.
inline uint8x16_t neon_word_index(int32x4_t minus_k) {
    // byte b of lane: 4k + b
    const int32x4_t base = vdupq_n_s32(0x03020100);
    return vreinterpretq_u8_s32(vmlaq_n_s32(base, minus_k, -0x04040404));
}

inline int32x4_t neon_mask(uint32x4_t m) {
    return vreinterpretq_s32_u32(m);
}

// -k of each lane of c, with its light and 7 x its light.
template <unsigned N>
inline int32x4_t neon_level(const NeonLevels<N>& lv, int32x4_t c, int32x4_t& light,
                            int32x4_t& light7) {
    int32x4_t k;
    if constexpr (N == 2) {
        k = neon_mask(vcgtq_s32(c, lv.up[0]));
    } else if constexpr (N == 4) {
        k = vaddq_s32(
            vaddq_s32(neon_mask(vcgtq_s32(c, lv.up[0])), neon_mask(vcgtq_s32(c, lv.up[1]))),
            neon_mask(vcgtq_s32(c, lv.up[2])));
    } else {
        // The quarter from its boundaries, then the level inside it.
        const int32x4_t q = vaddq_s32(
            vaddq_s32(neon_mask(vcgtq_s32(c, lv.up[3])), neon_mask(vcgtq_s32(c, lv.up[7]))),
            neon_mask(vcgtq_s32(c, lv.up[11])));
        const uint8x16_t at = neon_word_index(q);
        int32x4_t r = vdupq_n_s32(0);
        for (unsigned j = 0; j < 3; ++j)
            r = vaddq_s32(
                r, neon_mask(vcgtq_s32(c, vreinterpretq_s32_u8(vqtbl1q_u8(lv.quarter[j], at)))));
        k = vmlaq_n_s32(r, q, 4);
    }
    const uint8x16_t at = neon_word_index(k);
    light = vreinterpretq_s32_u8(vqtbl4q_u8(lv.light, at));
    light7 = vreinterpretq_s32_u8(vqtbl4q_u8(lv.light7, at));
    return k;
}

struct NeonLanes {
    int32x4_t e7[4];   // 7/16 of the last error: the next pixel's
    int32x4_t back[4]; // owed to the cell behind, below: all but the 3/16 still to come
    int32x4_t here[4]; // owed to the cell below: the 1/16 so far
    int32x4_t now[4];  // this step's input with what the row above owes it
    int32x4_t next[4]; // the next step's
};

template <unsigned N, bool Edges>
inline void neon_step(NeonLanes& s, const NeonLevels<N>& lv, const std::int32_t* ahead,
                      std::uint8_t* level, std::int32_t* handed, std::int64_t t, std::int64_t w) {
    int32x4_t below[4], k[4];
    for (unsigned v = 0; v < 4; ++v) {
        const int32x4_t c = vaddq_s32(s.now[v], s.e7[v]);
        int32x4_t light, light7;
        k[v] = neon_level<N>(lv, c, light, light7);
        const int32x4_t cc = vminq_s32(vmaxq_s32(c, vdupq_n_s32(0)), vdupq_n_s32(kWhite));
        int32x4_t e = vsubq_s32(cc, light);
        int32x4_t x7 = vsubq_s32(vsubq_s32(vshlq_n_s32(cc, 3), cc), light7);
        if constexpr (Edges) {
            // Pixel t - 3r of lane r, inside the row or not.
            const std::int32_t lag = static_cast<std::int32_t>(kLaneLag);
            const std::int32_t first[4] = {0, lag, 2 * lag, 3 * lag};
            const int32x4_t i = vsubq_s32(
                vdupq_n_s32(static_cast<std::int32_t>(t) - 4 * lag * static_cast<std::int32_t>(v)),
                vld1q_s32(first));
            const uint32x4_t inside =
                vandq_u32(vcgeq_s32(i, vdupq_n_s32(0)),
                          vcltq_s32(i, vdupq_n_s32(static_cast<std::int32_t>(w))));
            e = vandq_s32(e, neon_mask(inside));
            x7 = vandq_s32(x7, neon_mask(inside));
        }
        s.e7[v] = vshrq_n_s32(x7, 4);
        const int32x4_t e2 = vaddq_s32(e, e);
        const int32x4_t x3 = vaddq_s32(e2, e);
        const int32x4_t e3 = vshrq_n_s32(x3, 4);
        const int32x4_t e5 = vshrq_n_s32(vaddq_s32(x3, e2), 4);
        below[v] = vaddq_s32(s.back[v], e3);
        s.back[v] = vaddq_s32(s.here[v], e5);
        s.here[v] = vsubq_s32(vsubq_s32(e, s.e7[v]), vaddq_s32(e3, e5));
    }
    // One lane down, into the input two steps on; lane 3 of the last vector
    // is row 15's.
    const int32x4_t zero = vdupq_n_s32(0);
    for (unsigned v = 0; v < 4; ++v) {
        s.now[v] = s.next[v];
        s.next[v] = vaddq_s32(vld1q_s32(ahead + 4 * v),
                              vextq_s32(v == 0 ? zero : below[v - 1], below[v], 3));
    }
    *handed = vgetq_lane_s32(below[3], 3);
    // -k as bytes, lanes in order.
    const int16x8_t lo = vcombine_s16(vmovn_s32(k[0]), vmovn_s32(k[1]));
    const int16x8_t hi = vcombine_s16(vmovn_s32(k[2]), vmovn_s32(k[3]));
    vst1q_u8(level, vreinterpretq_u8_s8(vcombine_s8(vmovn_s16(lo), vmovn_s16(hi))));
}

template <unsigned N>
void neon_steps(NeonLanes& state, const NeonLevels<N>& lv, std::int64_t t0, std::int64_t t1,
                std::int64_t w, const LaneWork& wk, std::uint8_t* level, std::int32_t* handed) {
    NeonLanes s = state;
    const std::int64_t steady0 =
        std::clamp(kLaneLag * static_cast<std::int64_t>(kLanes - 1), t0, t1);
    const std::int64_t steady1 = std::clamp(w, steady0, t1);
    std::int64_t t = t0;
    for (; t < steady0; ++t, level += kLanes)
        neon_step<N, true>(s, lv, ring_step(wk, t + 2), level, handed + t, t, w);
    for (; t < steady1; ++t, level += kLanes)
        neon_step<N, false>(s, lv, ring_step(wk, t + 2), level, handed + t, t, w);
    for (; t < t1; ++t, level += kLanes)
        neon_step<N, true>(s, lv, ring_step(wk, t + 2), level, handed + t, t, w);
    state = s;
}

// A table of 16 words as four vectors.
uint8x16x4_t neon_table16(const std::array<std::int32_t, 16>& words) {
    uint8x16x4_t t;
    t.val[0] = vreinterpretq_u8_s32(vld1q_s32(words.data()));
    t.val[1] = vreinterpretq_u8_s32(vld1q_s32(words.data() + 4));
    t.val[2] = vreinterpretq_u8_s32(vld1q_s32(words.data() + 8));
    t.val[3] = vreinterpretq_u8_s32(vld1q_s32(words.data() + 12));
    return t;
}

template <unsigned N> void neon_band_of(const LaneBand& b, LaneWork& wk, const Levels& levels) {
    NeonLevels<N> lv;
    for (unsigned k = 0; k + 1 < N; ++k)
        lv.up[k] = vdupq_n_s32(levels.halfway(k) - 1);
    if constexpr (N == 16)
        for (unsigned j = 0; j < 3; ++j) {
            std::int32_t t[4];
            for (unsigned q = 0; q < 4; ++q)
                t[q] = levels.halfway(4 * q + j) - 1;
            lv.quarter[j] = vreinterpretq_u8_s32(vld1q_s32(t));
        }
    std::array<std::int32_t, 16> light{}, light7{};
    for (unsigned k = 0; k < N; ++k) {
        light[k] = levels.light[k];
        light7[k] = 7 * levels.light[k];
    }
    lv.light = neon_table16(light);
    lv.light7 = neon_table16(light7);
    const std::int64_t steps = lane_steps(b.w), end = lane_blocks_end(b.w);
    std::int32_t* ring = wk.in.data();
    plain_to_lanes(b, 0, kBlock, ring);
    NeonLanes s;
    for (unsigned v = 0; v < 4; ++v) {
        s.e7[v] = s.back[v] = s.here[v] = vdupq_n_s32(0);
        s.now[v] = vld1q_s32(ring + 4 * v);
        s.next[v] = vld1q_s32(ring + kLanes + 4 * v);
    }
    for (std::int64_t t0 = 0; t0 < end; t0 += kBlock) {
        plain_to_lanes(b, t0 + kBlock, t0 + 2 * kBlock, ring);
        neon_steps<N>(s, lv, t0, std::min(t0 + kBlock, steps), b.w, wk, wk.level.data(),
                      wk.handed.data());
        plain_from_lanes(b, t0, t0 + kBlock, wk.level.data(), levels);
    }
}

void neon_band(const LaneBand& b, LaneWork& wk, const Levels& lv) {
    switch (lv.n) {
    case 2:
        return neon_band_of<2>(b, wk, lv);
    case 4:
        return neon_band_of<4>(b, wk, lv);
    default:
        return neon_band_of<16>(b, wk, lv);
    }
}

#endif

} // namespace

const char* fs_kernel_name(FsKernel k) {
    switch (k) {
    case FsKernel::scalar:
        return "scalar";
    case FsKernel::avx2:
        return "avx2";
    case FsKernel::avx512:
        return "avx512";
    case FsKernel::neon:
        return "neon";
    }
    return "?";
}

bool fs_kernel_available(FsKernel k) {
    switch (k) {
    case FsKernel::scalar:
        return true;
    case FsKernel::avx2:
#ifdef VX_FS_HAVE_AVX2
    {
        static const bool has = cpu_has_avx2();
        return has;
    }
#else
        return false;
#endif
    case FsKernel::avx512:
#ifdef VX_FS_HAVE_AVX2
    {
        static const bool has = cpu_has_avx512();
        return has;
    }
#else
        return false;
#endif
    case FsKernel::neon:
#ifdef VX_FS_HAVE_NEON
        return true;
#else
        return false;
#endif
    }
    return false;
}

FsKernel fs_best_kernel() {
    for (FsKernel k : {FsKernel::avx512, FsKernel::avx2, FsKernel::neon})
        if (fs_kernel_available(k))
            return k;
    return FsKernel::scalar;
}

void floyd_steinberg(LightRows& p, const Levels& lv, std::uint8_t* out, FsKernel k) {
    switch (k) {
#ifdef VX_FS_HAVE_AVX2
    case FsKernel::avx2:
        return fs_lanes(p, lv, out, avx2_band);
    case FsKernel::avx512:
        return fs_lanes(p, lv, out, avx512_band);
#endif
#ifdef VX_FS_HAVE_NEON
    case FsKernel::neon:
        return fs_lanes(p, lv, out, neon_band);
#endif
    default:
        return fs_scalar(p, lv, out);
    }
}

} // namespace vx3260::picture::detail
