// The preview files: what is written reads back as the panel's bytes, and a
// failed write leaves nothing behind.
#include "vx3260/picture/preview.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <sys/stat.h>
#include <unistd.h>
#include <string>

#include <png.h>

#include "fixtures.h"

namespace {

using namespace vx3260::picture;
using vxpicturetest::ScratchDir;

PanelPicture ramp() {
    PanelPicture p;
    p.levels = 16;
    p.bytes = GrayPicture(37, 5);
    for (std::uint32_t y = 0; y < 5; ++y)
        for (std::uint32_t x = 0; x < 37; ++x)
            p.bytes.at(x, y) = static_cast<std::uint8_t>(17 * ((x + y) % 16));
    return p;
}

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(Preview, PngReadsBackAsThePanelBytes) {
    ScratchDir dir;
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

TEST(Preview, PgmIsTheHeaderAndTheBytes) {
    ScratchDir dir;
    const PanelPicture p = ramp();
    ASSERT_TRUE(write_preview(dir.file("x.pgm"), p).ok());
    const std::string want =
        "P5\n37 5\n255\n" + std::string(p.bytes.pixels.begin(), p.bytes.pixels.end());
    EXPECT_EQ(slurp(dir.file("x.pgm")), want);
}

TEST(Preview, ReplacesAFileWhole) {
    ScratchDir dir;
    dir.write("x.pgm", {'o', 'l', 'd'});
    ASSERT_TRUE(write_preview(dir.file("x.pgm"), ramp()).ok());
    EXPECT_EQ(slurp(dir.file("x.pgm")).rfind("P5\n37 5\n", 0), 0u);
    EXPECT_EQ(dir.names(), std::vector<std::string>{"x.pgm"});
}

TEST(Preview, FailuresLeaveNothingBehind) {
    ScratchDir dir;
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
