// Inside the dithering library: what the Floyd-Steinberg kernels share.
// Each instruction set has a file of its own; this header says which of them
// the compiler's target has (the others compile to nothing) and holds the
// scheme every vector kernel follows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "dither.h"

#if defined(__x86_64__)
#define VX_FS_HAVE_AVX2 1 // AVX2 and AVX-512, chosen at run time
#endif
#if defined(__aarch64__)
#define VX_FS_HAVE_NEON 1
#endif

namespace vx3260::picture::detail {

// The plain kernel, which every host runs.
void fs_scalar(LightRows& p, const Levels& lv, std::uint8_t* out);

// The vector kernels hold the band's rows in vector lanes, row r in lane r:
// at step t lane r works on pixel t - kLaneLag r of its row, counted in the
// band's direction. Three pixels behind the row above, a lane finds the
// error that row owes it finished two steps before it needs it, so moving
// it one lane down stays out of the chain from one pixel to the next.
//
// Lanes outside their row (before its first pixel, after its last) run on
// with their error forced to zero, so they pass nothing on; the step after a
// row's last pixel thereby hands down the row's last owed cell.
inline constexpr std::int64_t kLaneLag = 3;
inline constexpr std::size_t kLanes = kFsBand;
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
inline constexpr std::int64_t kBlock = 16;
// The input ring holds two blocks: the one being stepped and the next.
inline constexpr std::int64_t kRing = 2 * kBlock;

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

// Every band of the picture through band_fn, each band's last row handing
// what it owes down to the next band's first.
void fs_lanes(LightRows& p, const Levels& lv, std::uint8_t* out, LaneBandFn band_fn);

#ifdef VX_FS_HAVE_AVX2
void avx2_band(const LaneBand& b, LaneWork& wk, const Levels& lv);
bool cpu_has_avx2();
void avx512_band(const LaneBand& b, LaneWork& wk, const Levels& lv);
bool cpu_has_avx512(); // AVX-512F and VL
#endif
#ifdef VX_FS_HAVE_NEON
void neon_band(const LaneBand& b, LaneWork& wk, const Levels& lv);
#endif

} // namespace vx3260::picture::detail
