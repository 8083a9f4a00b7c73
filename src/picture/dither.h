// Inside the dithering library: what the kernels share, and the choice of
// Floyd-Steinberg kernel, which the tests make to compare them.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "vx3260/picture/levels.h"
#include "vx3260/picture/plane.h"
#include "vx3260/picture/tone.h"

namespace vx3260::picture::detail {

inline constexpr std::int32_t kWhite = static_cast<std::int32_t>(kLinearWhite);

inline std::int32_t clamp_light(std::int32_t v) {
    return std::clamp(v, 0, kWhite);
}

// The light and the byte of each level, for one level count and tone.
struct Levels {
    unsigned n = 0;
    std::array<std::int32_t, 16> light{};
    std::array<std::uint8_t, 16> byte{};

    Levels(unsigned levels, const Tone& tone) : n(levels) {
        for (unsigned k = 0; k < n; ++k) {
            byte[k] = level_byte(k, n);
            light[k] = static_cast<std::int32_t>(tone.linear(byte[k]));
        }
    }
    // Where level k gives way to k + 1 in the nearest level in light: halfway,
    // which goes up.
    std::int32_t halfway(unsigned k) const { return (light[k] + light[k + 1] + 1) / 2; }
};

// Which level a light value goes to, without a branch: the picture's noise
// would make every branch a guess. Level k gives way to k + 1 from light
// up[k] on; a table holds the level at the start of each bin of 2^shift light
// values, and the bins are narrower than the distance between two `up`
// values, so one comparison finishes the job.
class Snap {
  public:
    explicit Snap(const Levels& lv, std::array<std::int32_t, 16> up) {
        for (unsigned k = lv.n - 1; k < up.size(); ++k)
            up[k] = kWhite + 1; // never reached
        std::int32_t gap = kWhite;
        for (unsigned k = 0; k + 2 < lv.n; ++k)
            gap = std::min(gap, up[k + 1] - up[k]);
        while (shift_ > 0 && (std::int32_t{1} << shift_) > gap)
            --shift_;
        // Each bin: its first level k and where k + 1 starts, in one word,
        // so that the level takes one load.
        start_.resize((kLinearWhite >> shift_) + 1);
        unsigned k = 0;
        for (std::size_t i = 0; i < start_.size(); ++i) {
            while (static_cast<std::int64_t>(i << shift_) >= up[k])
                ++k;
            start_[i] = static_cast<std::uint32_t>(up[k]) << 5 | k;
        }
    }
    // Light from 0 to white.
    unsigned operator()(std::int32_t c) const {
        const std::uint32_t v = start_[static_cast<std::uint32_t>(c) >> shift_];
        return (v & 31) + (static_cast<std::uint32_t>(c) >= v >> 5);
    }

  private:
    int shift_ = 8;
    std::vector<std::uint32_t> start_;
};

// Nearest level in light; halfway goes up.
inline Snap nearest_light(const Levels& lv) {
    std::array<std::int32_t, 16> up{};
    for (unsigned k = 0; k + 1 < lv.n; ++k)
        up[k] = lv.halfway(k);
    return Snap(lv, up);
}

// Rows of light: a linear picture's own, or a gray picture's through the tone
// table, a few rows at a time into a small buffer (no linear copy of the
// whole picture, whose fresh pages cost more than the lookups).
class LightRows {
  public:
    explicit LightRows(const LinearPicture& p) : w_(p.width), h_(p.height), linear_(&p) {}
    LightRows(const GrayPicture& p, const Tone& tone)
        : w_(p.width), h_(p.height), gray_(&p), table_(tone.table().data()) {}

    std::uint32_t width() const { return w_; }
    std::uint32_t height() const { return h_; }
    // Rows y to y + n - 1, one after the other; valid until the next call.
    const std::uint32_t* rows(std::uint32_t y, std::uint32_t n) {
        if (linear_)
            return &linear_->pixels[std::size_t{y} * w_];
        buffer_.resize(std::size_t{n} * w_);
        const std::uint8_t* g = &gray_->pixels[std::size_t{y} * w_];
        for (std::size_t i = 0; i < buffer_.size(); ++i)
            buffer_[i] = table_[g[i]];
        return buffer_.data();
    }

  private:
    std::uint32_t w_, h_;
    const LinearPicture* linear_ = nullptr;
    const GrayPicture* gray_ = nullptr;
    const std::uint32_t* table_ = nullptr;
    std::vector<std::uint32_t> buffer_;
};

// Floyd-Steinberg takes bands of kFsBand rows, all walked in the same
// direction, the direction turning from band to band. The rows of a band are
// independent enough to walk together (each a few pixels behind the one
// above), which is what makes the kernel fast; all kernels give the same bytes.
inline constexpr std::size_t kFsBand = 16;

enum class FsKernel {
    scalar, // rows interleaved in plain code: every host
    avx2,   // the band's rows in the lanes of two AVX2 vectors (x86-64)
    avx512, // the same, with all that is off its critical path in one AVX-512 vector
            // (AVX-512F and VL)
    neon,   // the band's rows in the lanes of four NEON vectors (ARM64)
};

// Every kernel, available here or not.
inline constexpr std::array<FsKernel, 4> kFsKernels = {FsKernel::scalar, FsKernel::avx2,
                                                       FsKernel::avx512, FsKernel::neon};
// "scalar", "avx2", "avx512" or "neon".
const char* fs_kernel_name(FsKernel k);
// True when this build and this processor can run the kernel.
bool fs_kernel_available(FsKernel k);
// The fastest kernel available.
FsKernel fs_best_kernel();

// Floyd-Steinberg with the kernel (which must be available): `out` takes
// width x height level bytes.
void floyd_steinberg(LightRows& p, const Levels& lv, std::uint8_t* out, FsKernel k);

} // namespace vx3260::picture::detail
