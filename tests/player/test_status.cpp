// The status model's JSON, page and PNG; the server over real HTTP; and the
// page in a real headless Chromium, following the player to its next picture.
#include <gtest/gtest.h>
#include <httplib.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "vx3260/test/files.h"
#include "vx3260/test/gray_png.h"
#include "vx3260/player/player.h"
#include "vx3260/player/status.h"
#include "vx3260/player/status_server.h"
#include "vx3260/player/testkit.h"

// POSIX leaves this declaration to the program. It is passed to posix_spawn so that the browser
// gets the environment of the test.
extern char** environ;

namespace vx3260::player {
namespace {

using namespace std::chrono_literals;

// Neighbouring pixels differ in both directions, so swapped axes or shifted rows show up in a
// comparison: pixel (1, 2) is 18, pixel (2, 1) is 33. Values wrap at 256, so column 16 repeats
// column 0. Rows are stored one after the other from the top.
Frame ramp(int w, int h) {
    Frame f;
    f.size = {w, h};
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            f.pixels.push_back(static_cast<std::uint8_t>((x * 16 + y) & 0xff));
    return f;
}

// Decodes a gray PNG (1, 2, 4 or 8 bits) to 8 bits; empty frame when it is not one.
Frame decode_png(const std::string& bytes) {
    auto png = vx3260::test::read_gray_png(bytes);
    if (!png.ok())
        return Frame{};
    return {{static_cast<int>(png->width), static_cast<int>(png->height)},
            std::move(png->pixels)};
}

// One snapshot with a value in many fields, shared by the JSON, page and layout tests. Their
// expected numbers are derived from it, so a change here has to be followed there.
StatusSnapshot sample() {
    StatusSnapshot s;
    s.playlist_file = "/etc/vx3260/playlist.xml";
    s.picture_dir = "/var/lib/vx3260";
    s.state = "showing";
    // Holds each of the characters <, >, & and the double quote, which the page has to escape and
    // JSON has to carry unchanged.
    s.current = "<b>&\"menu\".png";
    s.shown_at = 1'800'000'000;
    s.frame_seq = 7;
    s.frame = std::make_shared<const Frame>(ramp(20, 10));
    // Per entry: the name, the text of its schedule, and whether it is on now.
    s.playlist = {{"a.png", "", true}, {"b.png", "days mon-fri", false}};
    s.next = {{1'800'000'060, "next picture: b.png"}};
    s.temperature = 23;
    s.temperature_at = 1'800'000'000;
    s.started_at = 1'799'990'000;
    s.warnings = {"WARN: skipped: cannot open x.png"};
    s.extra = {{"source", "https://example.invalid/list.xml"}};
    return s;
}

TEST(StatusPage, JsonCarriesTheModel) {
    const auto j = nlohmann::json::parse(render_json(sample(), 1'800'000'100));
    EXPECT_EQ(j["state"], "showing");
    EXPECT_EQ(j["current"], "<b>&\"menu\".png");
    EXPECT_EQ(j["frame_seq"], 7);
    // The sequence number is part of the address, so a new frame has a new URL and a browser does
    // not show the old picture from its cache.
    EXPECT_EQ(j["frame_url"], "/frame.png?seq=7");
    EXPECT_EQ(j["frame_width"], 20);
    EXPECT_EQ(j["playlist"][1]["when"], "days mon-fri");
    EXPECT_EQ(j["playlist"][0]["on"], true);
    EXPECT_EQ(j["next"][0]["what"], "next picture: b.png");
    EXPECT_EQ(j["temperature"], 23);
    // 1'800'000'100 minus the start at 1'799'990'000.
    EXPECT_EQ(j["uptime"], 10'100);
    EXPECT_EQ(j["warnings"][0], "WARN: skipped: cannot open x.png");
    EXPECT_EQ(j["extra"]["source"], "https://example.invalid/list.xml");
    // A snapshot without a reading has to give null, so that a reader cannot take it for 0
    // degrees.
    StatusSnapshot cold;
    EXPECT_TRUE(nlohmann::json::parse(render_json(cold, 0))["temperature"].is_null());
}

TEST(StatusPage, PageEscapesWhatItShows) {
    const std::string html = render_html(sample(), 1'800'000'100);
    EXPECT_NE(html.find("&lt;b&gt;&amp;&quot;menu&quot;.png"), std::string::npos);
    // The raw form must be absent too: finding the escaped name once does not rule out a second,
    // unescaped place.
    EXPECT_EQ(html.find("<b>&\"menu\""), std::string::npos);
    EXPECT_NE(html.find("src=\"/frame.png?seq=7\" width=\"20\" height=\"10\""), std::string::npos);
    // 10'100 seconds are 2 hours (7200), 48 minutes (2880) and 20 seconds.
    EXPECT_NE(html.find("02:48:20"), std::string::npos) << "uptime";
}

TEST(StatusPage, PngHoldsTheFrame) {
    const Frame f = ramp(33, 7);
    EXPECT_EQ(decode_png(encode_png(f)), f);
    // A frame without pixels gives no bytes at all, not a PNG of size zero.
    EXPECT_EQ(encode_png(Frame{}), "");
}

// A panel frame of 16, 4 or 2 levels is packed (bit depth in the header at
// byte 24) and still reads back as its pixels.
TEST(StatusPage, PngOfAPanelFrameIsPackedAndExact) {
    // The step is the distance between two gray levels: 255 / 17 = 15 steps make 16 levels and
    // need 4 bits, 85 makes 4 levels and 2 bits, 255 leaves black and white in 1 bit.
    for (const auto& [step, depth] : {std::pair{17, 4}, {85, 2}, {255, 1}}) {
        // 33 pixels do not fill whole bytes at these depths: at 1 bit a row takes 5 bytes with
        // only one pixel in the last, so padding at the row end is covered too.
        Frame f = ramp(33, 7);
        // Rounds to the nearest level. With step 17, 18 becomes (18 + 8) / 17 = 1, so 17; with
        // step 255 a value from 128 up becomes 255. The sum is an int, so it does not overflow a
        // byte.
        for (auto& p : f.pixels)
            p = static_cast<std::uint8_t>((p + step / 2) / step * step);
        const std::string png = encode_png(f);
        // Has to stop the test, because byte 24 is read next. In a PNG it follows the signature (8
        // bytes), the chunk's length and type (4 each), and the width and height (4 each).
        ASSERT_GT(png.size(), 25u);
        EXPECT_EQ(png[24], depth) << step;
        EXPECT_EQ(decode_png(png), f) << step;
    }
}

class Server : public ::testing::Test {
  protected:
    // Declared before the server that is built on it, so it is destroyed after the server.
    StatusBoard board;
    StatusServer server{board};
    std::unique_ptr<httplib::Client> client;

    void SetUp() override {
        // Port 0 lets the system choose a free port, so tests can run side by side. The port is
        // therefore only asked for after the start.
        ASSERT_TRUE(server.start("127.0.0.1:0").ok());
        client = std::make_unique<httplib::Client>("127.0.0.1", server.port());
    }
};

TEST_F(Server, ServesPageJsonAndFrameOnly) {
    auto png = client->Get("/frame.png");
    ASSERT_TRUE(png);
    EXPECT_EQ(png->status, 404) << "no frame yet";
    board.update([](StatusSnapshot& s) {
        s.frame = std::make_shared<const Frame>(ramp(16, 8));
        s.frame_seq = 1;
        s.current = "a.pgm";
    });
    png = client->Get("/frame.png?seq=1");
    ASSERT_TRUE(png);
    EXPECT_EQ(png->status, 200);
    EXPECT_EQ(png->get_header_value("Content-Type"), "image/png");
    EXPECT_EQ(decode_png(png->body), ramp(16, 8));
    const auto page = client->Get("/");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    // The angle brackets make sure that the name is the whole text of an element, not part of an
    // attribute.
    EXPECT_NE(page->body.find(">a.pgm<"), std::string::npos);
    const auto json = client->Get("/status.json");
    ASSERT_TRUE(json);
    EXPECT_EQ(nlohmann::json::parse(json->body)["current"], "a.pgm");
    // Read-only, and nothing else is served.
    for (const char* path : {"/../../etc/passwd", "/etc/passwd", "/playlist.xml", "/status"}) {
        const auto other = client->Get(path);
        ASSERT_TRUE(other) << path;
        EXPECT_EQ(other->status, 404) << path;
    }
    const auto post = client->Post("/", "x", "text/plain");
    ASSERT_TRUE(post);
    EXPECT_NE(post->status, 200);
}

// The request names the sequence number it already knows, 1, and is to be answered once the board
// holds a newer one.
TEST_F(Server, StatusWaitsForTheNextFrame) {
    board.update([](StatusSnapshot& s) { s.frame_seq = 1; });
    // Publishes only when a reader is waiting on the board. An update sent earlier would already
    // be there when the request arrives, and the test would pass without any waiting.
    std::thread publisher([this] {
        while (board.waiting() == 0)
            std::this_thread::sleep_for(5ms);
        board.update([](StatusSnapshot& s) {
            s.frame_seq = 2;
            s.current = "b.pgm";
        });
    });
    const auto t0 = std::chrono::steady_clock::now();
    const auto json = client->Get("/status.json?after=1");
    // Joined before the first ASSERT: a failing one returns from the test, and destroying a thread
    // that is still joinable ends the whole program.
    publisher.join();
    ASSERT_TRUE(json);
    EXPECT_EQ(nlohmann::json::parse(json->body)["frame_seq"], 2);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
}

// A port alone means the loopback address, and brackets around an IPv6 host are taken off. Refused
// are an empty port, one above 65535, characters after the number, and a bracket without a colon
// behind it.
TEST(StatusListen, AddressForms) {
    struct Case {
        const char* text;
        bool ok;
        const char* host;
        int port;
    } cases[] = {
        {"8080", true, "127.0.0.1", 8080}, {"0.0.0.0:80", true, "0.0.0.0", 80},
        {"[::1]:8080", true, "::1", 8080}, {"localhost:0", true, "localhost", 0},
        {"127.0.0.1:", false, "", 0},      {"127.0.0.1:99999", false, "", 0},
        {"127.0.0.1:80x", false, "", 0},   {"[::1]8080", false, "", 0},
    };
    for (const Case& c : cases) {
        std::string host;
        // No valid port, so a parser that reports success without setting it is noticed.
        int port = -1;
        EXPECT_EQ(parse_listen(c.text, host, port), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(host, c.host) << c.text;
            EXPECT_EQ(port, c.port) << c.text;
        }
    }
}

// ---- the page in a real browser ----

std::string find_chromium() {
    // The first path that can be executed wins. With neither present the result is empty, which
    // the browser tests turn into a failure, not a skip.
    for (const char* name : {"/usr/bin/chromium", "/usr/bin/chromium-browser"})
        if (access(name, X_OK) == 0)
            return name;
    return {};
}

// Gathers 6 bits per character and gives out a byte whenever 8 are held. "TW": T is 19 and W is
// 22, so bits is 19 * 64 + 22 = 1238 with 12 bits held; the upper 8 are 1238 >> 4 = 77, the letter
// M, and 4 bits wait for the next character.
std::string base64_decode(const std::string& text) {
    std::string out;
    unsigned bits = 0;
    int count = 0;
    for (const char c : text) {
        const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        // strchr also finds the terminating NUL, which would count as digit 64, so a zero
        // character is sorted out first.
        const char* at = c ? std::strchr(alphabet, c) : nullptr;
        // Skips whatever is not a digit, such as line breaks and the padding "=". Bits left over
        // at the end are dropped.
        if (!at)
            continue;
        bits = (bits << 6) | static_cast<unsigned>(at - alphabet);
        count += 6;
        if (count >= 8) {
            count -= 8;
            out.push_back(static_cast<char>((bits >> count) & 0xff));
        }
    }
    return out;
}

// Headless Chromium driven over its DevTools pipe (--remote-debugging-pipe:
// JSON messages ending in a NUL, commands on its fd 3, answers on its fd 4),
// so the test looks at a page that stays open while the player goes on.
class Browser {
  public:
    // A constructor has no result to return, so a failure shows only in started(): `pid_` stays at
    // or is set back to -1.
    explicit Browser(const vx3260::test::TempDir& dir) {
        const std::string chromium = find_chromium();
        int to_browser[2], from_browser[2];
        // Close-on-exec keeps these ends out of the browser. It gets only the copies that dup2
        // makes on 3 and 4, which do not carry the flag.
        if (pipe2(to_browser, O_CLOEXEC) != 0 || pipe2(from_browser, O_CLOEXEC) != 0)
            return;
        // Above the numbers the browser gets them as (3 and 4), so that no
        // dup2 in the child lands on a pipe end it still needs.
        for (int* end : {&to_browser[0], &to_browser[1], &from_browser[0], &from_browser[1]}) {
            // Takes the lowest free number from 10 up and sets close-on-exec again, as a duplicate
            // does not inherit that flag.
            const int high = fcntl(*end, F_DUPFD_CLOEXEC, 10);
            ::close(*end);
            *end = high;
        }
        // The profile lies in the test's own folder, so runs neither share state nor touch a
        // user's profile. The browser starts on an empty page; open() makes the tab that is
        // tested.
        std::vector<std::string> args{chromium,
                                      "--headless",
                                      "--no-sandbox",
                                      "--disable-gpu",
                                      "--disable-quic",
                                      "--no-first-run",
                                      "--disable-background-networking",
                                      "--disable-component-update",
                                      "--disable-sync",
                                      "--disable-dev-shm-usage",
                                      "--user-data-dir=" + (dir / "profile"),
                                      "--remote-debugging-pipe",
                                      "about:blank"};
        // Holds pointers into the strings of `args`, which therefore must not change or go away
        // before the spawn. The null pointer marks the end of the list.
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t files;
        posix_spawn_file_actions_init(&files);
        // The child carries out these actions in the order in which they are added.
        posix_spawn_file_actions_adddup2(&files, to_browser[0], 3);
        posix_spawn_file_actions_adddup2(&files, from_browser[1], 4);
        posix_spawn_file_actions_addopen(&files, 1, (dir / "chromium.log").c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // Has to follow the opening of the log as fd 1, so that stderr goes to the same file.
        posix_spawn_file_actions_adddup2(&files, 1, 2);
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        sigset_t none;
        sigemptyset(&none);
        // The test blocks the player's signals; the browser must not inherit that.
        posix_spawnattr_setsigmask(&attr, &none);
        // The mask set above only takes effect with this flag; otherwise the child inherits the
        // mask of the calling thread.
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
        // posix_spawn returns an error number and may leave the pid undefined on failure, so it is
        // reset here for started() and the destructor.
        if (posix_spawn(&pid_, chromium.c_str(), &files, &attr, argv.data(), environ) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&files);
        posix_spawnattr_destroy(&attr);
        ::close(to_browser[0]);
        ::close(from_browser[1]);
        // Only the parent's ends stay open. As the browser's write end was closed here, a read
        // returns 0 once the browser has gone, and command() stops instead of waiting out its
        // time.
        out_ = to_browser[1];
        in_ = from_browser[0];
    }
    // Asks the browser to close, gives it 5 seconds, then kills it. Either way it is reaped before
    // the pipes are closed. In the tests the temporary folder outlives this object, so the profile
    // is still there while the browser shuts down.
    ~Browser() {
        if (pid_ > 0) {
            send("Browser.close", nlohmann::json::object());
            const auto deadline = std::chrono::steady_clock::now() + 5s;
            // 0 means that the child is still running. Its pid means that it has ended and is
            // reaped; an error ends the loop as well.
            while (waitpid(pid_, nullptr, WNOHANG) == 0) {
                if (std::chrono::steady_clock::now() > deadline) {
                    kill(pid_, SIGKILL);
                    waitpid(pid_, nullptr, 0);
                    break;
                }
                std::this_thread::sleep_for(20ms);
            }
        }
        if (out_ >= 0)
            ::close(out_);
        if (in_ >= 0)
            ::close(in_);
    }

    // Tells only that the process was spawned, not that it answers yet.
    bool started() const { return pid_ > 0; }

    // Opens the URL in a new tab and attaches to it.
    bool open(const std::string& url) {
        // The first command creates the tab, the second attaches to it. It returns when attached,
        // not when the page has loaded, so callers follow it with wait_until().
        const auto target = command("Target.createTarget", {{"url", url}});
        if (!target.contains("targetId"))
            return false;
        // With "flatten" the tab's messages travel over the same pipe and are told apart by their
        // sessionId.
        const auto session =
            command("Target.attachToTarget", {{"targetId", target["targetId"]}, {"flatten", true}});
        if (!session.contains("sessionId"))
            return false;
        session_ = session["sessionId"];
        return true;
    }

    // The value of a JavaScript expression in the page; null on failure.
    nlohmann::json evaluate(const std::string& expression) {
        // "returnByValue" brings arrays back as JSON; without it they would come as a reference to
        // an object in the page.
        const auto r = command("Runtime.evaluate",
                               {{"expression", expression}, {"returnByValue", true}}, session_);
        // An expression that gives undefined has no "value" and ends here too, so null does not
        // tell a failure from a page that is not ready.
        if (!r.contains("result") || !r["result"].contains("value"))
            return nullptr;
        return r["result"]["value"];
    }

    // Waits until the expression is true in the page.
    bool wait_until(const std::string& expression, std::chrono::seconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            // Only a JSON true counts, not a number or string that JavaScript would treat as true.
            // A failed evaluation is null, so it is simply tried again until the deadline.
            if (evaluate(expression) == true)
                return true;
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }

    // Gives the page a window of this size (a phone: mobile, as its browser
    // lays out a page).
    bool resize(int width, int height, bool mobile) {
        // A scale factor of 1 makes one CSS pixel one pixel of the screenshot.
        const auto r = command(
            "Emulation.setDeviceMetricsOverride",
            {{"width", width}, {"height", height}, {"deviceScaleFactor", 1}, {"mobile", mobile}},
            session_);
        return r.is_object() && !r.contains("error");
    }

    // A PNG screenshot of the page.
    std::string screenshot() {
        const auto r = command("Page.captureScreenshot", {{"format", "png"}}, session_);
        if (!r.contains("data"))
            return {};
        // The image comes as base64 inside the JSON answer. An empty string stands for a failed
        // command.
        return base64_decode(r["data"].get<std::string>());
    }

  private:
    pid_t pid_ = -1;
    int out_ = -1;
    int in_ = -1;
    // Ids start at 1, so they never meet the -1 that send() returns on failure and that command()
    // assumes for messages without an id.
    int next_id_ = 1;
    // Empty until open() succeeds; evaluate(), resize() and screenshot() address the page through
    // it.
    std::string session_;
    // Bytes read but not yet taken as messages. Kept between commands, because one read may end
    // inside a message or bring several.
    std::string pending_;

    // Returns the id to wait for, or -1 when the write fails. Without a session the message goes
    // to the browser itself, as the commands that open a tab need.
    int send(const std::string& method, const nlohmann::json& params,
             const std::string& session = {}) {
        nlohmann::json message{{"id", next_id_}, {"method", method}, {"params", params}};
        if (!session.empty())
            message["sessionId"] = session;
        std::string text = message.dump();
        // The NUL ends the message. It cannot occur earlier, since JSON text carries control
        // characters in escaped form.
        text.push_back('\0');
        // A write may take only part of the text, so it goes on from where the last one stopped.
        for (std::size_t at = 0; at < text.size();) {
            const ssize_t n = ::write(out_, text.data() + at, text.size() - at);
            if (n <= 0)
                return -1;
            at += static_cast<std::size_t>(n);
        }
        return next_id_++;
    }

    // Sends a command and returns its result; events in between are dropped.
    nlohmann::json command(const std::string& method, const nlohmann::json& params,
                           const std::string& session = {}) {
        // Works through the answers until one has this id. After a failed send, a closed pipe or
        // 30 seconds it returns an empty object, so callers check for the field they need.
        const int id = send(method, params, session);
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (id > 0 && std::chrono::steady_clock::now() < deadline) {
            const auto end = pending_.find('\0');
            if (end == std::string::npos) {
                // Waits a second at most per round, so the deadline is also checked while the
                // browser is silent.
                pollfd p{in_, POLLIN, 0};
                if (poll(&p, 1, 1000) <= 0)
                    continue;
                char buffer[65536];
                const ssize_t n = ::read(in_, buffer, sizeof buffer);
                if (n <= 0)
                    break;
                pending_.append(buffer, static_cast<std::size_t>(n));
                continue;
            }
            // With exceptions turned off, bad JSON becomes a discarded value that is no object,
            // and the message is skipped.
            const auto message = nlohmann::json::parse(pending_.substr(0, end), nullptr, false);
            pending_.erase(0, end + 1);
            // Events carry no id and read as -1. A late answer to an earlier command has another
            // id and is dropped too.
            if (message.is_object() && message.value("id", -1) == id)
                return message.value("result", nlohmann::json::object());
        }
        return nlohmann::json::object();
    }
};

class BrowserTest : public ::testing::Test {
  protected:
    vx3260::test::TempDir dir;
    testkit::RecordingPanel panel{{48, 32}};
    testkit::PgmPictureSource pictures;
    testkit::RecordingLog log;
    testkit::RecordingNotifier notifier;
    SystemClock clock;
    // Declared after the panel, pictures, log, notifier and clock that it is given, so it is
    // destroyed before them.
    std::unique_ptr<Player> player;
    std::thread thread;
    sigset_t signals{}, old{};

    // The signals are blocked before the player's thread is created, because a new thread inherits
    // the mask of the one that starts it. The former mask is kept for TearDown.
    void SetUp() override {
        sigemptyset(&signals);
        for (int s : {SIGTERM, SIGINT, SIGHUP})
            sigaddset(&signals, s);
        pthread_sigmask(SIG_BLOCK, &signals, &old);
    }
    // Runs after a failed ASSERT too. The thread must have ended before the player and its parts
    // are destroyed. If the test stopped before starting it, it is not joinable and the player,
    // perhaps still null, is not touched.
    void TearDown() override {
        if (thread.joinable()) {
            player->request_stop();
            thread.join();
        }
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
    }
    // One picture with a dwell time of an hour: a change during the test can only come from
    // replacing the playlist file.
    std::string playlist(const char* picture) {
        return std::string("<signage><epd><image_path></image_path><dwell_time>3600</dwell_time>"
                           "<waveform_mode>2</waveform_mode><en_slide_show>1</en_slide_show>"
                           "<image_name><img>") +
               picture + "</img></image_name></epd></signage>";
    }
};

TEST_F(BrowserTest, PageShowsThePictureAndFollowsTheNextOne) {
    ASSERT_NE(find_chromium(), "") << "headless Chromium (Debian package chromium) is needed";
    // The left half is black and the right half white, while the second picture is gray above and
    // black below, so the corners read later tell the two apart.
    testkit::write_pgm_file(dir / "first.pgm", {48, 32},
                            [](int x, int) { return x < 24 ? 0x00 : 0xff; });
    testkit::write_pgm_file(dir / "second.pgm", {48, 32},
                            [](int, int y) { return y < 16 ? 0x80 : 0x00; });
    dir.write("playlist.xml", playlist("first.pgm"));
    PlayerOptions options;
    options.playlist = dir / "playlist.xml";
    options.settle = 100ms;
    options.status_listen = "127.0.0.1:0";
    player = std::make_unique<Player>(options, panel, pictures, clock, log, notifier);
    thread = std::thread([this] { player->run(); });
    ASSERT_TRUE(log.wait_for("shown: first.pgm", 5s));
    const int port = player->status_port();
    ASSERT_GT(port, 0);

    // The frame the page shows is the panel's. The log line comes just before
    // the status takes the frame: until then the frame is 404.
    httplib::Client client("127.0.0.1", port);
    auto png = client.Get("/frame.png");
    for (const auto end = std::chrono::steady_clock::now() + 5s;
         png && png->status == 404 && std::chrono::steady_clock::now() < end;
         png = client.Get("/frame.png"))
        std::this_thread::sleep_for(20ms);
    // Also covers the loop running out of time: then the status is still 404 and the next check
    // fails.
    ASSERT_TRUE(png);
    ASSERT_EQ(png->status, 200);
    EXPECT_EQ(decode_png(png->body), panel.content());

    Browser browser(dir);
    ASSERT_TRUE(browser.started());
    ASSERT_TRUE(browser.open("http://127.0.0.1:" + std::to_string(port) + "/"));
    // The page's picture, read back through a canvas: its size and a few pixels.
    const std::string pixels =
        "(() => { const i = document.getElementById('frame');"
        " if (!i.complete || !i.naturalWidth) return null;"
        " const c = document.createElement('canvas'); c.width = i.naturalWidth;"
        " c.height = i.naturalHeight; const g = c.getContext('2d'); g.drawImage(i, 0, 0);"
        " const d = g.getImageData(0, 0, c.width, c.height).data;"
        " return [c.width, c.height, d[0], d[4 * 47], d[4 * 48 * 31]]; })()";
    // Chromium's first page takes long on a loaded machine under the sanitizers.
    ASSERT_TRUE(browser.wait_until("document.getElementById('frame').dataset.shown === '1'", 90s));
    EXPECT_EQ(browser.evaluate("document.getElementById('current').textContent"), "first.pgm");
    // Width, height and three corners. Canvas data has 4 bytes per pixel, so index 4 * 47 is the
    // red value at the right end of the first row and 4 * 48 * 31 the start of the last row. Here
    // the left edge is black and the right edge white.
    EXPECT_EQ(browser.evaluate(pixels), nlohmann::json::parse("[48, 32, 0, 255, 0]"));
    std::ofstream(dir / "first.png", std::ios::binary) << browser.screenshot();

    // The open page follows the player to its next picture by itself.
    dir.replace("playlist.xml", playlist("second.pgm"));
    ASSERT_TRUE(log.wait_for("shown: second.pgm", 5s));
    // The page was not opened again: `shown` turning to 2 proves that it fetched the second frame
    // by itself.
    ASSERT_TRUE(browser.wait_until("document.getElementById('frame').dataset.shown === '2'", 10s));
    EXPECT_EQ(browser.evaluate("document.getElementById('current').textContent"), "second.pgm");
    // The top row is now 0x80 = 128 at both ends, and the last row is 0.
    EXPECT_EQ(browser.evaluate(pixels), nlohmann::json::parse("[48, 32, 128, 128, 0]"));
    const std::string shot = browser.screenshot();
    // The eight bytes of the PNG signature. An empty screenshot fails here as well.
    EXPECT_EQ(shot.substr(0, 8), "\x89PNG\r\n\x1a\n");
    if (const char* keep = std::getenv("VX_KEEP_SCREENSHOT"))
        std::ofstream(keep, std::ios::binary) << shot;
}

// A panel's picture is larger than most windows. On a desktop window and on
// a phone, the line saying what is shown and the whole picture are on the
// first screen, the facts beside or below, nothing wider than the window.
TEST(BrowserLayout, PictureAndShowingLineFitTheFirstScreen) {
    ASSERT_NE(find_chromium(), "") << "headless Chromium (Debian package chromium) is needed";
    vx3260::test::TempDir dir;
    StatusBoard board;
    // No player is needed here: the board is filled directly, and the server shows what it holds.
    // The frame is larger than both windows, and the long name, the extra entries and the warning
    // give the layout something to overflow with.
    board.update([](StatusSnapshot& s) {
        s = sample();
        s.frame = std::make_shared<const Frame>(ramp(1600, 1200));
        s.current = "menu-of-the-day-with-a-rather-long-name.png";
        for (int i = 0; i < 12; ++i)
            s.playlist.push_back({"picture-" + std::to_string(i) + ".png", "days mon-fri", true});
        s.warnings.push_back(Warning("WARN: source: playlist https://example.invalid/list.xml: "
                                     "Could not resolve host: example.invalid; next check in 9.6 s",
                                     1'800'000'000));
    });
    StatusServer server(board);
    ASSERT_TRUE(server.start("127.0.0.1:0").ok());
    Browser browser(dir);
    ASSERT_TRUE(browser.started());
    ASSERT_TRUE(browser.open("http://127.0.0.1:" + std::to_string(server.port()) + "/"));
    // 7 is the sequence number that sample() sets.
    ASSERT_TRUE(browser.wait_until("document.getElementById('frame').dataset.shown === '7'", 90s));
    // Eleven rounded numbers in a fixed order, unpacked by index below, so both places change
    // together. The rectangles are relative to the visible window, not to the whole page.
    const std::string geometry =
        "(() => { const r = id => document.getElementById(id).getBoundingClientRect();"
        " const f = r('frame'), s = r('showing'), facts = r('facts');"
        " return [innerWidth, innerHeight, document.documentElement.scrollWidth,"
        " f.left, f.top, f.right, f.bottom, s.top, s.bottom, facts.left, facts.top]"
        ".map(Math.round); })()";
    const struct {
        int width, height;
        bool mobile;
        bool beside; // the facts beside the picture, else below it
    } windows[] = {{1200, 900, false, true}, {400, 800, true, false}};
    for (const auto& w : windows) {
        ASSERT_TRUE(browser.resize(w.width, w.height, w.mobile)) << w.width;
        nlohmann::json g;
        // The new size may reach the page some time after the command returns. Tries for about 5
        // seconds until the inner size is the one asked for, since positions read earlier would
        // belong to the old layout.
        for (int i = 0; i < 100; ++i) {
            g = browser.evaluate(geometry);
            if (g.is_array() && g[0] == w.width && g[1] == w.height)
                break;
            std::this_thread::sleep_for(50ms);
        }
        ASSERT_TRUE(g.is_array()) << w.width;
        const std::string seen = g.dump();
        ASSERT_EQ(g[0], w.width) << seen;
        ASSERT_EQ(g[1], w.height) << seen;
        const int scroll_width = g[2], left = g[3], top = g[4], right = g[5], bottom = g[6],
                  showing_top = g[7], showing_bottom = g[8], facts_left = g[9], facts_top = g[10];
        // A larger scroll width would mean that the page can be moved sideways.
        EXPECT_LE(scroll_width, w.width) << seen;
        EXPECT_GE(showing_top, 0) << seen;
        EXPECT_LE(showing_bottom, top) << "the showing line above the picture " << seen;
        EXPECT_GE(left, 0) << seen;
        EXPECT_LE(right, w.width) << seen;
        EXPECT_LE(bottom, w.height) << "the whole picture on the first screen " << seen;
        // Without a lower bound a tiny picture would pass the other checks. At least 600 pixels
        // are wanted of 1200, and 200 of 400.
        EXPECT_GE(right - left, w.width / 2) << "scaled to fit, not shrunk away " << seen;
        if (w.beside) {
            EXPECT_GE(facts_left, right) << seen;
            // Beside the picture also means near the top: above 225 in a window 900 high.
            EXPECT_LT(facts_top, w.height / 4) << seen;
        } else {
            EXPECT_GE(facts_top, bottom) << seen;
        }
        std::ofstream(dir / ("layout-" + std::to_string(w.width) + ".png"), std::ios::binary)
            << browser.screenshot();
    }
    // Warnings carry their time; the remote source's fields their labels.
    const auto warnings = browser.evaluate("document.getElementById('warnings').innerText");
    // The blank before WARN shows that something, the time, stands in front of the text.
    EXPECT_NE(warnings.get<std::string>().find(" WARN: source: playlist"), std::string::npos)
        << warnings;
    // 1'800'000'000 is 08:00 UTC on that day, so the date is the same in zones from UTC-8 to
    // UTC+14.
    EXPECT_NE(warnings.get<std::string>().find("2027-01-15 "), std::string::npos) << warnings;
    // The key "source" from sample() has to appear under its readable label.
    EXPECT_EQ(browser.evaluate("document.querySelector('#extra dt').textContent"),
              "Remote playlist");
    // VX_KEEP_LAYOUT=FOLDER keeps both screenshots there.
    if (const char* keep = std::getenv("VX_KEEP_LAYOUT"))
        for (const char* shot : {"layout-1200.png", "layout-400.png"})
            std::filesystem::copy_file(dir / shot, std::string(keep) + "/" + shot,
                                       std::filesystem::copy_options::overwrite_existing);
}

} // namespace
} // namespace vx3260::player
