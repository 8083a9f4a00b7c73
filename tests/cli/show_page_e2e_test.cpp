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

struct Outcome {
    std::string err; // standard error without the emulator's summary, times as N
    int status = -1;
};

// A page with the pages of page_server.h, a scratch folder, and the tool run
// as the other end-to-end tests run it: under the emulator's launcher, the
// controllers file the scratch folder's.
class ShowPage : public testing::Test {
  protected:
    void SetUp() override {
        if (::access("/usr/bin/chromium", X_OK) != 0)
            GTEST_SKIP() << "headless Chromium is not installed (apt-get install chromium)";
    }

    Outcome run(const std::vector<std::string>& emu_args, const std::vector<std::string>& args,
                const std::string& env = "") {
        std::string cmd = cat("cd ", quote(dir.path()), " && rm -rf emu && ", env,
                              " VX3260_CONTROLLERS=", quote(dir / "controllers"), " timeout 120 ",
                              quote(VX_EMU), " --out emu");
        for (const auto& a : vx3260::test::cross_args())
            cmd += cat(" ", quote(a));
        for (const auto& a : emu_args)
            cmd += cat(" ", quote(a));
        cmd += cat(" -- ", quote(VX_TOOL));
        for (const auto& a : args)
            cmd += cat(" ", quote(a));
        cmd += " </dev/null >stdout.bin 2>stderr.txt";
        const int rc = std::system(cmd.c_str());
        Outcome r;
        r.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
        const std::string err = read_file(dir / "stderr.txt");
        r.err = without_times(err.substr(0, err.find("vx3260-emu summary\n")));
        return r;
    }
    // show --out preview.png of a 400x300 panel: what it shows, its box.
    Box preview(std::vector<std::string> args, const std::string& panel = "400x300") {
        args.insert(args.begin(), "show");
        for (const std::string a : {"--out", "preview.png", "--panel"})
            args.push_back(a);
        args.push_back(panel);
        const Outcome r = run({}, args);
        EXPECT_EQ(r.status, 0) << r.err;
        auto png = vx3260::test::read_gray_png_file(dir / "preview.png");
        EXPECT_TRUE(png.ok()) << (png.ok() ? "" : png.error());
        return png.ok() ? dark_box(*png) : Box{};
    }
    std::string secrets(const std::string& name, const std::string& text, mode_t mode) {
        const std::string path = dir.write(name, text);
        ::chmod(path.c_str(), mode);
        return path;
    }

    TempDir dir;
    vx3260::test::PageServer pages;
};

TEST_F(ShowPage, PreviewHasTheBoxAtItsPixels) {
    const std::string url = pages.url("/box.html");
    EXPECT_TRUE(near(preview({url, "--dither", "none"}), kBox));
    EXPECT_TRUE(near(preview({url, "--zoom", "2"}, "800x600"),
                     Box{2 * kBox.x, 2 * kBox.y, 2 * kBox.w, 2 * kBox.h}));
    // In an area: rendered at the area's size, white around it.
    EXPECT_TRUE(near(preview({url, "--area", "40,30,320,240"}),
                     Box{40 + kBox.x, 30 + kBox.y, kBox.w, kBox.h}));
    // A quarter turn renders the page at the turned size: 300 x 400, turned.
    EXPECT_TRUE(
        near(preview({url, "--rotate", "90"}), Box{400 - kBox.y - kBox.h, kBox.x, kBox.h, kBox.w}));
    // A local file by its path.
    const std::string file =
        dir.write("page.html", vx3260::test::page_of(vx3260::test::box_div(kBox)));
    EXPECT_TRUE(near(preview({file}), kBox));
}

TEST_F(ShowPage, HeadersAndSecretsReachTheServer) {
    const std::string url = pages.url("/bearer.html");
    const std::string good =
        secrets("good", "# the dashboard\n[dash]\nheader = Authorization: Bearer T\n", 0600);
    EXPECT_TRUE(near(preview({url, "--header", "Authorization: Bearer T"}), kBox));
    EXPECT_TRUE(near(preview({url, "--secret", "dash", "--secrets", good}), kBox));
    EXPECT_TRUE(near(preview({pages.url("/cookie.html"), "--secret", "dash", "--secrets",
                              secrets("cookie", "[dash]\ncookie = who=me\n", 0600)}),
                     kBox));
    struct Case {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{url}, "HTTP 401: " + url},
        {{url, "--header", "Authorization: Bearer wrong"}, "HTTP 401: " + url},
        {{url, "--secret", "dash", "--secrets",
          secrets("open", "[dash]\nheader = Authorization: Bearer T\n", 0644)},
         dir / "open" + ": group or others have access to it (chmod 600 " + (dir / "open") + ")"},
        {{url, "--secret", "other", "--secrets", secrets("dash", "[dash]\n", 0600)},
         "--secret: no [other] in " + (dir / "dash")},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {"show", "--out", "x.png"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const Outcome r = run({}, args);
        EXPECT_EQ(r.status, 1) << c.err;
        EXPECT_EQ(r.err, "vx3260: " + c.err + "\n");
        EXPECT_EQ(r.err.find("Bearer T"), std::string::npos) << "a secret in a message";
    }
}

TEST_F(ShowPage, WaitForTheScriptsBox) {
    const std::string url = pages.url("/late.html");
    EXPECT_EQ(preview({url}), kBox) << "taken at the load, before the script's box";
    EXPECT_EQ(preview({url, "--wait-for", "#late"}),
              (Box{kLate.x, kBox.y, kBox.x + kBox.w - kLate.x, kLate.y + kLate.h - kBox.y}));
}

TEST_F(ShowPage, FailuresAreOneLine) {
    TempDir bin; // nothing but what the launcher needs
    ASSERT_EQ(::symlink("/usr/bin/timeout", (bin / "timeout").c_str()), 0);
    struct Case {
        std::vector<std::string> args;
        std::string env;
        int status;
        std::string err;
    } cases[] = {
        {{pages.url("/never.html"), "--timeout", "2"},
         "",
         1,
         "page did not finish loading in 2 s: " + pages.url("/never.html")},
        {{pages.url("/box.html")},
         "PATH=" + bin.path(),
         1,
         "chromium not found: install it with apt-get install chromium"},
        {{pages.url("/box.html"), "--zoom", "8"}, "", 2, "--zoom: 8 is not from 0.25 to 4"},
        {{pages.url("/box.html"), "--header", "Authorization"},
         "",
         2,
         "--header: a header is 'Name: value'"},
        {{"photo.png", "--wait-for", "#x"},
         "",
         2,
         "--wait-for: only for a web page (http://, https://, file:// or a .html file), not for "
         "the picture photo.png"},
        {{"photo.png", "--delay", "10"},
         "",
         2,
         "--delay: only for a web page (http://, https://, file:// or a .html file), not for "
         "the picture photo.png"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {"show", "--out", "x.png"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const Outcome r = run({}, args, c.env);
        EXPECT_EQ(r.status, c.status) << c.err;
        EXPECT_EQ(r.err, "vx3260: " + c.err + "\n");
    }
    // Dialogs do not stop a page.
    EXPECT_EQ(preview({pages.url("/dialog.html")}), kBox);
}

TEST_F(ShowPage, PutsThePageOnThePanel) {
    const std::string url = pages.url("/box.html");
    const Outcome r = run({"--panel", "320x240"}, {"show", url});
    ASSERT_EQ(r.status, 0) << r.err;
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
    in.get();
    frame.pixels.assign(std::istreambuf_iterator<char>(in), {});
    ASSERT_EQ(magic, "P5");
    ASSERT_EQ(frame.pixels.size(), std::size_t{320} * 240);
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
