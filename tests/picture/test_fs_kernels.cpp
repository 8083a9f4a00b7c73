// Every Floyd-Steinberg kernel this host can run gives the scalar kernel's
// bytes: narrow, short and odd-sized pictures (the vector kernels' lanes start
// and end rows at different steps), every level count, harsh and smooth input,
// linear and gray pictures.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "dither.h"
#include "test_pictures.h"
#include "vx3260/picture/levels.h"
#include "vx3260/picture/tone.h"

namespace {

using namespace vx3260::picture;
using detail::FsKernel;

std::vector<std::uint8_t> dither(detail::LightRows rows, const Tone& tone, unsigned levels,
                                 FsKernel k) {
    const detail::Levels lv(levels, tone);
    std::vector<std::uint8_t> out(std::size_t{rows.width()} * rows.height(), 0xA5);
    detail::floyd_steinberg(rows, lv, out.data(), k);
    return out;
}

// Pictures that push the kernels: black and white noise gives the largest
// errors and clamps at both ends; a picture one step from a threshold puts
// many pixels on it.
enum class Content { Photo, Harsh, Flat, White, Black };

GrayPicture draw(Content c, std::uint32_t w, std::uint32_t h) {
    switch (c) {
    case Content::Photo:
        return vxpicturetest::photo_like(w, h);
    case Content::Harsh: {
        GrayPicture p(w, h);
        for (std::uint32_t y = 0; y < h; ++y)
            for (std::uint32_t x = 0; x < w; ++x) {
                std::uint32_t v = (x + 1) * 2654435761u ^ (y + 7) * 40503u;
                v ^= v >> 15;
                p.at(x, y) = (v >> 3) % 3 == 0 ? 255 : (v >> 7) % 2 ? 0 : 128;
            }
        return p;
    }
    case Content::Flat:
        return GrayPicture(w, h, 9);
    case Content::White:
        return GrayPicture(w, h, 255);
    case Content::Black:
        return GrayPicture(w, h, 0);
    }
    return {};
}

class FsKernelTest : public testing::TestWithParam<FsKernel> {
  protected:
    void SetUp() override {
        if (!detail::fs_kernel_available(GetParam()))
            GTEST_SKIP() << detail::fs_kernel_name(GetParam()) << " is not available here";
    }
};

TEST_P(FsKernelTest, GivesTheScalarBytesAtEverySize) {
    const FsKernel k = GetParam();
    const Tone tone = Tone::make(2.2).value();
    // Widths below, at and above the lanes' lead-in (45 steps) and the vector
    // widths; heights of one band and a part, two bands, a part alone.
    const std::uint32_t widths[] = {1,  2,  3,  4,  5,  7,  8,  9,  15, 16,
                                    17, 31, 44, 45, 46, 47, 48, 63, 100};
    const std::uint32_t heights[] = {1, 2, 15, 16, 17, 33, 40};
    for (std::uint32_t w : widths)
        for (std::uint32_t h : heights)
            for (unsigned levels : {2u, 4u, 16u}) {
                const LinearPicture light = to_linear(vxpicturetest::photo_like(w, h), tone);
                ASSERT_EQ(dither(detail::LightRows(light), tone, levels, k),
                          dither(detail::LightRows(light), tone, levels, FsKernel::scalar))
                    << w << "x" << h << ", " << levels << " levels";
            }
}

TEST_P(FsKernelTest, GivesTheScalarBytesOnEveryContentAndGamma) {
    const FsKernel k = GetParam();
    struct Case {
        Content content;
        std::uint32_t w, h;
    };
    const Case cases[] = {
        {Content::Harsh, 301, 67}, {Content::Harsh, 46, 35}, {Content::Flat, 97, 50},
        {Content::White, 50, 20},  {Content::Black, 50, 20}, {Content::Photo, 1600, 34},
        {Content::Photo, 13, 300},
    };
    for (const Case& c : cases)
        for (double gamma : {0.5, 1.0, 2.2, 3.0})
            for (unsigned levels : {2u, 4u, 16u}) {
                const Tone tone = Tone::make(gamma).value();
                const GrayPicture gray = draw(c.content, c.w, c.h);
                const std::vector<std::uint8_t> want =
                    dither(detail::LightRows(gray, tone), tone, levels, FsKernel::scalar);
                EXPECT_EQ(dither(detail::LightRows(gray, tone), tone, levels, k), want)
                    << static_cast<int>(c.content) << " " << c.w << "x" << c.h << ", gamma "
                    << gamma << ", " << levels << " levels";
                const LinearPicture light = to_linear(gray, tone);
                EXPECT_EQ(dither(detail::LightRows(light), tone, levels, k), want)
                    << "linear " << static_cast<int>(c.content) << " " << c.w << "x" << c.h;
            }
}

// The public entry point takes the fastest kernel, which gives the same bytes.
TEST_P(FsKernelTest, QuantizeGivesTheKernelsBytes) {
    const Tone tone = Tone::make(2.2).value();
    const GrayPicture gray = vxpicturetest::photo_like(211, 83);
    for (int levels : {2, 4, 16})
        EXPECT_EQ(
            quantize(gray, tone, levels, Dither::floyd_steinberg).value().bytes.pixels,
            dither(detail::LightRows(gray, tone), tone, static_cast<unsigned>(levels), GetParam()))
            << levels;
}

std::string kernel_param_name(const testing::TestParamInfo<FsKernel>& p) {
    return detail::fs_kernel_name(p.param);
}

INSTANTIATE_TEST_SUITE_P(Kernels, FsKernelTest, testing::ValuesIn(detail::kFsKernels),
                         kernel_param_name);

TEST(FsKernels, TheScalarKernelIsAlwaysThere) {
    EXPECT_TRUE(detail::fs_kernel_available(FsKernel::scalar));
    EXPECT_TRUE(detail::fs_kernel_available(detail::fs_best_kernel()));
}

} // namespace
