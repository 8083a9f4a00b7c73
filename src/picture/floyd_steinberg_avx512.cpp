// Floyd-Steinberg on x86-64 with AVX-512 (F and VL), built on the AVX2
// kernel's layouts and level finding.
#include "floyd_steinberg_avx2.h"

#ifdef VX_FS_HAVE_AVX2

namespace vx3260::picture::detail {

// GCC 12's AVX-512 header makes its "undefined" vectors by self-assignment,
// which -Wmaybe-uninitialized reports wherever one is inlined.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

namespace {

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

} // namespace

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

} // namespace vx3260::picture::detail

#endif
