// read_bmp_file against the controller model: what it reads from the file,
// what lands in the image buffer, what the panel shows and what it prints.
#include "bmp_gray.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

#include "test_support.h"
#include "vx3260/test/files.h"
#include "vx3260/test/noise.h"
#include "vx3260emu/controller.h"
#include "vx3260emu/inproc.h"

// Users of the image module see the device module's public headers only.
#if __has_include("be_bytes.h") || __has_include("operation.h")
#error "a private header of the device module is reachable"
#endif

namespace {

using vxapptest::bmp_file;
using vxapptest::reference_gray;
using vx3260::test::noise;
using vx3260::test::TempDir;
using vxapptest::StdoutCapture;

constexpr std::uint32_t W = 40;
constexpr std::uint32_t H = 30;

// The upright gray picture of stored pixels, top row first, low bits cleared.
std::vector<std::uint8_t> upright(const std::vector<std::uint8_t>& bgr) {
    std::vector<std::uint8_t> out(W * H);
    for (std::uint32_t y = 0; y < H; ++y)
        for (std::uint32_t x = 0; x < W; ++x) {
            const std::uint8_t* p = &bgr[3 * ((H - 1 - y) * W + x)];
            out[y * W + x] = reference_gray(p[2], p[1], p[0]) & 0xF0;
        }
    return out;
}

class ReadBmp : public testing::Test {
  protected:
    void SetUp() override {
        vx3260emu::Config cfg;
        cfg.panel_width = W;
        cfg.panel_height = H;
        ctl = std::make_unique<vx3260emu::Controller>(cfg);
        fd = vx3260emu::attach([this](sg_io_hdr_t& h) { return ctl->handle(h); });
        ASSERT_GE(fd, 0);
        p_hdr = init_io_hdr();
        std::memset(&info, 0, sizeof info);
        Sys_info = &info;
        StdoutCapture quiet;
        VX3260_SysInfo_API(Sys_info);
        ctl->clear_log();
        en_mirror = en_flip = en_rotate = 0;
    }
    void TearDown() override {
        vx3260emu::detach(fd);
        destroy_io_hdr(p_hdr);
        p_hdr = nullptr;
        Sys_info = nullptr;
        gulPanelW = gulPanelH = 0;
        en_mirror = en_flip = en_rotate = 0;
    }
    // Runs the converter on `content` and returns what it printed.
    std::string run(const std::string& content, int mode = 2) {
        const std::string path = dir.write("picture.bmp", content);
        std::vector<char> name(path.begin(), path.end());
        name.push_back('\0');
        StdoutCapture cap;
        EXPECT_EQ(read_bmp_file(name.data(), Sys_info, W, H, mode), 0);
        return cap.take();
    }
    std::vector<std::uint8_t> image_buffer() {
        auto s = ctl->memory_at(info.uiImageBufBase, W * H);
        return {s.begin(), s.end()};
    }
    std::string expected_lines(const char* orientation, int mode = 2) {
        return "Start reading image...: " + dir.file("picture.bmp") + "\nWidth: 40, Height: 30\n" +
               orientation + "\nRefreshing (0, 0, 40, 30) with mode " + std::to_string(mode) +
               " ... \r\n";
    }

    TempDir dir;
    std::unique_ptr<vx3260emu::Controller> ctl;
    SystemInfo info;
};

TEST_F(ReadBmp, PixelOffsetAtByteTenIsHonoured) {
    const auto bgr = noise(3 * W * H, 1);
    for (std::uint32_t offset : {54u, 138u, 1000u}) {
        SCOPED_TRACE(offset);
        ctl->memory_at(info.uiImageBufBase, W * H)[0] = 0x55;
        EXPECT_EQ(run(bmp_file(bgr, W, H, offset)), expected_lines("Normal BW image..."));
        EXPECT_EQ(image_buffer(), upright(bgr));
    }
}

TEST_F(ReadBmp, EachOrientationPrintsItsLine) {
    struct Case {
        int mirror, flip, rotate;
        const char* line;
    };
    const Case cases[] = {
        {0, 0, 1, "Normal BW image..."},
        {1, 0, 0, "Mirror BW image..."},
        {0, 1, 0, "Flip BW image..."},
        {1, 1, 0, "rotate 180 BW image..."},
    };
    const auto bgr = noise(3 * W * H, 2);
    for (const Case& c : cases) {
        en_mirror = c.mirror;
        en_flip = c.flip;
        en_rotate = c.rotate;
        EXPECT_EQ(run(bmp_file(bgr, W, H), 3), expected_lines(c.line, 3));
        // The first stored pixel (bottom left of the picture) and where it lands.
        const std::size_t at = (c.flip ? 0 : (H - 1) * W) + (c.mirror ? W - 1 : 0);
        std::uint8_t want = reference_gray(bgr[2], bgr[1], bgr[0]);
        if (!c.mirror && !c.flip)
            want &= 0xF0;
        EXPECT_EQ(image_buffer()[at], want) << c.line;
    }
}

// A file that ends early keeps the pixels it has; the missing ones are 0, as
// are all of them when the offset itself cannot be read or reached.
TEST_F(ReadBmp, MissingPixelsAreBlack) {
    const auto bgr = noise(3 * W * H, 3);
    const std::string whole = bmp_file(bgr, W, H);
    struct Case {
        const char* what;
        std::string content;
        std::size_t pixel_bytes_present;
    };
    const Case cases[] = {
        {"half the pixels", whole.substr(0, 54 + 3 * W * H / 2 + 1), 3 * W * H / 2 + 1},
        {"headers only", whole.substr(0, 54), 0},
        {"offset cut short", whole.substr(0, 12), 0},
        {"offset past the end", bmp_file(bgr, W, H).replace(10, 4, std::string("\0\0\1\0", 4)), 0},
        {"empty file", "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto seen = noise(W * H, 9);
        std::copy(seen.begin(), seen.end(), ctl->memory_at(info.uiImageBufBase, W * H).begin());
        EXPECT_EQ(run(c.content), expected_lines("Normal BW image..."));
        std::vector<std::uint8_t> have(3 * W * H, 0);
        std::copy(bgr.begin(), bgr.begin() + static_cast<long>(c.pixel_bytes_present),
                  have.begin());
        EXPECT_EQ(image_buffer(), upright(have));
    }
}

TEST_F(ReadBmp, MissingFileSendsNothing) {
    char name[] = "/nonexistent/picture.bmp";
    StdoutCapture cap;
    EXPECT_EQ(read_bmp_file(name, Sys_info, W, H, 2), 0);
    EXPECT_EQ(cap.take(), "Start reading image...: /nonexistent/picture.bmp\n"
                          "fopen fp error:/nonexistent/picture.bmp\n");
    EXPECT_TRUE(ctl->log().empty());
}

// A panel size from a faulty controller reply: one line, nothing read,
// allocated or sent. 4096 per side is the largest the family drives.
TEST_F(ReadBmp, PanelSizesNoControllerDrivesShowNothing) {
    const std::string path = dir.write("picture.bmp", bmp_file(noise(3 * W * H, 4), W, H));
    std::vector<char> name(path.begin(), path.end());
    name.push_back('\0');
    struct Case {
        DWord w, h;
    };
    for (const Case c : {Case{0xFFFFFFFFu, 0xFFFFFFFFu}, Case{65535, 65535}, Case{4097, 1},
                         Case{1, 4097}, Case{0, 30}, Case{40, 0}}) {
        StdoutCapture cap;
        EXPECT_FALSE(vx3260::image::show_bmp_file(name.data(), info, c.w, c.h, 2));
        EXPECT_EQ(cap.take(), "Start reading image...: " + path +
                                  "\nPicture not shown: panel size " + std::to_string(c.w) + " x " +
                                  std::to_string(c.h) + " is outside 1..4096 pixels per side\n");
    }
    EXPECT_TRUE(ctl->log().empty());
}

// Only a regular file is a picture: a directory, a device and a FIFO each get
// one line and send nothing; the FIFO, which has no writer, must not block.
TEST_F(ReadBmp, PathsThatAreNotRegularFilesShowNothing) {
    mkdir(dir.file("folder").c_str(), 0755);
    ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0600), 0);
    ASSERT_EQ(symlink("/dev/zero", dir.file("zero").c_str()), 0);
    struct Case {
        std::string path;
        const char* kind;
    };
    const Case cases[] = {
        {dir.path() + "/", "a directory"},      {dir.file("folder"), "a directory"},
        {dir.file("fifo"), "a FIFO"},           {dir.file("zero"), "a character device"},
        {"/dev/urandom", "a character device"},
    };
    for (const Case& c : cases) {
        std::vector<char> name(c.path.begin(), c.path.end());
        name.push_back('\0');
        StdoutCapture cap;
        EXPECT_FALSE(vx3260::image::show_bmp_file(name.data(), info, W, H, 2));
        EXPECT_EQ(cap.take(), "Start reading image...: " + c.path + "\nPicture not shown: " +
                                  c.path + " is " + c.kind + ", not a regular file\n");
    }
    EXPECT_TRUE(ctl->log().empty());
    // A regular file behind a link is a picture.
    const std::string real = dir.write("real.bmp", bmp_file(noise(3 * W * H, 6), W, H));
    ASSERT_EQ(symlink(real.c_str(), dir.file("link.bmp").c_str()), 0);
    std::string link = dir.file("link.bmp");
    StdoutCapture cap;
    EXPECT_TRUE(vx3260::image::show_bmp_file(link.c_str(), info, W, H, 2));
    EXPECT_NE(cap.take().find("Refreshing (0, 0, 40, 30)"), std::string::npos);
}

// The refreshed panel shows the picture (mode 2 renders 16 levels, the top
// four bits replicated) and a failed refresh leaves the sense bytes instead of
// the refresh line.
TEST_F(ReadBmp, PanelShowsThePictureAndRefreshFailuresAreReported) {
    const auto bgr = noise(3 * W * H, 5);
    run(bmp_file(bgr, W, H));
    auto want = upright(bgr);
    for (auto& v : want)
        v = static_cast<std::uint8_t>(v | v >> 4);
    ASSERT_EQ(ctl->panel().size(), want.size());
    EXPECT_TRUE(std::equal(want.begin(), want.end(), ctl->panel().begin()));

    vx3260emu::Fault f;
    f.k = 1;
    f.opcode = 0x94;
    ctl->add_fault(f);
    const std::string out = run(bmp_file(bgr, W, H));
    const std::string head = "Start reading image...: " + dir.file("picture.bmp") +
                             "\nWidth: 40, Height: 30\nNormal BW image...\n";
    ASSERT_EQ(out.size(), head.size() + 255);
    EXPECT_EQ(out.substr(0, head.size()), head);
    EXPECT_EQ(static_cast<unsigned char>(out[head.size()]), 0x70);
}

} // namespace
