// The preview files: what is written reads back as the panel's bytes, and a
// failed write leaves nothing behind.
#include "vx3260/picture/preview.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <sys/stat.h>
#include <unistd.h>
#include <string>

#include <algorithm>

#include <png.h>

#include "fixtures.h"
#include "vx3260/graypng.h"
#include "vx3260/picture/tone.h"
#include "vx3260/test/files.h"
#include "vx3260/test/gray_png.h"

namespace {

using namespace vx3260::picture;
using vx3260::test::read_file;
using vx3260::test::read_gray_png_file;
using vx3260::test::TempDir;

PanelPicture ramp() {
    PanelPicture p;
    p.levels = 16;
    p.bytes = GrayPicture(37, 5);
    for (std::uint32_t y = 0; y < 5; ++y)
        for (std::uint32_t x = 0; x < 37; ++x)
            p.bytes.at(x, y) = static_cast<std::uint8_t>(17 * ((x + y) % 16));
    return p;
}

// A smooth light ramp over an odd width (no row fills its last byte at 1, 2
// or 4 bits), dithered as the tool does.
PanelPicture dithered(int levels) {
    GrayPicture g(37, 11);
    for (std::uint32_t y = 0; y < g.height; ++y)
        for (std::uint32_t x = 0; x < g.width; ++x)
            g.at(x, y) = static_cast<std::uint8_t>((x * 255 / 36 + y * 3) % 256);
    const auto tone = Tone::make(2.2);
    auto q = quantize(g, *tone, levels, Dither::floyd_steinberg);
    return q ? *q : PanelPicture{};
}

TEST(Preview, PngReadsBackAsThePanelBytes) {
    TempDir dir;
    const PanelPicture p = ramp();
    ASSERT_TRUE(write_preview(dir.file("x.PNG"), p).ok());
    png_image img{};
    img.version = PNG_IMAGE_VERSION;
    ASSERT_TRUE(png_image_begin_read_from_file(&img, dir.file("x.PNG").c_str()));
    EXPECT_EQ(img.width, 37u);
    EXPECT_EQ(img.height, 5u);
    img.format = PNG_FORMAT_GRAY;
    std::vector<std::uint8_t> px(PNG_IMAGE_SIZE(img));
    ASSERT_TRUE(png_image_finish_read(&img, nullptr, px.data(), 0, nullptr));
    EXPECT_EQ(px, p.bytes.pixels);
}

// The PNG holds exactly the pixels of the PGM preview, at the fewest bits
// that hold them: 2 levels at 1 bit, 4 at 2, 16 at 4, anything else at 8.
TEST(Preview, PngHoldsThePgmPixelsAtTheFewestBits) {
    PanelPicture eight = dithered(16);
    eight.bytes.at(36, 10) = 0x80; // one pixel off the 16 levels, in the very last byte
    PanelPicture nearly_two = dithered(2);
    nearly_two.bytes.at(0, 0) = 85; // black and white but one: 2 bits
    const struct {
        const char* name;
        PanelPicture picture;
        int depth;
    } cases[] = {
        {"2 levels", dithered(2), 1},   {"4 levels", dithered(4), 2},
        {"16 levels", dithered(16), 4}, {"8-bit frame", eight, 8},
        {"2 levels and a gray", nearly_two, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(c.picture.bytes.pixels.size(), 37u * 11u);
        TempDir dir;
        ASSERT_TRUE(write_preview(dir.file("x.png"), c.picture).ok());
        ASSERT_TRUE(write_preview(dir.file("x.pgm"), c.picture).ok());
        const std::string pgm = read_file(dir.file("x.pgm"));
        const std::string header = "P5\n37 11\n255\n";
        ASSERT_EQ(pgm.rfind(header, 0), 0u);
        const auto png = read_gray_png_file(dir.file("x.png"));
        ASSERT_TRUE(png.ok()) << png.error();
        EXPECT_EQ(png->depth, c.depth);
        EXPECT_EQ(png->width, 37u);
        EXPECT_EQ(png->height, 11u);
        EXPECT_EQ(png->pixel_bytes(), pgm.substr(header.size()));
        std::vector<std::string> names = dir.names();
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, (std::vector<std::string>{"x.pgm", "x.png"}));
    }
}

TEST(GrayPng, DepthIsTheFewestBitsThatHoldEveryPixel) {
    using vx3260::graypng::depth_for;
    const struct {
        std::vector<std::uint8_t> pixels;
        int depth;
    } cases[] = {
        {{}, 1},
        {{0, 255, 255, 0}, 1},
        {{0, 85, 170, 255}, 2},
        {{0, 17, 34, 238, 255}, 4},
        {{0, 17, 85, 1}, 8},
        {{255, 254}, 8},
        {{128}, 8},
    };
    for (const auto& c : cases)
        EXPECT_EQ(depth_for(c.pixels), c.depth) << ::testing::PrintToString(c.pixels);
    // A misfit far past the first blocks still counts.
    std::vector<std::uint8_t> big(100000, 255);
    big[99999] = 17;
    EXPECT_EQ(depth_for(big), 4);
}

TEST(Preview, PgmIsTheHeaderAndTheBytes) {
    TempDir dir;
    const PanelPicture p = ramp();
    ASSERT_TRUE(write_preview(dir.file("x.pgm"), p).ok());
    const std::string want =
        "P5\n37 5\n255\n" + std::string(p.bytes.pixels.begin(), p.bytes.pixels.end());
    EXPECT_EQ(read_file(dir.file("x.pgm")), want);
}

TEST(Preview, ReplacesAFileWhole) {
    TempDir dir;
    dir.write("x.pgm", {'o', 'l', 'd'});
    ASSERT_TRUE(write_preview(dir.file("x.pgm"), ramp()).ok());
    EXPECT_EQ(read_file(dir.file("x.pgm")).rfind("P5\n37 5\n", 0), 0u);
    EXPECT_EQ(dir.names(), std::vector<std::string>{"x.pgm"});
}

TEST(Preview, FailuresLeaveNothingBehind) {
    TempDir dir;
    auto r = write_preview(dir.file("x.jpg"), ramp());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), dir.file("x.jpg") + ": a preview is a .png or .pgm file");
    r = write_preview(dir.file("no/such/folder/x.png"), ramp());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), dir.file("no/such/folder/x.png") + ": No such file or directory");
    r = write_preview(dir.file("empty.png"), PanelPicture{});
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(dir.names().empty());
    // A folder in the way: the rename fails, the temporary file goes.
    ASSERT_EQ(mkdir(dir.file("taken.png").c_str(), 0755), 0);
    r = write_preview(dir.file("taken.png"), ramp());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(dir.names(), std::vector<std::string>{"taken.png"});
    rmdir(dir.file("taken.png").c_str());
}

} // namespace
