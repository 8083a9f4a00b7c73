// Exactness and orientation of the gray conversion, for every kernel the CPU runs.
#include "gray_convert.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

using vx3260::image::bgr_to_gray;
using vx3260::image::GrayKernel;
using vxapptest::reference_gray;

std::vector<GrayKernel> kernels() {
    std::vector<GrayKernel> out;
    for (GrayKernel k :
         {GrayKernel::Scalar, GrayKernel::Avx2, GrayKernel::Avx512, GrayKernel::Neon})
        if (vx3260::image::gray_kernel_available(k))
            out.push_back(k);
    return out;
}

class GrayKernelTest : public testing::TestWithParam<GrayKernel> {};

std::string kernel_name(const testing::TestParamInfo<GrayKernel>& info) {
    return vx3260::image::gray_kernel_name(info.param);
}

TEST(GrayOf, KnownColours) {
    struct Case {
        unsigned r, g, b, gray;
    };
    const Case cases[] = {
        {255, 255, 255, 255}, {255, 0, 0, 76},      {0, 255, 0, 149}, {0, 0, 255, 29},
        {0, 78, 151, 63},     {128, 128, 128, 128}, {0, 0, 0, 0},     {1, 1, 1, 1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(vx3260::image::gray_of(static_cast<std::uint8_t>(c.r),
                                         static_cast<std::uint8_t>(c.g),
                                         static_cast<std::uint8_t>(c.b)),
                  c.gray)
            << c.r << "," << c.g << "," << c.b;
    }
}

// All 2^24 colours as one 4096 x 4096 picture, converted with the flip (which
// keeps the stored order and all eight bits) and compared pixel by pixel.
TEST_P(GrayKernelTest, EveryColourMatchesTheDoubleFormula) {
    constexpr std::size_t side = 4096;
    std::vector<std::uint8_t> bgr(3 * side * side);
    for (std::size_t c = 0; c < side * side; ++c) {
        bgr[3 * c] = static_cast<std::uint8_t>(c);           // blue
        bgr[3 * c + 1] = static_cast<std::uint8_t>(c >> 8);  // green
        bgr[3 * c + 2] = static_cast<std::uint8_t>(c >> 16); // red
    }
    std::vector<std::uint8_t> gray(side * side);
    bgr_to_gray(GetParam(), bgr.data(), gray.data(), side, side, false, true);
    std::size_t wrong = 0;
    for (std::size_t c = 0; c < side * side; ++c) {
        const std::uint8_t want =
            reference_gray(static_cast<unsigned>(c >> 16), static_cast<unsigned>((c >> 8) & 0xFF),
                           static_cast<unsigned>(c & 0xFF));
        if (gray[c] != want && ++wrong <= 5)
            ADD_FAILURE() << "colour r=" << (c >> 16) << " g=" << ((c >> 8) & 0xFF)
                          << " b=" << (c & 0xFF) << ": got " << int(gray[c]) << ", want "
                          << int(want);
    }
    EXPECT_EQ(wrong, 0u);
}

// Random pictures of awkward widths (block edges, tails, single columns) in all
// four orientations, against the orientation written out per panel pixel.
TEST_P(GrayKernelTest, OrientationsPlaceEveryPixel) {
    std::mt19937 rng(3260);
    const std::size_t widths[] = {1, 3, 7, 8, 15, 16, 17, 31, 32, 33, 35, 36, 47, 64, 67, 100, 161};
    for (std::size_t w : widths) {
        const std::size_t h = 1 + w % 5;
        std::vector<std::uint8_t> bgr(3 * w * h);
        for (auto& v : bgr)
            v = static_cast<std::uint8_t>(rng());
        // Picture pixel (x, y), y from the top: a bottom-up file stores row y
        // as stored row h - 1 - y.
        auto picture = [&](std::size_t x, std::size_t y) {
            const std::uint8_t* p = &bgr[3 * ((h - 1 - y) * w + x)];
            return reference_gray(p[2], p[1], p[0]);
        };
        for (int mirror = 0; mirror < 2; ++mirror)
            for (int flip = 0; flip < 2; ++flip) {
                std::vector<std::uint8_t> gray(w * h, 0xAA);
                bgr_to_gray(GetParam(), bgr.data(), gray.data(), w, h, mirror, flip);
                for (std::size_t y = 0; y < h; ++y)
                    for (std::size_t x = 0; x < w; ++x) {
                        const std::size_t sx = mirror ? w - 1 - x : x;
                        const std::size_t sy = flip ? h - 1 - y : y;
                        std::uint8_t want = picture(sx, sy);
                        if (!mirror && !flip)
                            want &= 0xF0;
                        ASSERT_EQ(gray[y * w + x], want)
                            << "w=" << w << " mirror=" << mirror << " flip=" << flip << " x=" << x
                            << " y=" << y;
                    }
            }
    }
}

// The colours whose double result lies just below an integer, packed densely so
// that every vector block holds some, in every orientation.
TEST_P(GrayKernelTest, BlocksFullOfBorderlineColours) {
    std::vector<std::uint8_t> colours;
    for (unsigned r = 0; r < 256; ++r)
        for (unsigned g = 0; g < 256; ++g)
            for (unsigned b = 0; b < 256; ++b)
                if ((300 * r + 587 * g + 114 * b) % 1000 == 0 &&
                    reference_gray(r, g, b) != (300 * r + 587 * g + 114 * b) / 1000) {
                    colours.push_back(static_cast<std::uint8_t>(b));
                    colours.push_back(static_cast<std::uint8_t>(g));
                    colours.push_back(static_cast<std::uint8_t>(r));
                }
    ASSERT_GT(colours.size(), 3u * 1000);
    const std::size_t w = 97;
    const std::size_t h = colours.size() / 3 / w;
    for (int mirror = 0; mirror < 2; ++mirror) {
        std::vector<std::uint8_t> gray(w * h);
        bgr_to_gray(GetParam(), colours.data(), gray.data(), w, h, mirror, true);
        for (std::size_t y = 0; y < h; ++y)
            for (std::size_t x = 0; x < w; ++x) {
                const std::uint8_t* p = &colours[3 * (y * w + (mirror ? w - 1 - x : x))];
                ASSERT_EQ(gray[y * w + x], reference_gray(p[2], p[1], p[0]));
            }
    }
}

INSTANTIATE_TEST_SUITE_P(Kernels, GrayKernelTest, testing::ValuesIn(kernels()), kernel_name);

TEST(GrayConvert, UprightClearsLowBitsOnly) {
    // White, red, green, blue and a neutral gray, in one stored row.
    const std::uint8_t bgr[] = {255, 255, 255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 77, 77, 77};
    const std::uint8_t upright[] = {240, 64, 144, 16, 64};
    const std::uint8_t mirrored[] = {77, 29, 149, 76, 255};
    std::uint8_t gray[5];
    bgr_to_gray(bgr, gray, 5, 1, false, false);
    EXPECT_EQ(std::vector<std::uint8_t>(gray, gray + 5),
              std::vector<std::uint8_t>(upright, upright + 5));
    bgr_to_gray(bgr, gray, 5, 1, true, false);
    EXPECT_EQ(std::vector<std::uint8_t>(gray, gray + 5),
              std::vector<std::uint8_t>(mirrored, mirrored + 5));
}

} // namespace
