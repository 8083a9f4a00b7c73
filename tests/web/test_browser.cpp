// The page renderer with a real headless Chromium and pages served by the
// test on 127.0.0.1.
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "page_server.h"
#include "vx3260/test/files.h"
#include "vx3260/web/browser.h"

namespace {

using namespace std::chrono_literals;
using vx3260::test::Box;
using vx3260::test::dark_box;
using vx3260::test::kBox;
using vx3260::test::kLate;
using vx3260::test::PageServer;
using vx3260::test::TempDir;
using vx3260::web::Browser;
using vx3260::web::PageRequest;

bool have_chromium() {
    return ::access("/usr/bin/chromium", X_OK) == 0;
}

// A macro and not a function, because GTEST_SKIP returns from the function it stands in: it has to
// expand in the test body or in SetUp to leave the test out.
#define NEED_CHROMIUM()                                                                            \
    do {                                                                                           \
        if (!have_chromium())                                                                      \
            GTEST_SKIP() << "headless Chromium is not installed (apt-get install chromium)";       \
    } while (0)

// One browser and one page server for the tests that only render: starting
// Chromium is the slow part.
class Render : public ::testing::Test {
  protected:
    // Without Chromium both pointers stay null. That is enough, since SetUp then skips each test
    // of the suite before its body can use them.
    static void SetUpTestSuite() {
        if (!have_chromium())
            return;
        server_ = new PageServer;
        auto b = Browser::start({});
        ASSERT_TRUE(b.ok()) << b.error();
        // Ownership passes from the result to the static pointer; TearDownTestSuite deletes it.
        browser_ = b->release();
    }
    static void TearDownTestSuite() {
        delete browser_;
        delete server_;
        browser_ = nullptr;
        server_ = nullptr;
    }
    void SetUp() override { NEED_CHROMIUM(); }

    // The width and height are those of the finished picture, not of the page in CSS pixels. The
    // timeout of 10 s is generous, and tests that want to see it run out set their own.
    static PageRequest request(const std::string& path, std::uint32_t w = 400,
                               std::uint32_t h = 300) {
        PageRequest r;
        r.url = server_->url(path);
        r.width = w;
        r.height = h;
        r.timeout = 10s;
        return r;
    }
    // Uses EXPECT and not ASSERT, because ASSERT returns without a value and this function has a
    // Box to return. A failed render gives the all-zero box, so the caller's comparison fails as
    // well.
    static Box rendered_box(const PageRequest& r) {
        auto p = browser_->render(r);
        EXPECT_TRUE(p.ok()) << r.url << ": " << p.error();
        if (!p)
            return {};
        // The picture has exactly the size asked for, whatever the zoom.
        EXPECT_EQ(p->width, r.width);
        EXPECT_EQ(p->height, r.height);
        return dark_box(*p);
    }

    static inline PageServer* server_ = nullptr;
    static inline Browser* browser_ = nullptr;
};

// The zoom scales the box while the picture keeps the size asked for. At zoom 3 the box starts at
// 300, 150 and would be 600 x 240, but the 401 x 299 picture leaves 101 x 149 of it.
TEST_F(Render, BoxLandsOnItsPixelsAtEveryZoom) {
    struct Case {
        double zoom;
        std::uint32_t w, h;
        Box want;
    } cases[] = {
        {1.0, 400, 300, kBox},
        {2.0, 800, 600, {2 * kBox.x, 2 * kBox.y, 2 * kBox.w, 2 * kBox.h}},
        {0.5, 200, 150, {kBox.x / 2, kBox.y / 2, kBox.w / 2, kBox.h / 2}},
        // A size that is no whole number of CSS pixels at this zoom.
        // 134 x 100 CSS pixels, the picture cut to 401 x 299, and the box with it.
        {3.0, 401, 299, {3 * kBox.x, 3 * kBox.y, 401 - 3 * kBox.x, 299 - 3 * kBox.y}},
        {1.0, 250, 90, {kBox.x, kBox.y, 150, 40}}, // the box cut by the edges
    };
    for (const auto& c : cases) {
        auto r = request("/box.html", c.w, c.h);
        r.zoom = c.zoom;
        const Box got = rendered_box(r);
        // One pixel of play on each side, as scaled edges need not fall on whole pixels.
        EXPECT_TRUE(vx3260::test::near(got, c.want))
            << "zoom " << c.zoom << ": " << got.x << "," << got.y << " " << got.w << "x" << got.h;
    }
}

// The 401 and 403 answers carry a page of their own, which could be rendered; the status must make
// them fail all the same. The cases share one browser, so their order matters: the last one
// follows requests that did carry a header.
TEST_F(Render, StatusOfFourHundredAndUpFailsWithTheCode) {
    struct Case {
        std::string path;
        vx3260::web::Secret secret;
        std::string error; // empty: the box
    } cases[] = {
        {"/bearer.html", {}, "HTTP 401: "},
        {"/bearer.html", {{"Authorization: Bearer T"}, {}}, ""},
        {"/bearer.html", {{"Authorization: Bearer wrong"}, {}}, "HTTP 401: "},
        {"/cookie.html", {}, "HTTP 403: "},
        {"/cookie.html", {{}, {"who=me"}}, ""},
        {"/missing.html", {}, "HTTP 404: "},
        // The header of one request is not sent with the next.
        {"/bearer.html", {}, "HTTP 401: "},
    };
    for (const auto& c : cases) {
        auto r = request(c.path);
        r.secret = c.secret;
        auto p = browser_->render(r);
        if (c.error.empty()) {
            ASSERT_TRUE(p.ok()) << c.path << ": " << p.error();
            EXPECT_EQ(dark_box(*p), kBox) << c.path;
        } else {
            ASSERT_FALSE(p.ok()) << c.path;
            // The message ends in the full address, and nothing of the secret sent with the
            // request is in it.
            EXPECT_EQ(p.error(), c.error + r.url);
        }
    }
}

TEST_F(Render, WaitsForTheSelector) {
    auto r = request("/late.html");
    EXPECT_EQ(rendered_box(r), kBox) << "rendered at the load, before the script's box";
    // The script adds the box with this id 700 ms after the load, so the picture has to wait for
    // it.
    r.wait_for = "#late";
    // The smallest box around both: from x 20 to 300 and from y 50 to 240, which makes 280 x 190
    // at 20, 50.
    const Box both{kLate.x, kBox.y, kBox.x + kBox.w - kLate.x, kLate.y + kLate.h - kBox.y};
    EXPECT_EQ(rendered_box(r), both);
    r.wait_for = "#box"; // there from the start
    EXPECT_EQ(rendered_box(request("/box.html")), kBox);
    // An attribute selector that is never closed. It is reported as a bad selector instead of
    // being waited for until the timeout.
    r.wait_for = "div[";
    auto bad = browser_->render(r);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error(), "wait for 'div[': not a CSS selector this browser knows");
}

TEST_F(Render, DelayKeepsTheLatePartOut) {
    // The delay counts from the load; 2 s is well after the script's box.
    auto r = request("/late.html");
    // The late box comes 700 ms after the load, so it is in the picture: the left edge of the dark
    // area is its 20 and no longer the 100 of kBox.
    r.delay = 2000ms;
    EXPECT_EQ(rendered_box(r).x, kLate.x);
}

// alert, confirm and prompt each stop the page's script until they are answered. If nobody
// dismissed them, the load would not finish and the render would run into its timeout.
TEST_F(Render, DialogsAreDismissed) {
    EXPECT_EQ(rendered_box(request("/dialog.html")), kBox);
}

// The server moves the box by one pixel with each load. A difference of exactly 1 means one load
// for each render: a cached page would give 0, a page loaded twice 2.
TEST_F(Render, EveryRenderLoadsThePageAgain) {
    const Box first = rendered_box(request("/counter.html"));
    const Box second = rendered_box(request("/counter.html"));
    EXPECT_EQ(second.x, first.x + 1);
    EXPECT_EQ(second.y, kBox.y);
}

TEST_F(Render, LocalFilesByPathAndAddress) {
    TempDir dir;
    const std::string path =
        dir.write("a page#1.html", vx3260::test::page_of(vx3260::test::box_div(kBox)));
    auto r = request("/");
    r.url = path;
    EXPECT_EQ(rendered_box(r), kBox);
    r.url = "file://" + dir.path() + "/a%20page%231.html";
    EXPECT_EQ(rendered_box(r), kBox);
    r.url = dir / "missing.html";
    auto p = browser_->render(r);
    ASSERT_FALSE(p.ok());
    // rfind from position 0 asks whether the message starts with this text.
    EXPECT_EQ(p.error().rfind("could not load file://", 0), 0u) << p.error();
}

// Each load of /never.html leaves a handler waiting in hold() until the server is deleted at the
// end of the suite. The following cases and the renders between them must get through regardless.
TEST_F(Render, HostilePagesEndInOneLineAndTheBrowserGoesOn) {
    struct Case {
        std::string path;
        std::string wait_for;
        std::chrono::milliseconds timeout;
        std::string error;
    } cases[] = {
        {"/never.html", "", 2s, "page did not finish loading in 2 s: "},
        {"/never.html", "", 1500ms, "page did not finish loading in 1.5 s: "},
        {"/box.html", "#nothing", 1s, "page did not finish loading in 1 s: "},
        {"/away.html", "#nothing", 10s, "went on to another address: "},
    };
    for (const auto& c : cases) {
        auto r = request(c.path);
        r.wait_for = c.wait_for;
        r.timeout = c.timeout;
        auto p = browser_->render(r);
        ASSERT_FALSE(p.ok()) << c.path;
        // There are two forms of message. A timeout starts with "page" and ends in the address
        // asked for; a page that moved on starts with that address and ends in the new one, here
        // /box.html.
        if (c.error.back() == ' ' && c.error.rfind("page", 0) == 0)
            EXPECT_EQ(p.error(), c.error + r.url);
        else
            EXPECT_EQ(p.error(), r.url + " " + c.error + server_->url("/box.html"));
        EXPECT_TRUE(browser_->alive());
        // A full render after each failure shows that nothing of the failed page is left in the
        // way.
        EXPECT_EQ(rendered_box(request("/box.html")), kBox) << "after " << c.path;
    }
}

TEST_F(Render, RefusesWhatCannotBeRendered) {
    struct Case {
        std::uint32_t w, h;
        double zoom;
        std::string error;
    } cases[] = {
        {0, 300, 1, "page size 0x300: each side 1 to 32768 pixels"},
        {400, 40000, 1, "page size 400x40000: each side 1 to 32768 pixels"},
        {400, 300, 0.1, "zoom 0.100000: from 0.25 to 4"},
        {400, 300, 5, "zoom 5.000000: from 0.25 to 4"},
    };
    for (const auto& c : cases) {
        auto r = request("/box.html", c.w, c.h);
        r.zoom = c.zoom;
        auto p = browser_->render(r);
        ASSERT_FALSE(p.ok());
        EXPECT_EQ(p.error(), c.error);
    }
}

// ---- the browser's life ----

// The group's leader is reaped, and every process of the group goes (a
// SIGKILL takes effect a moment after kill() returns: they are given 20 s).
void expect_gone(pid_t pid) {
    // -1 means that pid is no longer a child of this process, so the browser's own code has
    // already waited for it. A zombie would give its pid here, a running child 0.
    EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1) << "the browser is not reaped";
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    // Signal 0 sends nothing and only asks whether the group still exists. The negative number
    // names the whole group, whose id is the pid of its leader.
    while (::kill(-pid, 0) == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(::kill(-pid, 0), -1);
    // kill() also gives -1 when it may not signal a process that is there; only ESRCH says that
    // the group is empty.
    EXPECT_EQ(errno, ESRCH) << "a process of the browser's group is left";
}

TEST(BrowserLife, EndsItsWholeProcessGroupAndItsProfile) {
    NEED_CHROMIUM();
    TempDir tmp;
    const char* old = std::getenv("TMPDIR");
    // Copied before setenv, which may make the pointer from getenv invalid.
    const std::string saved = old != nullptr ? old : "";
    ::setenv("TMPDIR", tmp.path().c_str(), 1);
    auto b = Browser::start({});
    // Put back before the first ASSERT, which could leave the test early and pass the changed
    // TMPDIR on to later tests.
    old != nullptr ? ::setenv("TMPDIR", saved.c_str(), 1) : ::unsetenv("TMPDIR");
    ASSERT_TRUE(b.ok()) << b.error();
    EXPECT_EQ(tmp.names().size(), 1u) << "the profile is in TMPDIR";
    // Noted now, because the Browser object is gone after reset().
    const pid_t pid = (*b)->pid();
    EXPECT_TRUE((*b)->alive());
    // More than 10 MiB, a low bar that a running Chromium clears easily.
    EXPECT_GT((*b)->resident_bytes(), std::size_t{10} << 20);
    b->reset();
    expect_gone(pid);
    EXPECT_TRUE(tmp.names().empty()) << "the temporary profile is removed";
}

TEST(BrowserLife, ProfileFolderIsPrivate) {
    NEED_CHROMIUM();
    TempDir tmp;
    const std::string dir = tmp / "profile";
    // Made readable for others on purpose: start() has to narrow the rights of a folder that
    // already exists to 0700.
    ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
    vx3260::web::BrowserOptions o;
    o.profile_dir = dir;
    auto b = Browser::start(o);
    ASSERT_TRUE(b.ok()) << b.error();
    struct stat st {};
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    b->reset();
    EXPECT_EQ(::stat(dir.c_str(), &st), 0) << "a given profile stays";
    o.profile_dir = tmp.write("file", "x");
    auto f = Browser::start(o);
    ASSERT_FALSE(f.ok());
    EXPECT_EQ(f.error(), o.profile_dir + ": not a folder (the browser's profile)");
}

// Needs no Chromium. First PATH leads to an empty folder and the program is looked for by name,
// then the options give a path with nothing there; each case has its own message.
TEST(BrowserLife, WithoutChromiumOneLineNamesThePackage) {
    TempDir empty;
    const std::string saved = std::getenv("PATH");
    ::setenv("PATH", empty.path().c_str(), 1);
    auto b = Browser::start({});
    ::setenv("PATH", saved.c_str(), 1);
    ASSERT_FALSE(b.ok());
    EXPECT_EQ(b.error(), "chromium not found: install it with apt-get install chromium");
    vx3260::web::BrowserOptions o;
    o.executable = empty / "chromium";
    b = Browser::start(o);
    ASSERT_FALSE(b.ok());
    EXPECT_EQ(b.error(), o.executable + ": no such program (the browser; install it with apt-get "
                                        "install chromium)");
}

TEST(BrowserLife, DeathMidRenderIsOneLineAndTheNextRenderStartsAnother) {
    NEED_CHROMIUM();
    auto b = Browser::start({});
    ASSERT_TRUE(b.ok()) << b.error();
    Browser& browser = **b;
    const pid_t first = browser.pid();
    // The page's server ends the browser while it waits for the page.
    httplib::Server server;
    server.Get("/end.html", [&](const httplib::Request&, httplib::Response& res) {
        ::kill(-first, SIGKILL);
        res.set_content("gone", "text/plain");
    });
    const int port = server.bind_to_any_port("127.0.0.1");
    std::thread t([&] { server.listen_after_bind(); });
    PageRequest r;
    r.url = "http://127.0.0.1:" + std::to_string(port) + "/end.html";
    r.width = 100;
    r.height = 100;
    auto p = browser.render(r);
    // The server is stopped and its thread joined before the first ASSERT: leaving the test with a
    // joinable std::thread would end the whole test program.
    server.stop();
    t.join();
    ASSERT_FALSE(p.ok());
    EXPECT_EQ(p.error(), "the browser ended while rendering " + r.url);
    // The browser stays down after the failed render; the next render() starts the new one, which
    // is why the pid differs below.
    EXPECT_FALSE(browser.alive());
    expect_gone(first);
    PageServer pages;
    r.url = pages.url("/box.html");
    r.width = 400;
    r.height = 300;
    auto again = browser.render(r);
    ASSERT_TRUE(again.ok()) << again.error();
    EXPECT_EQ(dark_box(*again), kBox);
    EXPECT_NE(browser.pid(), first);
    EXPECT_TRUE(browser.alive());
}

TEST(BrowserLife, OverTheMemoryLimitItStartsAgain) {
    NEED_CHROMIUM();
    vx3260::web::BrowserOptions o;
    o.memory_limit = 1; // always over
    auto b = Browser::start(o);
    ASSERT_TRUE(b.ok()) << b.error();
    PageServer pages;
    PageRequest r;
    r.url = pages.url("/box.html");
    r.width = 400;
    r.height = 300;
    // Noted before the render, which replaces the process because a limit of one byte is exceeded
    // at once. The picture must still come out right.
    const pid_t first = (*b)->pid();
    auto p = (*b)->render(r);
    ASSERT_TRUE(p.ok()) << p.error();
    EXPECT_EQ(dark_box(*p), kBox);
    EXPECT_NE((*b)->pid(), first);
    expect_gone(first);
}

} // namespace
