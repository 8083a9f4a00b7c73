// `vx3260 play` as a service runs it: the real program under the real
// emulator launcher, signals from outside, files changed under it, a real
// nginx for a playlist that lives on a web server. Checked: the log lines,
// the exit status, what reached the controller and the frames on the panel.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "fixtures.h"
#include "nginx.h"
#include "page_server.h"
#include "play_running.h"
#include "vx3260/test/cross_args.h"
#include "vx3260/test/files.h"

namespace {

using vx3260::remote::test::Nginx;
using vx3260::test::cross_args;
using vx3260::test::read_file;
using vx3260::test::replace_file;
using vx3260::test::TempDir;
using vx3260::test::play::bytes_text;
using vx3260::test::play::count;
using vx3260::test::play::http_get;
using vx3260::test::play::playlist;
using vx3260::test::play::Running;
using vx3260::test::play::shade;
using namespace std::chrono_literals;

// The frames the emulator wrote: each one a whole PGM of the panel.
int whole_frames(const std::string& dir, std::size_t pixels) {
    int n = 0;
    for (int i = 1;; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "/emu/frame-%04d.pgm", i);
        struct stat st {};
        if (::stat((dir + name).c_str(), &st) != 0)
            return n;
        EXPECT_GE(static_cast<std::size_t>(st.st_size), pixels) << name;
        ++n;
    }
}

class Play : public testing::Test {
  protected:
    TempDir dir;
    std::string file(const std::string& name) const { return dir / name; }
    void picture(const std::string& name, unsigned seed) {
        replace_file(file(name), bytes_text(vxpicturetest::encode_png(shade(160, 120, seed))));
    }
};

// One pass: what can be shown is shown, everything else is named once and
// skipped (a missing file, a FIFO that must not stall the player, a folder);
// the last picture stays; SIGTERM ends it with status 0.
TEST_F(Play, ShowsWhatItCanSkipsTheRestAndStopsCleanly) {
    picture("a.png", 0);
    replace_file(file("b.jpg"), bytes_text(vxpicturetest::encode_jpeg(shade(120, 160, 99), 90)));
    ASSERT_EQ(mkfifo(file("fifo.png").c_str(), 0600), 0);
    std::filesystem::create_directory(file("folder.png"));
    replace_file(file("list.xml"),
                 playlist("<img>a.png</img><img>fifo.png</img><img>missing.png</img>"
                          "<img>folder.png</img><img>b.jpg</img>",
                          0, false));
    Running p(dir.path(), {"--panel", "320x240"}, {"list.xml"});
    ASSERT_TRUE(p.wait_for("INFO: shown: b.jpg")) << p.out() << p.err();
    EXPECT_EQ(p.stop(), 0) << p.err();
    const std::string out = p.out();
    const std::string pics = "./"; // the folder of list.xml, as named
    for (const std::string& line : std::vector<std::string>{
             "INFO: shown: a.png (full, mode 2, ",
             "WARN: skipped: " + pics + "fifo.png: not a regular file",
             "WARN: skipped: cannot open " + pics + "missing.png: No such file or directory",
             "WARN: skipped: " + pics + "folder.png: not a regular file", "INFO: stopped"})
        EXPECT_EQ(count(out, line), 1) << line << "\n" << out;
    const std::string err = p.err();
    EXPECT_EQ(err.substr(0, err.find("vx3260-emu summary")), "")
        << "nothing for people on standard error while it plays";
    EXPECT_EQ(whole_frames(dir.path(), 320 * 240), 2);
}

// SIGTERM while a picture is on the wire: the whole picture is loaded and
// refreshed, then the player ends with status 0.
TEST_F(Play, StopDuringATransferFinishesThePicture) {
    picture("a.png", 0);
    replace_file(file("list.xml"), playlist("<img>a.png</img>", 0, false));
    // Modelled time slept: 4096 x 2048 pixels take about 0.2 s to load.
    Running p(dir.path(), {"--realtime", "--panel", "4096x2048"}, {"list.xml"});
    ASSERT_TRUE(p.wait_for("WRITE_MEM", 1, 60s, "emu/commands.log")) << p.out() << p.err();
    EXPECT_EQ(p.stop(), 0) << p.out() << p.err();
    const std::string log = p.log();
    EXPECT_EQ(count(log, " WRITE_MEM "), 137) << "4096 x 2048 in rows of 15";
    EXPECT_EQ(count(log, " DISPLAY_AREA "), 1);
    EXPECT_EQ(whole_frames(dir.path(), 4096 * 2048), 1);
    EXPECT_EQ(count(p.out(), "INFO: stopped"), 1) << p.out();
}

// The controller gone in the middle: one line, status 1 (systemd restarts
// the service, which finds the controller again).
TEST_F(Play, ControllerGoneEndsWithStatusOne) {
    picture("a.png", 0);
    picture("b.png", 80);
    replace_file(file("list.xml"), playlist("<img>a.png</img><img>b.png</img>", 0, true));
    Running p(dir.path(), {"--panel", "320x240", "--fault", "disconnect@30"}, {"list.xml"});
    EXPECT_EQ(p.stop(0), 1) << p.out() << p.err();
    const std::string out = p.out();
    EXPECT_EQ(count(out, "ERROR: controller: /dev/sg0: "), 1) << out;
    EXPECT_NE(out.find("; stopping"), std::string::npos) << out;
}

// A bus reset or a power event between two pictures: the controller answers
// the next request with UNIT ATTENTION; the player issues it once more and
// plays on, with no error line. Two in a row end it as any failure does.
TEST_F(Play, UnitAttentionIsIssuedOnceMoreAndThePlayerGoesOn) {
    picture("a.png", 0);
    picture("b.png", 80);
    replace_file(file("list.xml"), playlist("<img>a.png</img><img>b.png</img>", 0, false));
    {
        Running p(dir.path(), {"--panel", "320x240", "--fault", "unit-attention@2:op=0x94"},
                  {"list.xml"});
        ASSERT_TRUE(p.wait_for("INFO: shown: b.png")) << p.out() << p.err();
        EXPECT_EQ(p.stop(), 0) << p.out() << p.err();
        EXPECT_EQ(count(p.out(), "ERROR"), 0) << p.out();
        EXPECT_EQ(count(p.log(), " DISPLAY_AREA "), 3) << "two refreshes, the second issued twice";
        EXPECT_EQ(whole_frames(dir.path(), 320 * 240), 2);
    }
    Running p(dir.path(),
              {"--panel", "320x240", "--fault", "unit-attention@2:op=0x94", "--fault",
               "unit-attention@3:op=0x94"},
              {"list.xml"});
    EXPECT_EQ(p.stop(0), 1) << p.out() << p.err();
    EXPECT_EQ(count(p.out(), "ERROR: controller: /dev/sg0: "), 1) << p.out();
}

// The playlist replaced under the player (by a rename, as editors and
// deployment tools do) and a picture rewritten in place: both reach the
// panel within seconds.
TEST_F(Play, ChangesArePickedUpWithinSeconds) {
    picture("a.png", 0);
    picture("b.png", 80);
    replace_file(file("list.xml"), playlist("<img>a.png</img>", 0, false));
    Running p(dir.path(), {"--panel", "320x240"}, {"list.xml"});
    ASSERT_TRUE(p.wait_for("INFO: shown: a.png")) << p.out() << p.err();
    replace_file(file("list.xml"), playlist("<img>b.png</img>", 0, false));
    ASSERT_TRUE(p.wait_for("INFO: shown: b.png", 1, 10s)) << p.out();
    {
        std::ofstream in_place(file("b.png"), std::ios::binary | std::ios::trunc);
        in_place << bytes_text(vxpicturetest::encode_png(shade(160, 120, 200)));
    }
    ASSERT_TRUE(p.wait_for("INFO: shown: b.png", 2, 10s)) << p.out();
    EXPECT_EQ(p.stop(), 0);
    EXPECT_EQ(whole_frames(dir.path(), 320 * 240), 3);
}

// Command lines that cannot work: one line, status 2, nothing sent.
TEST_F(Play, UsageErrors) {
    replace_file(file("list.xml"), playlist("<img>a.png</img>", 0, false));
    std::filesystem::create_directory(file("folder.xml"));
    ASSERT_EQ(mkfifo(file("fifo.xml").c_str(), 0600), 0);
    const struct {
        std::vector<std::string> args;
        std::string line;
    } cases[] = {
        {{"list.xml", "--cache", "c"},
         "vx3260: --cache: only for a playlist from a web server (a URL, or a file with a "
         "<source> element)\n"},
        {{"http://127.0.0.1:9/x.xml", "--every", "5"}, "vx3260: --every: at least 10 seconds\n"},
        {{"http://127.0.0.1:9/x.xml", "--pictures", "p"},
         "vx3260: --pictures: the pictures of a remote playlist are in its cache\n"},
        {{"folder.xml"},
         "vx3260: folder.xml: a folder; the playlist is a file (or an http:// or https:// "
         "URL)\n"},
        {{"fifo.xml"},
         "vx3260: fifo.xml: not a regular file; the playlist is a file (or an "
         "http:// or https:// URL)\n"},
        {{"list.xml", "--status", "99999"},
         "vx3260: --status: '99999' is not [ADDR:]PORT (a port from 1 to 65535)\n"},
        {{"list.xml", "--status", "0"},
         "vx3260: --status: '0' is not [ADDR:]PORT (a port from 1 to 65535)\n"},
        {{"list.xml", "--status", "127.0.0.1:http"},
         "vx3260: --status: '127.0.0.1:http' is not [ADDR:]PORT (a port from 1 to 65535)\n"},
    };
    for (const auto& c : cases) {
        Running p(dir.path(), {"--panel", "320x240"}, c.args);
        EXPECT_EQ(p.stop(0), 2) << c.args[0];
        const std::string err = p.err();
        EXPECT_EQ(err.substr(0, err.find("vx3260-emu summary")), c.line);
        EXPECT_EQ(count(p.log(), " WRITE_MEM "), 0);
    }
}

// The playlist's name taken by a folder while it plays (a link renamed
// into place): one line, the last good playlist plays on, and SIGTERM
// still ends it with status 0.
TEST_F(Play, PlaylistThatBecomesAFolderKeepsTheLastGoodOne) {
    picture("a.png", 0);
    picture("b.png", 80);
    replace_file(file("list.xml"), playlist("<img>a.png</img><img>b.png</img>", 0, true));
    Running p(dir.path(), {"--panel", "320x240"}, {"list.xml"});
    ASSERT_TRUE(p.wait_for("INFO: shown: b.png")) << p.out() << p.err();
    std::filesystem::create_directory(file("folder"));
    std::filesystem::create_symlink("folder", file("link"));
    std::filesystem::rename(file("link"), file("list.xml"));
    ASSERT_TRUE(p.wait_for("WARN: reload: cannot read list.xml: Is a directory; the last good "
                           "playlist goes on playing",
                           1, 10s))
        << p.out() << p.err();
    const int shown = count(p.out(), "INFO: shown: ");
    ASSERT_TRUE(p.wait_for("INFO: shown: ", shown + 2, 10s)) << p.out() << p.err();
    EXPECT_EQ(p.stop(), 0) << p.out() << p.err();
    EXPECT_EQ(count(p.out(), "WARN: reload: "), 1) << p.out();
}

// A waveform mode the controller has not, file-wide, and INIT on a picture:
// each named when the playlist is read, the pictures shown in the default
// mode, and a missing picture reported as missing.
TEST_F(Play, ModesThatShowNoPictureAreNamedAtReadTime) {
    picture("a.png", 0);
    picture("b.png", 80);
    replace_file(file("list.xml"),
        "<signage>\n  <epd>\n    <image_path></image_path>\n    <dwell_time>0</dwell_time>\n"
        "    <waveform_mode>9</waveform_mode>\n    <en_slide_show>0</en_slide_show>\n"
        "    <image_name>\n      <img>a.png</img>\n      <img>missing.png</img>\n"
        "      <img mode=\"init\">b.png</img>\n    </image_name>\n  </epd>\n</signage>\n");
    Running p(dir.path(), {"--panel", "320x240"}, {"list.xml"});
    ASSERT_TRUE(p.wait_for("INFO: finished: ")) << p.out() << p.err();
    EXPECT_EQ(p.stop(), 0) << p.err();
    const std::string out = p.out();
    for (const std::string& line : std::vector<std::string>{
             "WARN: list.xml:5: <waveform_mode>: '9' is not a waveform mode of the controller (1 "
             "DU, 2 GC16, 3 GL16, 4 A2, 5 DU4); using 2 (GC16)\n",
             "WARN: list.xml:10: <img>: mode=\"init\": INIT clears the panel and ignores the "
             "picture; ignored\n",
             "INFO: shown: a.png (full, mode 2, ",
             "WARN: skipped: cannot open ./missing.png: No such file or directory\n",
             "INFO: shown: b.png (full, mode 2, "})
        EXPECT_EQ(count(out, line), 1) << line << "\n" << out;
    EXPECT_EQ(count(out, "waveform mode '"), 0) << out;
    EXPECT_EQ(whole_frames(dir.path(), 320 * 240), 2);
}

// The first start with nothing cached: waiting for the first download is
// no error; the source's warnings reach the status page with their time,
// its fields under readable labels.
TEST_F(Play, FirstStartOfARemotePlaylistAwaitsItsDownload) {
    Nginx server; // serves nothing yet: the playlist is a 404
    const int status_port = Nginx::free_port();
    Running p(dir.path(), {"--panel", "320x240"},
              {server.url("lobby/signage.xml"), "--cache", file("cache"), "--every", "10",
               "--status", std::to_string(status_port)});
    ASSERT_TRUE(p.wait_for("WARN: source: ")) << p.out() << p.err();
    const std::string out = p.out();
    EXPECT_EQ(count(out, "ERROR: "), 0) << out;
    EXPECT_EQ(count(out, "/playlist.xml is not there yet; waiting for it\n"), 1) << out;
    const auto status =
        nlohmann::json::parse(http_get(status_port, "/status.json"), nullptr, false);
    ASSERT_TRUE(status.is_object()) << http_get(status_port, "/status.json");
    bool found = false;
    for (const auto& w : status.value("warning_list", nlohmann::json::array()))
        if (w.value("line", "").rfind("WARN: source: ", 0) == 0) {
            found = true;
            EXPECT_GT(w.value("at", 0), 0) << w.dump();
            EXPECT_NE(w.value("at_local", ""), "") << w.dump();
        }
    EXPECT_TRUE(found) << status.dump();
    bool labelled = false;
    for (const auto& f : status.value("extra_list", nlohmann::json::array()))
        labelled = labelled ||
                   (f.value("key", "") == "source" && f.value("label", "") == "Remote playlist" &&
                    f.value("value", "") == server.url("lobby/signage.xml"));
    EXPECT_TRUE(labelled) << status.dump();
    const std::string page = http_get(status_port, "/");
    EXPECT_NE(page.find("<dt>Last check</dt>"), std::string::npos) << page;
    EXPECT_EQ(p.stop(), 0) << p.out() << p.err();
}

// A playlist on a web server: the first content is fetched and shown, a
// change reaches the panel within one interval, and with the server gone
// a restarted player shows the cached content at once.
TEST_F(Play, RemotePlaylistFromAWebServer) {
    Nginx server;
    server.put("lobby/p.png", bytes_text(vxpicturetest::encode_png(shade(160, 120, 0))));
    server.put("lobby/q.png", bytes_text(vxpicturetest::encode_png(shade(160, 120, 90))));
    server.put("lobby/signage.xml", playlist("<img>p.png</img>", 0, false));
    const std::vector<std::string> args = {server.url("lobby/signage.xml"), "--cache",
                                           file("cache"), "--every", "10"};
    {
        const int status_port = Nginx::free_port();
        std::vector<std::string> with_status = args;
        with_status.insert(with_status.end(), {"--status", std::to_string(status_port)});
        Running p(dir.path(), {"--panel", "320x240"}, with_status);
        ASSERT_TRUE(p.wait_for("INFO: shown: p.png")) << p.out() << p.err();
        // The status page names the source and its last check.
        const auto status =
            nlohmann::json::parse(http_get(status_port, "/status.json"), nullptr, false);
        ASSERT_TRUE(status.is_object()) << http_get(status_port, "/status.json");
        EXPECT_EQ(status["extra"].value("source", ""), args[0]) << status.dump();
        EXPECT_NE(status["extra"].value("last_check", ""), "") << status.dump();
        server.put("lobby/signage.xml", playlist("<img>q.png</img>", 0, false));
        ASSERT_TRUE(p.wait_for("INFO: shown: q.png", 1, 20s)) << p.out();
        EXPECT_EQ(p.stop(), 0) << p.out() << p.err();
    }
    server.stop();
    {
        Running p(dir.path(), {"--panel", "320x240"}, args);
        ASSERT_TRUE(p.wait_for("INFO: shown: q.png", 1, 10s)) << p.out() << p.err();
        EXPECT_EQ(p.stop(), 0) << p.out() << p.err();
    }
}

// ---- <page> items: real Chromium, pages served by the test ----

using PageServer = vx3260::test::RouteServer;

// White, a black box at 40,30 (80x60), and `text` in a box at 200,150
// (80x40): on a 320x240 panel at zoom 1, CSS pixels are panel pixels.
std::string box_page(const std::string& text) {
    return "<!doctype html><html><body style=\"margin:0;background:#fff\">"
           "<div style=\"position:absolute;left:40px;top:30px;width:80px;height:60px;"
           "background:#000\"></div><div style=\"position:absolute;left:200px;top:150px;"
           "width:80px;height:40px;overflow:hidden;font:bold 30px monospace;color:#000\">" +
           text + "</div></body></html>";
}

void counting_page(httplib::Server& server, std::atomic<int>& served) {
    server.Get("/count", [&served](const httplib::Request&, httplib::Response& res) {
        res.set_content(box_page(std::to_string(++served)), "text/html");
    });
}

std::string page_playlist(const std::string& items, const std::string& extra = "") {
    return "<signage><epd><image_path></image_path><dwell_time>0</dwell_time>"
           "<waveform_mode>2</waveform_mode><en_slide_show>1</en_slide_show>" +
           extra + "<image_name>" + items + "</image_name></epd></signage>\n";
}

// The pixel at x, y of the emulator's frame N (a PGM of the panel).
int frame_pixel(const std::string& dir, int n, int x, int y, int width) {
    char name[32];
    std::snprintf(name, sizeof name, "/emu/frame-%04d.pgm", n);
    const std::string pgm = read_file(dir + name);
    std::size_t at = 0;
    for (int line = 0; line < 3 && at != std::string::npos; ++line)
        at = pgm.find('\n', at) + 1;
    const std::size_t i = at + static_cast<std::size_t>(y * width + x);
    return at == 0 || i >= pgm.size() ? -1 : static_cast<unsigned char>(pgm[i]);
}

struct Area {
    int x = 0, y = 0, w = 0, h = 0;
};

// The rectangles of the refreshes the controller was asked for, in order.
std::vector<Area> refresh_areas(const std::string& log) {
    std::vector<Area> areas;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        if (line.find(" DISPLAY_AREA ") == std::string::npos)
            continue;
        Area a;
        if (std::sscanf(line.substr(line.find(" x=")).c_str(), " x=%d y=%d w=%d h=%d", &a.x, &a.y,
                        &a.w, &a.h) == 4)
            areas.push_back(a);
    }
    return areas;
}

class PlayPages : public Play {};

// A page shows as a picture does; rendered again every second, only the
// box whose text changes is sent. Its name on the log and the status page
// has no query (which may hold a token).
TEST_F(PlayPages, PageShowsAndOnlyWhatChangesIsSentAgain) {
    std::atomic<int> served{0};
    PageServer server([&](httplib::Server& s, PageServer&) { counting_page(s, served); });
    const std::string url = server.url("/count");
    replace_file(file("list.xml"),
                 page_playlist("<page every=\"1\" dither=\"none\">" + url + "?token=abc</page>",
                               "<refresh partial=\"25\"/>"));
    const int status_port = Nginx::free_port();
    Running p(dir.path(), {"--panel", "320x240"},
              {"list.xml", "--status", std::to_string(status_port)});
    ASSERT_TRUE(p.wait_for("INFO: shown: " + url + " (full")) << p.out() << p.err();
    ASSERT_TRUE(p.wait_for("INFO: shown: " + url + " (partial", 3)) << p.out() << p.err();
    const auto status =
        nlohmann::json::parse(http_get(status_port, "/status.json"), nullptr, false);
    EXPECT_EQ(p.stop(), 0) << p.out() << p.err();
    ASSERT_TRUE(status.is_object());
    EXPECT_EQ(status.value("current", ""), url) << status.dump();
    EXPECT_EQ(status.dump().find("token"), std::string::npos) << status.dump();
    EXPECT_EQ(p.out().find("token"), std::string::npos) << p.out();
    EXPECT_EQ(frame_pixel(dir.path(), 1, 80, 60, 320), 0) << "inside the black box";
    EXPECT_GE(frame_pixel(dir.path(), 1, 10, 10, 320), 0xf0) << "white around it";
    const std::vector<Area> areas = refresh_areas(p.log());
    ASSERT_GE(areas.size(), 4u) << p.log();
    EXPECT_EQ(areas[0].w * areas[0].h, 320 * 240);
    for (std::size_t i = 1; i < areas.size(); ++i) {
        const Area& a = areas[i];
        EXPECT_TRUE(a.x >= 200 && a.y >= 150 && a.x + a.w <= 280 && a.y + a.h <= 190)
            << i << ": " << a.w << "x" << a.h << "+" << a.x << "+" << a.y;
    }
}

// A page that never answers: one line, the picture before it stays on the
// panel, and the show goes on (then rests: nothing new to show).
TEST_F(PlayPages, PageThatNeverAnswersLeavesThePanelAsItWas) {
    picture("a.png", 0);
    PageServer server([](httplib::Server& s, PageServer& self) {
        s.Get("/hold", [&self](const httplib::Request&, httplib::Response& res) {
            self.hold();
            res.set_content(box_page("late"), "text/html");
        });
    });
    const std::string url = server.url("/hold");
    replace_file(file("list.xml"),
                 page_playlist("<img>a.png</img><page timeout=\"2\">" + url + "</page>"));
    Running p(dir.path(), {"--panel", "320x240"}, {"list.xml"});
    ASSERT_TRUE(p.wait_for("INFO: resting: ")) << p.out() << p.err();
    EXPECT_EQ(p.stop(), 0) << p.out() << p.err();
    const std::string out = p.out();
    EXPECT_EQ(count(out, "WARN: "), 1) << out;
    EXPECT_EQ(count(out, "WARN: skipped: " + url + ": "), 1) << out;
    EXPECT_EQ(whole_frames(dir.path(), 320 * 240), 1) << "a.png stays";
}

// The browser killed under the player: started again with one line, and
// the page goes on reaching the panel.
TEST_F(PlayPages, BrowserKilledIsStartedAgain) {
    std::atomic<int> served{0};
    PageServer server([&](httplib::Server& s, PageServer&) { counting_page(s, served); });
    const std::string url = server.url("/count");
    replace_file(file("list.xml"), page_playlist("<page every=\"1\">" + url + "</page>"));
    Running p(dir.path(), {"--panel", "320x240"}, {"list.xml"});
    const std::string started = "INFO: page: browser started (pid ";
    ASSERT_TRUE(p.wait_for(started)) << p.out() << p.err();
    ASSERT_TRUE(p.wait_for("INFO: shown: " + url, 2)) << p.out() << p.err();
    const std::string out = p.out();
    const int pid = std::atoi(out.c_str() + out.find(started) + started.size());
    ASSERT_GT(pid, 0) << out;
    ASSERT_EQ(kill(pid, SIGKILL), 0);
    const std::string again = "WARN: page: the browser (pid " + std::to_string(pid) +
                              ") ended or outgrew its memory; started again (pid ";
    ASSERT_TRUE(p.wait_for(again)) << p.out() << p.err();
    const int shown = count(p.out(), "INFO: shown: " + url);
    ASSERT_TRUE(p.wait_for("INFO: shown: " + url, shown + 1)) << p.out() << p.err();
    EXPECT_EQ(p.stop(), 0) << p.out() << p.err();
    EXPECT_EQ(count(p.out(), again), 1) << p.out();
    EXPECT_EQ(count(p.out(), "ERROR"), 0) << p.out();
}

// No browser installed: the pages are skipped with one line for them all,
// the pictures play.
TEST_F(PlayPages, WithoutABrowserPicturesStillPlay) {
    picture("a.png", 0);
    picture("b.png", 80);
    replace_file(file("list.xml"),
                 page_playlist("<img>a.png</img><page>http://127.0.0.1:9/one</page>"
                               "<img>b.png</img><page>page.html</page>"));
    const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
    setenv("PATH", dir.path().c_str(), 1); // a folder without chromium
    Running p(dir.path(), {"--panel", "320x240"}, {"list.xml"});
    setenv("PATH", path.c_str(), 1);
    ASSERT_TRUE(p.wait_for("INFO: shown: b.png", 3)) << p.out() << p.err();
    EXPECT_EQ(p.stop(), 0) << p.out() << p.err();
    const std::string out = p.out();
    EXPECT_EQ(count(out, "WARN: "), 1) << out;
    EXPECT_EQ(count(out, "WARN: skipped: every page: cannot start the browser: "), 1) << out;
    EXPECT_GE(count(out, "INFO: shown: a.png"), 3) << out;
}

// A page behind a token: the secret's header reaches the server, a name
// the file has not and a file others can read skip the page with one
// line, and the token is never on the log.
TEST_F(PlayPages, SecretsReachThePageAndNeverTheLog) {
    const std::string token = "Bearer s3cr3t-t0ken-4711";
    PageServer server([&](httplib::Server& s, PageServer&) {
        s.Get("/auth", [token](const httplib::Request& req, httplib::Response& res) {
            if (req.get_header_value("Authorization") != token) {
                res.status = 401;
                return;
            }
            res.set_content(box_page("ok"), "text/html");
        });
    });
    const std::string url = server.url("/auth");
    replace_file(file("secrets"), "# the lobby's dashboard\n[dash]\nheader = Authorization: " +
                                      token + "\n");
    ASSERT_EQ(chmod(file("secrets").c_str(), 0600), 0);
    replace_file(file("list.xml"),
                 page_playlist("<page secret=\"dash\">" + url + "</page><page secret=\"nope\">" +
                               url + "?b</page><page>" + url + "?c</page>"));
    {
        Running p(dir.path(), {"--panel", "320x240"}, {"list.xml", "--secrets", "secrets"});
        ASSERT_TRUE(p.wait_for("INFO: resting: ")) << p.out() << p.err();
        EXPECT_EQ(p.stop(), 0) << p.out() << p.err();
        const std::string out = p.out();
        EXPECT_EQ(count(out, "INFO: shown: " + url + " (full"), 1) << out;
        EXPECT_EQ(count(out, "WARN: skipped: " + url + ": secret 'nope' is not in secrets\n"), 1)
            << out;
        EXPECT_EQ(count(out, "WARN: skipped: " + url + ": "), 2) << "nope, and the 401\n" << out;
        EXPECT_NE(out.find("401"), std::string::npos) << out;
        EXPECT_EQ(out.find("s3cr3t"), std::string::npos) << out;
        EXPECT_EQ(frame_pixel(dir.path(), 1, 80, 60, 320), 0);
    }
    ASSERT_EQ(chmod(file("secrets").c_str(), 0644), 0);
    Running p(dir.path(), {"--panel", "320x240"}, {"list.xml", "--secrets", "secrets"});
    ASSERT_TRUE(p.wait_for("INFO: waiting: ")) << p.out() << p.err();
    EXPECT_EQ(p.stop(), 0) << p.out() << p.err();
    const std::string out = p.out();
    EXPECT_EQ(count(out, "WARN: skipped: " + url + ": secret 'dash': secrets: group or others "
                         "have access to it"),
              1)
        << out;
    EXPECT_EQ(out.find("s3cr3t"), std::string::npos) << out;
}

// SIGTERM while a page is being rendered (one that would take ten
// minutes): the render is ended with the browser, the player exits 0.
TEST_F(PlayPages, StopWhileAPageRendersEndsAtOnce) {
    std::atomic<int> asked{0};
    PageServer server([&](httplib::Server& s, PageServer& self) {
        s.Get("/hold", [&](const httplib::Request&, httplib::Response& res) {
            ++asked;
            self.hold();
            res.set_content(box_page("late"), "text/html");
        });
    });
    replace_file(file("list.xml"),
                 page_playlist("<page timeout=\"600\">" + server.url("/hold") + "</page>"));
    Running p(dir.path(), {"--panel", "320x240"}, {"list.xml"});
    for (int i = 0; i < 6000 && asked == 0; ++i)
        std::this_thread::sleep_for(10ms);
    ASSERT_GT(asked.load(), 0) << p.out() << p.err();
    EXPECT_EQ(p.stop(), 0) << p.out() << p.err();
    EXPECT_EQ(count(p.out(), "INFO: stopped"), 1) << p.out();
    EXPECT_EQ(count(p.out(), "ERROR"), 0) << p.out();
}

} // namespace
