// Exact fast conversion. The weights are decimal, so 1000 times the formula is
// the integer S = 300 r + 587 g + 114 b, and floor(S / 1000) is the exact
// answer whenever S is not a multiple of 1000: the rounding error of the double
// evaluation (about 1e-13) is far smaller than the distance (at least 0.001) to
// the next integer. When S is a multiple of 1000 the double result may fall
// just below the integer (for example (0, 78, 151) gives 63 exactly, 62 when a
// compiler fuses the products into multiply-adds), so those colours, about one
// in a thousand, take the double formula itself. The vector kernels compute S
// and the quotient in integers and redo a block in scalar code when it holds
// such a colour.
#include "gray_convert.h"

#include <initializer_list>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define VX_GRAY_HAVE_AVX2 1
#endif
#if defined(__aarch64__)
#include <arm_neon.h>
#define VX_GRAY_HAVE_NEON 1
#endif

namespace vx3260::image {

namespace {

using RowFn = void (*)(const std::uint8_t* src, const std::uint8_t* src_end, std::uint8_t* dst,
                       std::size_t n, bool reverse, std::uint8_t mask);

inline std::uint8_t gray_int(unsigned b, unsigned g, unsigned r) {
    const unsigned s = 300 * r + 587 * g + 114 * b;
    const unsigned q = s / 1000;
    if (s == q * 1000)
        return gray_of(static_cast<std::uint8_t>(r), static_cast<std::uint8_t>(g),
                       static_cast<std::uint8_t>(b));
    return static_cast<std::uint8_t>(q);
}

// Pixels [j0, j1) of a row; pixel j lands at dst[j], or at dst[n - 1 - j] when
// the row is reversed.
inline void scalar_span(const std::uint8_t* src, std::uint8_t* dst, std::size_t n, std::size_t j0,
                        std::size_t j1, bool reverse, std::uint8_t mask) {
    for (std::size_t j = j0; j < j1; ++j) {
        const std::uint8_t* p = src + 3 * j;
        const std::uint8_t v = static_cast<std::uint8_t>(gray_int(p[0], p[1], p[2]) & mask);
        dst[reverse ? n - 1 - j : j] = v;
    }
}

void row_scalar(const std::uint8_t* src, const std::uint8_t*, std::uint8_t* dst, std::size_t n,
                bool reverse, std::uint8_t mask) {
    scalar_span(src, dst, n, 0, n, reverse, mask);
}

#ifdef VX_GRAY_HAVE_AVX2

// The vector kernels work in 16-bit lanes. With S = 8 (37 r + 73 g + 14 b) + L
// and L = 4 r + 3 g + 2 b, x = floor(S / 8) = 37 r + 73 g + 14 b + (L >> 3)
// fits 16 bits, S / 1000 = ((x * 33555) >> 16) >> 6 for every colour (all are
// checked by the tests), and S is a multiple of 1000 exactly when L is a
// multiple of 8 and x one of 125. Each pixel's bytes are gathered into an
// [r, g] and a [b, 0] word, which byte multiply-adds weigh.

// AVX2: sixteen pixels per vector, eight per 128-bit lane. Two blends of three
// loads give each lane its 24 bytes as two overlapping 16-byte windows (bytes
// 0..15 and 8..23 of the lane's pixels); byte shuffles pick pixels 0..4 from
// the first window and 5..7 from the second. No load reaches past the pixels.
struct Avx2Tables {
    alignas(32) std::int8_t rg_first[32];
    alignas(32) std::int8_t rg_second[32];
    alignas(32) std::int8_t b_first[32];
    alignas(32) std::int8_t b_second[32];
    alignas(32) std::int8_t backwards[32];
};

constexpr Avx2Tables make_avx2_tables() {
    Avx2Tables t{};
    for (int lane = 0; lane < 2; ++lane)
        for (int k = 0; k < 8; ++k) {
            const int at = 16 * lane + 2 * k;
            const bool first = k <= 4;
            const int shift = first ? 0 : 8;
            t.rg_first[at] = static_cast<std::int8_t>(first ? 3 * k + 2 - shift : -1);
            t.rg_first[at + 1] = static_cast<std::int8_t>(first ? 3 * k + 1 - shift : -1);
            t.rg_second[at] = static_cast<std::int8_t>(first ? -1 : 3 * k + 2 - shift);
            t.rg_second[at + 1] = static_cast<std::int8_t>(first ? -1 : 3 * k + 1 - shift);
            t.b_first[at] = static_cast<std::int8_t>(first ? 3 * k - shift : -1);
            t.b_first[at + 1] = -1;
            t.b_second[at] = static_cast<std::int8_t>(first ? -1 : 3 * k - shift);
            t.b_second[at + 1] = -1;
        }
    for (int i = 0; i < 32; ++i)
        t.backwards[i] = static_cast<std::int8_t>(15 - i % 16);
    return t;
}
constexpr Avx2Tables kAvx2 = make_avx2_tables();

#define VX_AVX2_TARGET __attribute__((target("avx2")))

VX_AVX2_TARGET inline __m256i avx2_table(const std::int8_t* t) {
    return _mm256_load_si256(reinterpret_cast<const __m256i*>(t));
}

// Quotients of sixteen pixels at p, as 16-bit lanes; flags the lanes whose S
// is a multiple of 1000 in `special`.
VX_AVX2_TARGET inline __m256i avx2_sixteen(const std::uint8_t* p, __m256i& special) {
    const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    const __m256i y = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 8));
    const __m256i z = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 16));
    const __m256i first = _mm256_blend_epi32(x, y, 0xF0);
    const __m256i second = _mm256_blend_epi32(y, z, 0xF0);
    const __m256i rg = _mm256_or_si256(_mm256_shuffle_epi8(first, avx2_table(kAvx2.rg_first)),
                                       _mm256_shuffle_epi8(second, avx2_table(kAvx2.rg_second)));
    const __m256i b = _mm256_or_si256(_mm256_shuffle_epi8(first, avx2_table(kAvx2.b_first)),
                                      _mm256_shuffle_epi8(second, avx2_table(kAvx2.b_second)));
    const __m256i high = _mm256_add_epi16(_mm256_maddubs_epi16(rg, _mm256_set1_epi16(73 << 8 | 37)),
                                          _mm256_maddubs_epi16(b, _mm256_set1_epi16(14)));
    const __m256i low = _mm256_add_epi16(_mm256_maddubs_epi16(rg, _mm256_set1_epi16(3 << 8 | 4)),
                                         _mm256_add_epi16(b, b));
    const __m256i eighth = _mm256_add_epi16(high, _mm256_srli_epi16(low, 3));
    const __m256i q = _mm256_srli_epi16(
        _mm256_mulhi_epu16(eighth, _mm256_set1_epi16(static_cast<short>(33555))), 6);
    const __m256i low_clear =
        _mm256_cmpeq_epi16(_mm256_and_si256(low, _mm256_set1_epi16(7)), _mm256_setzero_si256());
    const __m256i multiple =
        _mm256_cmpeq_epi16(_mm256_mullo_epi16(q, _mm256_set1_epi16(125)), eighth);
    special = _mm256_or_si256(special, _mm256_and_si256(low_clear, multiple));
    return q;
}

VX_AVX2_TARGET void row_avx2(const std::uint8_t* src, const std::uint8_t*, std::uint8_t* dst,
                             std::size_t n, bool reverse, std::uint8_t mask) {
    const __m256i keep = _mm256_set1_epi8(static_cast<char>(mask));
    std::size_t j = 0;
    for (; j + 32 <= n; j += 32) {
        const std::uint8_t* p = src + 3 * j;
        __m256i special = _mm256_setzero_si256();
        const __m256i qa = avx2_sixteen(p, special);
        const __m256i qb = avx2_sixteen(p + 48, special);
        // Packing interleaves the halves of the two vectors; the permute
        // restores pixel order.
        __m256i bytes = _mm256_permute4x64_epi64(_mm256_packus_epi16(qa, qb), 0xD8);
        bytes = _mm256_and_si256(bytes, keep);
        std::uint8_t* out = dst + j;
        if (reverse) {
            bytes = _mm256_permute4x64_epi64(
                _mm256_shuffle_epi8(bytes, avx2_table(kAvx2.backwards)), 0x4E);
            out = dst + (n - j - 32);
        }
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), bytes);
        if (!_mm256_testz_si256(special, special))
            scalar_span(src, dst, n, j, j + 32, reverse, mask);
    }
    scalar_span(src, dst, n, j, n, reverse, mask);
}

bool cpu_has_avx2() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2");
}

// AVX-512 (with VBMI): thirty-two pixels per vector. Two byte permutes over
// the 96 input bytes give each pixel's [r, g] and [b, 0] word; masked loads
// keep every read inside the row.
struct Avx512Tables {
    alignas(64) std::uint8_t rg[64];
    alignas(64) std::uint8_t b0[64];
    alignas(32) std::uint8_t backwards[32];
};

constexpr Avx512Tables make_avx512_tables() {
    Avx512Tables t{};
    for (int i = 0; i < 32; ++i) {
        t.rg[2 * i] = static_cast<std::uint8_t>(3 * i + 2);
        t.rg[2 * i + 1] = static_cast<std::uint8_t>(3 * i + 1);
        t.b0[2 * i] = static_cast<std::uint8_t>(3 * i);
        t.b0[2 * i + 1] = 0;
        t.backwards[i] = static_cast<std::uint8_t>(31 - i);
    }
    return t;
}
constexpr Avx512Tables kAvx512 = make_avx512_tables();

#define VX_AVX512_TARGET __attribute__((target("avx2,avx512f,avx512bw,avx512vl,avx512vbmi")))

VX_AVX512_TARGET void row_avx512(const std::uint8_t* src, const std::uint8_t*, std::uint8_t* dst,
                                 std::size_t n, bool reverse, std::uint8_t mask) {
    const __m512i pick_rg = _mm512_load_si512(kAvx512.rg);
    const __m512i pick_b0 = _mm512_load_si512(kAvx512.b0);
    const __m256i backwards =
        _mm256_load_si256(reinterpret_cast<const __m256i*>(kAvx512.backwards));
    const __m512i w_rg_high = _mm512_set1_epi16(static_cast<short>(73 << 8 | 37));
    const __m512i w_rg_low = _mm512_set1_epi16(static_cast<short>(3 << 8 | 4));
    const __m512i w_b_high = _mm512_set1_epi16(14);
    const __m512i magic = _mm512_set1_epi16(static_cast<short>(33555));
    const __m512i k125 = _mm512_set1_epi16(125);
    const __m512i seven = _mm512_set1_epi16(7);
    const __m256i keep = _mm256_set1_epi8(static_cast<char>(mask));
    std::size_t j = 0;
    for (; j + 32 <= n; j += 32) {
        const std::uint8_t* p = src + 3 * j;
        const __m512i lo = _mm512_loadu_si512(p);
        const __m512i hi = _mm512_maskz_loadu_epi8(0xFFFFFFFFull, p + 64);
        const __m512i rg = _mm512_permutex2var_epi8(lo, pick_rg, hi);
        const __m512i b = _mm512_maskz_permutex2var_epi8(0x5555555555555555ull, lo, pick_b0, hi);
        const __m512i high = _mm512_add_epi16(_mm512_maddubs_epi16(rg, w_rg_high),
                                              _mm512_maddubs_epi16(b, w_b_high));
        const __m512i low =
            _mm512_add_epi16(_mm512_maddubs_epi16(rg, w_rg_low), _mm512_add_epi16(b, b));
        const __m512i x = _mm512_add_epi16(high, _mm512_srli_epi16(low, 3));
        const __m512i q = _mm512_srli_epi16(_mm512_mulhi_epu16(x, magic), 6);
        const __mmask32 special = _mm512_testn_epi16_mask(low, seven) &
                                  _mm512_cmpeq_epi16_mask(_mm512_mullo_epi16(q, k125), x);
        __m256i bytes = _mm256_and_si256(_mm512_maskz_cvtepi16_epi8(0xFFFFFFFFu, q), keep);
        std::uint8_t* out = dst + j;
        if (reverse) {
            bytes = _mm256_maskz_permutexvar_epi8(0xFFFFFFFFu, backwards, bytes);
            out = dst + (n - j - 32);
        }
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), bytes);
        if (special)
            scalar_span(src, dst, n, j, j + 32, reverse, mask);
    }
    scalar_span(src, dst, n, j, n, reverse, mask);
}

bool cpu_has_avx512() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
           __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512vbmi");
}

#endif

#ifdef VX_GRAY_HAVE_NEON

// Sixteen pixels per step: vld3q_u8 splits the colours, S is built in four
// quarters of 32-bit lanes, S / 1000 = ((S >> 3) * 134218) >> 24.
inline uint32x4_t neon_quarter(uint16x4_t b, uint16x4_t g, uint16x4_t r, uint32x4_t& special) {
    uint32x4_t s = vmull_n_u16(g, 587);
    s = vmlal_n_u16(s, r, 300);
    s = vmlal_n_u16(s, b, 114);
    const uint32x4_t q = vshrq_n_u32(vmulq_n_u32(vshrq_n_u32(s, 3), 134218), 24);
    special = vorrq_u32(special, vceqq_u32(vmulq_n_u32(q, 1000), s));
    return q;
}

void row_neon(const std::uint8_t* src, const std::uint8_t*, std::uint8_t* dst, std::size_t n,
              bool reverse, std::uint8_t mask) {
    const uint8x16_t keep = vdupq_n_u8(mask);
    std::size_t j = 0;
    for (; j + 16 <= n; j += 16) {
        const uint8x16x3_t px = vld3q_u8(src + 3 * j);
        const uint16x8_t b_lo = vmovl_u8(vget_low_u8(px.val[0]));
        const uint16x8_t b_hi = vmovl_high_u8(px.val[0]);
        const uint16x8_t g_lo = vmovl_u8(vget_low_u8(px.val[1]));
        const uint16x8_t g_hi = vmovl_high_u8(px.val[1]);
        const uint16x8_t r_lo = vmovl_u8(vget_low_u8(px.val[2]));
        const uint16x8_t r_hi = vmovl_high_u8(px.val[2]);
        uint32x4_t special = vdupq_n_u32(0);
        const uint32x4_t q0 =
            neon_quarter(vget_low_u16(b_lo), vget_low_u16(g_lo), vget_low_u16(r_lo), special);
        const uint32x4_t q1 =
            neon_quarter(vget_high_u16(b_lo), vget_high_u16(g_lo), vget_high_u16(r_lo), special);
        const uint32x4_t q2 =
            neon_quarter(vget_low_u16(b_hi), vget_low_u16(g_hi), vget_low_u16(r_hi), special);
        const uint32x4_t q3 =
            neon_quarter(vget_high_u16(b_hi), vget_high_u16(g_hi), vget_high_u16(r_hi), special);
        const uint16x8_t lo = vcombine_u16(vmovn_u32(q0), vmovn_u32(q1));
        const uint16x8_t hi = vcombine_u16(vmovn_u32(q2), vmovn_u32(q3));
        uint8x16_t bytes = vandq_u8(vcombine_u8(vmovn_u16(lo), vmovn_u16(hi)), keep);
        if (reverse) {
            bytes = vrev64q_u8(bytes);
            bytes = vextq_u8(bytes, bytes, 8);
            vst1q_u8(dst + (n - j - 16), bytes);
        } else {
            vst1q_u8(dst + j, bytes);
        }
        if (vmaxvq_u32(special) != 0)
            scalar_span(src, dst, n, j, j + 16, reverse, mask);
    }
    scalar_span(src, dst, n, j, n, reverse, mask);
}

#endif

RowFn row_function(GrayKernel k) {
    switch (k) {
#ifdef VX_GRAY_HAVE_AVX2
    case GrayKernel::Avx2:
        return row_avx2;
    case GrayKernel::Avx512:
        return row_avx512;
#endif
#ifdef VX_GRAY_HAVE_NEON
    case GrayKernel::Neon:
        return row_neon;
#endif
    default:
        return row_scalar;
    }
}

} // namespace

std::uint8_t gray_of(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    // Every intermediate goes through memory as a double, so no compiler can
    // fuse a product into the following sum (nor keep extra precision).
    volatile double pr = 0.3 * r;
    volatile double pg = 0.587 * g;
    volatile double pb = 0.114 * b;
    volatile double sum = pr + pg;
    volatile double gray = sum + pb;
    return static_cast<std::uint8_t>(gray);
}

bool gray_kernel_available(GrayKernel k) {
    switch (k) {
    case GrayKernel::Scalar:
        return true;
    case GrayKernel::Avx2:
#ifdef VX_GRAY_HAVE_AVX2
    {
        static const bool has = cpu_has_avx2();
        return has;
    }
#else
        return false;
#endif
    case GrayKernel::Avx512:
#ifdef VX_GRAY_HAVE_AVX2
    {
        static const bool has = cpu_has_avx512();
        return has;
    }
#else
        return false;
#endif
    case GrayKernel::Neon:
#ifdef VX_GRAY_HAVE_NEON
        return true;
#else
        return false;
#endif
    }
    return false;
}

GrayKernel gray_kernel_best() {
    static const GrayKernel best = [] {
        for (GrayKernel k : {GrayKernel::Avx512, GrayKernel::Avx2, GrayKernel::Neon})
            if (gray_kernel_available(k))
                return k;
        return GrayKernel::Scalar;
    }();
    return best;
}

const char* gray_kernel_name(GrayKernel k) {
    switch (k) {
    case GrayKernel::Scalar:
        return "scalar";
    case GrayKernel::Avx2:
        return "avx2";
    case GrayKernel::Avx512:
        return "avx512";
    case GrayKernel::Neon:
        return "neon";
    }
    return "?";
}

void bgr_to_gray(GrayKernel k, const std::uint8_t* bgr, std::uint8_t* gray, std::size_t w,
                 std::size_t h, bool mirror, bool flip) {
    const RowFn row = row_function(gray_kernel_available(k) ? k : GrayKernel::Scalar);
    // Only the upright picture drops the low four bits.
    const std::uint8_t mask = (mirror || flip) ? 0xFF : 0xF0;
    const std::uint8_t* end = bgr + 3 * w * h;
    for (std::size_t r = 0; r < h; ++r) {
        std::uint8_t* dst = gray + w * (flip ? r : h - 1 - r);
        row(bgr + 3 * w * r, end, dst, w, mirror, mask);
    }
}

void bgr_to_gray(const std::uint8_t* bgr, std::uint8_t* gray, std::size_t w, std::size_t h,
                 bool mirror, bool flip) {
    bgr_to_gray(gray_kernel_best(), bgr, gray, w, h, mirror, flip);
}

} // namespace vx3260::image
