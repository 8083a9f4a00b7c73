// The dithering kernels. Integer arithmetic throughout, so x86-64, ARM64 and
// big-endian hosts give the same bytes; the error diffusion passes on exactly
// the error it measured (Floyd-Steinberg) or exactly 6 x floor(e / 8)
// (Atkinson), with arithmetic shifts that round toward minus infinity.
#include "vx3260/picture/levels.h"

#include <algorithm>
#include <array>
#include <bit>
#include <string>
#include <vector>

#include "text.h"

namespace vx3260::picture {

namespace {

constexpr std::array<WaveformMode, 6> kModes = {{
    {0, "INIT", 0},
    {1, "DU", 2},
    {2, "GC16", 16},
    {3, "GL16", 16},
    {4, "A2", 2},
    {5, "DU4", 4},
}};

constexpr std::int32_t kWhite = static_cast<std::int32_t>(kLinearWhite);

// The light of each level and where each level starts, for one level count and
// tone.
struct LevelSet {
    unsigned n = 0;
    std::array<std::int32_t, 16> light{};    // light of level k
    std::array<std::uint8_t, 16> byte{};     // the byte that holds level k
    std::array<std::int32_t, 16> mid_code{}; // light halfway between codes k and k + 1
    // Highest level whose light is at most (i << 8); the exact level is at most
    // a step or two above.
    std::vector<std::uint8_t> coarse;

    LevelSet(unsigned levels, const Tone& tone) : n(levels) {
        for (unsigned k = 0; k < n; ++k) {
            byte[k] = level_byte(k, n);
            light[k] = static_cast<std::int32_t>(tone.linear(byte[k]));
        }
        for (unsigned k = 0; k + 1 < n; ++k)
            mid_code[k] = static_cast<std::int32_t>(
                linear_of_ratio(unsigned{byte[k]} + byte[k + 1], 510, tone.gamma_milli()));
        coarse.resize((kLinearWhite >> 8) + 1);
        unsigned k = 0;
        for (std::size_t i = 0; i < coarse.size(); ++i) {
            while (k + 1 < n && light[k + 1] <= static_cast<std::int32_t>(i << 8))
                ++k;
            coarse[i] = static_cast<std::uint8_t>(k);
        }
    }

    // Highest level whose light is at most c (0 <= c <= white).
    unsigned below(std::int32_t c) const {
        unsigned k = coarse[static_cast<std::uint32_t>(c) >> 8];
        while (k + 1 < n && light[k + 1] <= c)
            ++k;
        return k;
    }
    // Level of nearest light; halfway goes up.
    unsigned nearest(std::int32_t c) const {
        const unsigned k = below(c);
        return k + 1 < n && 2 * c >= light[k] + light[k + 1] ? k + 1 : k;
    }
};

inline std::int32_t clamp_light(std::int32_t v) {
    return std::clamp(v, 0, kWhite);
}

void floyd_steinberg(const LinearPicture& p, const LevelSet& ls, std::uint8_t* out) {
    const std::int64_t w = p.width;
    // Errors owed to this row and the next, with a spare cell at each end for
    // what falls off the sides.
    std::vector<std::int32_t> row_a(static_cast<std::size_t>(w) + 2, 0);
    std::vector<std::int32_t> row_b(static_cast<std::size_t>(w) + 2, 0);
    std::int32_t* cur = row_a.data() + 1;
    std::int32_t* nxt = row_b.data() + 1;
    for (std::uint32_t y = 0; y < p.height; ++y) {
        const std::uint32_t* in = &p.pixels[std::size_t{y} * p.width];
        std::uint8_t* o = out + std::size_t{y} * p.width;
        const bool forward = y % 2 == 0;
        const std::int64_t d = forward ? 1 : -1;
        std::int64_t x = forward ? 0 : w - 1;
        for (std::int64_t i = 0; i < w; ++i, x += d) {
            const std::int32_t c = clamp_light(static_cast<std::int32_t>(in[x]) + cur[x]);
            const unsigned k = ls.nearest(c);
            o[x] = ls.byte[k];
            const std::int32_t e = c - ls.light[k];
            const std::int32_t e7 = (e * 7) >> 4, e3 = (e * 3) >> 4, e5 = (e * 5) >> 4;
            cur[x + d] += e7;
            nxt[x - d] += e3;
            nxt[x] += e5;
            nxt[x + d] += e - e7 - e3 - e5;
        }
        std::swap(cur, nxt);
        std::fill(nxt - 1, nxt + w + 1, 0);
    }
}

void atkinson(const LinearPicture& p, const LevelSet& ls, std::uint8_t* out) {
    const std::int64_t w = p.width;
    std::array<std::vector<std::int32_t>, 3> rows;
    for (auto& r : rows)
        r.assign(static_cast<std::size_t>(w) + 4, 0);
    std::int32_t* r0 = rows[0].data() + 2;
    std::int32_t* r1 = rows[1].data() + 2;
    std::int32_t* r2 = rows[2].data() + 2;
    for (std::uint32_t y = 0; y < p.height; ++y) {
        const std::uint32_t* in = &p.pixels[std::size_t{y} * p.width];
        std::uint8_t* o = out + std::size_t{y} * p.width;
        const bool forward = y % 2 == 0;
        const std::int64_t d = forward ? 1 : -1;
        std::int64_t x = forward ? 0 : w - 1;
        for (std::int64_t i = 0; i < w; ++i, x += d) {
            const std::int32_t c = clamp_light(static_cast<std::int32_t>(in[x]) + r0[x]);
            const unsigned k = ls.nearest(c);
            o[x] = ls.byte[k];
            const std::int32_t q = (c - ls.light[k]) >> 3;
            r0[x + d] += q;
            r0[x + 2 * d] += q;
            r1[x - d] += q;
            r1[x] += q;
            r1[x + d] += q;
            r2[x] += q;
        }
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
                const unsigned v = 4u * m[y][x];
                m[y][x] = static_cast<std::uint8_t>(v);
                m[y][x + size] = static_cast<std::uint8_t>(v + 2);
                m[y + size][x] = static_cast<std::uint8_t>(v + 3);
                m[y + size][x + size] = static_cast<std::uint8_t>(v + 1);
            }
    return m;
}
constexpr auto kBayer = make_bayer();

void ordered(const LinearPicture& p, const LevelSet& ls, std::uint8_t* out) {
    // The level above is taken where the fraction of the way to it exceeds
    // (T + 1/2) / 256: (c - light[k]) x 512 > (2T + 1) x step.
    for (std::uint32_t y = 0; y < p.height; ++y) {
        const std::uint32_t* in = &p.pixels[std::size_t{y} * p.width];
        std::uint8_t* o = out + std::size_t{y} * p.width;
        const auto& trow = kBayer[y % 16];
        for (std::uint32_t x = 0; x < p.width; ++x) {
            const std::int32_t c = clamp_light(static_cast<std::int32_t>(in[x]));
            unsigned k = ls.below(c);
            if (k + 1 < ls.n) {
                const std::int32_t step = ls.light[k + 1] - ls.light[k];
                if ((c - ls.light[k]) * 512 > (2 * trow[x % 16] + 1) * step)
                    ++k;
            }
            o[x] = ls.byte[k];
        }
    }
}

void nearest_code(const LinearPicture& p, const LevelSet& ls, std::uint8_t* out) {
    for (std::size_t i = 0; i < p.pixels.size(); ++i) {
        const std::int32_t c = clamp_light(static_cast<std::int32_t>(p.pixels[i]));
        unsigned k = ls.below(c);
        if (k + 1 < ls.n && c >= ls.mid_code[k])
            ++k;
        out[i] = ls.byte[k];
    }
}

bool valid_levels(int levels) {
    return levels == 2 || levels == 4 || levels == 16;
}

} // namespace

std::span<const WaveformMode> waveform_modes() {
    return kModes;
}

Result<WaveformMode> find_waveform_mode(std::string_view text) {
    for (const WaveformMode& m : kModes)
        if (equal_ignoring_case(text, m.name) ||
            (text.size() == 1 && text[0] == static_cast<char>('0' + m.number)))
            return m;
    return Error{"unknown waveform mode '" + std::string(text) +
                 "' (0 INIT, 1 DU, 2 GC16, 3 GL16, 4 A2, 5 DU4)"};
}

Result<Dither> parse_dither(std::string_view name) {
    for (Dither d : {Dither::FloydSteinberg, Dither::Atkinson, Dither::Ordered, Dither::None})
        if (equal_ignoring_case(name, dither_name(d)))
            return d;
    return Error{"unknown dither '" + std::string(name) + "' (fs, atkinson, ordered, none)"};
}

const char* dither_name(Dither d) {
    switch (d) {
    case Dither::FloydSteinberg:
        return "fs";
    case Dither::Atkinson:
        return "atkinson";
    case Dither::Ordered:
        return "ordered";
    case Dither::None:
        return "none";
    }
    return "?";
}

std::uint8_t level_byte(unsigned k, unsigned levels) {
    const int bits = std::countr_zero(levels);
    unsigned v = 0;
    for (int shift = 8 - bits; shift > -bits; shift -= bits)
        v |= shift >= 0 ? k << shift : k >> -shift;
    return static_cast<std::uint8_t>(v);
}

std::uint8_t panel_rendering(std::uint8_t v, unsigned levels) {
    return level_byte(unsigned{v} >> (8 - std::countr_zero(levels)), levels);
}

Result<PanelPicture> quantize(const LinearPicture& p, const Tone& tone, int levels, Dither d) {
    if (!valid_levels(levels))
        return Error{"gray levels must be 2, 4 or 16, not " + std::to_string(levels)};
    const LevelSet ls(static_cast<unsigned>(levels), tone);
    PanelPicture out;
    out.levels = levels;
    out.bytes = GrayPicture(p.width, p.height);
    std::uint8_t* o = out.bytes.pixels.data();
    switch (d) {
    case Dither::FloydSteinberg:
        floyd_steinberg(p, ls, o);
        break;
    case Dither::Atkinson:
        atkinson(p, ls, o);
        break;
    case Dither::Ordered:
        ordered(p, ls, o);
        break;
    case Dither::None:
        nearest_code(p, ls, o);
        break;
    }
    return out;
}

Result<PanelPicture> quantize_for_mode(const LinearPicture& p, const Tone& tone,
                                       const WaveformMode& mode, Dither d) {
    if (mode.levels == 0) {
        PanelPicture white;
        white.bytes = GrayPicture(p.width, p.height, 255);
        return white;
    }
    return quantize(p, tone, mode.levels, d);
}

} // namespace vx3260::picture
