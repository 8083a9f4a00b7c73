// The panel's gray levels: waveform modes, dithering and the bytes the
// controller takes.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "vx3260/picture/plane.h"
#include "vx3260/picture/result.h"
#include "vx3260/picture/tone.h"

namespace vx3260::picture {

// A waveform mode as the controller numbers it.
struct WaveformMode {
    int number;
    std::string_view name;
    int levels; // gray levels shown; 0 for INIT, which clears to white
};

// INIT, DU, GC16, GL16, A2, DU4: modes 0 to 5.
std::span<const WaveformMode> waveform_modes();
inline constexpr int kDefaultWaveformMode = 2; // GC16
// A mode by number ("2") or by name ("gc16", any case); others refused.
Result<WaveformMode> find_waveform_mode(std::string_view text);

enum class Dither {
    floyd_steinberg, // error diffusion 7/16 3/16 5/16 1/16, bands of 16 rows turn about
    atkinson,        // error diffusion of 6 x 1/8 (a quarter dropped), serpentine
    ordered,         // 16 x 16 Bayer threshold matrix
    none,            // nearest level as encoded, no dither
};

// "fs", "atkinson", "ordered" or "none" (any case).
Result<Dither> parse_dither(std::string_view name);
const char* dither_name(Dither d);

// The byte that holds level k of `levels` (2, 4 or 16): k's bits repeated from
// the top, k x 255 / (levels - 1), which the panel shows as exactly level k.
std::uint8_t level_byte(unsigned k, unsigned levels);

// What the panel takes and shows.
struct PanelPicture {
    GrayPicture bytes; // for the image buffer; also the picture the panel shows
    int levels = 0;    // 0 after INIT: all white
};

// The linear picture reduced to `levels` levels (2, 4 or 16)
// with the dither. Error diffusion and thresholds work in light, with the light
// of each level from `tone`; Dither::none picks the level nearest as encoded.
Result<PanelPicture> quantize(const LinearPicture& p, const Tone& tone, int levels, Dither d);
// The same for a gray picture, taken into light on the way (no linear copy of
// it): the bytes of quantize(to_linear(p, tone), ...).
Result<PanelPicture> quantize(const GrayPicture& p, const Tone& tone, int levels, Dither d);

// The same for a waveform mode: INIT gives all white.
Result<PanelPicture> quantize_for_mode(const LinearPicture& p, const Tone& tone,
                                       const WaveformMode& mode, Dither d);
Result<PanelPicture> quantize_for_mode(const GrayPicture& p, const Tone& tone,
                                       const WaveformMode& mode, Dither d);

// How the panel shows byte `v` with `levels` levels: its top log2(levels) bits
// repeated.
std::uint8_t panel_rendering(std::uint8_t v, unsigned levels);

} // namespace vx3260::picture
