// What the panel shows: waveform modes, the level bytes against the panel's
// rendering rule, and the quality of every dithering kernel (flat patches keep
// their mean, gradients show no bands).
#include "vx3260/picture/levels.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <ostream>
#include <string>
#include <vector>

#include "test_pictures.h"
#include "vx3260/picture/tone.h"

namespace {

using namespace vx3260::picture;

constexpr Dither kDithers[] = {Dither::floyd_steinberg, Dither::atkinson, Dither::ordered,
                               Dither::none};
constexpr int kLevelCounts[] = {2, 4, 16};

// The emulator's rule, written out again: the top log2(L) bits are kept and
// the level shown as level x 255 / (L - 1).
unsigned rendered(unsigned byte, unsigned levels) {
    unsigned bits = 0;
    while ((1u << bits) < levels)
        ++bits;
    const unsigned level = byte >> (8 - bits);
    return level * 255 / (levels - 1);
}

TEST(WaveformModes, TableAsTheControllerNumbersThem) {
    struct Row {
        int number;
        const char* name;
        int levels;
    };
    const Row expected[] = {{0, "INIT", 0},  {1, "DU", 2}, {2, "GC16", 16},
                            {3, "GL16", 16}, {4, "A2", 2}, {5, "DU4", 4}};
    ASSERT_EQ(waveform_modes().size(), std::size(expected));
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        EXPECT_EQ(waveform_modes()[i].number, expected[i].number);
        EXPECT_EQ(waveform_modes()[i].name, expected[i].name);
        EXPECT_EQ(waveform_modes()[i].levels, expected[i].levels);
    }
}

TEST(WaveformModes, FoundByNumberOrNameInAnyCase) {
    const std::pair<const char*, int> found[] = {{"0", 0},    {"init", 0}, {"DU", 1}, {"gc16", 2},
                                                 {"Gl16", 3}, {"a2", 4},   {"5", 5},  {"dU4", 5}};
    for (const auto& [text, number] : found) {
        const auto m = find_waveform_mode(text);
        ASSERT_TRUE(m.ok()) << text;
        EXPECT_EQ(m->number, number) << text;
    }
    for (const char* text : {"", "6", "-1", "02", "GC", "GC16 ", "gc17", "2x"}) {
        const auto m = find_waveform_mode(text);
        ASSERT_FALSE(m.ok()) << text;
        EXPECT_NE(m.error().find("unknown waveform mode"), std::string::npos);
    }
}

TEST(Dither, NamesParseInAnyCase) {
    EXPECT_EQ(parse_dither("FS").value(), Dither::floyd_steinberg);
    EXPECT_EQ(parse_dither("atkinson").value(), Dither::atkinson);
    EXPECT_EQ(parse_dither("Ordered").value(), Dither::ordered);
    EXPECT_EQ(parse_dither("none").value(), Dither::none);
    EXPECT_FALSE(parse_dither("floyd").ok());
}

TEST(LevelBytes, SurviveThePanelRendering) {
    for (unsigned levels : {2u, 4u, 16u})
        for (unsigned k = 0; k < levels; ++k) {
            const unsigned b = level_byte(k, levels);
            EXPECT_EQ(rendered(b, levels), b) << k << " of " << levels;
            EXPECT_EQ(panel_rendering(static_cast<std::uint8_t>(b), levels), b);
        }
    for (unsigned levels : {2u, 4u, 16u})
        for (unsigned k = 0; k < levels; ++k)
            EXPECT_EQ(level_byte(k, levels), k * 255 / (levels - 1));
    // The emulator's own example, and the library's rule against the test's.
    EXPECT_EQ(panel_rendering(0xA7, 16), 0xAA);
    for (unsigned levels : {2u, 4u, 16u})
        for (unsigned v = 0; v < 256; ++v)
            EXPECT_EQ(panel_rendering(static_cast<std::uint8_t>(v), levels), rendered(v, levels));
}

TEST(Quantize, EveryModeGivesOnlyItsLevelBytes) {
    const Tone tone = Tone::make(2.2).value();
    LinearPicture ramp(256, 8);
    for (std::uint32_t y = 0; y < 8; ++y)
        for (std::uint32_t x = 0; x < 256; ++x)
            ramp.at(x, y) = tone.linear(static_cast<std::uint8_t>(x));
    for (const WaveformMode& m : waveform_modes())
        for (Dither d : kDithers) {
            const PanelPicture p = quantize_for_mode(ramp, tone, m, d).value();
            ASSERT_EQ(p.bytes.width, 256u);
            EXPECT_EQ(p.levels, m.levels);
            std::vector<bool> seen(256);
            for (std::uint8_t b : p.bytes.pixels) {
                seen[b] = true;
                if (m.levels == 0) {
                    ASSERT_EQ(b, 255) << "INIT clears to white";
                } else {
                    ASSERT_EQ(rendered(b, static_cast<unsigned>(m.levels)), b)
                        << m.name << " " << dither_name(d);
                }
            }
            // A full ramp uses every level.
            for (int k = 0; k < m.levels; ++k) {
                EXPECT_TRUE(
                    seen[level_byte(static_cast<unsigned>(k), static_cast<unsigned>(m.levels))])
                    << m.name << " level " << k;
            }
        }
}

TEST(Quantize, RefusesLevelCountsThePanelCannotShow) {
    const Tone tone = Tone::make(2.2).value();
    const LinearPicture p(4, 4);
    for (int levels : {0, 1, 3, 5, 8, 32, 256})
        EXPECT_FALSE(quantize(p, tone, levels, Dither::floyd_steinberg).ok()) << levels;
}

// Floyd-Steinberg written plainly: rows one after the other, each walked
// whole, the direction turning every sixteen rows; the level nearest in light
// (halfway goes up); 7/16, 3/16 and 5/16 of the error rounded down, the rest
// to the last neighbour; what falls off the sides is lost.
std::vector<std::uint8_t> plain_floyd_steinberg(const LinearPicture& p, const Tone& tone,
                                                unsigned levels) {
    const std::int64_t w = p.width, h = p.height;
    std::vector<std::int64_t> light(levels);
    for (unsigned k = 0; k < levels; ++k)
        light[k] = tone.linear(level_byte(k, levels));
    std::vector<std::int64_t> err(static_cast<std::size_t>(w * (h + 1)), 0);
    std::vector<std::uint8_t> out(static_cast<std::size_t>(w * h));
    const auto add = [&](std::int64_t x, std::int64_t y, std::int64_t v) {
        if (x >= 0 && x < w)
            err[static_cast<std::size_t>(y * w + x)] += v;
    };
    for (std::int64_t y = 0; y < h; ++y) {
        const std::int64_t d = (y / 16) % 2 == 0 ? 1 : -1;
        for (std::int64_t i = 0; i < w; ++i) {
            const std::int64_t x = d > 0 ? i : w - 1 - i;
            const std::int64_t c =
                std::clamp<std::int64_t>(p.pixels[static_cast<std::size_t>(y * w + x)] +
                                             err[static_cast<std::size_t>(y * w + x)],
                                         0, kLinearWhite);
            unsigned k = 0;
            for (unsigned j = 1; j < levels; ++j)
                if (std::abs(c - light[j]) <= std::abs(c - light[k]))
                    k = j;
            out[static_cast<std::size_t>(y * w + x)] = level_byte(k, levels);
            const std::int64_t e = c - light[k];
            const std::int64_t e7 = (e * 7) >> 4, e3 = (e * 3) >> 4, e5 = (e * 5) >> 4;
            add(x + d, y, e7);
            add(x - d, y + 1, e3);
            add(x, y + 1, e5);
            add(x + d, y + 1, e - e7 - e3 - e5);
        }
    }
    return out;
}

// Atkinson written plainly: serpentine rows, an eighth of the error, rounded
// down, to each of six neighbours.
std::vector<std::uint8_t> plain_atkinson(const LinearPicture& p, const Tone& tone,
                                         unsigned levels) {
    const std::int64_t w = p.width, h = p.height;
    std::vector<std::int64_t> light(levels);
    for (unsigned k = 0; k < levels; ++k)
        light[k] = tone.linear(level_byte(k, levels));
    std::vector<std::int64_t> err(static_cast<std::size_t>(w * (h + 2)), 0);
    std::vector<std::uint8_t> out(static_cast<std::size_t>(w * h));
    const auto add = [&](std::int64_t x, std::int64_t y, std::int64_t v) {
        if (x >= 0 && x < w)
            err[static_cast<std::size_t>(y * w + x)] += v;
    };
    for (std::int64_t y = 0; y < h; ++y) {
        const std::int64_t d = y % 2 == 0 ? 1 : -1;
        for (std::int64_t i = 0; i < w; ++i) {
            const std::int64_t x = d > 0 ? i : w - 1 - i;
            const std::int64_t c =
                std::clamp<std::int64_t>(p.pixels[static_cast<std::size_t>(y * w + x)] +
                                             err[static_cast<std::size_t>(y * w + x)],
                                         0, kLinearWhite);
            unsigned k = 0;
            for (unsigned j = 1; j < levels; ++j)
                if (std::abs(c - light[j]) <= std::abs(c - light[k]))
                    k = j;
            out[static_cast<std::size_t>(y * w + x)] = level_byte(k, levels);
            const std::int64_t q = (c - light[k]) >> 3;
            add(x + d, y, q);
            add(x + 2 * d, y, q);
            add(x - d, y + 1, q);
            add(x, y + 1, q);
            add(x + d, y + 1, q);
            add(x, y + 2, q);
        }
    }
    return out;
}

// The fast kernels give the plain ones' bytes at every size, narrow and
// short pictures included.
TEST(Quantize, ErrorDiffusionIsThePlainAlgorithmAtAnySize) {
    const Tone tone = Tone::make(2.2).value();
    const std::pair<std::uint32_t, std::uint32_t> sizes[] = {
        {1, 1},  {1, 7},  {2, 3},   {5, 5},     {12, 4}, {13, 9},
        {14, 5}, {17, 8}, {64, 13}, {333, 217}, {3, 40}, {50, 33}};
    for (const auto& [w, h] : sizes)
        for (unsigned levels : {2u, 4u, 16u}) {
            const LinearPicture light = to_linear(vxpicturetest::photo_like(w, h), tone);
            const PanelPicture p =
                quantize(light, tone, static_cast<int>(levels), Dither::floyd_steinberg).value();
            EXPECT_EQ(p.bytes.pixels, plain_floyd_steinberg(light, tone, levels))
                << w << "x" << h << ", " << levels << " levels";
            const PanelPicture a =
                quantize(light, tone, static_cast<int>(levels), Dither::atkinson).value();
            EXPECT_EQ(a.bytes.pixels, plain_atkinson(light, tone, levels))
                << "Atkinson " << w << "x" << h << ", " << levels << " levels";
        }
}

// A gray picture dithers to the same bytes as its linear copy.
TEST(Quantize, GrayPicturesGiveTheBytesOfTheirLight) {
    const Tone tone = Tone::make(2.2).value();
    const GrayPicture gray = vxpicturetest::photo_like(101, 37);
    for (int levels : kLevelCounts)
        for (Dither d : kDithers)
            EXPECT_EQ(quantize(gray, tone, levels, d).value().bytes.pixels,
                      quantize(to_linear(gray, tone), tone, levels, d).value().bytes.pixels)
                << dither_name(d) << " " << levels;
}

// Mean of a dithered patch, as a level position: level k plus the fraction of
// the way to level k + 1, measured in the quantity named.
struct Means {
    double encoded; // mean byte, in levels
    double light;   // mean light, in levels of light between the neighbours of the input
};

double level_position_of_light(double light, const std::vector<double>& level_light) {
    std::size_t k = 0;
    while (k + 2 < level_light.size() && light > level_light[k + 1])
        ++k;
    return static_cast<double>(k) +
           (light - level_light[k]) / (level_light[k + 1] - level_light[k]);
}

struct Patch {
    int levels;
    Dither dither;
    double gamma;
};

void PrintTo(const Patch& p, std::ostream* os) {
    *os << dither_name(p.dither) << ", " << p.levels << " levels, gamma " << p.gamma;
}

class FlatPatch : public testing::TestWithParam<Patch> {};

// A flat patch of every gray keeps its mean within half a level: as the
// panel's bytes, and (for the dithers) as light, where error diffusion carries
// its error exactly.
TEST_P(FlatPatch, KeepsItsMeanWithinHalfALevel) {
    const Patch c = GetParam();
    const Tone tone = Tone::make(c.gamma).value();
    const double step = 255.0 / (c.levels - 1);
    std::vector<double> level_light;
    for (int k = 0; k < c.levels; ++k)
        level_light.push_back(
            tone.linear(level_byte(static_cast<unsigned>(k), static_cast<unsigned>(c.levels))));
    double worst_encoded = 0, worst_light = 0;
    for (unsigned v = 0; v < 256; ++v) {
        const LinearPicture patch(64, 64, tone.linear(static_cast<std::uint8_t>(v)));
        const PanelPicture p = quantize(patch, tone, c.levels, c.dither).value();
        double sum = 0, sum_light = 0;
        for (std::uint8_t b : p.bytes.pixels) {
            sum += b;
            sum_light += tone.linear(b);
        }
        const double n = static_cast<double>(p.bytes.pixels.size());
        const double encoded_error = std::abs(sum / n - v) / step;
        const double light_error = std::abs(
            level_position_of_light(sum_light / n, level_light) -
            level_position_of_light(tone.linear(static_cast<std::uint8_t>(v)), level_light));
        worst_encoded = std::max(worst_encoded, encoded_error);
        worst_light = std::max(worst_light, light_error);
        ASSERT_LE(encoded_error, 0.5) << "gray " << v;
        if (c.dither != Dither::none) {
            ASSERT_LE(light_error, 0.5) << "gray " << v;
        }
    }
    // Floyd-Steinberg carries all its error: only what falls off the edges of
    // the patch is lost.
    if (c.dither == Dither::floyd_steinberg) {
        EXPECT_LE(worst_light, 0.02);
    }
    RecordProperty("worst_encoded_error_in_levels", std::to_string(worst_encoded));
    RecordProperty("worst_light_error_in_levels", std::to_string(worst_light));
}

std::vector<Patch> all_patches() {
    std::vector<Patch> out;
    for (int levels : kLevelCounts)
        for (Dither d : kDithers)
            for (double g : {1.0, 2.2, 3.0})
                out.push_back({levels, d, g});
    return out;
}

std::string patch_name(const testing::TestParamInfo<Patch>& info) {
    return std::string(dither_name(info.param.dither)) + "_" + std::to_string(info.param.levels) +
           "_levels_gamma" + std::to_string(static_cast<int>(info.param.gamma * 10));
}

INSTANTIATE_TEST_SUITE_P(AllKernels, FlatPatch, testing::ValuesIn(all_patches()), patch_name);

class Gradient : public testing::TestWithParam<Patch> {};

// A smooth ramp, 8 columns per input gray and 64 rows. Each gray's block of
// columns must show its own light (no band where many grays give the same
// picture), and the blocks must brighten wherever the input steps by a
// sixteenth of a level or more.
TEST_P(Gradient, ShowsNoBands) {
    const Patch c = GetParam();
    const Tone tone = Tone::make(c.gamma).value();
    constexpr std::uint32_t kCols = 8, kRows = 64;
    LinearPicture ramp(256 * kCols, kRows);
    for (std::uint32_t y = 0; y < kRows; ++y)
        for (std::uint32_t x = 0; x < ramp.width; ++x)
            ramp.at(x, y) = tone.linear(static_cast<std::uint8_t>(x / kCols));
    const PanelPicture p = quantize(ramp, tone, c.levels, c.dither).value();
    std::vector<double> level_light;
    for (int k = 0; k < c.levels; ++k)
        level_light.push_back(
            tone.linear(level_byte(static_cast<unsigned>(k), static_cast<unsigned>(c.levels))));

    std::vector<double> shown(256), wanted(256);
    for (unsigned v = 0; v < 256; ++v) {
        double sum = 0;
        for (std::uint32_t y = 0; y < kRows; ++y)
            for (std::uint32_t x = v * kCols; x < (v + 1) * kCols; ++x)
                sum += tone.linear(p.bytes.at(x, y));
        shown[v] = level_position_of_light(sum / (kCols * kRows), level_light);
        wanted[v] = level_position_of_light(tone.linear(static_cast<std::uint8_t>(v)), level_light);
    }
    for (unsigned v = 0; v < 256; ++v)
        EXPECT_LE(std::abs(shown[v] - wanted[v]), 0.25) << "gray " << v;
    if (c.dither != Dither::atkinson) {
        for (unsigned v = 0; v + 1 < 256; ++v)
            if (wanted[v + 1] - wanted[v] >= 1.0 / 16) {
                EXPECT_GT(shown[v + 1], shown[v])
                    << "grays " << v << " and " << v + 1 << " look alike";
            }
        return;
    }
    // Atkinson drops a quarter of the error by design: within an eighth of a
    // level of each level the error never builds up to a dot, so those grays
    // show as the level itself. No wider band than that.
    for (unsigned v = 0; v < 256;) {
        unsigned end = v;
        while (end + 1 < 256 && shown[end + 1] == shown[v])
            ++end;
        EXPECT_LE(wanted[end] - wanted[v], 0.25) << "grays " << v << " to " << end << " look alike";
        v = end + 1;
    }
}

std::vector<Patch> dithered_ramps() {
    std::vector<Patch> out;
    for (int levels : kLevelCounts)
        for (Dither d : {Dither::floyd_steinberg, Dither::atkinson, Dither::ordered})
            for (double g : {1.0, 2.2})
                out.push_back({levels, d, g});
    return out;
}

INSTANTIATE_TEST_SUITE_P(DitheringKernels, Gradient, testing::ValuesIn(dithered_ramps()),
                         patch_name);

// Without dithering, the same ramp bands: the measure above would catch a
// kernel that stopped dithering.
TEST(GradientWithoutDither, Bands) {
    const Tone tone = Tone::make(1.0).value();
    LinearPicture ramp(256, 4);
    for (std::uint32_t y = 0; y < 4; ++y)
        for (std::uint32_t x = 0; x < 256; ++x)
            ramp.at(x, y) = tone.linear(static_cast<std::uint8_t>(x));
    const PanelPicture p = quantize(ramp, tone, 4, Dither::none).value();
    std::uint32_t longest = 0, run = 1;
    for (std::uint32_t x = 1; x < 256; ++x) {
        run = p.bytes.at(x, 0) == p.bytes.at(x - 1, 0) ? run + 1 : 1;
        longest = std::max(longest, run);
    }
    EXPECT_GE(longest, 80u);
}

} // namespace
