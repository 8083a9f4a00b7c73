// The band loop of the vector kernels.
#include <algorithm>

#include "floyd_steinberg_kernels.h"

namespace vx3260::picture::detail {

void fs_lanes(LightRows& p, const Levels& lv, std::uint8_t* out, LaneBandFn band_fn) {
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

} // namespace vx3260::picture::detail
