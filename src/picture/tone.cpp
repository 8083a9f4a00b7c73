// Powers in fixed point (30 fractional bits), integers only: pow from a
// library differs in the last bit between architectures, which would move a
// rounding now and then and with it every dithered pixel after it.
#include "vx3260/picture/tone.h"

#include <bit>
#include <cmath>
#include <cstdio>

namespace vx3260::picture {

namespace {

constexpr int kFrac = 30;
constexpr std::uint64_t kOne = std::uint64_t{1} << kFrac;

constexpr std::uint64_t isqrt(std::uint64_t v) {
    std::uint64_t r = 0;
    for (std::uint64_t bit = std::uint64_t{1} << 62; bit != 0; bit >>= 2) {
        if (v >= r + bit) {
            v -= r + bit;
            r = (r >> 1) + bit;
        } else {
            r >>= 1;
        }
    }
    return r;
}

// 2^(2^-i) for i = 1..30, each the square root of the one before.
constexpr std::array<std::uint64_t, kFrac + 1> make_roots() {
    std::array<std::uint64_t, kFrac + 1> r{};
    r[0] = 2 * kOne;
    for (int i = 1; i <= kFrac; ++i)
        r[static_cast<std::size_t>(i)] = isqrt(r[static_cast<std::size_t>(i - 1)] << kFrac);
    return r;
}
constexpr auto kRoots = make_roots();

// log2(v) for v >= 1, bit by bit: square the mantissa, and each time it
// reaches 2 the next bit is 1.
std::int64_t log2_fixed(std::uint64_t v) {
    const int n = static_cast<int>(std::bit_width(v)) - 1;
    std::uint64_t z = n <= kFrac ? v << (kFrac - n) : v >> (n - kFrac);
    std::int64_t frac = 0;
    for (int i = 1; i <= kFrac; ++i) {
        z = (z * z) >> kFrac;
        if (z >= 2 * kOne) {
            z >>= 1;
            frac |= std::int64_t{1} << (kFrac - i);
        }
    }
    return (std::int64_t{n} << kFrac) + frac;
}

// round(2^t x kLinearWhite) for t <= 0.
std::uint32_t exp2_linear(std::int64_t t) {
    const std::int64_t ip = t >> kFrac; // floor
    const std::uint64_t f = static_cast<std::uint64_t>(t - (ip << kFrac));
    std::uint64_t r = kOne;
    for (int i = 1; i <= kFrac; ++i)
        if (f & (std::uint64_t{1} << (kFrac - i)))
            r = (r * kRoots[static_cast<std::size_t>(i)]) >> kFrac;
    // r x 2^ip in units of 2^-30, to units of 2^-20.
    const std::int64_t shift = (kFrac - 20) - ip;
    if (shift >= 62)
        return 0;
    return static_cast<std::uint32_t>((r + (std::uint64_t{1} << (shift - 1))) >> shift);
}

} // namespace

std::uint32_t linear_of_ratio(std::uint64_t num, std::uint64_t den, int gamma_milli) {
    if (num == 0)
        return 0;
    if (num >= den)
        return kLinearWhite;
    const std::int64_t l = log2_fixed(num) - log2_fixed(den);
    return exp2_linear(l * gamma_milli / 1000);
}

Tone::Tone(int gamma_milli) : gamma_milli_(gamma_milli) {
    for (unsigned v = 0; v < 256; ++v)
        table_[v] = linear_of_ratio(v, 255, gamma_milli);
}

Result<Tone> Tone::make(double gamma) {
    if (!(gamma >= kMinGamma && gamma <= kMaxGamma)) {
        char msg[96];
        std::snprintf(msg, sizeof msg, "gamma must be from %.1f to %.1f, not %g", kMinGamma,
                      kMaxGamma, gamma);
        return Error{msg};
    }
    return Tone(static_cast<int>(std::lround(gamma * 1000)));
}

LinearPicture to_linear(const GrayPicture& p, const Tone& tone) {
    LinearPicture out(p.width, p.height);
    const auto& t = tone.table();
    for (std::size_t i = 0; i < p.pixels.size(); ++i)
        out.pixels[i] = t[p.pixels[i]];
    return out;
}

} // namespace vx3260::picture
