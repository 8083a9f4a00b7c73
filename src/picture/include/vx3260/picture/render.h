// From a decoded gray picture to the panel's picture, in the order `show`
// takes: into light, fitted into the box, turned, reduced to the mode's levels.
#pragma once

#include <cstdint>

#include "vx3260/picture/fit.h"
#include "vx3260/picture/levels.h"
#include "vx3260/picture/plane.h"
#include "vx3260/picture/result.h"
#include "vx3260/picture/tone.h"

namespace vx3260::picture {

// Largest box (panel or area) accepted, per side.
inline constexpr std::uint32_t kMaxBoxSide = 16384;

struct RenderOptions {
    std::uint32_t width = 1600; // the box: the panel, or the area to load
    std::uint32_t height = 1200;
    Fit fit = Fit::contain;
    std::uint8_t background = 255; // gray around and under the picture
    Transform transform;           // applied after fitting, in the box
    int mode = kDefaultWaveformMode;
    Dither dither = Dither::floyd_steinberg;
    double gamma = kDefaultGamma;
};

// Checks the options: a box of 1 to kMaxBoxSide per side, a known mode, a
// rotation of 0, 90, 180 or 270, a gamma in range.
Result<void> check(const RenderOptions& o);

// The size to fit the picture into before it is turned: the box, with the
// sides exchanged for a rotation of 90 or 270.
void fit_box(const RenderOptions& o, std::uint32_t& w, std::uint32_t& h);

// The panel picture of `src` (width x height of the options).
Result<PanelPicture> render(const GrayPicture& src, const RenderOptions& o);

} // namespace vx3260::picture
