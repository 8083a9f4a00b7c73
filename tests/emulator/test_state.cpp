// The real vx3260 under vx3260-emu, one command per run, as a user tries
// things on a board: with --state the runs act on one controller, and --out
// into a folder that has frames numbers the new ones after them.
#include <gtest/gtest.h>

#ifdef VX_EMU_PNG
#include "vx3260/test/gray_png.h"
#endif

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "vx3260/test/files.h"
#include "vx3260/test/shell.h"

namespace {

using Args = std::vector<std::string>;

using vx3260::test::quote;
using vx3260::test::read_file;
using vx3260::test::write_file;

struct Outcome {
    int status = -1;
    std::string out;
    std::string err; // without the emulator's summary
};

// A scratch folder; runs of the tool under the launcher in it.
class State : public testing::Test {
  protected:
    const vx3260::test::TempDir scratch;
    const std::string dir = scratch.path();

    std::string file(const std::string& name) const { return scratch.file(name); }

    // PROGRAM ARGS under vx3260-emu EMU_ARGS, in the test's folder, on a
    // 320 x 240 panel unless EMU_ARGS give one.
    std::string command(const Args& emu_args, const char* program, const Args& args) const {
        std::string cmd = "cd " + quote(dir) +
                          " && VX3260_CONTROLLERS=" + quote(file("controllers")) + " timeout 120 " +
                          quote(VX_EMU);
        if (std::find(emu_args.begin(), emu_args.end(), "--panel") == emu_args.end())
            cmd += " --panel 320x240";
        // Appended piece by piece: g++ 12 at -O2 takes `" " + quote(a)` for
        // an overlapping copy (-Wrestrict).
        for (const auto& a : emu_args)
            cmd.append(" ").append(quote(a));
        cmd.append(" -- ").append(quote(program));
        for (const auto& a : args)
            cmd.append(" ").append(quote(a));
        return cmd;
    }

    // vx3260 ARGS under vx3260-emu EMU_ARGS.
    Outcome run(const Args& emu_args, const Args& args) const {
        const std::string cmd =
            command(emu_args, VX_TOOL, args) + " </dev/null >stdout.bin 2>stderr.txt";
        const int rc = std::system(cmd.c_str());
        Outcome r;
        r.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
        r.out = read_file(file("stdout.bin"));
        const std::string err = read_file(file("stderr.txt"));
        r.err = err.substr(0, err.find("vx3260-emu summary\n"));
        return r;
    }

    // emu_peer STEPS under vx3260-emu EMU_ARGS.
    int peer(const Args& emu_args, const Args& steps) const {
        const std::string cmd =
            command(emu_args, VX_EMU_PEER, steps) + " </dev/null >peer.txt 2>&1";
        const int rc = std::system(cmd.c_str());
        return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    }

    // The pixels of a 320 x 240 frame the emulator wrote.
    std::string frame(const std::string& out, int n) const {
        char name[32];
        std::snprintf(name, sizeof name, "/frame-%04d.pgm", n);
        const std::string pgm = read_file(file(out) + name);
        const std::string header = "P5\n320 240\n255\n";
        EXPECT_EQ(pgm.substr(0, header.size()), header) << out << name;
        return pgm.size() > header.size() ? pgm.substr(header.size()) : std::string();
    }

    // A binary PGM picture with a pattern of `seed`.
    std::string picture(const std::string& name, int w, int h, int seed) const {
        std::string px;
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                px += static_cast<char>(((x * 7 + y * 3) * (seed + 1)) % 256);
        write_file(file(name),
                   "P5\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n" + px);
        return file(name);
    }
};

std::vector<std::string> frames_in(const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (const dirent* e = readdir(d))
            if (std::string(e->d_name).rfind("frame-", 0) == 0)
                names.push_back(e->d_name);
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}


TEST_F(State, ForcedTemperatureLastsAcrossRuns) {
    const Args kept = {"--state", "board"};
    const struct {
        Args emu;
        Args args;
        std::string out, err;
    } steps[] = {
        {kept, {"temp"}, "25\n", ""},
        {kept, {"temp", "--set", "40"}, "40\n", "vx3260: temperature forced to 40 C\n"},
        {kept, {"temp"}, "40\n", ""},
        // Another board, and no board kept: a new controller each.
        {{"--state", "other"}, {"temp"}, "25\n", ""},
        {{}, {"temp"}, "25\n", ""},
        {kept, {"temp"}, "40\n", ""},
    };
    for (const auto& s : steps) {
        const Outcome r = run(s.emu, s.args);
        SCOPED_TRACE(testing::PrintToString(s.emu) + " " + testing::PrintToString(s.args));
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, s.out);
        EXPECT_EQ(r.err, s.err);
    }
}

// A picture, then another into an area: the rest of the panel keeps the first.
TEST_F(State, AreaKeepsTheRestOfThePanel) {
    const std::string full = picture("full.pgm", 320, 240, 1);
    const std::string small = picture("small.pgm", 40, 30, 5);
    const Args area = {"show", small, "--area", "100,50,40,30", "--dither", "none"};
    Outcome r = run({"--state", "board", "--out", "first"}, {"show", full, "--dither", "none"});
    ASSERT_EQ(r.status, 0) << r.err;
    r = run({"--state", "board", "--out", "kept"}, area);
    ASSERT_EQ(r.status, 0) << r.err;
    r = run({"--out", "new"}, area);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string first = frame("first", 1), kept = frame("kept", 1), fresh = frame("new", 1);
    ASSERT_EQ(first.size(), 320u * 240u);
    ASSERT_EQ(kept.size(), first.size());
    ASSERT_EQ(fresh.size(), first.size());
    // The first picture everywhere but in the area, where the new controller
    // shows what the area got.
    std::string want = first;
    for (std::size_t y = 50; y < 80; ++y)
        want.replace(y * 320 + 100, 40, fresh, y * 320 + 100, 40);
    EXPECT_TRUE(kept == want);
    EXPECT_NE(first.substr(50 * 320 + 100, 40), fresh.substr(50 * 320 + 100, 40));
    EXPECT_NE(fresh, want); // the new controller's panel is white around the area
}

TEST_F(State, FlashWrittenInOneRunReadsBackInTheNext) {
    const std::string data = std::string(100, 'v') + std::string(28, '\x01');
    write_file(file("data.bin"), data);
    Outcome r =
        run({"--state", "board"}, {"flash", "write", "0x100010", file("data.bin"), "--yes"});
    ASSERT_EQ(r.status, 0) << r.err;
    r = run({"--state", "board"}, {"flash", "read", "0x100000", "0x100"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(r.out == std::string(16, '\xFF') + data + std::string(0x100 - 16 - 128, '\xFF'));
    // The memory too, and the registers.
    write_file(file("mem.bin"), "0123456789");
    r = run({"--state", "board"}, {"mem", "write", "0x210000", file("mem.bin")});
    ASSERT_EQ(r.status, 0) << r.err;
    r = run({"--state", "board"}, {"reg", "write", "0x18000010", "4660"});
    ASSERT_EQ(r.status, 0) << r.err;
    r = run({"--state", "board"}, {"mem", "read", "0x210000", "10"});
    EXPECT_EQ(r.out, "0123456789");
    r = run({"--state", "board"}, {"reg", "read", "0x18000010"});
    EXPECT_EQ(r.out, "0x00001234\n");
}

// A program that ends with the node still open keeps its changes; one that
// is killed keeps nothing and leaves no temporary file.
TEST_F(State, KeptAtExitNotWhenKilled) {
    std::string row;
    for (unsigned x = 0; x < 320; ++x)
        row += static_cast<char>(x * 256 / 320); // what the peer's refresh writes
    ASSERT_EQ(
        peer({"--state", "killed"}, {"open", "/dev/sg0", "sysinfo", "refresh", "2", "raise", "9"}),
        128 + 9);
    EXPECT_EQ(frames_in(file("killed")), std::vector<std::string>{});
    std::system(("ls -A " + quote(file("killed")) + " >" + quote(file("ls.txt"))).c_str());
    EXPECT_EQ(read_file(file("ls.txt")), "");
    Outcome r = run({"--state", "killed"}, {"mem", "read", "0x200000", "320"});
    EXPECT_TRUE(r.out == std::string(320, '\0')) << r.err;

    ASSERT_EQ(
        peer({"--state", "board"}, {"open", "/dev/sg0", "sysinfo", "refresh", "2", "exit", "0"}),
        0);
    r = run({"--state", "board"}, {"mem", "read", "0x200000", "320"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out == row);
}

TEST_F(State, OutContinuesTheFrameNumbers) {
    const std::string full = picture("full.pgm", 320, 240, 1);
    const std::string other = picture("other.pgm", 320, 240, 2);
    ASSERT_EQ(run({"--out", "emu"}, {"show", full}).status, 0);
    const std::string first = read_file(file("emu/frame-0001.pgm"));
    ASSERT_EQ(run({"--out", "emu"}, {"show", other}).status, 0);
    ASSERT_EQ(run({"--out", "emu"}, {"clear"}).status, 0);
#ifdef VX_EMU_PNG
    const std::vector<std::string> want = {"frame-0001.pgm", "frame-0001.png", "frame-0002.pgm",
                                           "frame-0002.png", "frame-0003.pgm", "frame-0003.png"};
#else
    const std::vector<std::string> want = {"frame-0001.pgm", "frame-0002.pgm", "frame-0003.pgm"};
#endif
    EXPECT_EQ(frames_in(file("emu")), want);
    EXPECT_TRUE(read_file(file("emu/frame-0001.pgm")) == first);
    EXPECT_NE(frame("emu", 2), frame("emu", 1));
    EXPECT_TRUE(frame("emu", 3) == std::string(320 * 240, '\xFF'));
#ifdef VX_EMU_PNG
    // Each PNG holds its PGM's pixels, packed: 16 levels at 4 bits, white at 1.
    for (const auto& [n, depth] : {std::pair{1, 4}, {2, 4}, {3, 1}}) {
        char name[32];
        std::snprintf(name, sizeof name, "emu/frame-%04d.png", n);
        const auto png = vx3260::test::read_gray_png_file(file(name));
        ASSERT_TRUE(png.ok()) << png.error();
        EXPECT_TRUE(png->pixel_bytes() == frame("emu", n)) << name;
        EXPECT_EQ(png->depth, depth) << name;
    }
#endif
}

// A state the launcher cannot take: one line, usage error, nothing run.
TEST_F(State, UnusableStateIsAUsageError) {
    ASSERT_EQ(run({"--state", "board"}, {"temp", "--set", "40"}).status, 0);
    const std::string good = read_file(file("board/controller.state"));
    ASSERT_GT(good.size(), 320u * 240u);
    std::string flipped = good;
    flipped[flipped.size() / 2] = static_cast<char>(flipped[flipped.size() / 2] ^ 1);
    std::string other_version = good;
    other_version[8] = 9;
    const std::string path = file("bad/controller.state");
    const struct {
        std::string name;
        std::string bytes; // of the state file
        Args emu;
        std::string err;
    } cases[] = {
        {"not a state", "hello\n", {}, path + ": not a controller state"},
        {"empty", "", {}, path + ": not a controller state"},
        {"cut short",
         good.substr(0, good.size() / 2),
         {},
         path + ": damaged controller state (checksum)"},
        {"a flipped bit", flipped, {}, path + ": damaged controller state (checksum)"},
        {"another version", other_version, {}, path + ": controller state version 9, not 1"},
        {"another panel",
         good,
         {"--panel", "640x480"},
         path + ": controller state of a 320x240 panel, not 640x480"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::system(("mkdir -p " + quote(file("bad"))).c_str());
        write_file(path, c.bytes);
        Args emu = {"--state", "bad"};
        emu.insert(emu.end(), c.emu.begin(), c.emu.end());
        const Outcome r = run(emu, {"temp"});
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "vx3260-emu: " + c.err + "\n");
        EXPECT_TRUE(read_file(path) == c.bytes); // left as it was
    }
    // Without --panel the kept board's panel is used (the default is 1600x1200).
    write_file(path, good);
    const std::string cmd = "cd " + quote(dir) +
                            " && VX3260_CONTROLLERS=" + quote(file("controllers")) + " " +
                            quote(VX_EMU) + " --state bad -- " + quote(VX_TOOL) +
                            " info </dev/null >stdout.bin 2>/dev/null";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    const std::string info = read_file(file("stdout.bin"));
    EXPECT_NE(info.find("panel: 320 x 240 pixels\n"), std::string::npos) << info;
    EXPECT_NE(info.find("temperature: 40 C\n"), std::string::npos) << info;
}

} // namespace
