// show URL: the real vx3260 renders pages that the test serves on 127.0.0.1
// with a real headless Chromium; on the emulated panel and as a preview.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "page_server.h"
#include "vx3260/test/cross_args.h"
#include "vx3260/test/files.h"
#include "vx3260/test/gray_png.h"
#include "vx3260/test/shell.h"

namespace {

using vx3260::test::Box;
using vx3260::test::cat;
using vx3260::test::dark_box;
using vx3260::test::kBox;
using vx3260::test::kLate;
using vx3260::test::near;
using vx3260::test::quote;
using vx3260::test::read_file;
using vx3260::test::TempDir;
using vx3260::test::without_times;

// What run() hands back to a test. The status stays -1 when the shell running the command did not
// exit normally, so it can't be mistaken for an exit status of the tool.
struct Outcome {
    std::string err; // standard error without the emulator's summary, times as N
    int status = -1;
};

// The pages of page_server.h, a scratch folder with secrets files and a
// page, and the tool run as the other end-to-end tests run it: under the
// emulator's launcher, the controllers file the scratch folder's.
class ShowPage : public testing::Test {
  protected:
    // GoogleTest builds a fresh fixture for each test, so every case gets its own folder and page
    // server. A skip or a failed ASSERT here keeps the test body from running.
    void SetUp() override {
        if (::access("/usr/bin/chromium", X_OK) != 0)
            GTEST_SKIP() << "headless Chromium is not installed (apt-get install chromium)";
        // The two files with mode 0600 are for the cases that must get through; "open" has 0644
        // because the tool has to refuse it. The # line ahead of [dash] also puts a comment
        // through the parser.
        secrets("bearer", "# the dashboard\n[dash]\nheader = Authorization: Bearer T\n", 0600);
        secrets("cookie", "[dash]\ncookie = who=me\n", 0600);
        secrets("open", "[dash]\nheader = Authorization: Bearer T\n", 0644);
        dir.write("page.html", vx3260::test::page_of(vx3260::test::box_div(kBox)));
        // The no_chromium case sets PATH to this folder alone. The shell looks up timeout through
        // that same PATH, hence the link; without it the command would fail before the tool
        // started.
        ASSERT_EQ(::mkdir((dir / "bin").c_str(), 0700), 0);
        // A PATH with what the launcher needs and no browser.
        ASSERT_EQ(::symlink("/usr/bin/timeout", (dir / "bin/timeout").c_str()), 0);
    }

    // `text` with {url} as the page server's address and {dir} as the
    // scratch folder.
    std::string expand(std::string text) const {
        // The search resumes at the start of the inserted value, so a value must not contain its
        // own key or the loop would not end. Text without either key comes back unchanged.
        for (const auto& [key, value] :
             {std::pair<std::string, std::string>{"{url}", pages.url("")}, {"{dir}", dir.path()}})
            for (auto at = text.find(key); at != std::string::npos; at = text.find(key, at))
                text.replace(at, key.size(), value);
        return text;
    }

    // Runs the tool once through the shell and waits for it. Only args go through expand();
    // emu_args are passed as they stand, and env is pasted in unquoted, so it must be ready-made
    // shell assignments with {url} and {dir} already replaced.
    Outcome run(const std::vector<std::string>& emu_args, const std::vector<std::string>& args,
                const std::string& env = "") {
        // The cd makes relative names such as preview.png and emu land in the scratch folder.
        // Removing emu first keeps frames of an earlier run from being read as this one's. The
        // assignments stand before timeout, after the &&, so rm still runs with the normal PATH.
        std::string cmd = cat("cd ", quote(dir.path()), " && rm -rf emu && ", env,
                              " VX3260_CONTROLLERS=", quote(dir / "controllers"), " timeout 120 ",
                              quote(VX_EMU), " --out emu");
        for (const auto& a : vx3260::test::cross_args())
            cmd += cat(" ", quote(a));
        for (const auto& a : emu_args)
            cmd += cat(" ", quote(a));
        cmd += cat(" -- ", quote(VX_TOOL));
        for (const auto& a : args)
            cmd += cat(" ", quote(expand(a)));
        // The redirections are relative to the scratch folder too, and truncate what an earlier
        // run in the same test left.
        cmd += " </dev/null >stdout.bin 2>stderr.txt";
        const int rc = std::system(cmd.c_str());
        Outcome r;
        // std::system() returns a wait status, not an exit code. A run that hits the 120 s limit
        // shows up as 124, the status timeout itself gives.
        r.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
        const std::string err = read_file(dir / "stderr.txt");
        // When the summary is absent, find() gives npos and substr() keeps the whole text, so a
        // launcher that failed early still shows its message.
        r.err = without_times(err.substr(0, err.find("vx3260-emu summary\n")));
        return r;
    }
    // The mode is set by chmod after writing, so the umask of whoever runs the tests has no
    // influence on it.
    void secrets(const std::string& name, const std::string& text, mode_t mode) {
        ::chmod(dir.write(name, text).c_str(), mode);
    }

    TempDir dir;
    vx3260::test::PageServer pages;
};

// ---- previews: where the box lands ----

struct PreviewCase {
    // Becomes the last part of the test's name, so it must be unique in the suite and hold only
    // letters, digits and underscores.
    const char* name;
    std::vector<std::string> args; // after show --out preview.png
    const char* panel;
    Box want;
};

class ShowPagePreview : public ShowPage, public testing::WithParamInterface<PreviewCase> {};

TEST_P(ShowPagePreview, BoxLandsOnItsPixels) {
    const PreviewCase& c = GetParam();
    // The case's own arguments come last, after the options that all previews share.
    std::vector<std::string> args = {"show", "--out", "preview.png", "--panel", c.panel};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Outcome r = run({}, args);
    // Stops here on failure, with the tool's message, since there may be no picture to read.
    ASSERT_EQ(r.status, 0) << r.err;
    auto png = vx3260::test::read_gray_png_file(dir / "preview.png");
    ASSERT_TRUE(png.ok()) << png.error();
    const Box got = dark_box(*png);
    EXPECT_TRUE(near(got, c.want)) << got.x << "," << got.y << " " << got.w << "x" << got.h;
}

// The rectangle around both boxes, for a late box further left and lower than the first: left and
// bottom edges come from kLate, top and right from kBox. With made-up boxes 100x40 at 200,50 and
// 60x30 at 40,200 it is 260x180 at 40,50.
const Box kLateAndBox{kLate.x, kBox.y, kBox.x + kBox.w - kLate.x, kLate.y + kLate.h - kBox.y};

// The expected boxes are worked out from kBox. For the quarter turn, a made-up box of 80x20 at
// 30,50 on the 300x400 page lands at x = 400 - 50 - 20 = 330, y = 30, with its sides swapped to
// 20x80.
INSTANTIATE_TEST_SUITE_P(
    Pages, ShowPagePreview,
    testing::Values(
        PreviewCase{"plain", {"{url}/box.html", "--dither", "none"}, "400x300", kBox},
        PreviewCase{"zoom",
                    {"{url}/box.html", "--zoom", "2"},
                    "800x600",
                    Box{2 * kBox.x, 2 * kBox.y, 2 * kBox.w, 2 * kBox.h}},
        // Rendered at the area's size, white around it.
        PreviewCase{"area",
                    {"{url}/box.html", "--area", "40,30,320,240"},
                    "400x300",
                    Box{40 + kBox.x, 30 + kBox.y, kBox.w, kBox.h}},
        // A quarter turn renders the page at the turned size (300 x 400), turned.
        PreviewCase{"turned",
                    {"{url}/box.html", "--rotate", "90"},
                    "400x300",
                    Box{400 - kBox.y - kBox.h, kBox.x, kBox.h, kBox.w}},
        PreviewCase{"local_file", {"{dir}/page.html"}, "400x300", kBox},
        PreviewCase{"header",
                    {"{url}/bearer.html", "--header", "Authorization: Bearer T"},
                    "400x300",
                    kBox},
        PreviewCase{"secret_header",
                    {"{url}/bearer.html", "--secret", "dash", "--secrets", "{dir}/bearer"},
                    "400x300",
                    kBox},
        PreviewCase{"secret_cookie",
                    {"{url}/cookie.html", "--secret", "dash", "--secrets", "{dir}/cookie"},
                    "400x300",
                    kBox},
        // Taken at the load, before the script's box; with the wait, after.
        PreviewCase{"at_the_load", {"{url}/late.html"}, "400x300", kBox},
        PreviewCase{"wait_for", {"{url}/late.html", "--wait-for", "#late"}, "400x300", kLateAndBox},
        PreviewCase{"dialogs_dismissed", {"{url}/dialog.html"}, "400x300", kBox}),
    [](const testing::TestParamInfo<PreviewCase>& i) { return std::string(i.param.name); });

// ---- one line and the status ----

struct FailureCase {
    const char* name;
    std::vector<std::string> args; // after show --out x.png
    // Goes through expand() before run(); an empty string adds nothing to the command.
    const char* env;               // before the launcher
    int status;
    // May hold {url} and {dir}; the test adds the prefix and the line end.
    std::string err; // after "vx3260: "
};

class ShowPageFailure : public ShowPage, public testing::WithParamInterface<FailureCase> {};

// Comparing the whole of standard error, not searching in it, is what proves that the message is
// one line and nothing else was printed.
TEST_P(ShowPageFailure, OneLine) {
    const FailureCase& c = GetParam();
    std::vector<std::string> args = {"show", "--out", "x.png"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Outcome r = run({}, args, expand(c.env));
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.err, "vx3260: " + expand(c.err) + "\n");
    EXPECT_EQ(r.err.find("Bearer T"), std::string::npos) << "a secret in a message";
}

// SetUp() writes no photo.png, so these cases expect the option to be refused before a missing
// picture is reported.
const std::string kOnlyPages =
    ": only for a web page (http://, https://, file:// or a .html file), not for the picture "
    "photo.png";

// Status 2 goes with arguments that are refused as written, 1 with runs that fail on a page, a
// file or the browser. The 2 s of never_answers is far below the 120 s in run(), so the tool's own
// message is the one seen.
INSTANTIATE_TEST_SUITE_P(
    Pages, ShowPageFailure,
    testing::Values(
        FailureCase{"no_token", {"{url}/bearer.html"}, "", 1, "HTTP 401: {url}/bearer.html"},
        FailureCase{"wrong_token",
                    {"{url}/bearer.html", "--header", "Authorization: Bearer wrong"},
                    "",
                    1,
                    "HTTP 401: {url}/bearer.html"},
        FailureCase{"secrets_others_can_read",
                    {"{url}/bearer.html", "--secret", "dash", "--secrets", "{dir}/open"},
                    "",
                    1,
                    "{dir}/open: group or others have access to it (chmod 600 {dir}/open)"},
        FailureCase{"no_such_secret",
                    {"{url}/bearer.html", "--secret", "other", "--secrets", "{dir}/bearer"},
                    "",
                    1,
                    "--secret: no [other] in {dir}/bearer"},
        FailureCase{"never_answers",
                    {"{url}/never.html", "--timeout", "2"},
                    "",
                    1,
                    "page did not finish loading in 2 s: {url}/never.html"},
        FailureCase{"missing_file",
                    {"{dir}/missing.html"},
                    "",
                    1,
                    "{dir}/missing.html: No such file or directory"},
        FailureCase{"no_chromium",
                    {"{url}/box.html"},
                    "PATH={dir}/bin",
                    1,
                    "chromium not found: install it with apt-get install chromium"},
        FailureCase{
            "zoom", {"{url}/box.html", "--zoom", "8"}, "", 2, "--zoom: 8 is not from 0.25 to 4"},
        FailureCase{"header",
                    {"{url}/box.html", "--header", "Authorization"},
                    "",
                    2,
                    "--header: a header is 'Name: value'"},
        FailureCase{"picture_wait_for",
                    {"photo.png", "--wait-for", "#x"},
                    "",
                    2,
                    "--wait-for" + kOnlyPages},
        FailureCase{
            "picture_delay", {"photo.png", "--delay", "10"}, "", 2, "--delay" + kOnlyPages}),
    [](const testing::TestParamInfo<FailureCase>& i) { return std::string(i.param.name); });

// ---- on the panel ----

TEST_F(ShowPage, PutsThePageOnThePanel) {
    const std::string url = pages.url("/box.html");
    const Outcome r = run({"--panel", "320x240"}, {"show", url});
    ASSERT_EQ(r.status, 0) << r.err;
    // 76800 is 320 * 240, one byte a pixel.
    EXPECT_EQ(r.err, "vx3260: " + url +
                         " shown on /dev/sg0: 320x240 at 0,0, GC16, dither fs; 76800 bytes in N "
                         "ms\n");
    // The emulator's frame: a binary PGM of the panel.
    std::istringstream in(read_file(dir / "emu/frame-0001.pgm"));
    std::string magic;
    struct {
        std::uint32_t width = 0, height = 0;
        std::string pixels;
    } frame;
    unsigned max = 0;
    in >> magic >> frame.width >> frame.height >> max;
    // Takes the single whitespace byte that ends the PGM header, which >> leaves unread. Otherwise
    // the pixels would start one byte early and number 76801.
    in.get();
    // istreambuf_iterator hands over raw bytes; a formatted read would drop pixels whose value
    // happens to be a space or a newline.
    frame.pixels.assign(std::istreambuf_iterator<char>(in), {});
    ASSERT_EQ(magic, "P5");
    ASSERT_EQ(frame.pixels.size(), std::size_t{320} * 240);
    // dark_box() has to be a template to accept this local type. The pixels are copied to uint8_t
    // because char may be signed: white, 0xFF, would read as -1 instead of 255.
    struct Gray {
        std::uint32_t width, height;
        std::vector<std::uint8_t> pixels;
    } gray{frame.width, frame.height, {frame.pixels.begin(), frame.pixels.end()}};
    EXPECT_TRUE(near(dark_box(gray), kBox));

    // Without a controller (its node is no sgN node): status 3, after the
    // browser has come and gone.
    const Outcome none =
        run({"--node", "/dev/vx-hidden", "--other-node", "/dev/sg1"}, {"show", url});
    EXPECT_EQ(none.status, 3) << none.err;
    EXPECT_EQ(none.err, "vx3260: no controller found among 1 SCSI generic node\n");
}

} // namespace
