// From encoded gray to light: value v of 255 gives (v / 255)^gamma of white.
// Computed in integer arithmetic, so every architecture gets the same table.
#pragma once

#include <array>
#include <cstdint>

#include "vx3260/picture/plane.h"
#include "vx3260/picture/result.h"

namespace vx3260::picture {

inline constexpr double kDefaultGamma = 2.2;
inline constexpr double kMinGamma = 0.5;
inline constexpr double kMaxGamma = 3.0;

// round(kLinearWhite * (num / den)^(gamma_milli / 1000)), for 0 <= num <= den,
// 0 < den < 2^32 and gamma_milli from 500 to 3000. Exact to within one unit.
std::uint32_t linear_of_ratio(std::uint64_t num, std::uint64_t den, int gamma_milli);

// The light of every encoded gray value for one gamma.
class Tone {
  public:
    // Gamma from kMinGamma to kMaxGamma, used to a thousandth.
    static Result<Tone> make(double gamma);

    int gamma_milli() const { return gamma_milli_; }
    std::uint32_t linear(std::uint8_t v) const { return table_[v]; }
    const std::array<std::uint32_t, 256>& table() const { return table_; }

  private:
    explicit Tone(int gamma_milli);
    int gamma_milli_;
    std::array<std::uint32_t, 256> table_;
};

// The picture in light.
LinearPicture to_linear(const GrayPicture& p, const Tone& tone);

} // namespace vx3260::picture
