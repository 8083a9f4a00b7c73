// vx3260-emu run from the outside: the interposer inside a program, the
// launcher's exit statuses, the lsscsi stand-in, --out, and sg3-utils.
#include "pgm_file.h"

#include <gtest/gtest.h>

#ifdef VX_EMU_PNG
#include "vx3260/test/gray_png.h"
#endif

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "vx3260/test/files.h"

namespace {

using Args = std::vector<std::string>;

// What one launcher run produced, as emu() and peer() return it. The status is already folded into
// a single number by reap(), so a test compares it directly with a plain exit code or with 128
// plus a signal.
struct Outcome {
    int status; // exit status, or 128 + signal
    std::string out;
    std::string err;
};

using vx3260::test::read_file;
using vx3260::test::TempDir;

// Starts argv with stdout and stderr going to files; returns the child.
pid_t spawn(const Args& args, const std::string& out, const std::string& err) {
    // The parent returns at once without waiting, so every caller must pass the pid to reap().
    // Tests that signal a running launcher depend on this. emu() simply reaps straight away.
    pid_t pid = fork();
    if (pid == 0) {
        int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(o, 1);
        dup2(e, 2);
        // The pointers borrow the strings in `args`. That holds because the child works on its own
        // copy of the memory until execv replaces it.
        std::vector<char*> argv;
        for (const auto& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        // execv does no PATH search, so the first argument must be a path to the program. It
        // returns only on failure. _exit then ends the child without running the test process's
        // exit handlers or flushing its copied stdio buffers. 126 differs from the 125 and 127
        // that tests expect from the launcher itself.
        execv(argv[0], argv.data());
        _exit(126);
    }
    return pid;
}

// Blocks until the child ends. Death by SIGTERM (15) gives 143, and so does a plain exit with
// status 143: callers cannot tell the two apart and need other evidence where the difference
// matters.
int reap(pid_t pid) {
    int st = 0;
    waitpid(pid, &st, 0);
    return WIFSIGNALED(st) ? 128 + WTERMSIG(st) : WEXITSTATUS(st);
}

// Runs the launcher with `options`, then `--`, then `program`.
Outcome emu(const Args& options, const Args& program) {
    TempDir s;
    Args args = {VX_EMU_LAUNCHER};
    args.insert(args.end(), options.begin(), options.end());
    args.push_back("--");
    args.insert(args.end(), program.begin(), program.end());
    // Reaping comes before the two files are read, so everything the launcher wrote up to its end
    // is in the result.
    int status = reap(spawn(args, s / "out", s / "err"));
    return {status, read_file(s / "out"), read_file(s / "err")};
}

// In a cross build this test runs under qemu-user and VX_EMU_LAUNCHER is a
// host launcher: programs built for the target go through its exec wrapper
// with the target interposer; host programs (/bin/sh, sg_raw) run without.
bool cross() {
    // Only a cross build defines the wrapper macro with text in it.
    return std::string(VX_EMU_CROSS_WRAPPER).size() > 0;
}

// `options` preceded by what a target program needs.
Args target(const Args& options) {
    // The caller's options come last on purpose. In a cross build a test that passes its own
    // --preload puts a second one on the command line, and its expected result depends on that
    // later one taking effect.
    Args all;
    if (cross())
        all = {"--exec-wrapper", VX_EMU_CROSS_WRAPPER, "--preload", VX_EMU_PRELOAD};
    all.insert(all.end(), options.begin(), options.end());
    return all;
}

// Runs the test's helper program with a list of steps. Step names and their arguments share one
// flat list, and the helper prints a line or more for most of them, which the tests compare as
// exact text.
Outcome peer(const Args& options, const Args& steps) {
    Args program = {VX_EMU_PEER};
    program.insert(program.end(), steps.begin(), steps.end());
    return emu(target(options), program);
}

// An empty needle is found in any text, so a needle read from a file needs a separate check that
// it holds something.
bool contains(const std::string& hay, const std::string& needle) {
    return hay.find(needle) != std::string::npos;
}

// Names are sorted because readdir promises no order. A folder that cannot be opened gives the
// same empty list as an empty one. Hidden names are kept, which the search for leftover temporary
// files relies on.
std::vector<std::string> entries(const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (const dirent* e = readdir(d))
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
                names.push_back(e->d_name);
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Waits until `path` holds `text`; false after five seconds.
bool wait_for_text(const std::string& path, const std::string& text) {
    for (int i = 0; i < 200; ++i) {
        // The whole file is read again on each of the 200 rounds, so a text that arrives in two
        // separate writes is still matched once both are there.
        if (contains(read_file(path), text))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return false;
}

// A whole w x h PGM picture.
bool pgm_decodes(const std::string& path, int w, int h) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr)
        return false;
    // Zeroed first, so that raw_data is null and the size is 0 x 0 if read_pgm gives up before
    // filling them in.
    PGM_File pgm{};
    // What read_pgm prints is caught, since a line with "read_pgm:" counts as a failure even when
    // the pointer and the size look right. googletest allows one stdout capture at a time, so each
    // one must be ended before the next begins.
    testing::internal::CaptureStdout();
    read_pgm(f, &pgm);
    const std::string said = testing::internal::GetCapturedStdout();
    std::fclose(f);
    const bool ok = pgm.raw_data != nullptr && pgm.width == w && pgm.height == h &&
                    !contains(said, "read_pgm:");
    // The pixel buffer belongs to the caller. free accepts null, so the failure path needs no
    // check of its own.
    std::free(pgm.raw_data);
    return ok;
}

#ifdef VX_EMU_PNG
// A whole gray PNG picture: libpng reads every row.
bool png_decodes(const std::string& path, int w, int h) {
    const auto png = vx3260::test::read_gray_png_file(path);
    // ok() has to be tested first, because the picture is only reached through `->` when there is
    // one.
    return png.ok() && static_cast<int>(png->width) == w && static_cast<int>(png->height) == h;
}
#endif

} // namespace

// Requests through the interposer, as a table of steps and the lines they print.
TEST(Interposer, EmulatedNodeOtherNodesAndPassThrough) {
    TempDir s;
    s.write("plain", "plain text");
    struct Row {
        // Steps run in order in one process, so a step without a path, such as sysinfo, acts on
        // what earlier steps opened. The last row closes the node, reads an ordinary file and then
        // expects ENOTTY: a closed descriptor must no longer be answered as a controller.
        Args steps;
        std::string out;
    } rows[] = {
        {{"open", "/dev/sg0", "version", "sysinfo", "ioctl-other", "close"},
         "open /dev/sg0: ok\nversion: 30536 \nsysinfo: status 0 panel 1600x1200 base "
         "0x200000\nTCGETS: ENOTTY\nclose: 0\n"},
        {{"open", "/dev/sg1", "open", "/dev/sg10", "open", "/dev/bsg/0:0:0:0", "open",
          "/dev//./sg2"},
         "open /dev/sg1: ENOENT\nopen /dev/sg10: ENOENT\nopen /dev/bsg/0:0:0:0: ENOENT\n"
         "open /dev//./sg2: ENOENT\n"},
        {{"openat", "/dev", "sg0", "sysinfo", "fopen", "/dev/sg0", "fopen", "/dev/sg3"},
         "openat /dev sg0: ok\nsysinfo: status 0 panel 1600x1200 base 0x200000\n"
         "fopen /dev/sg0: ok\nfopen /dev/sg3: ENOENT\n"},
        {{"open64",   "/dev/sg0", "version",  "open2",    "/dev/sg0", "version", "open64_2",
          "/dev/sg0", "version",  "openat64", "/dev/sg0", "version",  "open2",   "/dev/sg4",
          "openat64", "/dev/sg4", "fopen64",  "/dev/sg0", "fopen64",  "/dev/sg4"},
         "open64 /dev/sg0: ok\nversion: 30536 \nopen2 /dev/sg0: ok\nversion: 30536 \n"
         "open64_2 /dev/sg0: ok\nversion: 30536 \nopenat64 /dev/sg0: ok\nversion: 30536 \n"
         "open2 /dev/sg4: ENOENT\nopenat64 /dev/sg4: ENOENT\nfopen64 /dev/sg0: ok\n"
         "fopen64 /dev/sg4: ENOENT\n"},
        {{"cat", s / "plain", "sgio", s / "plain"},
         "cat " + (s / "plain") + ": fopen 'plain text' open 'plain text'\nSG_IO: ENOTTY\n"},
        {{"open", "/dev/sg0", "close", "cat", s / "plain", "sysinfo"},
         "open /dev/sg0: ok\nclose: 0\ncat " + (s / "plain") +
             ": fopen 'plain text' open 'plain text'\nSG_IO: ENOTTY\n"},
    };
    for (const auto& row : rows) {
        // Each row gets its own launcher and program, so no descriptor or controller state carries
        // over from one row to the next.
        auto r = peer({}, row.steps);
        // The trace uses the first two words of a row, so a new row needs at least two.
        SCOPED_TRACE(row.steps[0] + " " + row.steps[1]);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, row.out);
    }
}

TEST(Interposer, SettingsReachTheController) {
    // --node moves the controller instead of adding a second one, so the default /dev/sg0 has to
    // vanish. The panel size changes while the base address stays as in the default setup.
    auto r = peer({"--panel", "1024x758", "--node", "/dev/sg9"},
                  {"open", "/dev/sg0", "open", "/dev/sg9", "sysinfo"});
    EXPECT_EQ(r.out, "open /dev/sg0: ENOENT\nopen /dev/sg9: ok\n"
                     "sysinfo: status 0 panel 1024x758 base 0x200000\n");
}

TEST(Interposer, SignageFileIsRedirected) {
    TempDir s;
    s.write("mine.xml", "<signage/>");
    // The cat step reads the file once with fopen and once with open, so both ways in must lead to
    // the user's file.
    auto r = peer({"--signage", s / "mine.xml"}, {"cat", "/tmp/slide_show_signage.xml"});
    EXPECT_EQ(r.out, "cat /tmp/slide_show_signage.xml: fopen '<signage/>' open '<signage/>'\n");
}

// Writes to the fixed path reach neither the user's file nor the real path.
TEST(Interposer, SignageRedirectIsForReadingOnly) {
    TempDir s;
    s.write("mine.xml", "<signage/>");
    const char* fixed = "/tmp/slide_show_signage.xml";
    struct stat before {};
    // The fixed path is shared by the whole machine and may already exist, so its state is
    // recorded first and compared afterwards instead of being assumed absent.
    const bool existed = stat(fixed, &before) == 0;
    auto r = peer({"--signage", s / "mine.xml"},
                  {"write", fixed, "<mine/>", "fwrite", fixed, "<mine/>", "cat", fixed});
    EXPECT_EQ(r.out, std::string("write ") + fixed + ": EROFS\nfwrite " + fixed + ": EROFS\ncat " +
                         fixed + ": fopen '<signage/>' open '<signage/>'\n");
    EXPECT_EQ(read_file(s / "mine.xml"), "<signage/>");
    struct stat after {};
    // Must stop the test on a mismatch, because `after` holds real data only when the second stat
    // succeeded.
    ASSERT_EQ(stat(fixed, &after) == 0, existed) << "the real path was made or removed";
    if (existed) {
        // A replaced file would show a new inode, and one written in place a new modification
        // time. The nanoseconds catch a write within the same second.
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
        EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    }
}

TEST(Interposer, FaultsReachTheProgram) {
    // The fault hits only the first request with opcode 0x80. The second sysinfo must succeed,
    // which shows that the fault is used up and the node still works.
    auto r = peer({"--fault", "refuse@1:op=0x80"}, {"open", "/dev/sg0", "sysinfo", "sysinfo"});
    EXPECT_EQ(r.out, "open /dev/sg0: ok\nSG_IO: EIO\nsysinfo: status 0 panel 1600x1200 base "
                     "0x200000\n");
    // Both faults name request 2. The first sysinfo is normal, the second ends with status 2 and
    // zeroed values, and the third meets ENODEV, so the status is still delivered before the
    // disconnection shows.
    r = peer({"--fault", "status@2", "--fault", "disconnect@2"},
             {"open", "/dev/sg0", "sysinfo", "sysinfo", "sysinfo"});
    EXPECT_EQ(r.out, "open /dev/sg0: ok\nsysinfo: status 0 panel 1600x1200 base 0x200000\n"
                     "sysinfo: status 2 panel 0x0 base 0x0\nSG_IO: ENODEV\n");
}

TEST(Interposer, ExportsOnlyTheReplacements) {
    // nm -D --defined-only prints the symbols the library offers to the dynamic linker. Such a
    // symbol can take the place of one with the same name in the host program, so a helper that
    // leaks out could change its behaviour.
    FILE* p = popen("nm -D --defined-only '" VX_EMU_PRELOAD "'", "r");
    ASSERT_NE(p, nullptr);
    std::vector<std::string> names;
    char line[512];
    while (std::fgets(line, sizeof line, p) != nullptr) {
        std::string l(line);
        // A line ends with the type letter, a space, the name and a newline. For "0000000000001139
        // T open\n", 24 characters long, the last space is at 18, so the name starts at 19 and has
        // 24 - 18 - 2 = 4 characters.
        auto sp = l.rfind(' ');
        names.push_back(l.substr(sp + 1, l.size() - sp - 2));
    }
    // Reports a failure of nm itself, which would otherwise show up only as a wrong list of names.
    ASSERT_EQ(pclose(p), 0);
    std::sort(names.begin(), names.end());
    // Byte order decides the expected sequence: '_' sorts before lower-case letters and '6' before
    // '_', so "__open64_2" precedes "__open_2". A new replacement function must be added here in
    // that order.
    EXPECT_EQ(names, (std::vector<std::string>{"__open64_2", "__open_2", "__openat64_2",
                                               "__openat_2", "close", "fopen", "fopen64", "ioctl",
                                               "open", "open64", "openat", "openat64", "opendir"}));
}

// What a discovery tool sees: the folder of SCSI generic nodes lists exactly
// the emulated ones, and each answers the probes with its own identity.
TEST(Discovery, ListsExactlyTheEmulatedNodesAndAnswersTheirProbes) {
    // The quoted identity fields keep their padding: 8 characters for the vendor, 16 for the
    // product and 4 for the revision, as in a SCSI INQUIRY reply. Trimming the spaces would break
    // the match.
    const std::string probe_sg0 = "probe /dev/sg0: version 30536 tur 0 inquiry 0 type 0 'VXSYS   ' "
                                  "'VX3260 EPD CTRL ' '0102' serial 0 'VX3260EMU0001'\n";
    struct Row {
        Args options;
        Args steps;
        // Names are listed in string order, which puts sg10 before sg2. In the second row
        // /dev/usb-disk answers probes without being listed, and /dev/sg0 is gone because --node
        // moved the controller away from it.
        std::string out;
    } rows[] = {
        {{}, {"list", "fslist", "probe", "/dev/sg0"}, "list: sg0\nfslist: sg0\n" + probe_sg0},
        {{"--node", "/dev/sg2", "--other-node", "/dev/sg1", "--other-node", "/dev/sg10=reader",
          "--other-node", "/dev/usb-disk=lookalike"},
         {"list", "fslist", "probe", "/dev/sg2", "probe", "/dev/sg1", "probe", "/dev/sg10", "probe",
          "/dev/usb-disk", "probe", "/dev/sg0"},
         "list: sg1 sg10 sg2\nfslist: sg1 sg10 sg2\n"
         "probe /dev/sg2: version 30536 tur 0 inquiry 0 type 0 'VXSYS   ' 'VX3260 EPD CTRL ' "
         "'0102' serial 0 'VX3260EMU0001'\n"
         "probe /dev/sg1: version 30536 tur 0 inquiry 0 type 0 'Generic ' 'Flash Disk      ' "
         "'8.07' serial 0 'GFD00000001'\n"
         "probe /dev/sg10: version 30536 tur 0 inquiry 0 type 0 'Generic ' 'Card Reader     ' "
         "'1.00' serial 0 'GCR00000002'\n"
         "probe /dev/usb-disk: version 30536 tur 0 inquiry 0 type 0 'VXSYS   ' 'VX3260 LOADER   ' "
         "'0100' serial 0 'VXLDR00000003'\n"
         "probe /dev/sg0: ENOENT\n"},
        // Only nodes named /dev/sgN are listed.
        {{"--node", "/dev/epd"}, {"list", "fslist"}, "list:\nfslist:\n"},
    };
    for (const auto& row : rows) {
        // Twenty characters are enough to tell the rows apart. substr cuts at the end of the text,
        // so a shorter expectation is fine.
        SCOPED_TRACE(row.out.substr(0, 20));
        auto r = peer(row.options, row.steps);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, row.out);
    }
}

// Every request to a node that is not a controller is logged with the node
// named and a vendor block flagged and counted; every emulated descriptor's
// open and close is logged.
TEST(Discovery, VendorCommandsToOtherNodesAreLoggedAndCounted) {
    TempDir s;
    auto r = peer({"--out", s / "run", "--other-node", "/dev/sg1"},
                  {"vendor", "/dev/sg1", "vendor", "/dev/sg0", "pid"});
    ASSERT_EQ(r.status, 0) << r.err;
    // The descriptor and process differ from run to run.
    int fd = -1, pid = -1;
    // The expected count is 2 because %*d reads the second descriptor without storing or counting
    // it. A mismatch in the fixed text between the first number and the last also lowers the
    // count.
    ASSERT_EQ(std::sscanf(r.out.c_str(),
                          "vendor /dev/sg1: fd %d status 2\nvendor /dev/sg0: fd "
                          "%*d status 0\npid %d\n",
                          &fd, &pid),
              2)
        << r.out;
    // One suffix serves both nodes, so the log must show the same descriptor number for each. This
    // works because the first node is closed before the second is opened, and open takes the
    // lowest free number.
    const std::string who = " fd=" + std::to_string(fd) + " pid=" + std::to_string(pid) + "\n";
    // The request number runs on across nodes: the refused block to /dev/sg1 is 000001 and the
    // controller's own request is 000002, although the summary counts only one request for the
    // controller.
    EXPECT_EQ(read_file(s / "run/commands.log"),
              "open /dev/sg1" + who +
                  "000001 0x80 SYSTEM_INFO  from len=128 moved=0 status=0x02 sense=5/20 "
                  "node=/dev/sg1 (disk, not a controller) VENDOR COMMAND TO A NON-CONTROLLER\n"
                  "close /dev/sg1" +
                  who + "open /dev/sg0" + who +
                  "000002 0x80 SYSTEM_INFO  from len=128 moved=128 status=0x00\n"
                  "close /dev/sg0" +
                  who);
    EXPECT_TRUE(contains(r.err, "  requests            1 ")) << "the controller's requests only";
    EXPECT_TRUE(contains(r.err, "  requests to non-controller nodes: 1\n")) << r.err;
    EXPECT_TRUE(contains(r.err, "  vendor commands sent to non-controller nodes: 1\n")) << r.err;

    // The count must be printed even when it is zero, so that a run without stray vendor commands
    // says so.
    r = peer({}, {"probe", "/dev/sg0"});
    EXPECT_TRUE(contains(r.err, "  vendor commands sent to non-controller nodes: 0\n")) << r.err;
}

TEST(Launcher, StandInLsscsi) {
    auto r = emu({}, {"/bin/sh", "-c", "lsscsi -g"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "[0:0:0:0]    disk    VXSYS    VX3260 EPD CTRL  0102  /dev/sda   /dev/sg0\n");
    // The node path starts at column 64 of the line. The next check cuts at the same column, so a
    // longer node name must not shift the fields before it.
    EXPECT_EQ(r.out.find("/dev/sg0"), 64u);

    r = emu({"--node", "/dev/sg10"}, {"/bin/sh", "-c", "lsscsi -g"});
    EXPECT_EQ(r.out.substr(64), "/dev/sg10\n");

    r = emu({"--listing", "[0:0:0:0]  short"}, {"/bin/sh", "-c", "lsscsi -g"});
    EXPECT_EQ(r.out, "[0:0:0:0]  short\n");

    // 127 is the shell's status for a command it cannot find. It is echoed to stdout because the
    // shell itself then exits with the status of echo.
    r = emu({"--no-lsscsi"}, {"/bin/sh", "-c", "lsscsi -g; echo status $?"});
    EXPECT_EQ(r.out, "status 127\n");
    EXPECT_TRUE(contains(r.err, "not found")) << r.err;
}

TEST(Launcher, ExitStatusAndSummaryOnStandardError) {
    // The program's own exit status must come through unchanged, and the summary goes to stderr so
    // that the program's stdout stays exactly as it wrote it.
    auto r = peer({}, {"open", "/dev/sg0", "sysinfo", "exit", "3"});
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.out, "open /dev/sg0: ok\nsysinfo: status 0 panel 1600x1200 base 0x200000\n");
    EXPECT_TRUE(contains(r.err, "vx3260-emu summary")) << r.err;
    EXPECT_TRUE(contains(r.err, "0x80 SYSTEM_INFO    1")) << r.err;
    EXPECT_TRUE(contains(r.err, "bytes from device   128")) << r.err;

    // Here the program kills itself. The summary must still hold the request made earlier, so the
    // counts have to outlive the program.
    r = peer({}, {"open", "/dev/sg0", "sysinfo", "raise", std::to_string(SIGTERM)});
    EXPECT_EQ(r.status, 128 + SIGTERM);
    EXPECT_TRUE(contains(r.err, "0x80 SYSTEM_INFO    1")) << "counted before the kill: " << r.err;
}

TEST(Launcher, ForwardsSigtermToTheProgram) {
    TempDir s;
    // Spawned by hand because emu() returns only after the launcher has ended, and this test has
    // to signal it while it runs.
    Args args = {VX_EMU_LAUNCHER};
    for (const std::string& o : target({}))
        args.push_back(o);
    for (const char* a :
         {"--", VX_EMU_PEER, "open", "/dev/sg0", "sysinfo", "ready", "sleep", "30", "exit", "0"})
        args.push_back(a);
    pid_t pid = spawn(args, s / "out", s / "err");
    // "ready" comes after sysinfo in the step list, so once it appears the request has been made
    // and the summary must count it.
    for (int i = 0; i < 200 && !contains(read_file(s / "out"), "ready"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    ASSERT_TRUE(contains(read_file(s / "out"), "ready"));
    // The signal goes to the launcher alone. The status would also be 143 if the launcher just
    // died of it, so the summary check below is what shows that it stayed to finish its work.
    kill(pid, SIGTERM);
    EXPECT_EQ(reap(pid), 128 + SIGTERM);
    EXPECT_TRUE(contains(read_file(s / "err"), "0x80 SYSTEM_INFO    1")) << read_file(s / "err");
}

TEST(Launcher, RefusesToRunWithoutTheInterposer) {
    TempDir s;
    s.write("not-a-library.so", "text");
    // One path does not exist and the other is a file that is not a library. glibc's loader only
    // warns about a preload it cannot load and starts the program anyway, so the launcher has to
    // notice both cases itself.
    for (const std::string& preload : {s / "missing.so", s / "not-a-library.so"}) {
        SCOPED_TRACE(preload);
        // The marker step leaves a file behind if the program gets to run. Its absence is the
        // proof that the refusal came before the program did anything.
        auto r = peer({"--preload", preload}, {"marker", s / "ran"});
        EXPECT_EQ(r.status, 125);
        EXPECT_TRUE(contains(r.err, "refusing to run")) << r.err;
        EXPECT_NE(access((s / "ran").c_str(), F_OK), 0) << "the program must not run";
    }
}

// A statically linked program starts without the dynamic loader, so nothing can be preloaded into
// it and its requests would go past the emulation.
TEST(Launcher, RefusesStaticProgramsAndScriptsTheyRun) {
    TempDir s;
    // The kernel runs a script through the interpreter on its "#!" line. The launcher must
    // therefore judge that interpreter, here the static program, and not just the script file.
    s.write("script", "#!" VX_EMU_STATIC "\n");
    // Without the execute bit the script could fail for a different reason than the one under
    // test.
    chmod((s / "script").c_str(), 0755);
    for (const std::string& program : {std::string(VX_EMU_STATIC), s / "script"}) {
        SCOPED_TRACE(program);
        auto r = emu(target({}), {program, s / "ran"});
        EXPECT_EQ(r.status, 125);
        EXPECT_TRUE(contains(r.err, "statically linked")) << r.err;
        EXPECT_NE(access((s / "ran").c_str(), F_OK), 0) << "the program must not run";
    }
}

// Installed layouts: bin/vx3260-emu with the interposer in lib/,
// lib/<multiarch>/ or the package's lib/<multiarch>/vx3260-emu/.
TEST(Launcher, FindsTheInterposerInAnInstallTree) {
    TempDir s;
    const std::string multiarch = VX_EMU_MULTIARCH;
    for (const std::string& lib :
         {std::string("lib"), "lib/" + multiarch, "lib/" + multiarch + "/vx3260-emu"}) {
        // With no multiarch name the other two paths would be "lib/" and "lib//vx3260-emu", which
        // are not layouts of their own.
        if (multiarch.empty() && lib != "lib")
            continue;
        // A host launcher looks in its own machine's multiarch folder, where
        // a target interposer has no place.
        if (cross() && lib != "lib")
            continue;
        SCOPED_TRACE(lib);
        // The length of `lib` gives each layout its own tree: "lib" becomes tree-3, and with
        // x86_64-linux-gnu the others become tree-20 and tree-31. A shared tree would let the
        // interposer copied for an earlier layout be found in a later round.
        const std::string root = s / ("tree-" + std::to_string(lib.size()));
        ASSERT_EQ(std::system(("mkdir -p '" + root + "/bin' '" + root + "/" + lib + "' && cp '" +
                               VX_EMU_LAUNCHER + "' '" + root + "/bin/' && cp '" + VX_EMU_PRELOAD +
                               "' '" + root + "/" + lib + "/'")
                                  .c_str()),
                  0);
        TempDir o;
        Args args = {root + "/bin/vx3260-emu"};
        // target() is avoided here because in a cross build it adds --preload, and a given path
        // would leave the search through the tree untested.
        if (cross())
            args.insert(args.end(), {"--exec-wrapper", VX_EMU_CROSS_WRAPPER});
        args.insert(args.end(), {"--", VX_EMU_PEER, "open", "/dev/sg0", "sysinfo"});
        const int status = reap(spawn(args, o / "out", o / "err"));
        EXPECT_EQ(status, 0) << read_file(o / "err");
        EXPECT_TRUE(contains(read_file(o / "out"), "sysinfo: status 0")) << read_file(o / "out");
    }
}

TEST(Launcher, UsageErrorsAndMissingProgram) {
    // Bad options give status 2 and a program that cannot be run gives 127. `err` is only a part
    // of the expected message. One row clashes with /dev/sg0 without any --node, so the default
    // node must take part in the check too.
    struct Row {
        Args options;
        Args program;
        int status;
        std::string err;
    } rows[] = {
        {{"--panel", "0x10"}, {"/bin/true"}, 2, "bad panel size"},
        {{"--panel", "4097x10"}, {"/bin/true"}, 2, "bad panel size"},
        {{"--fault", "boom@1"}, {"/bin/true"}, 2, "unknown fault kind"},
        {{"--temperature", "300"}, {"/bin/true"}, 2, "bad temperature"},
        {{"--bogus"}, {"/bin/true"}, 2, "unknown option"},
        {{"--other-node", "/dev/sg1=printer"}, {"/bin/true"}, 2, "unknown node kind"},
        {{"--other-node", "/dev/sg0"}, {"/bin/true"}, 2, "is the controller's node"},
        {{"--other-node", "/dev/sg1", "--other-node", "/dev/sg1=reader"},
         {"/bin/true"},
         2,
         "given twice"},
        {{}, {"/nonexistent/program"}, 127, "cannot run"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.err);
        auto r = emu(row.options, row.program);
        EXPECT_EQ(r.status, row.status);
        EXPECT_TRUE(contains(r.err, row.err)) << r.err;
        // Complaints belong on stderr. /bin/true prints nothing, so text on stdout could only come
        // from the launcher.
        EXPECT_EQ(r.out, "");
    }
}

TEST(Launcher, OutWritesFramesLogAndSummary) {
    TempDir s;
    // Each refresh yields one numbered frame, so mode 2 becomes frame-0001 and mode 4 becomes
    // frame-0002. The small panel keeps the expected log lines and counts easy to work out.
    auto r = peer({"--out", s / "run", "--panel", "64x48"},
                  {"open", "/dev/sg0", "sysinfo", "refresh", "2", "refresh", "4"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "open /dev/sg0: ok\nsysinfo: status 0 panel 64x48 base 0x200000\n"
                     "refresh: 0 bad rows, status 0\nrefresh: 0 bad rows, status 0\n");

    FILE* f = std::fopen((s / "run/frame-0002.pgm").c_str(), "rb");
    ASSERT_NE(f, nullptr);
    PGM_File pgm{};
    // The capture only keeps read_pgm's messages out of the test output. The text is thrown away,
    // since the pixel and size checks below judge the result.
    testing::internal::CaptureStdout();
    read_pgm(f, &pgm);
    testing::internal::GetCapturedStdout();
    std::fclose(f);
    // Has to stop the test, because the pixels are indexed below.
    ASSERT_NE(pgm.raw_data, nullptr);
    EXPECT_EQ(pgm.width, 64);
    EXPECT_EQ(pgm.height, 48);
    // Mode 4 renders two levels: the gradient's left half black, right half white.
    EXPECT_EQ(pgm.raw_data[10 * 64 + 31], 0x00);
    // Both samples lie in row 10, at indexes 671 and 672. They are the neighbouring columns 31 and
    // 32 on either side of the middle of a 64-pixel row, so an edge shifted by one pixel fails.
    EXPECT_EQ(pgm.raw_data[10 * 64 + 32], 0xFF);
    std::free(pgm.raw_data);
#ifdef VX_EMU_PNG
    EXPECT_EQ(read_file(s / "run/frame-0001.png").substr(1, 3), "PNG");
#endif
    // Two refreshes must leave exactly two frames. Neither sysinfo nor the memory writes may
    // produce one.
    EXPECT_NE(access((s / "run/frame-0003.pgm").c_str(), F_OK), 0);

    const std::string log = read_file(s / "run/commands.log");
    EXPECT_TRUE(contains(log, "000001 0x80 SYSTEM_INFO  from len=128 moved=128 status=0x00\n"))
        << log;
    // This is the write of the second picture row: the base 0x200000 plus one row of 64 bytes
    // gives 0x200040.
    EXPECT_TRUE(contains(log, "0xA5 WRITE_MEM    to   len=64 moved=64 addr=0x00200040 length=64 "
                              "status=0x00\n"))
        << log;
    EXPECT_TRUE(contains(log, "0x94 DISPLAY_AREA to   len=28 moved=28 mem=0x00200000 mode=4 x=0 "
                              "y=0 w=64 h=48 engine=1 status=0x00\n"))
        << log;
    const std::string summary = read_file(s / "run/summary.txt");
    // stderr must contain the summary file word for word. An empty file would pass this line, and
    // the two checks after it rule that out.
    EXPECT_TRUE(contains(r.err, summary));
    EXPECT_TRUE(contains(summary, "frames written      2")) << summary;
    // The picture is sent one row per write, so 48 rows for each of two refreshes make 96.
    EXPECT_TRUE(contains(summary, "0xA5 WRITE_MEM      96")) << summary;
}

// A signal while frames are being written: every frame file that exists is
// whole, the summary counts exactly the complete frames and no temporary
// file stays behind.
TEST(Launcher, StoppedRunsLeaveOnlyWholeFrames) {
    // A 2048 x 2048 frame has over four million pixels, so writing it takes long enough for a
    // signal to arrive in the middle.
    constexpr int side = 2048;
    // Different delays make the signal land at different points of the work. The checks therefore
    // hold for any moment and do not count on a particular frame being cut short.
    const struct {
        int sig;
        int after_ms;
    } stops[] = {{SIGTERM, 300}, {SIGINT, 500}, {SIGTERM, 700}};
    for (const auto& stop : stops) {
        SCOPED_TRACE(std::to_string(stop.sig) + " after " + std::to_string(stop.after_ms) + " ms");
        TempDir s;
        const std::string out = s / "run";
        Args args = {VX_EMU_LAUNCHER};
        for (const std::string& a :
             target({"--out", out, "--panel", std::to_string(side) + "x" + std::to_string(side)}))
            args.push_back(a);
        args.insert(args.end(), {"--", VX_EMU_PEER, "open", "/dev/sg0", "sysinfo", "ready"});
        for (int i = 0; i < 60; ++i)
            args.insert(args.end(), {"refresh", "2"});
        const pid_t pid = spawn(args, s / "out", s / "err");
        ASSERT_TRUE(wait_for_text(s / "out", "ready"));
        std::this_thread::sleep_for(std::chrono::milliseconds(stop.after_ms));
        // Until reap() collects it, the child keeps its process number even if it has already
        // ended, so the signal cannot reach an unrelated process.
        kill(pid, stop.sig);
        const int status = reap(pid);
        // 0 is accepted because a fast machine may finish all 60 refreshes before the signal
        // arrives.
        EXPECT_TRUE(status == 128 + stop.sig || status == 0) << status;

        // Counts the frames the summary should report. With PNG output a frame is complete only
        // when both of its files exist: a stop between the two may leave a whole .pgm that must
        // not be counted.
        std::uint64_t complete = 0;
        for (const std::string& name : entries(out)) {
            SCOPED_TRACE(name);
            EXPECT_NE(name[0], '.') << "a temporary file stayed behind";
            if (name.ends_with(".pgm")) {
                EXPECT_TRUE(pgm_decodes(out + "/" + name, side, side));
#ifdef VX_EMU_PNG
                // Swaps the four-character ending, so frame-0001.pgm is looked up as
                // frame-0001.png.
                const std::string png = out + "/" + name.substr(0, name.size() - 4) + ".png";
                complete += access(png.c_str(), F_OK) == 0;
#else
                ++complete;
#endif
            }
#ifdef VX_EMU_PNG
            if (name.ends_with(".png")) {
                EXPECT_TRUE(png_decodes(out + "/" + name, side, side));
            }
#endif
        }
        const std::string summary = read_file(out + "/summary.txt");
        // The newline is part of the match: without it an expected count of 1 would also be found
        // in a summary that says 12.
        EXPECT_TRUE(contains(summary, "frames written      " + std::to_string(complete) + "\n"))
            << summary;
    }
}

// Whether process `pid` has ended; a zombie that some other parent has yet
// to reap has.
bool ended(pid_t pid) {
    std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    // The stat line reads "pid (name) state ...", and the name may itself hold spaces or
    // parentheses. Only the last ')' is a sure mark: in "12 (a) b) S 1" the state S stands two
    // characters after it.
    const std::size_t paren = stat.rfind(')');
    if (paren == std::string::npos || paren + 2 >= stat.size())
        return true;
    return stat[paren + 2] == 'Z' || stat[paren + 2] == 'X';
}

// Signals the launcher does not pass on: the program dies with it, and its
// private folder goes, at once when a handler can run, else at the next start.
TEST(Launcher, NeitherProgramNorPrivateFolderOutlivesTheLauncher) {
    const std::string wrapper =
        std::string(VX_EMU_FAKE_WRAPPER) + (cross() ? " " VX_EMU_CROSS_WRAPPER : "");
    const struct {
        int sig;
        // A handler can run for SIGUSR1 and SIGUSR2 but never for SIGKILL, so the rows cover both
        // ways of cleaning up, each with and without a wrapper between launcher and program.
        Args options;
    } rows[] = {{SIGUSR1, {}},
                {SIGKILL, {}},
                {SIGUSR2, {"--exec-wrapper", wrapper}},
                {SIGKILL, {"--exec-wrapper", wrapper}}};
    for (const auto& [sig, options] : rows) {
        SCOPED_TRACE(std::to_string(sig) + (options.empty() ? "" : " with a wrapper"));
        TempDir s;
        // A temporary folder of its own for each row means that whatever appears in it comes from
        // this launcher, which makes the exact counts below possible.
        const std::string tmp = s / "tmp";
        ASSERT_EQ(mkdir(tmp.c_str(), 0700), 0);
        // env sets TMPDIR and then replaces itself with the launcher under the same process
        // number, so the pid from spawn() is the launcher's and can be signalled directly.
        Args args = {"/usr/bin/env", "TMPDIR=" + tmp, VX_EMU_LAUNCHER};
        for (const std::string& a : target(options))
            args.push_back(a);
        args.insert(args.end(), {"--", VX_EMU_PEER, "pid", "ready", "sleep", "30"});
        const pid_t launcher = spawn(args, s / "out", s / "err");
        ASSERT_TRUE(wait_for_text(s / "out", "ready"));
        // The output starts with a line like "pid 1234". Skipping four characters leaves the
        // number, and atoi stops at the newline.
        const pid_t program = std::atoi(read_file(s / "out").substr(4).c_str());
        ASSERT_GT(program, 0);
        // Shows that the private folder exists before the kill. Without this the final check for
        // an empty folder would prove nothing.
        EXPECT_EQ(entries(tmp).size(), 1u);

        kill(launcher, sig);
        EXPECT_EQ(reap(launcher), 128 + sig);
        // The program is not a child of this test, so waitpid cannot be used on it and its end has
        // to be polled through /proc.
        for (int i = 0; i < 200 && !ended(program); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        EXPECT_TRUE(ended(program)) << "the program outlived the launcher";
        // After SIGKILL the folder is still there, so a second launcher with the same TMPDIR is
        // started to sweep it. The last check then also requires that this second launcher removed
        // its own folder.
        if (sig == SIGKILL) {
            const pid_t next =
                spawn({"/usr/bin/env", "TMPDIR=" + tmp, VX_EMU_LAUNCHER, "--", "/bin/true"},
                      s / "out2", s / "err2");
            EXPECT_EQ(reap(next), 0) << read_file(s / "err2");
        }
        EXPECT_EQ(entries(tmp), std::vector<std::string>{});
    }
}

TEST(Launcher, RealtimeSleepsTheModelledTime) {
    // The clock starts before the launcher does, so start-up time is included. Only a lower bound
    // is checked, which a slow machine cannot break.
    const auto t0 = std::chrono::steady_clock::now();
    auto r =
        peer({"--realtime", "--panel", "64x48"}, {"open", "/dev/sg0", "sysinfo", "refresh", "4"});
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)
            .count();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.err, "modelled refresh    120.000 ms (1 refreshes)")) << r.err;
    EXPECT_GE(ms, 120) << "mode 4 refreshes in 120 ms";
}

// The preload reaches the program through the wrapper's -E, not through the
// wrapper's own environment.
TEST(Launcher, ExecWrapperPassesThePreloadOn) {
    // Cross: the fake wrapper hands on to the real one.
    const std::string wrapper =
        std::string(VX_EMU_FAKE_WRAPPER) + (cross() ? " " VX_EMU_CROSS_WRAPPER : "");
    // Opening the emulated node can succeed only if the interposer is loaded in the program behind
    // the wrapper, so this output shows that the preload was handed on.
    auto r = peer({"--exec-wrapper", wrapper}, {"open", "/dev/sg0", "sysinfo"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "open /dev/sg0: ok\nsysinfo: status 0 panel 1600x1200 base 0x200000\n");

    TempDir s;
    s.write("not-a-library.so", "text");
    // The refusal must work through a wrapper as well: a library that cannot be loaded stops the
    // run with 125 before the marker is written.
    r = peer({"--exec-wrapper", wrapper, "--preload", s / "not-a-library.so"},
             {"marker", s / "ran"});
    EXPECT_EQ(r.status, 125);
    EXPECT_NE(access((s / "ran").c_str(), F_OK), 0) << "the program must not run";
}

// Debian's sg3-utils talk to the emulated node like to a real one.
TEST(Sg3Utils, SgRawAndSgInq) {
    if (access("/usr/bin/sg_raw", X_OK) != 0 || access("/usr/bin/sg_inq", X_OK) != 0)
        GTEST_SKIP() << "sg3-utils not installed";
    auto r = emu({"--panel", "1024x768"}, {"/usr/bin/sg_raw",
                                           "-r",
                                           "128",
                                           "/dev/sg0",
                                           "FE",
                                           "00",
                                           "33",
                                           "32",
                                           "36",
                                           "30",
                                           "80",
                                           "00",
                                           "01",
                                           "00",
                                           "02",
                                           "00",
                                           "00",
                                           "00",
                                           "00",
                                           "00"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.out + r.err, "Received 128 bytes")) << r.out << r.err;
    // Eight bytes from offset 0x10 of the reply, most significant byte first: 00 00 04 00 is 1024
    // and 00 00 03 00 is 768, the panel size given to the launcher. stdout and stderr are searched
    // together, so it does not matter which one sg_raw uses.
    EXPECT_TRUE(contains(r.out + r.err, " 10     00 00 04 00 00 00 03 00")) << r.out << r.err;

    // The same block as before except for the sixth byte, 31 instead of 30. That one difference
    // must be enough for the controller to refuse the command.
    r = emu({}, {"/usr/bin/sg_raw",
                 "-r",
                 "128",
                 "/dev/sg0",
                 "FE",
                 "00",
                 "33",
                 "32",
                 "36",
                 "31",
                 "80",
                 "00",
                 "01",
                 "00",
                 "02",
                 "00",
                 "00",
                 "00",
                 "00",
                 "00"});
    EXPECT_TRUE(contains(r.out + r.err, "Check Condition")) << r.out << r.err;

    r = emu({}, {"/usr/bin/sg_inq", "/dev/sg0"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.out, "Vendor identification: VXSYS")) << r.out;
    EXPECT_TRUE(contains(r.out, "Product identification: VX3260 EPD CTRL")) << r.out;

    // A second kind of node has to answer with its own identity and not with the controller's.
    r = emu({"--other-node", "/dev/sg1"}, {"/usr/bin/sg_inq", "/dev/sg1"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.out, "Vendor identification: Generic")) << r.out;
    EXPECT_TRUE(contains(r.out, "Product identification: Flash Disk")) << r.out;

    // sg_turs sends TEST UNIT READY and exits with 0 only if the node reports that it is ready.
    r = emu({}, {"/usr/bin/sg_turs", "/dev/sg0"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
}
