// The real vx3260 under the real vx3260-emu launcher: whole standard output,
// standard error and exit status of each command, and what reached the
// controller (the emulator's command log) and the panel (its frames).
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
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
using vxpicturetest::Bytes;
using vxpicturetest::Samples;

// Any stat failure gives false, so a path that cannot be reached counts as absent. The type of
// file does not matter: a folder or a FIFO exists too.
bool exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// What Cli::run collects from one command. A few tests further down fill in nothing but the log of
// an empty Outcome, to use count() and changes() on a run they started in another way. The status
// stays -1 unless a process ended by exiting, and no test expects -1.
struct Outcome {
    std::string out;     // the tool's standard output
    std::string err;     // the tool's standard error, without the emulator's summary
    std::string summary; // the emulator's
    std::string log;     // commands.log
    int status = -1;

    // Requests of a command in the log ("WRITE_MEM").
    int count(const std::string& command) const {
        // The spaces on both sides keep a command from matching inside a longer word, and a line
        // adds at most one however often the name stands in it. An empty log gives 0, so a test
        // that expects 0 should also check the status or the messages, to show that the run took
        // place.
        int n = 0;
        std::istringstream in(log);
        for (std::string line; std::getline(in, line);)
            if (line.find(" " + command + " ") != std::string::npos)
                ++n;
        return n;
    }
    // Requests that change the controller's memory, flash, registers or panel.
    int changes() const {
        // A picture can reach memory by LOAD_IMG or by WRITE_MEM, so both are summed. SET_TEMP is
        // not part of the sum: a forced temperature does not show here. A new command that alters
        // the controller has to be added, or the tests that expect 0 changes will miss it.
        return count("WRITE_MEM") + count("LOAD_IMG") + count("DISPLAY_AREA") +
               count("ERASE_BLOCK") + count("WRITE_PAGE") + count("WRITE_REG");
    }
    // The count comes from the emulator's closing summary. If the line is missing the result is
    // -1, not 0, so a launcher that died before its summary cannot pass a test that expects 0.
    // stoi reads the digits after the key and stops at the line's end.
    int vendor_to_non_controllers() const {
        const std::string key = "vendor commands sent to non-controller nodes: ";
        const auto at = summary.find(key);
        return at == std::string::npos ? -1 : std::stoi(summary.substr(at + key.size()));
    }
};

// A scratch folder: pictures and inputs go in, the emulator writes to emu/.
class Cli : public testing::Test {
  protected:
    // GoogleTest builds a new fixture for each test, so tests share no files. Within one test the
    // folder lives on between runs: run() removes emu/ and overwrites stdout.bin and stderr.txt,
    // while inputs, dumps and previews stay.
    TempDir dir;

    std::string file(const std::string& name) const { return dir.file(name); }
    std::string write(const std::string& name, const Bytes& b) const { return dir.write(name, b); }
    std::string write(const std::string& name, const std::string& text) const {
        return dir.write(name, text);
    }

    // The tool with `args` under the launcher with `emu_args`; standard input
    // from `input` (a file, default /dev/null). The controllers file is the
    // scratch folder's, so that an installed /etc/vx3260/controllers does
    // not count.
    Outcome run(const std::vector<std::string>& emu_args, const std::vector<std::string>& args,
                const std::string& input = "/dev/null", const std::string& shell_prefix = "") {
        // Removing emu/ first means that a log or frame found afterwards comes from this run,
        // which the tests for an absent frame rely on. It also means that a frame needed later
        // must be read before the next run. The prefix lands between the variable and timeout, so
        // it can hold further assignments. A tool that hangs is ended after 120 s, and timeout
        // then exits with 124, which no test expects.
        std::string cmd = cat("cd ", quote(dir.path()),
                              " && rm -rf emu && VX3260_CONTROLLERS=", quote(file("controllers")),
                              " ", shell_prefix, "timeout 120 ", quote(VX_EMU), " --out emu");
        // These go before the "--" and so to the launcher, as do emu_args; what follows the "--"
        // is the tool and its own arguments. Each one is quoted by itself, so spaces or shell
        // characters in a name reach the program unchanged.
        for (const auto& a : cross_args())
            cmd += cat(" ", quote(a));
        for (const auto& a : emu_args)
            cmd += cat(" ", quote(a));
        cmd += cat(" -- ", quote(VX_TOOL));
        for (const auto& a : args)
            cmd += cat(" ", quote(a));
        // The redirections belong to the last command of the chain, after the cd, so a relative
        // input path is looked up in the scratch folder. Output goes to files and not to a
        // terminal, which the tool treats differently: see the two terminal tests below.
        cmd += cat(" < ", quote(input), " > stdout.bin 2> stderr.txt");
        const int rc = std::system(cmd.c_str());
        Outcome r;
        // std::system returns a wait status, not an exit code, so it has to be unpacked before it
        // is compared.
        r.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
        r.out = read_file(file("stdout.bin"));
        const std::string err = read_file(file("stderr.txt"));
        // Launcher and tool share one standard error, and the summary heading marks where the
        // tool's part ends. Without a heading substr(0, npos) keeps the whole text as the tool's,
        // but substr(npos) would throw, hence the test two lines down. without_times puts N in
        // place of durations, so expected lines read "in N ms".
        const auto summary = err.find("vx3260-emu summary\n");
        r.err = without_times(err.substr(0, summary));
        r.summary = summary == std::string::npos ? "" : err.substr(summary);
        r.log = read_file(file("emu/commands.log"));
        return r;
    }
    // The usual case: one 320x240 panel. Tests that call run({}, args) pass an empty launcher list
    // on purpose and do not get this panel.
    Outcome run(const std::vector<std::string>& args) { return run({"--panel", "320x240"}, args); }

    // Gives the path whether or not the file is there. Numbers are padded to four digits: 1
    // becomes emu/frame-0001.pgm, the first frame of a run.
    std::string frame(int n) const {
        char name[32];
        std::snprintf(name, sizeof name, "emu/frame-%04d.pgm", n);
        return file(name);
    }
};

// Pixels of a binary PGM as the emulator and the preview write it.
struct Pgm {
    std::uint32_t w = 0, h = 0;
    std::string px;
};
// Reads magic, width, height and maximum, then the pixels. The checks are EXPECT and not ASSERT
// because ASSERT returns without a value, which a function returning Pgm does not allow. Header
// comments are not handled.
Pgm read_pgm(const std::string& path) {
    Pgm p;
    std::istringstream in(read_file(path));
    std::string magic;
    unsigned max = 0;
    in >> magic >> p.w >> p.h >> max;
    // Exactly one whitespace byte separates the header from the pixels. It is taken by hand, and
    // the rest is read through istreambuf_iterator, because >> would skip pixel bytes that happen
    // to equal a space or a newline, such as gray 32 or 10.
    in.get();
    p.px.assign(std::istreambuf_iterator<char>(in), {});
    EXPECT_EQ(magic, "P5");
    // One byte a pixel is expected, so a 16-bit PGM or a cut file fails here. Widening w first
    // makes the product a size_t.
    EXPECT_EQ(p.px.size(), std::size_t{p.w} * p.h);
    return p;
}

// A smooth picture: gray falling left to right, with some colour.
Samples gradient(std::uint32_t w, std::uint32_t h) {
    // Width and height must be at least 2, since w - 1 and h - 1 are divisors. With w = 8, red and
    // green run 255 at x = 0, 219 at x = 1 (255 - 255 / 7 = 255 - 36) and 0 at x = 7; blue runs
    // from 0 in the top row to 255 in the bottom one.
    Samples s(w, h, 3);
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x) {
            std::uint8_t* p = s.at(x, y);
            p[0] = static_cast<std::uint8_t>(255 - x * 255 / (w - 1));
            p[1] = static_cast<std::uint8_t>(255 - x * 255 / (w - 1));
            p[2] = static_cast<std::uint8_t>(y * 255 / (h - 1));
        }
    return s;
}

// The row for the emulated controller, to the space. It holds only for runs with a 320x240 panel,
// and other tests append a second row to it.
const std::string kListLine =
    "/dev/sg0   VXSYS     VX3260 EPD CTRL   0102  VX3260EMU0001     320x240\n";

// ---- finding controllers -------------------------------------------------------

TEST_F(Cli, ListShowsTheControllerAndNoOtherNode) {
    // The lookalike has the controller's vendor but another product (VXSYS, VX3260 LOADER, as
    // later tests show), so matching the vendor alone would list it and fail the comparison of the
    // whole output.
    const Outcome r = run({"--panel", "320x240", "--other-node", "/dev/sg1", "--other-node",
                           "/dev/sg2=lookalike", "--other-node", "/dev/sg3=reader"},
                          {"list"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, kListLine);
    EXPECT_EQ(r.err, "");
    // Every node was asked who it is, with standard commands only.
    for (const char* node : {"/dev/sg1", "/dev/sg2", "/dev/sg3"})
        EXPECT_NE(r.log.find(cat("open ", node)), std::string::npos) << node;
    // The log marker and the summary's counter are two separate witnesses.
    // NamedNodeThatIsNotAController makes both appear with --force, which shows that their absence
    // here means something.
    EXPECT_EQ(r.log.find("VENDOR COMMAND TO A NON-CONTROLLER"), std::string::npos) << r.log;
    EXPECT_EQ(r.vendor_to_non_controllers(), 0) << r.summary;
}

TEST_F(Cli, ListJson) {
    const Outcome r = run({"list", "--json"});
    // ASSERT and not EXPECT: parsing the output of a failed run would throw and hide the message
    // in r.err.
    ASSERT_EQ(r.status, 0) << r.err;
    const auto j = nlohmann::json::parse(r.out);
    ASSERT_TRUE(j.is_array());
    ASSERT_EQ(j.size(), 1u);
    EXPECT_EQ(j[0]["node"], "/dev/sg0");
    EXPECT_EQ(j[0]["vendor"], "VXSYS");
    EXPECT_EQ(j[0]["product"], "VX3260 EPD CTRL");
    EXPECT_EQ(j[0]["revision"], "0102");
    EXPECT_EQ(j[0]["serial"], "VX3260EMU0001");
    EXPECT_EQ(j[0]["panel"]["width"], 320);
    EXPECT_EQ(j[0]["panel"]["height"], 240);
}

TEST_F(Cli, NoControllerFound) {
    // The controller's node is not an sgN node, so no listing shows it.
    const std::vector<std::string> emu = {"--node", "/dev/vx-hidden", "--other-node", "/dev/sg1"};
    // The picture has to be real. The last part of this test shows that show opens its file before
    // it looks for a controller, so a missing x.png would end with status 1 instead of the 3
    // expected in the loop.
    write("x.png", vxpicturetest::encode_png(gradient(8, 8)));
    // The hidden node is not counted, which leaves the one other node and the singular "node".
    // Each command must give this same line, nothing on standard output, and status 3.
    const std::string line = "vx3260: no controller found among 1 SCSI generic node\n";
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"list"}, {"list", "--json"}, {"info"}, {"show", "x.png"}, {"temp"}}) {
        const Outcome r = run(emu, args);
        EXPECT_EQ(r.status, 3) << args[0];
        EXPECT_EQ(r.out, "") << args[0];
        EXPECT_EQ(r.err, line) << args[0];
        EXPECT_EQ(r.vendor_to_non_controllers(), 0) << args[0];
    }
    // A picture that cannot be opened is named before any controller is
    // looked for.
    const Outcome r = run(emu, {"show", "missing.jpg"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "vx3260: missing.jpg: No such file or directory\n");
    // No INQUIRY in the log means that no node was even asked who it is.
    EXPECT_EQ(r.log.find("INQUIRY"), std::string::npos) << r.log;
}

// The controllers file makes the lookalike a controller too: two found.
TEST_F(Cli, ControllersFileAddsIdentitiesSeveralMeanChoose) {
    write("controllers", "# the loader counts here\nVXSYS\tVX3260 LOADER\nnot a rule\n");
    const std::vector<std::string> emu = {"--panel", "320x240", "--other-node",
                                          "/dev/sg2=lookalike"};
    const std::string warning = cat("vx3260: ", file("controllers")) +
                                ":3: not VENDOR<TAB>PRODUCT (vendor up to 8 characters, product "
                                "up to 16); line skipped\n";
    Outcome r = run(emu, {"info"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, warning + "vx3260: 2 controllers found (/dev/sg0, /dev/sg2); choose one "
                               "with --device\n");

    // list asks both for their panel; the loader does not know the command.
    r = run(emu, {"list"});
    // One controller that cannot answer does not stop the listing: both rows are printed, with "-"
    // for the unknown panel, and the failure shows in the message and in status 1.
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, kListLine + "/dev/sg2   VXSYS     VX3260 LOADER     0100  VXLDR00000001     "
                                 "-\n");
    EXPECT_EQ(r.err, warning +
                         "vx3260: /dev/sg2: SYSTEM_INFO: CHECK CONDITION, sense key 0x5 ILLEGAL "
                         "REQUEST, ASC 0x20 ASCQ 0x00 (invalid command operation code)\n");

    r = run(emu, {"temp", "--device", "/dev/sg0"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "25\n");
}

// A node named with --device that is not a controller gets no vendor
// command unless --force.
TEST_F(Cli, NamedNodeThatIsNotAController) {
    // No controllers file is written in this test, so the same lookalike that counted as a
    // controller in the test above is refused here.
    const std::vector<std::string> emu = {"--panel",  "320x240",      "--other-node",
                                          "/dev/sg1", "--other-node", "/dev/sg2=lookalike"};
    Outcome r = run(emu, {"info", "--device", "/dev/sg1"});
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "vx3260: /dev/sg1 is not a controller (Generic Flash Disk); --force sends it "
                     "controller commands all the same\n");
    EXPECT_EQ(r.vendor_to_non_controllers(), 0);
    // INQUIRY is a standard command, so asking the node for its identity is allowed and does not
    // raise the vendor counter checked above.
    EXPECT_EQ(r.count("INQUIRY"), 2);

    r = run(emu, {"info", "--device", "/dev/sg2"});
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.err, "vx3260: /dev/sg2 is not a controller (VXSYS VX3260 LOADER); --force sends "
                     "it controller commands all the same\n");
    EXPECT_EQ(r.vendor_to_non_controllers(), 0);

    // With --force the refusal becomes a warning and the command goes out. The disk rejects
    // SYSTEM_INFO and the tool stops there, hence a counter of exactly 1. The status is 1, for a
    // failed command, where a node that is no controller gives 3.
    r = run(emu, {"info", "--device", "/dev/sg1", "--force"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "vx3260: /dev/sg1 (Generic Flash Disk) is not a controller; sending it "
                     "controller commands as --force asks\n"
                     "vx3260: /dev/sg1: SYSTEM_INFO: CHECK CONDITION, sense key 0x5 ILLEGAL "
                     "REQUEST, ASC 0x20 ASCQ 0x00 (invalid command operation code)\n");
    EXPECT_EQ(r.vendor_to_non_controllers(), 1);
    EXPECT_NE(r.log.find("VENDOR COMMAND TO A NON-CONTROLLER"), std::string::npos);

    r = run(emu, {"info", "--device", "/dev/sg7"});
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.err, "vx3260: /dev/sg7: open: No such file or directory\n");
}

// ---- what the controller says ---------------------------------------------------

TEST_F(Cli, InfoShowsEveryField) {
    // 31 differs from the 25 that other tests read without this option, so the last line of the
    // output proves that the value came from the controller.
    const Outcome r = run({"--panel", "320x240", "--temperature", "31"}, {"info"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "node: /dev/sg0\n"
                     "vendor: VXSYS\n"
                     "product: VX3260 EPD CTRL\n"
                     "revision: 0102\n"
                     "serial: VX3260EMU0001\n"
                     "peripheral type: 0 (direct access)\n"
                     "standard commands: 1\n"
                     "extended commands: 11\n"
                     "signature: 0x33323630 (\"3260\")\n"
                     "version: 0x00000102\n"
                     "panel: 320 x 240 pixels\n"
                     "update buffer: 0x00220000\n"
                     "image buffer: 0x00200000\n"
                     "temperature ranges: 8\n"
                     "waveform modes: 6\n"
                     "frame counts: 100 13 22 22 6 14 0 0\n"
                     "image buffers: 1\n"
                     "waveform flash address: 0x00030000\n"
                     "reserved: 0 0 0 0 0 0 0 0 0\n"
                     "bytes 116-127: 00 00 00 00 00 10 00 00 00 00 00 00\n"
                     "register 0x18000000 (chip id): 0x00003260\n"
                     "register 0x1800110C (revision): 0x32600102\n"
                     "temperature: 31 C\n");
    EXPECT_EQ(r.changes(), 0);
}

TEST_F(Cli, InfoJson) {
    const Outcome r = run({"info", "--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    const auto j = nlohmann::json::parse(r.out);
    EXPECT_EQ(j["inquiry"]["serial"], "VX3260EMU0001");
    EXPECT_EQ(j["inquiry"]["peripheral_type"], 0);
    const auto& s = j["system_info"];
    EXPECT_EQ(s["width"], 320);
    EXPECT_EQ(s["height"], 240);
    // Addresses appear twice in the JSON, as a number and as hex text padded to eight digits. Both
    // forms are checked because a script may rely on either.
    EXPECT_EQ(s["image_buffer"], 0x200000);
    EXPECT_EQ(s["image_buffer_hex"], "0x00200000");
    EXPECT_EQ(s["waveform_flash_address"], 0x30000);
    EXPECT_EQ(s["signature_text"], "3260");
    EXPECT_EQ(s["frame_counts"], nlohmann::json({100, 13, 22, 22, 6, 14, 0, 0}));
    EXPECT_EQ(s["reserved"].size(), 9u);
    ASSERT_EQ(j["registers"].size(), 2u);
    EXPECT_EQ(j["registers"][1]["address"], 0x1800110C);
    EXPECT_EQ(j["registers"][1]["value_hex"], "0x32600102");
    EXPECT_EQ(j["temperature"], 25);
}

// ---- single values ---------------------------------------------------------------

TEST_F(Cli, TemperatureAndRegisters) {
    // Output, error and status are compared whole, while logged is a piece of a log line. 4660 is
    // 0x1234, so that case also covers decimal input. Each case starts a new launcher: the 40 C
    // forced in the second is gone in the third, which reads 25 and "forced":false again.
    const struct {
        std::vector<std::string> args;
        std::string out;
        std::string err;
        int status;
        std::string logged; // a request of the command log
    } cases[] = {
        {{"temp"}, "25\n", "", 0, "SET_TEMP     from len=2 moved=2 option=0"},
        {{"temp", "--set", "40"},
         "40\n",
         "vx3260: temperature forced to 40 C\n",
         0,
         "option=1 value=40"},
        {{"temp", "--json"}, "{\"temperature\":25,\"forced\":false}\n", "", 0, "SET_TEMP"},
        {{"reg", "read", "0x1800110C"}, "0x32600102\n", "", 0, "addr=0x1800110C"},
        {{"reg", "write", "0x18000010", "4660"},
         "",
         "vx3260: register 0x18000010 set to 0x00001234\n",
         0,
         "addr=0x18000010 length=4 value=0x00001234"},
        // A read-only register takes the write without a word; reading it
        // back tells.
        {{"reg", "write", "0x18000000", "1"},
         "",
         "vx3260: /dev/sg0: register 0x18000000 reads 0x00003260 after being set to 0x00000001 "
         "(read-only, or it keeps only some bits)\n",
         1,
         "addr=0x18000000 length=4 value=0x00000001"},
        // The controller has no such register: it says so, the tool reports it.
        {{"reg", "read", "0x17000000"},
         "",
         "vx3260: /dev/sg0: READ_REG: CHECK CONDITION, sense key 0x5 ILLEGAL REQUEST, ASC 0x21 "
         "ASCQ 0x00 (logical block address out of range)\n",
         1,
         "addr=0x17000000"},
    };
    for (const auto& c : cases) {
        const Outcome r = run(c.args);
        EXPECT_EQ(r.out, c.out) << c.args[0];
        EXPECT_EQ(r.err, c.err) << c.args[0];
        EXPECT_EQ(r.status, c.status) << c.args[0];
        EXPECT_NE(r.log.find(c.logged), std::string::npos) << c.args[0] << "\n" << r.log;
    }
}

// ---- memory and flash ----------------------------------------------------------

TEST_F(Cli, MemoryDumpsToStandardOutputOrWholeToAFile) {
    Outcome r = run({"mem", "read", "0x200000", "16"});
    EXPECT_EQ(r.status, 0) << r.err;
    // The length has to be given, because a literal of zero bytes would end at its first one.
    // Emulated memory starts as zeros.
    EXPECT_EQ(r.out, std::string(16, '\0'));
    EXPECT_EQ(r.err, "");

    // Past the buffers the system information names: refused, or sent with
    // --force (the emulator's memory goes on to the next 64 KiB).
    // 320 x 240: the update buffer ends at 0x232C00, memory at 0x240000.
    r = run({"mem", "read", "0x233000", "0x1000"});
    // 320 x 240 is 76800 bytes, 0x12C00, and the update buffer starts at 0x220000, so it ends at
    // 0x232C00. The request for 0x233000-0x233FFF lies past that end but below 0x240000, so the
    // tool refuses it while the emulator can serve it with --force.
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "vx3260: 0x00233000-0x00233FFF runs past the controller memory that its "
                     "system information names (its buffers end at 0x00232C00); --force sends "
                     "the request all the same\n");
    EXPECT_EQ(r.count("READ_MEM"), 0);
    r = run({"mem", "read", "0x233000", "0x1000", "--force", "-o", "dump.bin"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    // Comparing inside EXPECT_TRUE keeps a failure from printing thousands of raw bytes, which
    // EXPECT_EQ would do. Other tests of long data do the same.
    EXPECT_TRUE(read_file(file("dump.bin")) == std::string(0x1000, '\0'));
    r = run({"mem", "read", "0x240000", "16", "--force", "-o", "dump.bin"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "vx3260: /dev/sg0: READ_MEM: CHECK CONDITION, sense key 0x5 ILLEGAL "
                     "REQUEST, ASC 0x21 ASCQ 0x00 (logical block address out of range)\n");
    // The earlier dump is untouched, and no temporary file is left.
    EXPECT_EQ(read_file(file("dump.bin")).size(), 0x1000u);
    // The folder's names are compared as a whole, so a stray file of any name fails the test. They
    // are sorted first so that the result does not hang on the order in which the folder is read.
    // A new input file in this test has to be added to the list.
    auto names = dir.names();
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"dump.bin", "emu", "stderr.txt", "stdout.bin"}));
}

TEST_F(Cli, MemoryWriteFromAFileOrStandardInput) {
    // 70000 bytes do not fit one request. The tool sends 61440 (0xF000) and then the remaining
    // 8560, so the second request starts at 0x200000 + 0xF000 = 0x20F000.
    const std::string data = write("data.bin", std::string(70000, 'x'));
    Outcome r = run({"--panel", "320x240"}, {"mem", "write", "0x200000"}, data);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "vx3260: wrote 70000 bytes to memory at 0x00200000 on /dev/sg0\n");
    EXPECT_NE(r.log.find("WRITE_MEM    to   len=61440 moved=61440 addr=0x00200000"),
              std::string::npos);
    EXPECT_NE(r.log.find("WRITE_MEM    to   len=8560 moved=8560 addr=0x0020F000"),
              std::string::npos);

    r = run({"mem", "write", "0x200000", data});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.count("WRITE_MEM"), 2);

    // No file and no input given: run() connects /dev/null, which is empty. That is an error, not
    // a write of zero bytes.
    r = run({"mem", "write", "0x200000"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "vx3260: standard input: empty; nothing written\n");
    EXPECT_EQ(r.changes(), 0);
}

TEST_F(Cli, FlashReadEraseWrite) {
    Outcome r = run({"flash", "read", "0x100000", "0x9000"});
    EXPECT_EQ(r.status, 0) << r.err;
    // Erased flash reads as 0xFF. 0x9000 bytes take two requests, 0x8000 and then 0x1000.
    EXPECT_TRUE(r.out == std::string(0x9000, '\xFF'));
    EXPECT_EQ(r.count("READ_PAGE"), 2);

    // Erasing works on whole blocks of 0x20000. The range 0x110000-0x12FFFF touches the blocks at
    // 0x100000 and 0x120000, so both go, up to 0x13FFFF, which is more than was asked for.
    r = run({"flash", "erase", "0x110000", "0x20000", "--yes"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "vx3260: erased 2 blocks (0x00100000-0x0013FFFF) of the flash on /dev/sg0\n");
    EXPECT_NE(r.log.find("ERASE_BLOCK  to   len=8 moved=8 spi=0x00100000 length=0x20000"),
              std::string::npos);
    EXPECT_NE(r.log.find("ERASE_BLOCK  to   len=8 moved=8 spi=0x00120000 length=0x20000"),
              std::string::npos);

    // An unaligned write: the rest of its block is read first and written
    // back; every page is read back and compared.
    const std::string data = write("data.bin", std::string(100, 'v'));
    r = run({"flash", "write", "0x100010", data, "--yes"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "vx3260: wrote 100 bytes to the flash at 0x00100010 on /dev/sg0 (1 block "
                     "(0x00100000-0x0011FFFF) erased, written and read back)\n");
    EXPECT_EQ(r.count("ERASE_BLOCK"), 1);
    EXPECT_EQ(r.count("WRITE_PAGE"), 4);
    // The data fills 0x100010-0x100073. The head before it is 16 bytes, one request; the tail from
    // 0x100074 to the block's end is 130956 bytes, four requests of up to 0x8000. Reading back the
    // four written pages adds four more, nine in all.
    EXPECT_EQ(r.count("READ_PAGE"), 1 + 4 + 4); // head, tail, the pages read back

    // The erase fails: nothing is written.
    r = run({"--panel", "320x240", "--fault", "status@1:op=0x96"},
            {"flash", "write", "0x100000", data, "--yes"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "vx3260: /dev/sg0: ERASE_BLOCK: CHECK CONDITION, sense key 0x4 HARDWARE "
                     "ERROR, ASC 0x44 ASCQ 0x00 (internal target failure)\n");
    EXPECT_EQ(r.count("WRITE_PAGE"), 0);

    // The waveform block, with --force.
    r = run({"flash", "erase", "0x30000", "1", "--yes", "--force"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.log.find("spi=0x00020000 length=0x20000"), std::string::npos);
}

// ---- refusals and usage errors: nothing that changes the controller is sent ---

TEST_F(Cli, RefusalsAndUsageErrors) {
    // err is the full line without its newline. Some cases are refused while the arguments are
    // parsed, others after the controller was asked, such as those that name /dev/sg0, so the
    // common rule is that nothing changes, not that nothing is sent. Range ends are inclusive:
    // 0x3FFFF0 with 0x20 bytes ends at 0x40000F.
    const struct {
        std::vector<std::string> args;
        int status;
        std::string err;
    } cases[] = {
        {{}, 2, "vx3260: A subcommand is required (see vx3260 --help)"},
        {{"paint"},
         2,
         "vx3260: unknown command 'paint' (list, info, show, clear, temp, play, reg, mem, flash; see "
         "vx3260 --help)"},
        {{"mem", "dump"}, 2, "vx3260: unknown command 'dump' (read, write; see vx3260 mem --help)"},
        {{"show"}, 2, "vx3260: FILE is required (see vx3260 show --help)"},
        {{"show", "--rotate", "45", "x.png"},
         2,
         "vx3260: --rotate: 45 not in {0,90,180,270} (see vx3260 show --help)"},
        {{"show", "--fit", "squash", "x.png"},
         2,
         "vx3260: --fit: unknown fit 'squash' (contain, cover, stretch, none)"},
        {{"show", "--dither", "blue", "x.png"},
         2,
         "vx3260: --dither: unknown dither 'blue' (fs, atkinson, ordered, none)"},
        {{"show", "--mode", "GC8", "x.png"},
         2,
         "vx3260: --mode: unknown waveform mode 'GC8' (0 INIT, 1 DU, 2 GC16, 3 GL16, 4 A2, 5 DU4)"},
        {{"show", "--gamma", "4", "x.png"}, 2, "vx3260: --gamma: must be from 0.5 to 3.0, not 4"},
        {{"show", "--gamma", "9", "x.png"}, 2, "vx3260: --gamma: must be from 0.5 to 3.0, not 9"},
        {{"show", "--mode", "INIT", "x.png"},
         2,
         "vx3260: --mode: INIT clears the panel to white and shows no picture; to clear it: "
         "vx3260 clear"},
        {{"show", "--mode", "0", "--out", "a.png", "x.png"},
         2,
         "vx3260: --mode: INIT clears the panel to white and shows no picture; to clear it: "
         "vx3260 clear"},
        {{"show", "--out", "x.jpg", "x.png"},
         2,
         "vx3260: --out: 'x.jpg' ends in neither .png nor .pgm (- writes PNG to standard output)"},
        {{"show", "--out", "a.png", "--panel", "4097x100", "x.png"},
         2,
         "vx3260: --panel: 4097x100 is more than the 4096 pixels a side that a controller of "
         "this family drives"},
        {{"show", "--area", "1,2,3", "x.png"},
         2,
         "vx3260: --area: '1,2,3' is not X,Y,W,H (W and H at least 1; decimal or 0x hex)"},
        {{"show", "--area", "300,0,21,10", "x.png"},
         2,
         "vx3260: --area 21x10 at 300,0 does not lie on the 320x240 panel of /dev/sg0"},
        {{"show", "--out", "a.png", "--device", "/dev/sg0", "x.png"},
         2,
         "vx3260: --device excludes --out (see vx3260 show --help)"},
        {{"show", "--panel", "10x10", "x.png"},
         2,
         "vx3260: --panel requires --out (see vx3260 show --help)"},
        {{"clear", "--mode", "9"},
         2,
         "vx3260: --mode: unknown waveform mode '9' (0 INIT, 1 DU, 2 GC16, 3 GL16, 4 A2, 5 DU4)"},
        {{"temp", "--set", "300"},
         2,
         "vx3260: --set: Value 300 not in range 0 to 255 (see vx3260 temp --help)"},
        {{"reg", "read", "12z"},
         2,
         "vx3260: ADDR: '12z' is not a number from 0 to 0xFFFFFFFF (decimal, or hex with 0x)"},
        {{"reg", "write", "0x18000010", "0x100000000"},
         2,
         "vx3260: VALUE: '0x100000000' is not a number from 0 to 0xFFFFFFFF (decimal, or hex "
         "with 0x)"},
        {{"mem", "read", "0", "0"}, 2, "vx3260: LEN: 0 bytes; nothing to do"},
        {{"mem", "read", "0xFFFFFFF0", "0x20"},
         2,
         "vx3260: 0xFFFFFFF0-0x10000000F runs past the 32-bit address space"},
        {{"flash", "read", "0x3FFFF0", "0x20"},
         2,
         "vx3260: 0x003FFFF0-0x0040000F runs past the end of the 4096 KiB flash (0x00400000); "
         "another size: --flash-size"},
        {{"flash", "read", "0", "16", "--flash-size", "1000"},
         2,
         "vx3260: --flash-size: '1000' is not a multiple of the 128 KiB erase block (0x20000) up "
         "to 4 GiB"},
        {{"flash", "erase", "0x100000", "0x1000"},
         2,
         "vx3260: erasing 0x00100000-0x00100FFF would erase 1 block "
         "(0x00100000-0x0011FFFF) of the flash on /dev/sg0; add --yes to do it"},
        {{"flash", "erase", "0x30000", "16", "--yes"},
         2,
         "vx3260: erasing 0x00030000-0x0003000F would erase the block 0x00020000-0x0003FFFF that "
         "holds the waveform table (at 0x00030000): a wrong write there ruins the panel's "
         "pictures; --force changes it all the same"},
        {{"flash", "write", "0x3F000", "data.bin", "--yes"},
         2,
         "vx3260: writing 0x0003F000-0x0004003F would erase the block 0x00020000-0x0003FFFF that "
         "holds the waveform table (at 0x00030000): a wrong write there ruins the panel's "
         "pictures; --force changes it all the same"},
        {{"flash", "write", "0x100000", "data.bin"},
         2,
         "vx3260: writing 0x00100000-0x0010103F would erase and rewrite 1 block "
         "(0x00100000-0x0011FFFF) of the flash on /dev/sg0; add --yes to do it"},
        {{"flash", "write", "0x100000", "missing.bin", "--yes"},
         1,
         "vx3260: missing.bin: No such file or directory"},
    };
    // 0x1040 bytes written at 0x3F000 end at 0x4003F. Only the first 0x1000 lie in the waveform
    // block, which ends at 0x3FFFF, and that is enough for the refusal. A different size here
    // changes the ranges in the expected messages.
    write("data.bin", std::string(0x1040, 'd'));
    // A real picture, so that a refused show is refused for its option and not for a missing file.
    write("x.png", vxpicturetest::encode_png(gradient(8, 8)));
    for (const auto& c : cases) {
        // Many cases begin with the same word, so the failure text carries the whole command line.
        std::string name;
        for (const auto& a : c.args)
            name += a + " ";
        const Outcome r = run(c.args);
        EXPECT_EQ(r.status, c.status) << name;
        EXPECT_EQ(r.err, c.err + "\n") << name;
        EXPECT_EQ(r.out, "") << name;
        EXPECT_EQ(r.changes(), 0) << name << "\n" << r.log;
    }
}

// ---- pictures on the panel ---------------------------------------------------

// What show puts on the panel is exactly what its preview shows, for each
// dither and a few options.
TEST_F(Cli, ShowPutsOnThePanelWhatThePreviewShows) {
    // The picture is 2:1 and the panel 4:3, so the fit options have margins or overhang to act on.
    // A picture in the panel's shape would hide a difference between the two paths.
    const std::string picture = write("g.png", vxpicturetest::encode_png(gradient(200, 100)));
    // The first two entries must stay first: the check after the loop compares their frames to
    // show that leaving out --dither is not the same as none.
    const std::vector<std::vector<std::string>> options = {
        {},
        {"--dither", "none"},
        {"--dither", "atkinson", "--mode", "DU4"},
        {"--dither", "ordered", "--fit", "cover", "--rotate", "90", "--mirror"},
        {"--mode", "A2", "--background", "0", "--fit", "none", "--flip"},
    };
    std::vector<std::string> frames;
    for (const auto& extra : options) {
        std::vector<std::string> show = {"show", picture};
        show.insert(show.end(), extra.begin(), extra.end());
        const Outcome r = run(show);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.count("SYSTEM_INFO"), 1);
        // Either command may carry the pixels. At 61440 bytes a request, 76800 bytes go as 192
        // rows of 320 and then the remaining 48 rows.
        EXPECT_EQ(r.count("LOAD_IMG") + r.count("WRITE_MEM"), 2); // 76800 bytes
        EXPECT_EQ(r.count("DISPLAY_AREA"), 1);
        ASSERT_TRUE(exists(frame(1)));
        // Kept in memory because the preview run below deletes emu/ and the frame with it.
        frames.push_back(read_file(frame(1)));

        std::vector<std::string> preview = {"show",    picture,  "--out", file("preview.pgm"),
                                            "--panel", "320x240"};
        preview.insert(preview.end(), extra.begin(), extra.end());
        const Outcome p = run({}, preview);
        ASSERT_EQ(p.status, 0) << p.err;
        EXPECT_EQ(p.log.find("0x80"), std::string::npos) << "the preview asked a controller";
        // The files are compared byte for byte, header included, so the preview and the emulator
        // must write the PGM header in the same way.
        EXPECT_TRUE(read_file(file("preview.pgm")) == frames.back()) << show.back();
    }
    // The dithers differ.
    EXPECT_NE(frames[0], frames[1]);

    // No options, so this message and the log line pin the defaults: GC16 (mode 2), dither fs and
    // the whole panel, shown from the image buffer at 0x200000.
    const Outcome r = run({"show", picture});
    EXPECT_EQ(r.err, "vx3260: " + picture +
                         " shown on /dev/sg0: 320x240 at 0,0, GC16, dither fs; 76800 bytes in N "
                         "ms\n");
    EXPECT_NE(r.log.find("DISPLAY_AREA to   len=28 moved=28 mem=0x00200000 mode=2 x=0 y=0 "
                         "w=320 h=240"),
              std::string::npos)
        << r.log;
}

TEST_F(Cli, ShowAreaNoRefreshAndClear) {
    const std::string picture = write("g.png", vxpicturetest::encode_png(gradient(64, 64)));
    Outcome r = run({"show", picture, "--area", "100,50,40,30", "--dither", "none"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.log.find("mode=2 x=100 y=50 w=40 h=30"), std::string::npos) << r.log;
    const Pgm f = read_pgm(frame(1));
    std::size_t changed = 0;
    bool outside = false;
    for (std::uint32_t y = 0; y < f.h; ++y)
        for (std::uint32_t x = 0; x < f.w; ++x)
            if (f.px[std::size_t{y} * f.w + x] != '\xFF') {
                ++changed;
                // The area covers x from 100 to 139 and y from 50 to 79. An all-white frame would
                // also have nothing outside it, which is why changed must be above 0.
                outside |= x < 100 || x >= 140 || y < 50 || y >= 80;
            }
    EXPECT_GT(changed, 0u);
    EXPECT_FALSE(outside);
    // The preview of the same show is the whole panel as the controller
    // shows it: the area on white.
    const std::string shown = read_file(frame(1));
    r = run({}, {"show", picture, "--area", "100,50,40,30", "--dither", "none", "--out",
                 file("preview.pgm"), "--panel", "320x240"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, cat("vx3260: ", file("preview.pgm"), ": what the panel shows of ", picture,
                         ", 320x240 (in 40x30 at 100,50, white around), GC16, dither none\n"));
    EXPECT_TRUE(read_file(file("preview.pgm")) == shown);

    r = run({"show", picture, "--no-refresh"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.count("DISPLAY_AREA"), 0);
    // The emulator writes a frame for a refresh, so a picture that is loaded but not refreshed
    // leaves none.
    EXPECT_FALSE(exists(frame(1)));
    EXPECT_EQ(r.err, "vx3260: " + picture +
                         " loaded (not refreshed) on /dev/sg0: 320x240 at 0,0, GC16, dither fs; "
                         "76800 bytes in N ms\n");

    // Standard input; then the panel cleared with GC16 shows white from memory.
    r = run({"--panel", "320x240"}, {"show", "-", "--mode", "DU"}, picture);
    ASSERT_EQ(r.status, 0) << r.err;
    // Mode names are accepted in lower case; the message gives the usual spelling.
    r = run({"clear", "--mode", "gc16"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "vx3260: cleared the 320x240 panel of /dev/sg0 with GC16 (mode 2) in N ms\n");
    // Each run starts a new emulator whose memory is zeros, not white. An all-white frame in GC16
    // therefore needs white pixels loaded before the refresh.
    EXPECT_TRUE(read_pgm(frame(1)).px == std::string(320 * 240, '\xFF'));
    r = run({"clear"});
    // Without --mode, clear uses mode 0, INIT, over the whole panel.
    EXPECT_NE(r.log.find("mode=0 x=0 y=0 w=320 h=240"), std::string::npos) << r.log;
}

// Every kind of PNM shows its picture: 16-bit and plain samples as the same
// picture at 8 bits, bitmaps with 1 black. The preview goes to standard
// output as PNG when asked.
TEST_F(Cli, ShowPnmOfEveryKindAndPreviewOnStandardOutput) {
    // 64 x 48 has the panel's 4:3 shape and fits it five times in each direction, so the picture
    // fills the panel without margins.
    const Samples g = gradient(64, 48);
    const std::vector<std::string> same = {
        write("g8.ppm", vxpicturetest::encode_pnm(g)),
        write("g16.ppm", vxpicturetest::encode_pnm(g, 65535)),
        write("plain.ppm", vxpicturetest::encode_pnm(g, 255, true)),
    };
    std::vector<std::uint8_t> black(64 * 48);
    // i % 64 is the column and i / 64 the row: black in columns 0 to 19 and in each seventh row,
    // starting with row 0. The pattern is lopsided, so an inverted or mirrored bitmap looks
    // different.
    for (std::size_t i = 0; i < black.size(); ++i)
        black[i] = (i % 64) < 20 || (i / 64) % 7 == 0;
    const std::vector<std::string> bitmaps = {
        write("b.pbm", vxpicturetest::encode_pbm(64, 48, black)),
        write("plain.pbm", vxpicturetest::encode_pbm(64, 48, black, true)),
    };
    // The first picture of a group sets the frame that the others must equal. The bitmaps must
    // come last, because the pixel checks after the loop read the frame that the final run left.
    for (const auto* group : {&same, &bitmaps}) {
        std::string first;
        for (const auto& picture : *group) {
            const Outcome r = run({"show", picture, "--dither", "none"});
            ASSERT_EQ(r.status, 0) << picture << ": " << r.err;
            const std::string shown = read_file(frame(1));
            if (first.empty())
                first = shown;
            EXPECT_TRUE(shown == first) << picture;
        }
        EXPECT_FALSE(read_pgm(frame(1)).px == std::string(320 * 240, '\xFF'));
    }
    // 1 is black: the left fifth of the bitmap is, at five panel pixels to one.
    const Pgm b = read_pgm(frame(1));
    // Panel pixel (10, 100) is bitmap column 2, row 20: black, as 2 is below 20. Pixel (200, 100)
    // is column 40, row 20: white, as 40 is past the bar and 20 is not a multiple of 7.
    EXPECT_EQ(b.px[std::size_t{100} * b.w + 10], '\0');
    EXPECT_EQ(b.px[std::size_t{100} * b.w + 200], '\xFF');

    Outcome r = run({}, {"show", same[1], "--out", "preview.png", "--panel", "320x240"});
    ASSERT_EQ(r.status, 0) << r.err;
    r = run({}, {"show", same[1], "--out", "-", "--panel", "320x240"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "vx3260: standard output: what the panel shows of " + same[1] +
                         ", 320x240, GC16, dither fs\n");
    // The PNG on standard output must equal the one written to a file byte for byte, so a message
    // printed among the bytes would fail here. rfind with position 0 below tests how the text
    // begins.
    EXPECT_TRUE(r.out == read_file(file("preview.png")));
    EXPECT_EQ(r.out.rfind("\x89PNG", 0), 0u);
}

// Pictures that are broken or lie: one line, status 1, nothing reaches the
// panel or its memory.
TEST_F(Cli, HostilePictures) {
    const Bytes good = vxpicturetest::encode_png(gradient(64, 48));
    Bytes truncated(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(good.size() / 2));
    Bytes bad_crc = good; // the header claims 100 rows more, its checksum does not agree
    // A PNG holds its height big-endian in bytes 20 to 23, after the 8-byte signature, the chunk's
    // length and type, and the width. Setting the last byte to 148 turns 48 rows into 148, while
    // the checksum stays that of the old header.
    bad_crc[22] = 0;
    bad_crc[23] = 148;
    Bytes lying = vxpicturetest::encode_bmp(gradient(64, 48)); // claims 480 rows
    // A BMP holds its height little-endian from byte 22: 0xE0, 0x01 is 0x01E0, 480 rows, ten times
    // what the data holds. BMP has no checksum, so the lie shows when the rows run out.
    lying[22] = 0xE0;
    lying[23] = 0x01;
    const Bytes jpeg = vxpicturetest::encode_jpeg(gradient(64, 48), 90);
    const Bytes jpeg_cut(jpeg.begin(), jpeg.begin() + 300);
    write("truncated.png", truncated);
    write("crc.png", bad_crc);
    write("lying.bmp", lying);
    // These two hold a header and no pixels. The expected message is about size and not about an
    // early end, so the limit of 32768 has to be checked before any pixel is read.
    write("huge.png", vxpicturetest::png_header_only(65535, 65535));
    write("huge.tiff", vxpicturetest::tiff_header_only(65535, 65535));
    write("cut.jpg", jpeg_cut);
    write("notes.png", std::string("these are not pixels\n"));
    write("empty.png", std::string());
    write("empty-pipe", std::string());
    mkdir(file("folder.png").c_str(), 0755);
    // Nothing writes to this FIFO. Opening it for reading in the ordinary way would wait for a
    // writer, and the run would end by timeout with status 124 instead of the 1 expected below.
    mkfifo(file("fifo.png").c_str(), 0644);
    const Bytes wide = vxpicturetest::encode_pnm(gradient(64, 48), 65535);
    write("cut.ppm", Bytes(wide.begin(), wide.end() - 100));
    write("bad.pgm", std::string("P5\n64 forty\n255\n"));
    write("header.pbm", std::string("P4\n64"));
    const Bytes tiff = vxpicturetest::encode_tiff(gradient(64, 48));
    write("cut.tiff",
          Bytes(tiff.begin(), tiff.begin() + static_cast<std::ptrdiff_t>(tiff.size() / 2)));

    const struct {
        std::string picture;
        std::string err;
    } cases[] = {
        {"truncated.png", "truncated.png: PNG: file ends early"},
        {"crc.png", "crc.png: PNG: IHDR: CRC error"},
        {"lying.bmp", "lying.bmp: BMP: file ends early"},
        {"huge.png",
         "huge.png: PNG: picture of 65535 x 65535 pixels is too large: at most 32768 pixels a "
         "side"},
        {"huge.tiff",
         "huge.tiff: TIFF: picture of 65535 x 65535 pixels is too large: at most 32768 pixels a "
         "side"},
        {"cut.jpg", "cut.jpg: JPEG: Premature end of JPEG file"},
        {"notes.png",
         "notes.png: not a picture in a known format (PNG, JPEG, WebP, TIFF, GIF, BMP, PNM)"},
        {"empty.png", "empty.png: empty input"},
        {"folder.png", "folder.png: is a directory"},
        {"missing.png", "missing.png: No such file or directory"},
        {"-", "standard input: empty input"},
        // Only a regular file is a picture: nothing is read from these.
        {"/dev/zero", "/dev/zero: not a regular file"},
        {"fifo.png", "fifo.png: not a regular file"},
        {"cut.ppm", "cut.ppm: PNM: file ends early"},
        {"bad.pgm", "bad.pgm: PNM: header: the height is not a number"},
        {"header.pbm", "header.pbm: PNM: file ends early (in the header, before the height)"},
        {"cut.tiff", "cut.tiff: TIFF: file ends early"},
    };
    for (const auto& c : cases) {
        // Every case gets the empty file as standard input, but it matters just for "-".
        const Outcome r = run({"--panel", "320x240"}, {"show", c.picture}, file("empty-pipe"));
        EXPECT_EQ(r.status, 1) << c.picture;
        EXPECT_EQ(r.err, "vx3260: " + c.err + "\n") << c.picture;
        EXPECT_EQ(r.changes(), 0) << c.picture;
        EXPECT_FALSE(exists(frame(1))) << c.picture;
        // The preview is refused alike and leaves no file.
        const Outcome p = run({}, {"show", c.picture, "--out", "preview.png"}, file("empty-pipe"));
        EXPECT_EQ(p.status, 1) << c.picture;
        EXPECT_EQ(p.err, "vx3260: " + c.err + "\n") << c.picture;
        // preview.png would outlive the run that made it, since run() clears nothing but emu/. If
        // one case leaves the file, the cases after it fail here too, so look at the first
        // failure.
        EXPECT_FALSE(exists(file("preview.png"))) << c.picture;
    }
}

// A program that runs out of memory says so in one line with status 1; it
// does not abort. The frame claims 256 MiB, the address space is 150 MB.
TEST_F(Cli, DemoHelperOutOfMemoryIsOneLine) {
#if defined(__SANITIZE_ADDRESS__)
    // Skipped, because under the limit below the program could fail before it reaches the code
    // under test.
    GTEST_SKIP() << "the sanitizer's shadow memory needs more address space than the limit";
#endif
    if (std::strlen(VX_EMU_WRAPPER) != 0)
        GTEST_SKIP() << "the target program runs through the cross-compiling emulator";
    // The file is a header alone: 16384 x 16384 is 268435456 bytes. The expected message therefore
    // needs the memory to be asked for before the missing pixels are noticed.
    write("big.pgm", std::string("P5 16384 16384 255\n"));
    // ulimit -v counts in KiB, so this is about 150 MB. The limit holds for the shell that
    // std::system starts and its children; the test program keeps its own.
    const std::string cmd =
        cat("cd ", quote(dir.path()), " && ulimit -v 150000 && ", quote(VX_CONTACT_SHEET),
            " sheet.pgm big.pgm > stdout.bin 2> stderr.txt");
    const int rc = std::system(cmd.c_str());
    ASSERT_TRUE(WIFEXITED(rc)) << rc;
    EXPECT_EQ(WEXITSTATUS(rc), 1);
    const std::string err = read_file(file("stderr.txt"));
    const std::string line = "vx3260-demo-contact-sheet: out of memory\n";
    // Only the end of the text is compared, so earlier lines are allowed. The size is tested first
    // because the subtraction would wrap around for a shorter text.
    EXPECT_TRUE(err.size() >= line.size() &&
                err.compare(err.size() - line.size(), line.size(), line) == 0)
        << err;
    // "terminate" begins the C++ runtime's message for an exception that nobody caught.
    EXPECT_EQ(err.find("terminate"), std::string::npos) << err;
    EXPECT_FALSE(exists(file("sheet.pgm")));
}

// ---- a person at a terminal, and a stop in the middle ------------------------

// The tool under the launcher on a terminal (script(1) gives it one for
// standard input, output and error): what the terminal showed, and the status.
struct OnTerminal {
    // The tool's two outputs and the launcher's summary arrive mixed, and the terminal ends lines
    // with a carriage return and a newline. Tests therefore search the screen for a piece of a
    // line and do not compare it whole.
    std::string screen;
    int status;
};
OnTerminal on_terminal(const TempDir& dir, const std::string& tool_args) {
    // Two shells read this text, so it is quoted twice: each part here for the shell that script
    // starts, and the whole of inner below for the one of std::system. tool_args is put in
    // unquoted, so that the shell splits it into words; a name with a space would need its own
    // quotes.
    std::string inner = quote(VX_EMU) + " --out emu --panel 320x240 ";
    for (const auto& a : cross_args())
        inner += quote(a) + " ";
    inner += cat("-- ", quote(VX_TOOL), " ", tool_args);
    // For script, -q drops its own messages, -e passes on the status of the command and -c names
    // it; the typescript goes to /dev/null, as the screen is taken from its standard output.
    // Without -e the status checks would see script's own result.
    const std::string cmd = cat("cd ", quote(dir.path()),
                                " && rm -rf emu && VX3260_CONTROLLERS=/nonexistent script -qec ",
                                quote(inner), " /dev/null > tty.txt 2>&1");
    const int rc = std::system(cmd.c_str());
    return {read_file(dir.file("tty.txt")), WIFEXITED(rc) ? WEXITSTATUS(rc) : -1};
}

// Long transfers draw a progress bar when standard error is a terminal; on a
// file they stay quiet.
TEST_F(Cli, ProgressBarOnlyOnATerminal) {
    const OnTerminal t = on_terminal(dir, "flash read 0 0x100000 -o dump.bin");
    ASSERT_EQ(t.status, 0) << t.screen;
    EXPECT_NE(t.screen.find("flash read ["), std::string::npos) << t.screen;
    EXPECT_NE(t.screen.find("] 100%"), std::string::npos) << t.screen;
    EXPECT_NE(t.screen.find(" left"), std::string::npos) << t.screen;
    EXPECT_NE(t.screen.find("/s"), std::string::npos) << t.screen;
    EXPECT_EQ(read_file(file("dump.bin")).size(), 0x100000u);

    // The same read with standard error in a file: an empty r.err means no bar and no leftover
    // control characters.
    const Outcome r = run({"flash", "read", "0", "0x100000", "-o", "dump.bin"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
}

// Bytes are never read from a terminal nor dumped onto one.
TEST_F(Cli, NoBytesFromOrToATerminal) {
    // x.png is not created in this test, yet the last case expects the line about the terminal and
    // status 2. The terminal has to be checked before the picture is opened.
    const struct {
        const char* args;
        const char* line;
    } cases[] = {
        {"show -", "vx3260: standard input is a terminal; name a FILE or pipe a picture in"},
        {"mem write 0x200000", "vx3260: standard input is a terminal; name a FILE or pipe the "
                               "bytes in"},
        {"mem read 0x200000 16", "vx3260: standard output is a terminal; send the bytes to a "
                                 "file (--output FILE) or a pipe"},
        {"flash read 0 16", "vx3260: standard output is a terminal; send the bytes to a file "
                            "(--output FILE) or a pipe"},
        {"show x.png --out -", "vx3260: --out -: standard output is a terminal; send the PNG to "
                               "a file or a pipe"},
    };
    for (const auto& c : cases) {
        const OnTerminal t = on_terminal(dir, c.args);
        EXPECT_EQ(t.status, 2) << c.args << "\n" << t.screen;
        EXPECT_NE(t.screen.find(c.line), std::string::npos) << c.args << "\n" << t.screen;
        // Refused before anything was read from the controller.
        Outcome r;
        r.log = read_file(file("emu/commands.log"));
        EXPECT_EQ(r.count("READ_MEM") + r.count("READ_PAGE"), 0) << c.args << "\n" << r.log;
    }
}

// The tool under the launcher in the scratch folder, in the background:
// standard input from `input`, standard error to stderr.txt.
pid_t start_tool(const TempDir& dir, const std::vector<std::string>& emu_args,
                 const std::vector<std::string>& tool_args, int input) {
    const pid_t pid = fork();
    // Taken by the parent, and also when fork failed with -1, which is why the callers test that
    // the pid is above 0. What follows runs in the child.
    if (pid != 0)
        return pid;
    // The child leaves by _exit and not by return or exit, or it would run on as a second copy of
    // the test program and flush that program's buffers again. The chdir comes first because emu
    // and stderr.txt are relative names.
    if (chdir(dir.path().c_str()) != 0 || dup2(input, STDIN_FILENO) < 0)
        _exit(126);
    setenv("VX3260_CONTROLLERS", "/nonexistent", 1);
    std::vector<std::string> args = {VX_EMU, "--out", "emu"};
    args.insert(args.end(), emu_args.begin(), emu_args.end());
    for (const auto& a : cross_args())
        args.push_back(a);
    args.insert(args.end(), {"--", VX_TOOL});
    args.insert(args.end(), tool_args.begin(), tool_args.end());
    // argv points into the strings of args, so args must not change any more once this loop has
    // begun. execv needs the closing null pointer.
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    if (!freopen("stderr.txt", "w", stderr))
        _exit(126);
    // No shell stands in between, so the pid the caller holds is the launcher itself: a signal
    // sent to it arrives there, and waitpid gives its status.
    execv(VX_EMU, argv.data());
    _exit(127);
}

// The tool's part of stderr.txt, without the emulator's summary.
std::string tool_err(const TempDir& dir) {
    // Unlike in Cli::run, durations are not replaced here, so lines expected from this function
    // must not contain any.
    const std::string err = read_file(dir.file("stderr.txt"));
    return err.substr(0, err.find("vx3260-emu summary\n"));
}

// SIGTERM while the picture is being read: nothing was sent, and the line
// says so.
TEST_F(Cli, StopSignalBeforeTheTransferSaysNothingWasSent) {
    // A pipe that stays open and empty: the tool waits in its read.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t pid = start_tool(dir, {"--panel", "320x240"}, {"show", "-"}, fds[0]);
    ASSERT_GT(pid, 0);
    close(fds[0]);
    const std::string log = file("emu/commands.log");
    // Waits up to 6000 x 10 ms, one minute, for the log to show that the tool has reached the
    // controller. Signalling after a fixed pause could hit the tool before it handles signals.
    for (int i = 0; i < 6000 && read_file(log).find("SYSTEM_INFO") == std::string::npos; ++i)
        usleep(10000);
    ASSERT_NE(read_file(log).find("SYSTEM_INFO"), std::string::npos);
    kill(pid, SIGTERM);
    int wstatus = 0;
    ASSERT_EQ(waitpid(pid, &wstatus, 0), pid);
    // The write end stays open until the tool has ended. At the end of input the tool would report
    // an empty picture instead of waiting for the signal.
    close(fds[1]);
    ASSERT_TRUE(WIFEXITED(wstatus));
    // 128 + 15 = 143, as a shell reports it. The launcher itself exits normally with this number,
    // which is why WIFEXITED holds although a signal was sent.
    EXPECT_EQ(WEXITSTATUS(wstatus), 128 + SIGTERM);
    EXPECT_EQ(tool_err(dir),
              "vx3260: stopped by SIGTERM: nothing of the picture standard input sent to the "
              "panel\n");
    Outcome r;
    r.log = read_file(log);
    EXPECT_EQ(r.changes(), 0);
}

// SIGTERM while a picture is on the wire: the load and the refresh are
// finished first, then the tool ends by the signal.
TEST_F(Cli, StopSignalWaitsForTheRefresh) {
    const std::string picture = write("g.png", vxpicturetest::encode_png(gradient(400, 300)));
    // Modelled time slept: 4096 x 2048 pixels take about 0.2 s to load, the
    // refresh 0.45 s.
    const int none = open("/dev/null", O_RDONLY | O_CLOEXEC);
    const pid_t pid =
        start_tool(dir, {"--realtime", "--panel", "4096x2048"}, {"show", picture}, none);
    close(none);
    ASSERT_GT(pid, 0);
    // Stop it once the first piece of the picture has reached the controller.
    const std::string log = file("emu/commands.log");
    // One WRITE_MEM in the log means that the load has begun. The large panel and --realtime keep
    // the rest of it going long enough for the signal to arrive in the middle.
    for (int i = 0; i < 6000 && read_file(log).find("WRITE_MEM") == std::string::npos; ++i)
        usleep(10000);
    ASSERT_NE(read_file(log).find("WRITE_MEM"), std::string::npos);
    kill(pid, SIGTERM);
    int wstatus = 0;
    ASSERT_EQ(waitpid(pid, &wstatus, 0), pid);
    ASSERT_TRUE(WIFEXITED(wstatus));
    EXPECT_EQ(WEXITSTATUS(wstatus), 128 + SIGTERM);
    Outcome r;
    r.log = read_file(log);
    // A row is 4096 bytes, so 61440 bytes hold 15 rows. 136 requests carry 2040 rows and the last
    // one the remaining 8. The full count proves that the load was not cut short by the signal.
    EXPECT_EQ(r.count("WRITE_MEM"), 137); // 4096 x 2048 in rows of 15
    EXPECT_EQ(r.count("DISPLAY_AREA"), 1);
    EXPECT_TRUE(exists(frame(1)));
    // One line says how far the panel got.
    EXPECT_EQ(tool_err(dir), "vx3260: stopped by SIGTERM: the picture " + picture +
                                 " loaded and refreshed on /dev/sg0\n");
}

} // namespace
