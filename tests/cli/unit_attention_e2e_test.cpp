// A controller answers the first request after a bus reset or a power event
// with UNIT ATTENTION. The real vx3260 under the real vx3260-emu launcher
// issues such a request once more and ends as if nothing had happened; a
// second one in a row fails as any failed request does. The real
// vx3260-signage issues nothing again: under the same fault it behaves as
// under any other CHECK CONDITION.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <vector>

#include "fixtures.h"
#include "vx3260/test/cross_args.h"
#include "vx3260/test/files.h"
#include "vx3260/test/shell.h"

namespace {

using vx3260::test::cat;
using vx3260::test::cross_args;
using vx3260::test::quote;
using vx3260::test::read_file;
using vx3260::test::TempDir;
using vx3260::test::without_times;

struct Transcript {
    std::string out;
    std::string err; // without the emulator's summary
    std::string log; // commands.log
    int status = -1;

    // The request lines of the log, without the open and close lines (which
    // name the process).
    std::string requests() const {
        std::string kept;
        std::istringstream in(log);
        for (std::string line; std::getline(in, line);)
            if (!line.empty() && line[0] >= '0' && line[0] <= '9')
                kept += cat(line, "\n");
        return kept;
    }
    int count(const std::string& command) const {
        int n = 0;
        std::istringstream in(log);
        for (std::string line; std::getline(in, line);)
            n += line.find(cat(" ", command, " ")) != std::string::npos;
        return n;
    }
};

// The sense data of the fault as the status fault spells it: fixed format,
// UNIT ATTENTION, ASC 0x29 ASCQ 0x00.
const std::string kResetSense = "700006000000000A00000000290000000000";

class UnitAttention : public testing::Test {
  protected:
    TempDir dir;

    std::string file(const std::string& name) const { return dir.file(name); }

    // `program` with `args` under the launcher with `emu_args`, in the
    // scratch folder.
    Transcript run(const std::vector<std::string>& emu_args, const std::string& program,
                   const std::vector<std::string>& args) {
        std::string cmd = cat("cd ", quote(dir.path()),
                              " && rm -rf emu && VX3260_CONTROLLERS=", quote(file("controllers")),
                              " timeout 120 ", quote(VX_EMU), " --out emu");
        for (const auto& a : cross_args())
            cmd += cat(" ", quote(a));
        for (const auto& a : emu_args)
            cmd += cat(" ", quote(a));
        cmd += cat(" -- ", quote(program));
        for (const auto& a : args)
            cmd += cat(" ", quote(a));
        cmd += " < /dev/null > stdout.bin 2> stderr.txt";
        const int rc = std::system(cmd.c_str());
        Transcript r;
        r.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
        r.out = read_file(file("stdout.bin"));
        const std::string err = read_file(file("stderr.txt"));
        r.err = without_times(err.substr(0, err.find("vx3260-emu summary\n")));
        r.log = read_file(file("emu/commands.log"));
        return r;
    }

    Transcript tool(std::vector<std::string> emu_args, const std::vector<std::string>& args) {
        emu_args.insert(emu_args.begin(), {"--panel", "320x240"});
        return run(emu_args, VX_TOOL, args);
    }

    std::string picture() {
        vxpicturetest::Samples s(320, 240, 1);
        for (std::uint32_t y = 0; y < s.h; ++y)
            for (std::uint32_t x = 0; x < s.w; ++x)
                s.px[std::size_t{y} * s.w + x] = static_cast<std::uint8_t>((x + 2 * y) & 255);
        dir.write("p.png", vxpicturetest::encode_png(s));
        return file("p.png");
    }
};

// One unit attention anywhere: the request is issued again and the command
// ends exactly as without the fault.
TEST_F(UnitAttention, OneIsIssuedAgainAndTheCommandEndsAsWithout) {
    const std::string p = picture();
    struct Case {
        const char* fault;
        std::vector<std::string> args;
        const char* repeated; // the command that goes twice
    };
    const Case cases[] = {
        {"unit-attention@1", {"show", p}, "INQUIRY"},
        {"unit-attention@2:op=0xA5", {"show", p}, "WRITE_MEM"},
        {"unit-attention@1:op=0x94", {"show", p}, "DISPLAY_AREA"},
        {"unit-attention@1", {"clear"}, "INQUIRY"},
        {"unit-attention@1:op=0x80", {"clear"}, "SYSTEM_INFO"},
        {"unit-attention@1:op=0x94", {"clear", "--mode", "GC16"}, "DISPLAY_AREA"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(cat(std::string(c.fault), " ", c.args[0]));
        const Transcript clean = tool({}, c.args);
        ASSERT_EQ(clean.status, 0) << clean.err;
        const Transcript r = tool({"--fault", c.fault}, c.args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, clean.out);
        EXPECT_EQ(r.err, clean.err);
        EXPECT_EQ(r.count(c.repeated), clean.count(c.repeated) + 1) << r.log;
        EXPECT_NE(r.log.find(" status=0x02 sense=6/29"), std::string::npos) << r.log;
    }
}

// Two in a row: the second is the command's answer, reported as usual.
TEST_F(UnitAttention, TwoInARowFailWithTheUsualMessage) {
    const std::string p = picture();
    struct Case {
        std::vector<std::string> faults;
        std::vector<std::string> args;
        std::string err;
    };
    const Case cases[] = {
        {{"unit-attention@2:op=0xA5", "unit-attention@3:op=0xA5"},
         {"show", p},
         "vx3260: /dev/sg0: WRITE_MEM: CHECK CONDITION, sense key 0x6 UNIT ATTENTION, ASC 0x29 "
         "ASCQ 0x00 (power on or reset occurred)\n"},
        {{"unit-attention@1:op=0x94", "unit-attention@2:op=0x94"},
         {"clear"},
         "vx3260: /dev/sg0: DISPLAY_AREA: CHECK CONDITION, sense key 0x6 UNIT ATTENTION, ASC 0x29 "
         "ASCQ 0x00 (power on or reset occurred)\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.faults[0]);
        std::vector<std::string> emu;
        for (const auto& f : c.faults)
            emu.insert(emu.end(), {"--fault", f});
        const Transcript r = tool(emu, c.args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.count("DISPLAY_AREA"), c.args[0] == "clear" ? 2 : 0) << r.log;
    }
}

// The signage program under a unit attention: exactly what it does under a
// CHECK CONDITION with the same sense data, with nothing issued again.
TEST_F(UnitAttention, SignageIssuesNothingAgain) {
    ::mkdir(file("pics").c_str(), 0755);
    vxpicturetest::Samples s(32, 24, 3);
    for (std::size_t i = 0; i < s.px.size(); ++i)
        s.px[i] = static_cast<std::uint8_t>(i * 7);
    dir.write("pics/a.bmp", vxpicturetest::encode_bmp(s));
    dir.write("pics/b.bmp", vxpicturetest::encode_bmp(s));
    const std::string text =
        "<?xml version=\"1.0\"?>\n<signage>\n  <epd name=\"e2e\">\n"
        "    <image_path>pics/</image_path>\n    <dwell_time>0</dwell_time>\n"
        "    <vcom>-1500</vcom>\n    <en_set_temperature>0</en_set_temperature>\n"
        "    <temperature>25</temperature>\n    <waveform_mode>2</waveform_mode>\n"
        "    <en_slide_show>0</en_slide_show>\n    <enable_mirror>0</enable_mirror>\n"
        "    <enable_flip>0</enable_flip>\n    <enable_rotate>0</enable_rotate>\n"
        "    <image_name><img>a.bmp</img><img>b.bmp</img></image_name>\n  </epd>\n</signage>\n";
    dir.write("signage.xml", vxpicturetest::Bytes(text.begin(), text.end()));
    const auto signage_run = [&](const std::vector<std::string>& faults) {
        std::vector<std::string> emu = {"--panel", "32x24", "--signage", file("signage.xml")};
        for (const auto& f : faults)
            emu.insert(emu.end(), {"--fault", f});
        return run(emu, VX_SIGNAGE, {});
    };
    const Transcript clean = signage_run({});
    ASSERT_EQ(clean.status, 0) << clean.out;
    for (const char* op : {"0xA5", "0x94"}) {
        SCOPED_TRACE(op);
        const std::string at = cat("@1:op=", op);
        const Transcript r = signage_run({cat("unit-attention", at)});
        const Transcript same = signage_run({cat("status", at, ":sense=", kResetSense)});
        EXPECT_EQ(r.status, same.status);
        EXPECT_EQ(r.out, same.out);
        EXPECT_EQ(r.requests(), same.requests());
        EXPECT_NE(r.out, clean.out) << "the failure shows";
        EXPECT_EQ(r.count("WRITE_MEM"), clean.count("WRITE_MEM"));
        EXPECT_EQ(r.count("DISPLAY_AREA"), clean.count("DISPLAY_AREA"));
    }
}

} // namespace
