// The same bytes on every architecture: checksums of the gamma tables, of the
// scaled picture and of every kernel's output on a fixed picture, recorded on
// x86-64. The ARM64 and s390x runs must match them byte for byte.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "test_pictures.h"
#include "vx3260/picture/fit.h"
#include "vx3260/picture/levels.h"
#include "vx3260/picture/tone.h"

namespace {

using namespace vx3260::picture;
using vxpicturetest::fnv1a;

// Pads to sixteen digits so that a sum with a leading zero, such as 077fee9dab85100f, matches its
// recorded text. The 24 bytes hold those digits and the terminator.
std::string hex(std::uint64_t v) {
    char s[24];
    std::snprintf(s, sizeof s, "%016llx", static_cast<unsigned long long>(v));
    return s;
}

TEST(SameBytesEverywhere, GammaTables) {
    // Both ends of the range that Tone::make accepts, 0.5 and 3.0, are among the gammas.
    const std::pair<double, const char*> expected[] = {
        {0.5, "1869b461fccb1a58"}, {1.0, "9269164789ba20e3"}, {1.8, "3ec7d14066514053"},
        {2.2, "42851b93336c6e92"}, {3.0, "077fee9dab85100f"},
    };
    for (const auto& [gamma, sum] : expected) {
        const Tone t = Tone::make(gamma).value();
        EXPECT_EQ(hex(fnv1a(t.table().data(), t.table().size())), sum) << "gamma " << gamma;
    }
}

// An odd-sized picture, shrunk, grown and covered.
TEST(SameBytesEverywhere, Scaling) {
    const GrayPicture src = vxpicturetest::photo_like(257, 131);
    const Tone t = Tone::make(2.2).value();
    struct Case {
        std::uint32_t w, h;
        Fit fit;
        const char* sum;
    };
    // From 257 x 131, the first case shrinks by 160/257, and the second grows by 600/257. Cover
    // scales by 100/131 to about 196 columns and cuts the sides. Stretch shrinks the width while
    // it grows the height, so the two directions scale differently in one picture.
    const Case cases[] = {
        {160, 120, Fit::contain, "1c4fa36920738550"},
        {600, 450, Fit::contain, "6d7779056ae9fb11"},
        {100, 100, Fit::cover, "cac8b5e0626c6e20"},
        {99, 301, Fit::stretch, "1ca6c84fb797da88"},
    };
    for (const Case& c : cases) {
        // The 200 is the background gray. It reaches the checksum only in the contain cases, whose
        // picture is lower than the box; cover and stretch fill the box.
        const LinearPicture out = fit(src, t, c.w, c.h, c.fit, 200);
        EXPECT_EQ(hex(fnv1a(out.pixels.data(), out.pixels.size())), c.sum)
            << c.w << "x" << c.h << " " << fit_name(c.fit);
    }
}

TEST(SameBytesEverywhere, DitheringKernels) {
    const GrayPicture src = vxpicturetest::photo_like(333, 217);
    struct Case {
        Dither d;
        int levels;
        double gamma;
        const char* sum;
    };
    // Every kernel runs with at least two level counts. The 217 rows make thirteen bands of
    // sixteen and a part of nine, so Floyd-Steinberg also ends on an incomplete band.
    const Case cases[] = {
        {Dither::floyd_steinberg, 16, 2.2, "d8456db1bd647a93"},
        {Dither::floyd_steinberg, 4, 2.2, "22f0a091036525e4"},
        {Dither::floyd_steinberg, 2, 1.0, "ef1031b466febc73"},
        {Dither::atkinson, 16, 2.2, "445c7bd0002607ff"},
        {Dither::atkinson, 2, 2.2, "c4fae01cbd38c5d1"},
        {Dither::ordered, 16, 2.2, "e8c2c41b06b0da83"},
        {Dither::ordered, 4, 1.0, "daec93f146e7fbab"},
        {Dither::none, 16, 2.2, "0a6f11354bf17150"},
        {Dither::none, 2, 3.0, "0e3187e0a2da3484"},
    };
    for (const Case& c : cases) {
        const Tone t = Tone::make(c.gamma).value();
        // The same tone turns the grays into light and places the levels, so a change in the gamma
        // table can break these sums too. Look at GammaTables first when both fail.
        const PanelPicture p = quantize(to_linear(src, t), t, c.levels, c.d).value();
        EXPECT_EQ(hex(fnv1a(p.bytes.pixels.data(), p.bytes.pixels.size())), c.sum)
            << dither_name(c.d) << " " << c.levels << " levels, gamma " << c.gamma;
    }
}

} // namespace
