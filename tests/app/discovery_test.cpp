// mid, checkFileExist and device discovery through a stand-in lsscsi.
#include "signage.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <sys/stat.h>

#include "../image/test_support.h"
#include "vx3260/test/files.h"

namespace {

using vx3260::test::TempDir;
using vxapptest::StdoutCapture;

// In mid(dst, src, n, m) the third argument is the number of characters to take and the fourth the
// zero-based position to start from. The table pins what happens when either of them reaches past
// the text.
TEST(Mid, CopiesFromPositionWithinBounds) {
    struct Case {
        int n, m;
        const char* want; // null: no result
    };
    // With "abcdef", 3 from position 2 gives "cde". A negative position counts as 0, and a count
    // past the end is cut, so 7 from 3 gives "def". Position 6, just behind the last character,
    // still gives an empty string, while position 7 gives null.
    const Case cases[] = {
        {3, 2, "cde"},   {5, 4, "ef"},     {2, -1, "ab"}, {10, -1, "abcdef"}, {1, 6, ""},
        {1, 7, nullptr}, {6, 0, "abcdef"}, {7, 3, "def"}, {0, 2, ""},         {8, 64, nullptr},
    };
    for (const Case& c : cases) {
        char src[] = "abcdef";
        char dst[16];
        // The fill lets the null cases prove that nothing was written, not even a terminator.
        std::memset(dst, 'x', sizeof dst);
        char* got = mid(dst, src, c.n, c.m);
        SCOPED_TRACE("n=" + std::to_string(c.n) + " m=" + std::to_string(c.m));
        if (!c.want) {
            EXPECT_EQ(got, nullptr);
            EXPECT_EQ(dst[0], 'x'); // untouched
        } else {
            ASSERT_EQ(got, dst);
            EXPECT_STREQ(got, c.want);
        }
    }
}

// Source and destination are the same buffer here. Eight characters from position 10 move to the
// front, and the line feed behind them is left out.
TEST(Mid, WorksInPlace) {
    char line[] = "0123456789/dev/sg0\n";
    EXPECT_STREQ(mid(line, line, 8, 10), "/dev/sg0");
}

TEST(CheckFileExist, PrintsOnlyWhenThePathExists) {
    TempDir dir;
    const std::string there = dir.write("present", "x");
    // The capture covers both calls below, so comparing the whole output also proves that the
    // absent path prints nothing.
    StdoutCapture cap;
    EXPECT_EQ(checkFileExist(there.c_str()), 1);
    EXPECT_EQ(checkFileExist(dir.file("absent").c_str()), 0);
    EXPECT_EQ(cap.take(), "== FILE EXIST : " + there + " ==\n");
}

// Runs checkUSBdev with a stand-in lsscsi first on PATH that prints `listing`
// and exits with `exit_status`; returns the path found (or "(none)") and what
// went to standard error.
struct Discovery {
    std::string path;
    std::string stderr_text;
};

Discovery discover(const std::string& listing, int exit_status = 0, bool install = true) {
    TempDir dir;
    if (install) {
        // The listing goes through a file that the script copies out, so its tabs, carriage
        // returns and missing line ends need no shell quoting.
        const std::string script = dir.write("listing.txt", listing);
        const std::string tool = dir.write("lsscsi", "#!/bin/sh\ncat '" + script + "'\nexit " +
                                                         std::to_string(exit_status) + "\n");
        chmod(tool.c_str(), 0755);
    }
    const std::string old_path = getenv("PATH") ? getenv("PATH") : "";
    // Without the stand-in, a PATH holding only the empty folder makes the
    // command missing.
    setenv("PATH", install ? (dir.path() + ":" + old_path).c_str() : dir.path().c_str(), 1);
    // The result comes back in the global path. Clearing it first keeps an earlier device name
    // from passing for a find of this run.
    path = nullptr;
    testing::internal::CaptureStderr();
    checkUSBdev();
    // The text is copied before the global is cleared again. A null path becomes "(none)", which
    // keeps it apart from an empty name.
    Discovery d{path ? std::string(path) : "(none)", testing::internal::GetCapturedStderr()};
    setenv("PATH", old_path.c_str(), 1);
    path = nullptr;
    return d;
}

std::string line_with_node_at_64(const std::string& node) {
    // A realistic first line: host, type, vendor, model, revision, then the
    // block device and the generic node at column 64.
    std::string line = "[0:0:0:0]    disk    VXSYS    VX3260 EPD CTRL  0102  /dev/sda";
    // The text above is 61 characters long, so three blanks are added and the node starts at index
    // 64.
    line.resize(64, ' ');
    return line + node + "\n";
}

TEST(CheckUSBdev, TakesTheWholeNodeNameFromColumnSixtyFour) {
    struct Case {
        const char* what;
        std::string listing;
        std::string want;
    };
    // The name runs from index 64 to the first blank, tab or line end. Without its line feed the
    // sg11 line is 64 + 9 = 73 characters. At the short end the line feed counts: 62 characters
    // plus line feed leave index 64 out of reach and give no result, while 63 plus line feed end
    // exactly there and give an empty name.
    const Case cases[] = {
        {"sg0", line_with_node_at_64("/dev/sg0"), "/dev/sg0"},
        // Cut to 8 characters this named /dev/sg1, another device.
        {"nine characters", line_with_node_at_64("/dev/sg10"), "/dev/sg10"},
        {"ten characters", line_with_node_at_64("/dev/sg127"), "/dev/sg127"},
        {"second line ignored", line_with_node_at_64("/dev/sg3") + line_with_node_at_64("/dev/sg0"),
         "/dev/sg3"},
        {"line end is not part of the name", line_with_node_at_64("/dev/sg"), "/dev/sg"},
        {"carriage return", line_with_node_at_64("/dev/sg12\r"), "/dev/sg12"},
        {"no line feed at the end", line_with_node_at_64("/dev/sg11").substr(0, 73), "/dev/sg11"},
        {"up to the first blank", line_with_node_at_64("/dev/sg4 \t-"), "/dev/sg4"},
        {"tab", line_with_node_at_64("/dev/sg5\t-"), "/dev/sg5"},
        {"longer than the 512-byte line of old",
         line_with_node_at_64("/dev/" + std::string(600, 'n')), "/dev/" + std::string(600, 'n')},
        {"63 characters", std::string(62, 'x') + "\n", "(none)"},
        {"64 characters", std::string(63, 'x') + "\n", ""},
        {"no output", "", "(none)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Discovery d = discover(c.listing);
        EXPECT_EQ(d.path, c.want);
        // A listing without a usable line is no error as long as the command succeeds, so standard
        // error stays empty for the "(none)" cases too.
        EXPECT_EQ(d.stderr_text, "");
    }
}

TEST(CheckUSBdev, FailingOrMissingCommandIsReportedOnStandardError) {
    // The exit status is only known once the output has been read, so the name is kept although
    // the failure is reported.
    const Discovery failed = discover(line_with_node_at_64("/dev/sg2"), 1);
    EXPECT_EQ(failed.path, "/dev/sg2");
    EXPECT_EQ(failed.stderr_text, " Error: Failed to close command stream \n");

    const Discovery missing = discover("", 0, false);
    EXPECT_EQ(missing.path, "(none)");
    // Searched for instead of compared, because the shell may add its own message about the
    // missing command.
    EXPECT_NE(missing.stderr_text.find(" Error: Failed to close command stream \n"),
              std::string::npos);
}

} // namespace
