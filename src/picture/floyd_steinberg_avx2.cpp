// Floyd-Steinberg on x86-64 with AVX2: the band's sixteen rows in the lanes
// of two vectors.
#include "floyd_steinberg_avx2.h"

#ifdef VX_FS_HAVE_AVX2

namespace vx3260::picture::detail {

namespace {

// Where the AVX2 steps store lane r among a step's 16 level bytes.
constexpr std::array<std::uint8_t, kLanes> kAvx2LaneOrder = {0, 1, 2, 3, 8,  9,  10, 11,
                                                             4, 5, 6, 7, 12, 13, 14, 15};

// Rows 0-7 in vector a, 8-15 in vector b, 32-bit lanes.
struct Avx2Lanes {
    __m256i e7a, e7b;     // 7/16 of the last error: the next pixel's
    __m256i backa, backb; // owed to the cell behind, below: all but the 3/16 still to come
    __m256i herea, hereb; // owed to the cell below: the 1/16 so far
    __m256i nowa, nowb;   // this step's input with what the row above owes it
    __m256i nexta, nextb; // the next step's
};

// One vector of lanes through a pixel: the shares of its error, what the
// cell behind below is now owed in full (returned).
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

} // namespace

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

} // namespace vx3260::picture::detail

#endif
