// The dithering kernels. Integer arithmetic throughout, so x86-64, ARM64 and
// big-endian hosts give the same bytes; the error diffusion passes on exactly
// the error it measured (Floyd-Steinberg) or exactly 6 x floor(e / 8)
// (Atkinson), with arithmetic shifts that round toward minus infinity.
#include "vx3260/picture/levels.h"

#include <algorithm>
#include <array>
#include <bit>
#include <limits>
#include <string>
#include <vector>

#include "dither.h"
#include "text.h"

namespace vx3260::picture {

namespace {

using detail::clamp_light;
using detail::Levels;
using detail::LightRows;
using detail::Snap;

// find_waveform_mode turns each number into one character, so the numbers must stay within 0 to 9.
// A level count of 0 is what for_mode takes as the sign to give all white.
constexpr std::array<WaveformMode, 6> kModes = {{
    {0, "INIT", 0},
    {1, "DU", 2},
    {2, "GC16", 16},
    {3, "GL16", 16},
    {4, "A2", 2},
    {5, "DU4", 4},
}};

// Dithers one row; r0, r1 and r2 hold the error owed to this row and the two after it. D is the
// walking direction, and -1 mirrors the whole kernel, so that errors put into r0 land on pixels
// still to come.
template <int D>
void atkinson_row(const std::uint32_t* in, std::uint8_t* o, std::int32_t* r0, std::int32_t* r1,
                  std::int32_t* r2, std::int64_t w, const Levels& lv, const Snap& snap) {
    std::int64_t x = D > 0 ? 0 : w - 1;
    for (std::int64_t i = 0; i < w; ++i, x += D) {
        // The error below is measured from the clamped light, so whatever clamp_light cuts off is
        // not passed on.
        const std::int32_t c = clamp_light(static_cast<std::int32_t>(in[x]) + r0[x]);
        const unsigned k = snap(c);
        o[x] = lv.byte[k];
        // Each of the six neighbours gets the floor of an eighth: an error of 9 gives 1 each, 6 in
        // total, while -9 gives -2 each, -12 in total.
        const std::int32_t q = (c - lv.light[k]) >> 3;
        r0[x + D] += q;
        r0[x + 2 * D] += q;
        r1[x - D] += q;
        r1[x] += q;
        r1[x + D] += q;
        r2[x] += q;
    }
}

void atkinson(LightRows& p, const Levels& lv, std::uint8_t* out) {
    const Snap snap = detail::nearest_light(lv);
    const std::int64_t w = p.width();
    std::array<std::vector<std::int32_t>, 3> rows;
    // Two spare cells at either end take the writes to x - D and x + 2D at the edges without a
    // test, and never reach a pixel. The pointers below skip the left pair, so index 0 is the
    // first pixel.
    for (auto& r : rows)
        r.assign(static_cast<std::size_t>(w) + 4, 0);
    std::int32_t* r0 = rows[0].data() + 2;
    std::int32_t* r1 = rows[1].data() + 2;
    std::int32_t* r2 = rows[2].data() + 2;
    for (std::uint32_t y = 0; y < p.height(); ++y) {
        const std::uint32_t* in = p.rows(y, 1);
        std::uint8_t* o = out + std::size_t{y} * p.width();
        if (y % 2 == 0)
            atkinson_row<1>(in, o, r0, r1, r2, w, lv, snap);
        else
            atkinson_row<-1>(in, o, r0, r1, r2, w, lv, snap);
        // The buffers move up one row and the used one is recycled as the furthest row ahead. It
        // has to be emptied, because atkinson_row adds to it and old errors would count twice.
        std::int32_t* done = r0;
        r0 = r1;
        r1 = r2;
        r2 = done;
        std::fill(r2 - 2, r2 + w + 2, 0);
    }
}

// Bayer's matrix: each doubling puts 4M, 4M + 2, 4M + 3, 4M + 1 in the quadrants.
constexpr std::array<std::array<std::uint8_t, 16>, 16> make_bayer() {
    std::array<std::array<std::uint8_t, 16>, 16> m{};
    for (unsigned size = 1; size < 16; size *= 2)
        for (unsigned y = 0; y < size; ++y)
            for (unsigned x = 0; x < size; ++x) {
                // Read before the top-left cell is overwritten, as all four quadrants derive from
                // the old value. The first pass makes 0 2 over 3 1; the last reaches at most 4 x
                // 63 + 3 = 255, which still fits the byte.
                const unsigned v = 4u * m[y][x];
                m[y][x] = static_cast<std::uint8_t>(v);
                m[y][x + size] = static_cast<std::uint8_t>(v + 2);
                m[y + size][x] = static_cast<std::uint8_t>(v + 3);
                m[y + size][x + size] = static_cast<std::uint8_t>(v + 1);
            }
    return m;
}
constexpr auto kBayer = make_bayer();

void ordered(LightRows& p, const Levels& lv, std::uint8_t* out) {
    // Level k, the highest at or below the light, gives way to k + 1 where the
    // fraction of the way there exceeds (T + 1/2) / 256:
    // (c - light[k]) x 512 > (2T + 1) x step.
    std::array<std::int32_t, 16> up{}, step{};
    // The top level keeps a step of 0, so light equal to it compares 0 > 0 below and does not move
    // on to k + 1.
    for (unsigned k = 0; k + 1 < lv.n; ++k) {
        up[k] = lv.light[k + 1];
        step[k] = lv.light[k + 1] - lv.light[k];
    }
    const Snap below(lv, up);
    for (std::uint32_t y = 0; y < p.height(); ++y) {
        const std::uint32_t* in = p.rows(y, 1);
        std::uint8_t* o = out + std::size_t{y} * p.width();
        const auto& trow = kBayer[y % 16];
        for (std::uint32_t x = 0; x < p.width(); ++x) {
            const std::int32_t c = clamp_light(static_cast<std::int32_t>(in[x]));
            const unsigned k = below(c);
            const unsigned t = 2u * trow[x % 16] + 1;
            // With two levels, 0 and 2^20 in light, and T = 128, a pixel turns white above 257 x
            // 2048 = 526336.
            o[x] = lv.byte[k + ((c - lv.light[k]) * 512 > static_cast<std::int32_t>(t) * step[k])];
        }
    }
}

void nearest_code(LightRows& p, const Levels& lv, std::uint8_t* out, const Tone& tone) {
    // From the light halfway between the codes of k and k + 1 on, k + 1.
    std::array<std::int32_t, 16> up{};
    // The sum of two codes over 510 is their mean over 255 without losing the half: codes 0 and 85
    // meet at 85 / 510, which is code 42.5.
    for (unsigned k = 0; k + 1 < lv.n; ++k)
        up[k] = static_cast<std::int32_t>(
            linear_of_ratio(unsigned{lv.byte[k]} + lv.byte[k + 1], 510, tone.gamma_milli()));
    const Snap snap(lv, up);
    for (std::uint32_t y = 0; y < p.height(); ++y) {
        const std::uint32_t* in = p.rows(y, 1);
        std::uint8_t* o = out + std::size_t{y} * p.width();
        for (std::uint32_t x = 0; x < p.width(); ++x)
            o[x] = lv.byte[snap(clamp_light(static_cast<std::int32_t>(in[x])))];
    }
}

// These counts take 1, 2 or 4 bits, which divide a byte evenly. The 0 of INIT fails here, so
// for_mode has to catch it beforehand.
bool valid_levels(int levels) {
    return levels == 2 || levels == 4 || levels == 16;
}

} // namespace

std::span<const WaveformMode> waveform_modes() {
    return kModes;
}

// A number matches only as a single digit, so "02" is refused.
Result<WaveformMode> find_waveform_mode(std::string_view text) {
    for (const WaveformMode& m : kModes)
        if (equal_ignoring_case(text, m.name) ||
            (text.size() == 1 && text[0] == static_cast<char>('0' + m.number)))
            return m;
    return Error{"unknown waveform mode '" + std::string(text) +
                 "' (0 INIT, 1 DU, 2 GC16, 3 GL16, 4 A2, 5 DU4)"};
}

Result<Dither> parse_dither(std::string_view name) {
    for (Dither d : {Dither::floyd_steinberg, Dither::atkinson, Dither::ordered, Dither::none})
        if (equal_ignoring_case(name, dither_name(d)))
            return d;
    return Error{"unknown dither '" + std::string(name) + "' (fs, atkinson, ordered, none)"};
}

const char* dither_name(Dither d) {
    switch (d) {
    case Dither::floyd_steinberg:
        return "fs";
    case Dither::atkinson:
        return "atkinson";
    case Dither::ordered:
        return "ordered";
    case Dither::none:
        return "none";
    }
    return "?";
}

// The count must be a power of two above 1: its trailing zeros are the bits per level, and 0 bits
// would never end the loop. For k = 2 of 4, the shifts 6, 4, 2 and 0 give binary 10101010, which
// is 170 = 2 x 255 / 3.
std::uint8_t level_byte(unsigned k, unsigned levels) {
    const int bits = std::countr_zero(levels);
    unsigned v = 0;
    for (int shift = 8 - bits; shift > -bits; shift -= bits)
        v |= shift >= 0 ? k << shift : k >> -shift;
    return static_cast<std::uint8_t>(v);
}

// Cuts rather than rounds: with 4 levels, 63 shows as 0 and 64 as 85. Bytes made by level_byte for
// the same count come back unchanged.
std::uint8_t panel_rendering(std::uint8_t v, unsigned levels) {
    return level_byte(unsigned{v} >> (8 - std::countr_zero(levels)), levels);
}

namespace {

Result<PanelPicture> quantize_rows(LightRows& p, const Tone& tone, int levels, Dither d) {
    if (!valid_levels(levels))
        return Error{"gray levels must be 2, 4 or 16, not " + std::to_string(levels)};
    const Levels lv(static_cast<unsigned>(levels), tone);
    PanelPicture out;
    out.levels = levels;
    out.bytes = GrayPicture(p.width(), p.height());
    std::uint8_t* o = out.bytes.pixels.data();
    switch (d) {
    case Dither::floyd_steinberg:
        detail::floyd_steinberg(p, lv, o, detail::fs_best_kernel());
        break;
    case Dither::atkinson:
        atkinson(p, lv, o);
        break;
    case Dither::ordered:
        ordered(p, lv, o);
        break;
    case Dither::none:
        nearest_code(p, lv, o, tone);
        break;
    }
    return out;
}

// For a mode without levels the result has the source's size, but neither its pixels nor the
// dither matter, and levels keeps its default of 0.
Result<PanelPicture> for_mode(LightRows& p, const Tone& tone, const WaveformMode& mode, Dither d) {
    if (mode.levels == 0) {
        PanelPicture white;
        white.bytes = GrayPicture(p.width(), p.height(), 255);
        return white;
    }
    return quantize_rows(p, tone, mode.levels, d);
}

} // namespace

Result<PanelPicture> quantize(const LinearPicture& p, const Tone& tone, int levels, Dither d) {
    LightRows rows(p);
    return quantize_rows(rows, tone, levels, d);
}

Result<PanelPicture> quantize(const GrayPicture& p, const Tone& tone, int levels, Dither d) {
    LightRows rows(p, tone);
    return quantize_rows(rows, tone, levels, d);
}

Result<PanelPicture> quantize_for_mode(const LinearPicture& p, const Tone& tone,
                                       const WaveformMode& mode, Dither d) {
    LightRows rows(p);
    return for_mode(rows, tone, mode, d);
}

Result<PanelPicture> quantize_for_mode(const GrayPicture& p, const Tone& tone,
                                       const WaveformMode& mode, Dither d) {
    LightRows rows(p, tone);
    return for_mode(rows, tone, mode, d);
}

} // namespace vx3260::picture
