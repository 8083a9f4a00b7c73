// Floyd-Steinberg on ARM64 with NEON.
#include "floyd_steinberg_kernels.h"

#ifdef VX_FS_HAVE_NEON

#include <arm_neon.h>

#include <algorithm>
#include <array>

namespace vx3260::picture::detail {

namespace {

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

} // namespace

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

} // namespace vx3260::picture::detail

#endif
