// Inside the x86-64 kernels: what the AVX2 kernel and the AVX-512 one share,
// the layouts between the band's rows and the lanes and the finding of each
// lane's level. Every function carries its target attribute, so no file
// needs a compiler flag of its own and the choice stays at run time.
#pragma once

#include "floyd_steinberg_kernels.h"

#ifdef VX_FS_HAVE_AVX2

#include <immintrin.h>

#include <algorithm>
#include <array>

namespace vx3260::picture::detail {

#define VX_AVX2 __attribute__((target("avx2")))
#define VX_AVX2_INLINE __attribute__((target("avx2"), always_inline)) inline

// The light of each level in a table of 8 that a permute indexes with -k
// (its low three bits): levels 8h to 8h + 7, each `times` its light.
inline std::array<std::int32_t, 8> light_by_negated_level(const Levels& lv, unsigned h, int times) {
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

} // namespace vx3260::picture::detail

#endif
