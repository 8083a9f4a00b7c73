// Fitting a picture into the panel (or an area of it), scaled in light.
#pragma once

#include <cstdint>
#include <string_view>

#include "vx3260/picture/plane.h"
#include "vx3260/picture/result.h"
#include "vx3260/picture/tone.h"

namespace vx3260::picture {

enum class Fit {
    contain, // whole picture, aspect kept, centred on the background
    cover,   // box filled, aspect kept, the overhang cut off evenly
    stretch, // box filled, aspect not kept
    none,    // no scaling, centred; cut where larger, background where smaller
};

// "contain", "cover", "stretch" or "none" (any case).
Result<Fit> parse_fit(std::string_view name);
const char* fit_name(Fit f);

// Scale factor, as num / den, at which a picture of w x h reaches the size that
// fitting it into box_w x box_h needs. Decoders that can shrink while loading
// aim at it. 1 / 1 for Fit::none.
struct ScaleNeed {
    std::uint64_t num;
    std::uint64_t den;
};
ScaleNeed scale_needed(std::uint32_t w, std::uint32_t h, std::uint32_t box_w, std::uint32_t box_h,
                       Fit fit);

// The gray picture in light, fitted into box_w x box_h. Scaling filters in
// light with a triangle (bilinear, widened to the scale when shrinking) in
// integer arithmetic; uncovered pixels take the background's light.
LinearPicture fit(const GrayPicture& src, const Tone& tone, std::uint32_t box_w,
                  std::uint32_t box_h, Fit fit, std::uint8_t background);

} // namespace vx3260::picture
