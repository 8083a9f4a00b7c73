/*
 * Runs the pipeline from gray picture to panel bytes. render calls check first, so the value()
 * calls after it find a result. A source that already has the size from fit_box skips scaling and
 * is turned as gray; others are fitted in light, then turned.
 */
#include "vx3260/picture/render.h"

#include <string>

namespace vx3260::picture {

Result<void> check(const RenderOptions& o) {
    if (o.width == 0 || o.height == 0 || o.width > kMaxBoxSide || o.height > kMaxBoxSide)
        return Error{"picture box " + std::to_string(o.width) + " x " + std::to_string(o.height) +
                     " must be 1 to " + std::to_string(kMaxBoxSide) + " pixels a side"};
    // Goes through the text lookup, where a number such as 12 or -1 has two characters and matches
    // no mode.
    if (auto m = find_waveform_mode(std::to_string(o.mode)); !m)
        return Error{m.error()};
    if (auto t = orientation_of(o.transform); !t)
        return Error{t.error()};
    if (auto tone = Tone::make(o.gamma); !tone)
        return Error{tone.error()};
    return {};
}

// For a 1600 x 1200 box and a rotation of 90 this gives 1200 x 1600, which the turn brings back to
// 1600 x 1200. Mirroring and flipping leave the sides alone.
void fit_box(const RenderOptions& o, std::uint32_t& w, std::uint32_t& h) {
    const bool sideways = o.transform.rotate == 90 || o.transform.rotate == 270;
    w = sideways ? o.height : o.width;
    h = sideways ? o.width : o.height;
}

Result<PanelPicture> render(const GrayPicture& src, const RenderOptions& o) {
    if (auto c = check(o); !c)
        return Error{c.error()};
    const Tone tone = Tone::make(o.gamma).value();
    const WaveformMode mode = find_waveform_mode(std::to_string(o.mode)).value();
    const Orientation turn = orientation_of(o.transform).value();
    std::uint32_t w, h;
    fit_box(o, w, h);
    if (src.width == w && src.height == h) {
        // Nothing to scale: turned as gray and taken into light while it is
        // dithered, without a linear copy of the picture.
        if (turn == Orientation::normal)
            return quantize_for_mode(src, tone, mode, o.dither);
        return quantize_for_mode(orient(src, turn), tone, mode, o.dither);
    }
    LinearPicture light = fit(src, tone, w, h, o.fit, o.background);
    if (turn != Orientation::normal)
        light = orient(light, turn);
    return quantize_for_mode(light, tone, mode, o.dither);
}

} // namespace vx3260::picture
