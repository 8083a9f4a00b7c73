// The real vx3260-signage under the real vx3260-emu launcher: whole standard
// output and exit status against golden transcripts, the endless mode stopped
// from outside, and the panel pictures the emulator writes.
//
// Set VX_UPDATE_GOLDEN=1 to rewrite the transcripts from the current program
// (then read every changed byte before committing them).
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <poll.h>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "../image/test_support.h"
#include "vx3260/test/cross_args.h"
#include "vx3260/test/files.h"
#include "vx3260/test/shell.h"

namespace {

using vxapptest::bmp_file;
using vx3260::test::cross_args;
using vx3260::test::quote;
using vx3260::test::read_file;
using vx3260::test::TempDir;

// Deterministic picture content: a diagonal ramp with some colour in it.
std::vector<std::uint8_t> ramp(std::uint32_t w, std::uint32_t h, unsigned seed) {
    std::vector<std::uint8_t> bgr(3 * w * h);
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x) {
            std::uint8_t* p = &bgr[3 * (y * w + x)];
            p[0] = static_cast<std::uint8_t>(x * 7 + seed * 40);
            p[1] = static_cast<std::uint8_t>(y * 11 + seed * 13);
            p[2] = static_cast<std::uint8_t>((x + y) * 5 + seed);
        }
    return bgr;
}

std::string signage(const std::string& images, int dwell, int set_temp, int slide, int mirror = 0,
                    int flip = 0, int temperature = 25) {
    std::ostringstream s;
    s << "<?xml version=\"1.0\"?>\n<signage>\n  <epd name=\"e2e\">\n"
      << "    <image_path>pics/</image_path>\n"
      << "    <dwell_time>" << dwell << "</dwell_time>\n"
      << "    <vcom>-1500</vcom>\n"
      << "    <en_set_temperature>" << set_temp << "</en_set_temperature>\n"
      << "    <temperature>" << temperature << "</temperature>\n"
      << "    <waveform_mode>2</waveform_mode>\n"
      << "    <en_slide_show>" << slide << "</en_slide_show>\n"
      << "    <enable_mirror>" << mirror << "</enable_mirror>\n"
      << "    <enable_flip>" << flip << "</enable_flip>\n"
      << "    <enable_rotate>0</enable_rotate>\n"
      << images << "  </epd>\n</signage>\n";
    return s.str();
}

const std::string kTwoGroups = "    <image_name><img>a.bmp</img><img>b.bmp</img></image_name>\n"
                               "    <image_name><img>c.bmp</img><img>d.bmp</img></image_name>\n";
const std::string kOneGroup = "    <image_name><img>a.bmp</img><img>b.bmp</img></image_name>\n";

// A scratch folder with pics/a.bmp .. d.bmp for a w x h panel and
// pics/big.bmp for 320 x 240, and the signage file.
struct Stage {
    TempDir dir;
    std::string signage_path;
    Stage(const std::string& signage_text, std::uint32_t w, std::uint32_t h) {
        mkdir(dir.file("pics").c_str(), 0755);
        unsigned seed = 0;
        for (const char* name : {"a.bmp", "b.bmp", "c.bmp", "d.bmp"})
            dir.write(std::string("pics/") + name, bmp_file(ramp(w, h, seed++), w, h));
        dir.write("pics/big.bmp", bmp_file(ramp(320, 240, 9), 320, 240));
        signage_path = dir.write("signage.xml", signage_text);
    }
};

struct Result {
    std::string out;
    int status;
};

// Runs the program under the launcher in the stage folder.
Result run(const Stage& stage, const std::vector<std::string>& emu_args) {
    // A run that hangs (a FIFO read, a spin) fails after two minutes, not at
    // the test's own time limit.
    std::string cmd = "cd " + quote(stage.dir.path()) + " && timeout 120 " + quote(VX_EMU) +
                      " --signage " + quote(stage.signage_path);
    // Appended piece by piece: g++ 12 at -O2 takes `" " + quote(a)` for an
    // overlapping copy (-Wrestrict).
    for (const auto& a : cross_args())
        cmd.append(" ").append(quote(a));
    for (const auto& a : emu_args)
        cmd.append(" ").append(quote(a));
    cmd.append(" -- ").append(quote(VX_SIGNAGE)).append(" > stdout.bin 2> stderr.txt");
    const int rc = std::system(cmd.c_str());
    Result r{read_file(stage.dir.file("stdout.bin")), WIFEXITED(rc) ? WEXITSTATUS(rc) : -1};
    return r;
}

std::string golden_path(const std::string& name) {
    return std::string(VX_GOLDEN_DIR) + "/" + name + ".out";
}

void check_golden(const std::string& name, const std::string& out) {
    if (getenv("VX_UPDATE_GOLDEN")) {
        std::ofstream(golden_path(name), std::ios::binary) << out;
        return;
    }
    const std::string want = read_file(golden_path(name));
    ASSERT_FALSE(want.empty()) << "no golden transcript " << golden_path(name);
    EXPECT_EQ(out, want) << "scenario " << name;
}

std::string listing_line(const std::string& node) {
    std::string line = "[0:0:0:0]    disk    VXSYS    VX3260 EPD CTRL  0102  /dev/sda";
    line.resize(64, ' ');
    return line + node;
}

struct Scenario {
    const char* name;
    std::string signage_text;
    std::vector<std::string> emu_args;
    int status;
};

const Scenario kScenarios[] = {
    {"two_groups", signage(kTwoGroups, 0, 0, 0), {"--panel", "32x24"}, 0},
    // The default 1600 x 1200 panel: the fixed full-panel area, loaded by
    // memory writes; the 320 x 240 file is short, so the rest reads as 0.
    {"default_panel", signage("    <image_name><img>big.bmp</img></image_name>\n", 0, 0, 0), {}, 0},
    {"temperature_report", signage(kOneGroup, 0, 1, 0, 0, 0, 31), {"--panel", "32x24"}, 0},
    {"missing_picture",
     signage("    <image_name><img>a.bmp</img><img>nothere.bmp</img></image_name>\n", 0, 0, 0),
     {"--panel", "32x24"},
     0},
    {"mirror_flip_lines",
     signage("    <image_name><img>a.bmp</img></image_name>\n", 0, 0, 0, 1, 1),
     {"--panel", "32x24"},
     0},
    // A first line of 63 characters, its line feed included: no path.
    {"listing_63", signage(kOneGroup, 0, 0, 0), {"--listing", std::string(62, 'x')}, 255},
    // 64 characters: an empty path.
    {"listing_64", signage(kOneGroup, 0, 0, 0), {"--listing", std::string(63, 'x')}, 255},
    // The whole name from column 64: /dev/sg10 is the controller (cut to 8
    // characters it named /dev/sg1, another device).
    {"listing_sg10",
     signage(kOneGroup, 0, 0, 0),
     {"--node", "/dev/sg10", "--listing", listing_line("/dev/sg10"), "--panel", "32x24"},
     0},
    {"listing_other_node",
     signage(kOneGroup, 0, 0, 0),
     {"--node", "/dev/sg3", "--listing", listing_line("/dev/sg3"), "--panel", "32x24"},
     0},
    {"lsscsi_missing", signage(kOneGroup, 0, 0, 0), {"--no-lsscsi"}, 255},
    {"no_signage_file", "", {"--panel", "32x24", "--signage", "/nonexistent/signage.xml"}, 0},
    {"status_on_chunk",
     signage(kOneGroup, 0, 0, 0),
     {"--panel", "32x24", "--fault", "status@1:op=0xA5"},
     0},
    {"status_own_sense_second_picture",
     signage(kOneGroup, 0, 0, 0),
     {"--panel", "32x24", "--fault", "status@2:op=0xA5:status=0x08:sense=700005"},
     0},
    {"status_on_refresh",
     signage(kOneGroup, 0, 0, 0),
     {"--panel", "32x24", "--fault", "status@1:op=0x94"},
     0},
    {"status_on_temperature",
     signage(kOneGroup, 0, 0, 0),
     {"--panel", "32x24", "--fault", "status@1:op=0xA4"},
     0},
    {"status_on_system_info",
     signage(kOneGroup, 0, 0, 0),
     {"--panel", "32x24", "--fault", "status@1:op=0x80"},
     0},
    {"refused_inquiry", signage(kOneGroup, 0, 0, 0), {"--fault", "refuse@1"}, 1},
    {"refused_register_read",
     signage(kOneGroup, 0, 0, 0),
     {"--panel", "32x24", "--fault", "refuse@1:op=0x83"},
     1},
    {"refused_chunk",
     signage(kOneGroup, 0, 0, 0),
     {"--panel", "32x24", "--fault", "refuse@2:op=0xA5"},
     1},
    {"refused_refresh",
     signage(kOneGroup, 0, 0, 0),
     {"--panel", "32x24", "--fault", "refuse@1:op=0x94"},
     1},
    {"refused_temperature",
     signage(kOneGroup, 0, 0, 0),
     {"--panel", "32x24", "--fault", "refuse@1:op=0xA4"},
     1},
    // The USB link drops during the first picture's memory write: the driver
    // completes the request with status 0 and DID_NO_CONNECT. The run ends as
    // after a refused request, so that the service starts it again.
    {"link_dropped_mid_picture",
     signage(kOneGroup, 0, 0, 0),
     {"--panel", "32x24", "--fault", "host@1:op=0xA5"},
     1},
    {"timeout_on_system_info",
     signage(kOneGroup, 0, 0, 0),
     {"--panel", "32x24", "--fault", "host@1:op=0x80:code=0x03"},
     1},
    // 320 x 240 goes in two chunks; the fifth request is the second chunk.
    {"disconnect_mid_picture",
     signage("    <image_name><img>big.bmp</img></image_name>\n", 0, 0, 0),
     {"--panel", "320x240", "--fault", "disconnect@4"},
     1},
};

// Names the scenario in test listings instead of dumping its bytes.
void PrintTo(const Scenario& s, std::ostream* os) {
    *os << s.name;
}

class Transcript : public testing::TestWithParam<Scenario> {};

TEST_P(Transcript, WholeOutputAndStatus) {
    const Scenario& s = GetParam();
    Stage stage(s.signage_text, 32, 24);
    const Result r = run(stage, s.emu_args);
    check_golden(s.name, r.out);
    EXPECT_EQ(r.status, s.status) << read_file(stage.dir.file("stderr.txt"));
}

INSTANTIATE_TEST_SUITE_P(Scenarios, Transcript, testing::ValuesIn(kScenarios),
                         [](const testing::TestParamInfo<Scenario>& param) {
                             return std::string(param.param.name);
                         });

// The program under the launcher in the stage folder, its standard output on
// a pipe.
struct Running {
    pid_t pid = -1;
    int out = -1;
};

Running spawn(const Stage& stage, const std::vector<std::string>& emu_args) {
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0)
        return {};
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(pipe_fds[1], 1);
        close(pipe_fds[0]);
        close(pipe_fds[1]);
        if (chdir(stage.dir.path().c_str()) != 0)
            _exit(126);
        std::vector<std::string> args = {VX_EMU, "--signage", stage.signage_path};
        for (const auto& a : cross_args())
            args.push_back(a);
        args.insert(args.end(), emu_args.begin(), emu_args.end());
        args.insert(args.end(), {"--", VX_SIGNAGE});
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(VX_EMU, argv.data());
        _exit(127);
    }
    close(pipe_fds[1]);
    return {pid, pipe_fds[0]};
}

// Stops the program as an operator would and returns the launcher's status.
int stop(Running& r) {
    kill(r.pid, SIGTERM);
    // Drain what is still coming so the program is not stuck on a full pipe.
    char buf[4096];
    while (read(r.out, buf, sizeof buf) > 0) {
    }
    close(r.out);
    int wstatus = 0;
    if (waitpid(r.pid, &wstatus, 0) != r.pid || !WIFEXITED(wstatus))
        return -1;
    return WEXITSTATUS(wstatus);
}

// Endless mode: one group of three pictures with no pause. Reads the output
// until it holds the wrapped-around prefix (the second pass has begun and
// shown its first picture), then stops the run as an operator would.
TEST(Endless, WrapsAroundUntilStopped) {
    Stage stage(signage("    <image_name><img>a.bmp</img><img>b.bmp</img><img>c.bmp</img>"
                        "</image_name>\n",
                        0, 0, 1),
                32, 24);
    const std::string want = getenv("VX_UPDATE_GOLDEN") ? "" : read_file(golden_path("endless"));
    if (!getenv("VX_UPDATE_GOLDEN")) {
        ASSERT_FALSE(want.empty()) << "no golden transcript " << golden_path("endless");
    }
    Running run = spawn(stage, {"--panel", "32x24"});
    ASSERT_GE(run.pid, 0);
    // The marker of the second pass: its group line after the third picture.
    const std::string second_pass = "Display : pics/c.bmp";
    std::string out;
    char buf[4096];
    const std::size_t needed = want.empty() ? 0 : want.size();
    for (;;) {
        const ssize_t n = read(run.out, buf, sizeof buf);
        if (n <= 0)
            break;
        out.append(buf, static_cast<std::size_t>(n));
        const std::size_t third = out.find(second_pass);
        if (needed ? out.size() >= needed + 4096
                   : third != std::string::npos &&
                         out.find("Slide Period", out.find("Display : pics/a.bmp", third)) !=
                             std::string::npos)
            break;
    }
    EXPECT_EQ(stop(run), 128 + SIGTERM);
    if (getenv("VX_UPDATE_GOLDEN")) {
        // Keep everything up to the end of the first picture block of pass two.
        const std::size_t third = out.find(second_pass);
        const std::size_t again = out.find("Display : pics/a.bmp", third);
        const std::size_t end = out.find("Slide Period 0 sec\n\n", again);
        std::ofstream(golden_path("endless"), std::ios::binary)
            << out.substr(0, end + std::strlen("Slide Period 0 sec\n\n"));
        return;
    }
    ASSERT_GE(out.size(), want.size());
    EXPECT_EQ(out.substr(0, want.size()), want);
}

// Reads from `fd` into `out` until `until` returns true or `ms` milliseconds
// pass. False on timeout or end of output.
template <class Until> bool read_until(int fd, std::string& out, int ms, Until until) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    char buf[4096];
    while (!until()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return false;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0)
            continue;
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0)
            return false;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return true;
}

// Endless, no pause, and no listed picture can be opened (the folder is not
// there): the show must not spin. It waits 1 s after the first empty pass,
// 2 s after the second; while it waits the log does not grow.
TEST(Endless, PassesThatShowNothingWaitInsteadOfSpinning) {
    Stage stage(signage("    <image_name><img>a.bmp</img><img>b.bmp</img></image_name>\n", 0, 0, 1),
                32, 24);
    ASSERT_EQ(std::system(("rm -r " + quote(stage.dir.file("pics"))).c_str()), 0);
    Running run = spawn(stage, {"--panel", "32x24"});
    ASSERT_GE(run.pid, 0);
    const std::string marker = "next pass in 2 s\n";
    std::string out;
    const bool reached =
        read_until(run.out, out, 30000, [&] { return out.find(marker) != std::string::npos; });
    const std::size_t at_marker = out.size();
    // The two-second wait has begun: nothing may come for the next 1.5 s.
    read_until(run.out, out, 1500, [] { return false; });
    const std::size_t during_wait = out.size() - at_marker;
    EXPECT_EQ(stop(run), 128 + SIGTERM);
    ASSERT_TRUE(reached) << out.substr(0, 4096);
    EXPECT_EQ(during_wait, 0u) << "the log grew while the show should wait";
    check_golden("endless_nothing_shown", out.substr(0, at_marker));
}

// The signage file truncated and rewritten in place while the endless show
// runs (an editor, `cat new > file`): the show keeps playing the list it
// read, and the program does not die of the file changing under it.
TEST(Endless, SignageFileRewrittenInPlaceUnderTheShow) {
    Stage stage(signage("    <image_name><img>a.bmp</img><img>b.bmp</img></image_name>\n", 0, 0, 1),
                32, 24);
    Running run = spawn(stage, {"--panel", "32x24"});
    ASSERT_GE(run.pid, 0);
    std::string out;
    const auto count = [&out](const std::string& what) {
        std::size_t n = 0;
        for (std::size_t at = out.find(what); at != std::string::npos; at = out.find(what, at + 1))
            ++n;
        return n;
    };
    const bool started =
        read_until(run.out, out, 30000, [&] { return count("Display : pics/b.bmp") >= 1; });
    {
        std::ofstream rewrite(stage.signage_path, std::ios::binary | std::ios::trunc);
        rewrite << "<?xml version=\"1.0\"?>\n<x/>\n";
    }
    const std::size_t before = count("Display : pics/a.bmp");
    const bool went_on = read_until(run.out, out, 30000,
                                    [&] { return count("Display : pics/a.bmp") >= before + 3; });
    EXPECT_EQ(stop(run), 128 + SIGTERM) << "the program must still be running";
    ASSERT_TRUE(started) << out.substr(0, 4096);
    EXPECT_TRUE(went_on) << out.substr(out.size() > 4096 ? out.size() - 4096 : 0);
}

// Picture paths that are not regular files: the picture folder itself (an
// empty img), a FIFO without a writer, /dev/zero and /dev/urandom behind
// links. Each gets one line, nothing goes to the panel, and the show goes on
// to the picture after them.
TEST(HostilePictures, NotRegularFilesAreNamedAndSkipped) {
    Stage stage(signage("    <image_name><img></img><img>fifo</img><img>zero</img>"
                        "<img>urandom</img><img>a.bmp</img></image_name>\n",
                        0, 0, 0),
                32, 24);
    ASSERT_EQ(mkfifo(stage.dir.file("pics/fifo").c_str(), 0600), 0);
    ASSERT_EQ(symlink("/dev/zero", stage.dir.file("pics/zero").c_str()), 0);
    ASSERT_EQ(symlink("/dev/urandom", stage.dir.file("pics/urandom").c_str()), 0);
    const Result r = run(stage, {"--panel", "32x24", "--out", stage.dir.file("frames")});
    check_golden("not_regular_files", r.out);
    EXPECT_EQ(r.status, 0) << read_file(stage.dir.file("stderr.txt"));
    // One refresh: the one picture.
    struct stat st;
    EXPECT_EQ(stat(stage.dir.file("frames/frame-0001.pgm").c_str(), &st), 0);
    EXPECT_NE(stat(stage.dir.file("frames/frame-0002.pgm").c_str(), &st), 0);
}

// The picture the panel shows in each orientation, worked out here per panel
// pixel from the picture as a viewer sees it, with the 16 levels of mode 2
// (top four bits, replicated).
TEST(PanelPictures, AllFourOrientations) {
    constexpr std::uint32_t w = 24;
    constexpr std::uint32_t h = 16;
    const std::vector<std::uint8_t> bgr = ramp(w, h, 5);
    // Viewer's picture: row y from the top is stored row h - 1 - y.
    auto picture = [&](std::uint32_t x, std::uint32_t y) {
        const std::uint8_t* p = &bgr[3 * ((h - 1 - y) * w + x)];
        volatile double red = 0.3 * p[2];
        volatile double green = 0.587 * p[1];
        volatile double blue = 0.114 * p[0];
        volatile double partial = red + green;
        volatile double total = partial + blue;
        return static_cast<unsigned>(total);
    };
    struct Case {
        int mirror, flip;
    };
    for (const Case c : {Case{0, 0}, Case{1, 0}, Case{0, 1}, Case{1, 1}}) {
        SCOPED_TRACE("mirror " + std::to_string(c.mirror) + " flip " + std::to_string(c.flip));
        Stage stage(
            signage("    <image_name><img>p.bmp</img></image_name>\n", 0, 0, 0, c.mirror, c.flip),
            w, h);
        stage.dir.write("pics/p.bmp", bmp_file(bgr, w, h));
        const Result r = run(stage, {"--panel", "24x16", "--out", stage.dir.file("frames")});
        ASSERT_EQ(r.status, 0);
        const std::string pgm = read_file(stage.dir.file("frames/frame-0001.pgm"));
        const std::string header = "P5\n24 16\n255\n";
        ASSERT_EQ(pgm.substr(0, header.size()), header);
        ASSERT_EQ(pgm.size(), header.size() + w * h);
        for (std::uint32_t y = 0; y < h; ++y)
            for (std::uint32_t x = 0; x < w; ++x) {
                const unsigned v = picture(c.mirror ? w - 1 - x : x, c.flip ? h - 1 - y : y) & 0xF0;
                const unsigned shown = static_cast<unsigned char>(pgm[header.size() + y * w + x]);
                ASSERT_EQ(shown, v | v >> 4) << "x=" << x << " y=" << y;
            }
    }
}

} // namespace
