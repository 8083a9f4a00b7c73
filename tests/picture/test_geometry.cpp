// Light, turning and fitting: the gamma table against the library's pow, the
// eight orientations against plain rotations written out here, fits into a
// box, and the whole render.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "vx3260/picture/fit.h"
#include "vx3260/picture/plane.h"
#include "vx3260/picture/render.h"
#include "vx3260/picture/tone.h"

namespace {

using namespace vx3260::picture;

TEST(Tone, MatchesPowWithinOneUnitForEveryGrayAndGamma) {
    // Counting in whole thousandths keeps rounding errors from building up over the 26 gammas and
    // gives an exact integer to compare with gamma_milli.
    for (int g = 500; g <= 3000; g += 100) {
        const Tone t = Tone::make(g / 1000.0).value();
        EXPECT_EQ(t.gamma_milli(), g);
        EXPECT_EQ(t.linear(0), 0u);
        EXPECT_EQ(t.linear(255), kLinearWhite);
        for (unsigned v = 0; v < 256; ++v) {
            const double want = std::pow(v / 255.0, g / 1000.0) * kLinearWhite;
            EXPECT_NEAR(t.linear(static_cast<std::uint8_t>(v)), want, 1.0) << v << " at " << g;
            if (v > 0) {
                // Equal neighbours pass, because dark grays lie very close together at a high
                // gamma: at 3.0, gray 1 is only about 6e-8 of white.
                EXPECT_GE(t.linear(static_cast<std::uint8_t>(v)),
                          t.linear(static_cast<std::uint8_t>(v - 1)));
            }
        }
    }
    EXPECT_NEAR(linear_of_ratio(1, 2, 2200), std::pow(0.5, 2.2) * kLinearWhite, 1.0);
    // The denominator fits in 32 bits only when unsigned, so this checks a tiny ratio, 0.25e-9,
    // whose square root is about 1.58e-5.
    EXPECT_NEAR(linear_of_ratio(1, 4000000000u, 500), std::pow(0.25e-9, 0.5) * kLinearWhite, 1.0);
}

TEST(Tone, RefusesGammaOutOfRange) {
    // 0.49 and 3.01 lie just outside the two limits. NaN is here because it compares false with
    // everything, so a check for "too small or too large" alone would let it through.
    for (double g : {0.0, 0.49, 3.01, -1.0, std::nan("")}) {
        const auto t = Tone::make(g);
        ASSERT_FALSE(t.ok()) << g;
        EXPECT_NE(t.error().find("gamma must be from 0.5 to 3.0"), std::string::npos) << t.error();
    }
}

// Plain turns, one pixel at a time, as anyone would write them.
GrayPicture rotate_cw(const GrayPicture& p) {
    // The sides swap, and row y becomes column height - 1 - y. In a 3 x 2 picture the pixel at (0,
    // 0) goes to (1, 0), and the one at (0, 1) goes to (0, 0).
    GrayPicture out(p.height, p.width);
    for (std::uint32_t y = 0; y < p.height; ++y)
        for (std::uint32_t x = 0; x < p.width; ++x)
            out.at(p.height - 1 - y, x) = p.at(x, y);
    return out;
}
GrayPicture mirror(const GrayPicture& p) {
    GrayPicture out(p.width, p.height);
    for (std::uint32_t y = 0; y < p.height; ++y)
        for (std::uint32_t x = 0; x < p.width; ++x)
            out.at(p.width - 1 - x, y) = p.at(x, y);
    return out;
}
GrayPicture flip(const GrayPicture& p) {
    GrayPicture out(p.width, p.height);
    for (std::uint32_t y = 0; y < p.height; ++y)
        for (std::uint32_t x = 0; x < p.width; ++x)
            out.at(x, p.height - 1 - y) = p.at(x, y);
    return out;
}
// The picture is taken by value and replaced on every pass, so the caller's copy stays as it was
// and n = 0 returns the input unchanged.
GrayPicture times(GrayPicture p, int n, GrayPicture (*f)(const GrayPicture&)) {
    for (int i = 0; i < n; ++i)
        p = f(p);
    return p;
}

// The rows are 10 11 12 and 13 14 15. Six different values and unequal sides make all eight
// orientations give different pictures, so none can pass for another.
GrayPicture probe() {
    GrayPicture p(3, 2);
    for (std::uint8_t i = 0; i < 6; ++i)
        p.pixels[i] = static_cast<std::uint8_t>(10 + i);
    return p;
}

// The sides are compared as well as the pixels, since a 3 x 2 and a 2 x 3 picture hold equally
// many bytes and could agree in the vector alone.
void expect_same(const GrayPicture& a, const GrayPicture& b, const std::string& what) {
    EXPECT_EQ(a.width, b.width) << what;
    EXPECT_EQ(a.height, b.height) << what;
    EXPECT_EQ(a.pixels, b.pixels) << what;
}

TEST(Orientation, EveryExifTagShowsThePictureUpright) {
    // What EXIF says each tag needs to be shown upright.
    const GrayPicture p = probe();
    // The wanted pictures come from the plain helpers, not from orient. For tag 5, the clockwise
    // turn gives rows 13 10, 14 11, 15 12, and the mirror then gives 10 13, 11 14, 12 15: rows and
    // columns exchanged.
    const std::pair<int, GrayPicture> cases[] = {
        {1, p},
        {2, mirror(p)},
        {3, times(p, 2, rotate_cw)},
        {4, flip(p)},
        {5, mirror(rotate_cw(p))}, // transpose
        {6, rotate_cw(p)},
        {7, mirror(times(p, 3, rotate_cw))}, // transverse
        {8, times(p, 3, rotate_cw)},
    };
    for (const auto& [tag, want] : cases) {
        const Orientation o = orientation_from_tag(tag);
        expect_same(orient(p, o), want, "tag " + std::to_string(tag));
        // Tags 5 to 8 contain an odd number of quarter turns, so width and height change places.
        EXPECT_EQ(swaps_sides(o), tag >= 5);
    }
    // Tag 6: the stored top-left pixel ends top-right.
    EXPECT_EQ(orient(p, Orientation::rotate90).at(1, 0), 10);
    // Tags outside 1 to 8 leave the picture as stored instead of failing.
    for (long bad : {0L, 9L, -1L, 65535L})
        EXPECT_EQ(orientation_from_tag(bad), Orientation::normal);
}

TEST(Orientation, UserTransformIsRotateThenMirrorThenFlip) {
    const GrayPicture p = probe();
    for (int quarter = 0; quarter < 4; ++quarter)
        for (int m = 0; m < 2; ++m)
            for (int f = 0; f < 2; ++f) {
                // The order matters. One quarter turn and then a mirror gives 10 13 as the probe's
                // first row; a mirror and then the turn gives 15 12. The sixteen combinations
                // reach each of the eight orientations twice, since mirror and flip together equal
                // a half turn.
                GrayPicture want = times(p, quarter, rotate_cw);
                if (m)
                    want = mirror(want);
                if (f)
                    want = flip(want);
                const Transform t{quarter * 90, m == 1, f == 1};
                const auto o = orientation_of(t);
                ASSERT_TRUE(o.ok());
                expect_same(orient(p, *o), want,
                            std::to_string(t.rotate) + (m ? " mirror" : "") + (f ? " flip" : ""));
            }
    // Only 0, 90, 180 and 270 are accepted: angles are not reduced, so 360 is refused although it
    // would turn nothing.
    for (int bad : {45, -90, 360, 1})
        EXPECT_FALSE(orientation_of(Transform{bad, false, false}).ok()) << bad;
}

TEST(Orientation, LinearPicturesTurnLikeGrayOnes) {
    LinearPicture l(3, 2);
    for (std::uint32_t i = 0; i < 6; ++i)
        l.pixels[i] = 1000 * i;
    const LinearPicture r = orient(l, Orientation::rotate270);
    EXPECT_EQ(r.width, 2u);
    EXPECT_EQ(r.height, 3u);
    EXPECT_EQ(r.at(0, 0), 2000u); // stored top-right ends top-left
    EXPECT_EQ(r.at(1, 2), 3000u); // stored bottom-left ends bottom-right
}

TEST(Fit, NamesParse) {
    for (Fit f : {Fit::contain, Fit::cover, Fit::stretch, Fit::none})
        EXPECT_EQ(parse_fit(fit_name(f)).value(), f);
    EXPECT_EQ(parse_fit("COVER").value(), Fit::cover);
    EXPECT_FALSE(parse_fit("fill").ok());
}

// A flat picture stays exactly flat at every scale: the weights of every
// output pixel add up to exactly one.
TEST(Fit, FlatStaysExactlyFlatAtAnyScale) {
    const Tone tone = Tone::make(2.2).value();
    // Each row is the source width and height, then the box. The cases cover growth from a single
    // pixel, no scaling, an even 2/5 on both sides, a ratio just off one (1601 to 1600), and
    // shrinking to a single pixel.
    const std::uint32_t sizes[][4] = {{1, 1, 1600, 1200},       {7, 5, 1600, 1200},
                                      {1600, 1200, 1600, 1200}, {4000, 30, 1600, 12},
                                      {1601, 1199, 1600, 1200}, {3, 1000, 1, 7},
                                      {1000, 1, 1, 1}};
    for (const auto& s : sizes) {
        const GrayPicture flat(s[0], s[1], 77);
        // Stretch covers the whole box, so the black background must not show in any pixel.
        const LinearPicture out = fit(flat, tone, s[2], s[3], Fit::stretch, 0);
        ASSERT_EQ(out.width, s[2]);
        ASSERT_EQ(out.height, s[3]);
        for (std::uint32_t v : out.pixels)
            ASSERT_EQ(v, tone.linear(77)) << s[0] << "x" << s[1] << " to " << s[2] << "x" << s[3];
    }
}

// Where the picture lies in the box, for each fit: a white 400 x 100 picture
// on a black background, and a picture half black, half white for cover.
TEST(Fit, PlacesThePictureInTheBox) {
    const Tone tone = Tone::make(1.0).value();
    const GrayPicture wide(400, 100, 255);
    const auto rows_lit = [](const LinearPicture& p) {
        std::vector<std::uint32_t> lit;
        // Only exact white in the middle column counts, so a row blended with the background is
        // not taken as lit.
        for (std::uint32_t y = 0; y < p.height; ++y)
            if (p.at(p.width / 2, y) == kLinearWhite)
                lit.push_back(y);
        return lit;
    };
    // The scale is the smaller of 160/400 and 120/100, so 0.4, and the picture becomes 160 x 40.
    // The 80 rows left over are split evenly, which puts it on rows 40 to 79.
    const LinearPicture contain = fit(wide, tone, 160, 120, Fit::contain, 0);
    const auto lit = rows_lit(contain);
    ASSERT_EQ(lit.size(), 40u);
    EXPECT_EQ(lit.front(), 40u);
    EXPECT_EQ(contain.at(0, 60), kLinearWhite);
    EXPECT_EQ(contain.at(159, 60), kLinearWhite);
    EXPECT_EQ(contain.at(80, 39), 0u);

    const LinearPicture stretch = fit(wide, tone, 160, 120, Fit::stretch, 0);
    EXPECT_EQ(rows_lit(stretch).size(), 120u);

    // None: a small picture centred, a large one cut evenly.
    const LinearPicture small = fit(GrayPicture(10, 4, 255), tone, 20, 10, Fit::none, 0);
    EXPECT_EQ(small.at(5, 3), kLinearWhite);
    EXPECT_EQ(small.at(14, 6), kLinearWhite);
    EXPECT_EQ(small.at(4, 3), 0u);
    EXPECT_EQ(small.at(15, 3), 0u);
    EXPECT_EQ(small.at(5, 2), 0u);
    EXPECT_EQ(small.at(5, 7), 0u);
    // Each pixel holds its own column number, so the output tells which columns were kept: (30 -
    // 10) / 2 = 10 are cut on each side, leaving 10 to 19.
    GrayPicture columns(30, 4);
    for (std::uint32_t y = 0; y < 4; ++y)
        for (std::uint32_t x = 0; x < 30; ++x)
            columns.at(x, y) = static_cast<std::uint8_t>(x);
    const LinearPicture cut = fit(columns, tone, 10, 4, Fit::none, 0);
    EXPECT_EQ(cut.at(0, 0), tone.linear(10));
    EXPECT_EQ(cut.at(9, 3), tone.linear(19));

    // Cover: 400 x 100, left half black, into 100 x 100: the middle 100 x 100
    // is kept, half black and half white.
    GrayPicture halves(400, 100, 0);
    for (std::uint32_t y = 0; y < 100; ++y)
        for (std::uint32_t x = 200; x < 400; ++x)
            halves.at(x, y) = 255;
    // The scale is the larger of 100/400 and 100/100, so 1, and the edge stays sharp. Cutting 150
    // columns on each side moves it from column 200 to 50. A gray background would stand out from
    // both halves if it showed.
    const LinearPicture cover = fit(halves, tone, 100, 100, Fit::cover, 128);
    EXPECT_EQ(cover.at(0, 50), 0u);
    EXPECT_EQ(cover.at(49, 0), 0u);
    EXPECT_EQ(cover.at(50, 99), kLinearWhite);
    EXPECT_EQ(cover.at(99, 50), kLinearWhite);
}

// Shrinking averages the light, not the encoded values: a fine pattern of
// black and white comes out as half the light, which is gray 186 at gamma 2.2,
// not 128.
TEST(Fit, ShrinksInLight) {
    const Tone tone = Tone::make(2.2).value();
    GrayPicture checker(64, 64);
    for (std::uint32_t y = 0; y < 64; ++y)
        for (std::uint32_t x = 0; x < 64; ++x)
            checker.at(x, y) = (x + y) % 2 ? 255 : 0;
    // Each output pixel covers an 8 x 8 block with 32 white pixels. Averaging the encoded values
    // instead would give about 0.22 of white, far outside the tolerance of 1/64 around one half.
    const LinearPicture out = fit(checker, tone, 8, 8, Fit::stretch, 0);
    for (std::uint32_t v : out.pixels)
        EXPECT_NEAR(v, kLinearWhite / 2, kLinearWhite / 64);
}

TEST(ScaleNeeded, ByTheFit) {
    // A 4000 x 1000 picture into 1600 x 1200.
    const auto contain = scale_needed(4000, 1000, 1600, 1200, Fit::contain);
    EXPECT_EQ(contain.num * 4000, contain.den * 1600);
    const auto cover = scale_needed(4000, 1000, 1600, 1200, Fit::cover);
    EXPECT_EQ(cover.num * 1000, cover.den * 1200);
    const auto none = scale_needed(4000, 1000, 1600, 1200, Fit::none);
    EXPECT_EQ(none.num, none.den);
}

TEST(Render, ChecksItsOptions) {
    const GrayPicture p(4, 4, 128);
    // Each entry spoils one option and names a part of the error it must cause.
    const std::pair<std::function<void(RenderOptions&)>, const char*> bad[] = {
        {[](RenderOptions& o) { o.width = 0; }, "picture box"},
        {[](RenderOptions& o) { o.height = kMaxBoxSide + 1; }, "picture box"},
        {[](RenderOptions& o) { o.mode = 6; }, "unknown waveform mode"},
        {[](RenderOptions& o) { o.transform.rotate = 45; }, "rotation"},
        {[](RenderOptions& o) { o.gamma = 9; }, "gamma"},
    };
    for (const auto& [change, message] : bad) {
        // Fresh options on each pass keep one bad value from hiding the next.
        RenderOptions o;
        change(o);
        const auto r = render(p, o);
        ASSERT_FALSE(r.ok()) << message;
        EXPECT_NE(r.error().find(message), std::string::npos) << r.error();
    }
}

// A picture of the box's size skips the scaling; it must come out as a
// scaled one would.
TEST(Render, APictureOfTheBoxSizeGivesWhatScalingWould) {
    GrayPicture p(30, 20);
    // 37 is odd, so the products run through all 256 grays before they repeat, and the 600 pixels
    // use every one.
    for (std::uint32_t i = 0; i < p.pixels.size(); ++i)
        p.pixels[i] = static_cast<std::uint8_t>(i * 37 % 256);
    const Tone tone = Tone::make(2.2).value();
    for (int rotate : {0, 90}) {
        RenderOptions o;
        // The box is the size after turning. A quarter turn therefore needs 20 x 30 for the 30 x
        // 20 picture to fit without scaling.
        o.width = rotate ? 20 : 30;
        o.height = rotate ? 30 : 20;
        o.transform.rotate = rotate;
        const auto turn = orientation_of(o.transform).value();
        // The expected bytes take the long way: fit, turn, then dither. The gamma, level count and
        // dither are spelled out here but left unset in the options, so a change to those defaults
        // fails this test as well.
        const LinearPicture light = orient(fit(p, tone, 30, 20, Fit::contain, 0), turn);
        EXPECT_EQ(render(p, o).value().bytes.pixels,
                  quantize(light, tone, 16, Dither::floyd_steinberg).value().bytes.pixels)
            << rotate;
    }
}

TEST(Render, TurnsAfterFittingAndGivesTheBoxSize) {
    // Dark top half; turned a quarter clockwise it is the right half.
    GrayPicture p(60, 40, 255);
    for (std::uint32_t y = 0; y < 20; ++y)
        for (std::uint32_t x = 0; x < 60; ++x)
            p.at(x, y) = 0;
    RenderOptions o;
    o.width = 40;
    o.height = 60;
    // Row y lands in column 39 - y, so the dark rows 0 to 19 fill columns 20 to 39. Column 35 must
    // be black and column 5 white.
    o.transform.rotate = 90;
    o.dither = Dither::none;
    const PanelPicture r = render(p, o).value();
    ASSERT_EQ(r.bytes.width, 40u);
    ASSERT_EQ(r.bytes.height, 60u);
    EXPECT_EQ(r.levels, 16);
    EXPECT_EQ(r.bytes.at(35, 30), 0);
    EXPECT_EQ(r.bytes.at(5, 30), 255);

    o.mode = 0; // INIT shows white whatever the picture
    const PanelPicture init = render(p, o).value();
    // Zero levels marks a mode that shows no picture, yet the result still holds pixels, all of
    // them white.
    EXPECT_EQ(init.levels, 0);
    for (std::uint8_t b : init.bytes.pixels)
        ASSERT_EQ(b, 255);
}

} // namespace
