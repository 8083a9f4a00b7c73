// The remote source against a real nginx on 127.0.0.1: mirroring,
// conditional requests, failures that keep the last good content, names
// that would leave the cache, the cache after a restart.
#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <map>
#include <set>
#include <thread>

#include "nginx.h"
#include "vx3260/player/testkit.h"
#include "vx3260/remote/source.h"

namespace vx3260::remote {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using player::testkit::RecordingLog;

// Publishes playlists and small PGM pictures on a private nginx, lets a Source check them, and
// compares its mirror folder byte for byte with what was published. Most tests call sync_now() for
// one check at a time; those about timing, start-up and stopping use start() and stop(). The
// server's access log shows what was asked for, and the recorded log shows what was reported.
// Pictures of one size differ only in their grey value, so a stale copy shows in the content and
// not in the length.
std::string pgm(int w, int h, unsigned char value) {
    return "P5\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n" +
           std::string(static_cast<std::size_t>(w * h), static_cast<char>(value));
}

// Names and image_path go in without XML escaping, so they must not contain & or <. Equal
// arguments give equal bytes, which lets a test compare the mirrored file with a second call.
std::string playlist(const std::vector<std::string>& names, const std::string& image_path = "",
                     const std::string& extra = "") {
    std::string imgs;
    for (const auto& n : names)
        imgs += "<img>" + n + "</img>";
    return "<signage><epd><image_path>" + image_path +
           "</image_path><dwell_time>5</dwell_time><waveform_mode>2</waveform_mode>"
           "<en_slide_show>1</en_slide_show><image_name>" +
           imgs + "</image_name>" + extra + "</epd></signage>";
}

// Every file under a folder, by relative path, with its content. The source
// writes and removes temporary files in its private folder while it works, so
// an entry may vanish between the listing and the look at it: such entries
// are passed over, and with skip_private that folder is not entered at all.
std::map<std::string, std::string> files_under(const std::string& root, bool skip_private = false) {
    std::map<std::string, std::string> out;
    std::error_code ec;
    if (!fs::exists(root, ec))
        return out;
    // Errors land in ec and are not thrown: a step that fails ends the walk, and what was found so
    // far is returned.
    for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string rel = it->path().lexically_relative(root).string();
        if (skip_private && rel == ".vx3260") {
            // Without this the continue would skip only the entry itself, and the next increment
            // would still go down into the folder.
            it.disable_recursion_pending();
            continue;
        }
        std::error_code type_ec;
        // Looks at the entry itself and not through a link, so a link placed in the cache is left
        // out and its target is not read.
        const fs::file_status st = it->symlink_status(type_ec);
        if (type_ec || fs::is_directory(st) || fs::is_symlink(st))
            continue;
        out[rel] = vx3260::test::read_file(it->path().string());
    }
    return out;
}

// The mirror as the player sees it: the playlist and the pictures.
std::map<std::string, std::string> mirror(const Source& s) {
    return files_under(s.site_dir(), true);
}

std::size_t count_lines(const RecordingLog& log, const std::string& level) {
    const auto lines = log.lines();
    // rfind from position 0 matches only at the start, so a level named later in a line does not
    // count.
    return static_cast<std::size_t>(std::count_if(
        lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(level, 0) == 0; }));
}

// Each test gets a fresh server, log and folder. A Source is a local of the test body, so it is
// gone before the log it writes to and the folder it works in.
class RemoteSource : public ::testing::Test {
  protected:
    vx3260::test::TempDir box; // the cache and, beside it, what must never be written
    test::Nginx server;
    RecordingLog log;
    // All three are 59 bytes long, an 11-byte header and 8 x 6 = 48 pixels, so a swap of b for c
    // cannot be noticed by size.
    const std::string a = pgm(8, 6, 0x00);
    const std::string b = pgm(8, 6, 0xff);
    const std::string c = pgm(8, 6, 0x80);

    // Short times keep failing tests quick. The URL holds the port nginx has now, which stays
    // valid because a restarted server keeps its port.
    SourceOptions options() const {
        SourceOptions o;
        o.url = server.url("lobby/signage.xml");
        o.cache_dir = box / "cache";
        o.every = 1s;
        o.initial_delay = false;
        o.retry_first = 200ms;
        o.retry_cap = 1s;
        o.connect_timeout = 2s;
        o.playlist_timeout = 10s;
        o.picture_timeout = 10s;
        // A .slow picture arrives at 100 bytes a second, well under this floor, so it is given up
        // for slowness before the 10 s picture_timeout.
        o.low_speed_bytes = 1000;
        o.low_speed_time = 1s;
        return o;
    }

    // The server's first content: two pictures, one in a sub-folder.
    void publish_first() {
        // Loops call this again for each case: it puts the playlist, a and b back with new ETags.
        // Other files, such as lobby/c.pgm, stay as the last case left them.
        server.put("lobby/signage.xml", playlist({"a.pgm", "pictures/b.pgm"}));
        server.put("lobby/a.pgm", a);
        server.put("lobby/pictures/b.pgm", b);
    }
    // The mirror keeps the playlist as playlist.xml, whatever it is called on the server, and the
    // pictures under their paths relative to it.
    const std::map<std::string, std::string> first_mirror() const {
        return {{"playlist.xml", playlist({"a.pgm", "pictures/b.pgm"})},
                {"a.pgm", a},
                {"pictures/b.pgm", b}};
    }
};

TEST_F(RemoteSource, MirrorsThePlaylistAndPicturesThenAsksOnlyWhetherTheyChanged) {
    publish_first();
    Source s(options(), log);
    ASSERT_TRUE(s.error().empty()) << s.error();
    // prepare() sets up the cache but downloads nothing, so with an empty cache the source is not
    // ready until the first check has succeeded.
    ASSERT_TRUE(s.prepare());
    EXPECT_FALSE(s.ready());
    const CheckResult first = s.sync_now();
    ASSERT_EQ(first.outcome, CheckOutcome::updated) << first.message;
    // The playlist counts as a download too: one playlist and two pictures make 3.
    EXPECT_EQ(first.downloaded, 3u);
    EXPECT_TRUE(s.ready());
    EXPECT_EQ(mirror(s), first_mirror());
    EXPECT_EQ(s.playlist_path(), s.site_dir() + "/playlist.xml");
    EXPECT_EQ(log.count("INFO: source: new content from"), 1u);

    // The log still holds the first download, so the idle checks are counted from here.
    const std::size_t before = server.accesses().size();
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(s.sync_now().outcome, CheckOutcome::unchanged);
    const auto log_lines = server.accesses();
    // Three checks add three lines: an unchanged playlist costs one request, and its pictures are
    // not asked about.
    ASSERT_EQ(log_lines.size(), before + 3);
    for (std::size_t i = before; i < log_lines.size(); ++i) {
        EXPECT_EQ(log_lines[i].status, 304);
        EXPECT_EQ(log_lines[i].uri, "/lobby/signage.xml");
        // What one idle check costs the server, as its own log counts it.
        EXPECT_LT(log_lines[i].request_bytes + log_lines[i].response_bytes, 1000);
    }
    RecordProperty("idle_request_bytes", std::to_string(log_lines.back().request_bytes));
    RecordProperty("idle_response_bytes", std::to_string(log_lines.back().response_bytes));
    const SourceStatus st = s.status();
    EXPECT_EQ(st.url, server.url("lobby/signage.xml"));
    EXPECT_GT(st.last_success, 0);
    EXPECT_GT(st.last_change, 0);
    EXPECT_TRUE(st.last_error.empty());
    const auto fields = status_fields(st);
    ASSERT_FALSE(fields.empty());
    EXPECT_EQ(fields[0], (std::pair<std::string, std::string>{"source", st.url}));

    // A changed picture under the same name is fetched when the playlist
    // changes; the unchanged one is a 304.
    server.put("lobby/pictures/b.pgm", c);
    // The extra newline changes the bytes but not the names, so the pictures are looked at again
    // without any being added or dropped.
    server.put("lobby/signage.xml", playlist({"a.pgm", "pictures/b.pgm"}) + "\n");
    const CheckResult second = s.sync_now();
    ASSERT_EQ(second.outcome, CheckOutcome::updated) << second.message;
    EXPECT_EQ(second.downloaded, 2u);
    EXPECT_EQ(mirror(s).at("pictures/b.pgm"), c);
    const auto after = server.accesses();
    // Exactly one 304 for a: the idle checks did not ask for it, and the second update asked once.
    const auto a_checks = std::count_if(after.begin(), after.end(), [](const test::Access& x) {
        return x.uri == "/lobby/a.pgm" && x.status == 304;
    });
    EXPECT_EQ(a_checks, 1);
}

TEST_F(RemoteSource, MirrorsOfSourcesUnusedForAWeekGo) {
    publish_first();
    // Builds a mirror folder whose age lies in the modification time of one marker file. Both
    // kinds get a .vx3260 folder, so what tells a foreign folder apart is that it has no
    // state.json.
    const auto site = [&](const std::string& name, int days_old, bool ours) {
        const std::string dir = box / ("cache/" + name);
        fs::create_directories(dir + "/.vx3260");
        std::ofstream(dir + "/a.pgm") << a;
        const std::string marker = dir + (ours ? "/.vx3260/state.json" : "/notes.txt");
        std::ofstream(marker) << "{}";
        const time_t then = time(nullptr) - days_old * 86400;
        const timespec times[2] = {{then, 0}, {then, 0}};
        // Set after the stream above has closed, since a later write would make the marker new
        // again.
        utimensat(AT_FDCWD, marker.c_str(), times, 0);
    };
    // 8 and 6 days lie on either side of the week. The foreign folder is 30 days old, so age alone
    // would condemn it.
    site("old-host-0123456789abcdef", 8, true);
    site("recent-host-0123456789abcdef", 6, true);
    site("not-ours", 30, false);
    Source s(options(), log);
    // The clean-up belongs to prepare(); no check is run and the server is not needed for it.
    ASSERT_TRUE(s.prepare());
    EXPECT_FALSE(fs::exists(box / "cache/old-host-0123456789abcdef"));
    EXPECT_TRUE(fs::exists(box / "cache/recent-host-0123456789abcdef/a.pgm"));
    EXPECT_TRUE(fs::exists(box / "cache/not-ours/a.pgm"));
    EXPECT_EQ(log.count("INFO: source: removed"), 1u);
}

TEST_F(RemoteSource, APictureGoneFromTheCacheIsFetchedAgain) {
    publish_first();
    Source s(options(), log);
    ASSERT_EQ(s.sync_now().outcome, CheckOutcome::updated);
    // Only the local copy is lost; nothing changes on the server, so an unchanged playlist must
    // not hide the gap. The check has to notice the missing file and fetch the playlist in full
    // again.
    fs::remove(s.site_dir() + "/pictures/b.pgm");
    const CheckResult r = s.sync_now();
    EXPECT_EQ(r.outcome, CheckOutcome::updated) << r.message;
    EXPECT_EQ(r.downloaded, 2u); // the playlist and b; a is a 304
    EXPECT_EQ(mirror(s), first_mirror());
    EXPECT_EQ(s.sync_now().outcome, CheckOutcome::unchanged);
}

TEST_F(RemoteSource, AChangeOnTheServerReachesTheMirrorWithinOneInterval) {
    publish_first();
    SourceOptions o = options();
    o.initial_delay = true;
    Source s(o, log);
    // Fills the mirror before the callbacks are set, so the single update expected at the end is
    // the later change alone.
    ASSERT_EQ(s.sync_now().outcome, CheckOutcome::updated);
    // Atomic because the callbacks can run on the source's own thread while this one waits.
    std::atomic<int> updates{0};
    s.on_update([&] { ++updates; });
    std::atomic<int> statuses{0};
    s.on_status([&](const SourceStatus&) { ++statuses; });
    ASSERT_TRUE(s.start());

    std::this_thread::sleep_for(300ms);
    // The picture goes up before the playlist that names it. A background check may fall between
    // the two, and in the other order it would find c.pgm missing and fail.
    server.put("lobby/c.pgm", c);
    server.put("lobby/signage.xml", playlist({"c.pgm", "a.pgm"}));
    const auto changed = std::chrono::steady_clock::now();
    // The longest wait between checks plus slack: with every at 1 s, that is 2.5 s and the
    // jitter's share of a second.
    const auto bound = o.every * (1 + o.jitter) + 1500ms; // the download itself takes milliseconds
    // Waits up to 5 s beyond the bound, so a late update is reported with its time and one that
    // never comes does not hang the test.
    while (vx3260::test::read_file(s.playlist_path()) != playlist({"c.pgm", "a.pgm"}) &&
           std::chrono::steady_clock::now() - changed < bound + 5s)
        std::this_thread::sleep_for(20ms);
    const auto took = std::chrono::steady_clock::now() - changed;
    EXPECT_LT(took, bound) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                           << " ms";
    EXPECT_EQ(mirror(s).at("c.pgm"), c);
    // Stopped before the counters are read, so no further check changes them.
    s.stop();
    EXPECT_EQ(updates.load(), 1);
    EXPECT_GT(statuses.load(), 0);
    // The picture no longer named is kept for the grace period.
    EXPECT_EQ(mirror(s).count("pictures/b.pgm"), 1u);
}

TEST_F(RemoteSource, PicturesNoLongerNamedGoAfterTheGracePeriod) {
    struct Case {
        std::chrono::seconds grace;
        bool kept;
    };
    for (const Case& k : {Case{0s, false}, Case{3600s, true}}) {
        SCOPED_TRACE(k.grace.count());
        publish_first();
        SourceOptions o = options();
        o.grace = k.grace;
        // A cache for each grace period, so the second case does not start from what the first one
        // left.
        o.cache_dir = box / ("cache-" + std::to_string(k.grace.count()));
        Source s(o, log);
        ASSERT_EQ(s.sync_now().outcome, CheckOutcome::updated);
        // A leftover nobody names goes the same way.
        std::ofstream(s.site_dir() + "/stray.bin") << "x";
        server.put("lobby/signage.xml", playlist({"a.pgm"}));
        // b and stray are first seen unneeded
        ASSERT_EQ(s.sync_now().outcome, CheckOutcome::updated);
        // Nothing is new here, yet with a grace of 0 s the files must be gone afterwards: clean-up
        // does not depend on a changed playlist.
        ASSERT_EQ(s.sync_now().outcome, CheckOutcome::unchanged);
        const auto m = mirror(s);
        EXPECT_EQ(m.count("pictures/b.pgm"), k.kept ? 1u : 0u);
        EXPECT_EQ(m.count("stray.bin"), k.kept ? 1u : 0u);
        // The folder goes with its last picture, so no empty folder stays behind.
        EXPECT_EQ(fs::exists(s.site_dir() + "/pictures"), k.kept);
        EXPECT_EQ(m.at("a.pgm"), a);
    }
}

// Each way a server can fail: the mirror keeps its last good content, one
// log line per failed check, and the next good answer is taken.
TEST_F(RemoteSource, FailuresKeepTheLastGoodContentAndRecover) {
    struct Case {
        const char* what;
        std::function<void(test::Nginx&)> breaks; // after the new content is published
        std::function<void(test::Nginx&)> mends;
        CheckOutcome outcome;
        const char* says;
    };
    const std::string big = pgm(200, 100, 0x40); // 20 kB: 200 s at 100 bytes/s
    // .slow holds back only .pgm files, so in that case the playlist still arrives and the picture
    // fails. The corrupt picture's header promises 200 x 100 = 20000 bytes, but 5 follow.
    const Case cases[] = {
        {"server down", [](test::Nginx& n) { n.stop(); }, [](test::Nginx& n) { n.start(); },
         CheckOutcome::failed, "playlist"},
        {"server answers 500", [](test::Nginx& n) { n.flag(".fail500", true); },
         [](test::Nginx& n) { n.flag(".fail500", false); }, CheckOutcome::failed, "answered 500"},
        {"server is slow", [](test::Nginx& n) { n.flag(".slow", true); },
         [](test::Nginx& n) { n.flag(".slow", false); }, CheckOutcome::failed, "slow"},
        {"picture missing", [](test::Nginx& n) { n.remove("lobby/c.pgm"); },
         [&](test::Nginx& n) { n.put("lobby/c.pgm", big); }, CheckOutcome::failed, "answered 404"},
        {"picture corrupt", [](test::Nginx& n) { n.put("lobby/c.pgm", "P5\n200 100\n255\nshort"); },
         [&](test::Nginx& n) { n.put("lobby/c.pgm", big); }, CheckOutcome::failed, "picture c.pgm"},
        {"picture too large", [](test::Nginx& n) { n.put("lobby/c.pgm", pgm(1000, 1000, 1)); },
         [&](test::Nginx& n) { n.put("lobby/c.pgm", big); }, CheckOutcome::failed, "larger than"},
        {"playlist not XML",
         [](test::Nginx& n) { n.put("lobby/signage.xml", "<signage><epd></x>"); },
         [](test::Nginx& n) {
             n.put("lobby/signage.xml", playlist({"c.pgm", "a.pgm"}));
         },
         CheckOutcome::refused, "unusable"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        vx3260::test::TempDir cache;
        publish_first();
        SourceOptions o = options();
        o.cache_dir = cache.path();
        // Lies between the two sizes in use: big has 20015 bytes and passes, while the 1000 x 1000
        // picture has over a million and does not.
        o.max_picture_bytes = 100000;
        RecordingLog lines;
        Source s(o, lines);
        ASSERT_EQ(s.sync_now().outcome, CheckOutcome::updated);
        const auto good = mirror(s);

        server.put("lobby/c.pgm", big);
        server.put("lobby/signage.xml", playlist({"c.pgm", "a.pgm"}));
        k.breaks(server);
        const std::size_t warnings_before = count_lines(lines, "WARN");
        for (int i = 0; i < 2; ++i) {
            const CheckResult r = s.sync_now();
            // A failure is tried again and fails again. A refused playlist has not changed on the
            // server by the second check, so that one reports unchanged.
            EXPECT_EQ(r.outcome, i == 0
                                     ? k.outcome
                                     : (k.outcome == CheckOutcome::refused ? CheckOutcome::unchanged
                                                                           : k.outcome))
                << r.message;
            if (i == 0) {
                EXPECT_NE(r.message.find(k.says), std::string::npos) << r.message;
            }
            // Where only a picture fails, the new playlist itself came down well. It must still
            // not appear, or the mirror would name a picture it does not have.
            EXPECT_EQ(mirror(s), good);
            EXPECT_TRUE(s.ready());
        }
        // One line per failed check; a refused playlist is named once while
        // the server keeps it.
        EXPECT_EQ(count_lines(lines, "WARN") - warnings_before,
                  k.outcome == CheckOutcome::refused ? 1u : 2u);
        // Also holds after the second check of a refused playlist: being unchanged does not clear
        // the error.
        EXPECT_FALSE(s.status().last_error.empty());
        // Broken downloads must leave no temporary files. A folder that does not exist counts as
        // empty too.
        EXPECT_TRUE(
            files_under(cache / (fs::path(s.site_dir()).filename().string() + "/.vx3260/tmp"))
                .empty());

        k.mends(server);
        const CheckResult r = s.sync_now();
        ASSERT_EQ(r.outcome, CheckOutcome::updated) << r.message;
        EXPECT_EQ(mirror(s).at("c.pgm"), big);
        EXPECT_EQ(mirror(s).at("playlist.xml"), playlist({"c.pgm", "a.pgm"}));
        EXPECT_EQ(s.status().failures, 0);
    }
}

TEST_F(RemoteSource, ATransferCutOffMidwayNeverReplacesTheGoodCopy) {
    publish_first();
    SourceOptions o = options();
    // At 100 bytes a second a floor of 1 byte is not undercut, so the transfer is not given up for
    // slowness.
    o.low_speed_bytes = 1; // only the crash ends it
    o.low_speed_time = 30s;
    Source s(o, log);
    ASSERT_EQ(s.sync_now().outcome, CheckOutcome::updated);
    const auto good = mirror(s);
    // 20015 bytes at 100 a second would take about 200 s, so a crash after 700 ms falls in the
    // middle of the transfer.
    server.put("lobby/pictures/b.pgm", pgm(200, 100, 0x20));
    server.put("lobby/signage.xml", playlist({"a.pgm", "pictures/b.pgm"}) + " ");
    server.flag(".slow", true);
    // sync_now() blocks this thread until the check is over, so the crash has to come from another
    // one.
    std::thread crash([&] {
        std::this_thread::sleep_for(700ms);
        server.crash();
    });
    const CheckResult r = s.sync_now();
    // Joined before the server is used again: crash() resets the process id, and start() does
    // nothing while one is set.
    crash.join();
    EXPECT_EQ(r.outcome, CheckOutcome::failed);
    EXPECT_NE(r.message.find("picture pictures/b.pgm"), std::string::npos) << r.message;
    EXPECT_EQ(mirror(s), good);

    server.flag(".slow", false);
    server.start();
    const CheckResult again = s.sync_now();
    ASSERT_EQ(again.outcome, CheckOutcome::updated) << again.message;
    EXPECT_EQ(mirror(s).at("pictures/b.pgm"), pgm(200, 100, 0x20));
}

// The bad path may come from the name, from image_path or from both joined. One bad name refuses
// the whole playlist, although a.pgm beside it is fine.
TEST_F(RemoteSource, NamesLeavingTheCacheRefuseThePlaylistAndWriteNothingOutside) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", "../../etc/passwd"},
        {"", "/etc/passwd"},
        {"/var/lib/vx3260/", "a.pgm"},
        {"", "%2e%2e/%2e%2e/outside/x.pgm"},
        {"", "pictures/../../../outside/x.pgm"},
        {"../", "outside/x.pgm"},
        {"", server.url("lobby/a.pgm")},
    };
    fs::create_directories(box / "outside");
    // This file really exists on the server, so a request that wrongly went there would succeed
    // and show up in the checks below.
    server.put("outside/x.pgm", a);
    for (const auto& [image_path, name] : cases) {
        SCOPED_TRACE(image_path + name);
        publish_first();
        SourceOptions o = options();
        RecordingLog lines;
        Source s(o, lines);
        ASSERT_EQ(s.sync_now().outcome, CheckOutcome::updated);
        const auto good = mirror(s);
        server.put("lobby/signage.xml", playlist({"a.pgm", name}, image_path));
        const std::size_t requests = server.accesses().size();
        const CheckResult r = s.sync_now();
        EXPECT_EQ(r.outcome, CheckOutcome::refused) << r.message;
        EXPECT_NE(r.message.find("refused"), std::string::npos) << r.message;
        EXPECT_EQ(count_lines(lines, "WARN"), 1u);
        // Only the playlist was asked for; nothing of it was fetched.
        EXPECT_EQ(server.accesses().size(), requests + 1);
        EXPECT_EQ(mirror(s), good);
        EXPECT_TRUE(files_under(box / "outside").empty());
        // Lists the folder that holds the cache: a file written one level too high would appear
        // here as a third name.
        std::set<std::string> top;
        for (const auto& e : fs::directory_iterator(box.path()))
            top.insert(e.path().filename().string());
        EXPECT_EQ(top, (std::set<std::string>{"cache", "outside"}));
        // While the server keeps it, it is a 304 and no further line.
        EXPECT_EQ(s.sync_now().outcome, CheckOutcome::unchanged);
        EXPECT_EQ(count_lines(lines, "WARN"), 1u);
        // The next case expects its first check to report updated, so it must start without a
        // cache.
        fs::remove_all(box / "cache");
    }
}

TEST_F(RemoteSource, ALinkPlacedInTheCacheIsNotFollowedOut) {
    publish_first();
    Source s(options(), log);
    ASSERT_EQ(s.sync_now().outcome, CheckOutcome::updated);
    fs::create_directories(box / "outside");
    // The real folder is replaced by a link of the same name that leads out of the cache. The name
    // pictures/b.pgm is still harmless, so only a look at the disk can find this.
    fs::remove_all(s.site_dir() + "/pictures");
    fs::create_directory_symlink(box / "outside", s.site_dir() + "/pictures");
    server.put("lobby/pictures/b.pgm", c);
    // Both files change, so the check has to write b.pgm and meets the link. The outcome is failed
    // and not refused, as the playlist itself is in order.
    server.put("lobby/signage.xml", playlist({"a.pgm", "pictures/b.pgm"}) + " ");
    const CheckResult r = s.sync_now();
    EXPECT_EQ(r.outcome, CheckOutcome::failed) << r.message;
    EXPECT_NE(r.message.find("link"), std::string::npos) << r.message;
    EXPECT_TRUE(files_under(box / "outside").empty());
}

TEST_F(RemoteSource, AfterARestartWithTheServerDownTheCachedContentIsThereAtOnce) {
    publish_first();
    {
        // The first source is destroyed at the end of this block, as in a restart, so the second
        // has only the files on disk to go by.
        Source first(options(), log);
        ASSERT_EQ(first.sync_now().outcome, CheckOutcome::updated);
    }
    server.stop();
    // Leftovers of a run that died in the middle of a download.
    Source s(options(), log);
    // Placed before start(), which has to clear it away. The folder is there because the first
    // source worked in it.
    std::ofstream(s.site_dir() + "/.vx3260/tmp/tmp-0123456789abcdef") << "half";
    const auto begin = std::chrono::steady_clock::now();
    ASSERT_TRUE(s.start());
    // Ready from the cache alone: the server is down, so no check can have succeeded.
    EXPECT_TRUE(s.ready());
    EXPECT_TRUE(s.wait_ready(0ms));
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 1s);
    EXPECT_EQ(mirror(s), first_mirror());
    EXPECT_FALSE(fs::exists(s.site_dir() + "/.vx3260/tmp/tmp-0123456789abcdef"));
    // Shows that a check was made in the background and failed, so the mirror compared below has
    // outlived a real failure.
    EXPECT_TRUE(log.wait_for("WARN: source: playlist", 5s));
    s.stop();
    EXPECT_EQ(mirror(s), first_mirror());
}

TEST_F(RemoteSource, WithoutACacheTheFirstDownloadIsAwaitedWithBackOff) {
    publish_first();
    // The files stay in the web root while nginx is down, so the later start() serves them at
    // once.
    server.stop();
    Source s(options(), log);
    ASSERT_TRUE(s.start());
    EXPECT_FALSE(s.wait_ready(500ms));
    EXPECT_TRUE(log.wait_for("INFO: source: nothing cached yet", 1s));
    // A signal (here an eventfd standing in for the signalfd) ends the wait.
    const int interrupt = eventfd(1, EFD_CLOEXEC);
    EXPECT_FALSE(s.wait_ready(10s, interrupt));
    close(interrupt);
    server.start();
    // The wait between retries is capped at 1 s, so one falls well inside these 5 s once the
    // server is back.
    EXPECT_TRUE(s.wait_ready(5s));
    EXPECT_EQ(mirror(s), first_mirror());
    EXPECT_TRUE(log.wait_for("INFO: source: new content from", 1s));
    s.stop();
    // Retries doubled from 200 ms: a handful of lines, not one per 200 ms.
    EXPECT_LE(log.count("WARN: source: playlist"), 5u);
}

TEST_F(RemoteSource, StopCutsATransferOffWithinASecond) {
    publish_first();
    server.flag(".slow", true);
    server.put("lobby/a.pgm", pgm(200, 100, 0));
    SourceOptions o = options();
    // Keeps slowness from ending the transfer, so that stop() is what cuts it off.
    o.low_speed_bytes = 1;
    o.low_speed_time = 60s;
    Source s(o, log);
    ASSERT_TRUE(s.start());
    // Wait until the slow picture is on its way.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // A single file could still be the playlist. The deadline keeps the test from hanging if a
    // second one never appears.
    while (files_under(s.site_dir() + "/.vx3260/tmp").size() < 2 &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    const auto begin = std::chrono::steady_clock::now();
    s.stop();
    // curl looks at the stop flag at least once a second; the rest is slack
    // for a loaded machine.
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 2s);
    // The playlist had arrived but its pictures had not, so nothing may be put in place and the
    // source must not call itself ready.
    EXPECT_FALSE(s.ready());
    EXPECT_FALSE(fs::exists(s.playlist_path()));
}

// The server answers loop.xml with a redirect to itself, so only a limit on redirects can end the
// check.
TEST_F(RemoteSource, RedirectsAreLimited) {
    SourceOptions o = options();
    o.url = server.url("loop.xml");
    Source s(o, log);
    const CheckResult r = s.sync_now();
    EXPECT_EQ(r.outcome, CheckOutcome::failed);
    EXPECT_NE(r.message.find("redirect"), std::string::npos) << r.message;
}

// HTTPS with a private CA: refused until the CA file is given; an https
// source never follows a redirect to plain http.
TEST(RemoteSourceTls, CertificatesAreCheckedAndACaFileCanBeAdded) {
    vx3260::test::TempDir keys;
    // The certificate is self-signed, so the same file later serves as the CA file. The address is
    // also given as a subjectAltName, as the client connects to an IP address and checks the
    // certificate against it.
    const std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 "
                            "-addext subjectAltName=IP:127.0.0.1 -keyout " +
                            keys / "key.pem" + " -out " + keys / "cert.pem" + " 2>/dev/null";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    test::Nginx plain; // the target of the downgrade
    const int tls_port = test::Nginx::free_port();
    test::Nginx server;
    // The constructor has already started nginx, and the configuration is written only in start().
    // The TLS block therefore needs a stop first and a start afterwards.
    server.stop();
    server.set_extra("  server {\n    listen 127.0.0.1:" + std::to_string(tls_port) +
                     " ssl;\n    ssl_certificate " + keys / "cert.pem" +
                     ";\n    ssl_certificate_key " + keys / "key.pem" + ";\n    root " +
                     server.www() + ";\n    location = /down.xml { return 302 " +
                     plain.url("lobby/signage.xml") + "; }\n  }\n");
    server.start();
    server.put("lobby/signage.xml", playlist({"a.pgm"}));
    server.put("lobby/a.pgm", pgm(4, 4, 0));
    // The target has real content, so a redirect that was wrongly followed would find a playlist
    // and leave a line in this server's log.
    plain.put("lobby/signage.xml", playlist({"a.pgm"}));
    plain.put("lobby/a.pgm", pgm(4, 4, 0));

    RecordingLog log;
    SourceOptions o;
    o.url = "https://127.0.0.1:" + std::to_string(tls_port) + "/lobby/signage.xml";
    o.cache_dir = keys / "cache";
    o.connect_timeout = 5s;
    {
        // Without a CA file the self-signed certificate must stop the check. The scope ends this
        // source before the next one uses the same cache.
        Source s(o, log);
        const CheckResult r = s.sync_now();
        EXPECT_EQ(r.outcome, CheckOutcome::failed);
        EXPECT_NE(r.message.find("certificate"), std::string::npos) << r.message;
    }
    o.ca_file = keys / "cert.pem";
    {
        Source s(o, log);
        const CheckResult r = s.sync_now();
        EXPECT_EQ(r.outcome, CheckOutcome::updated) << r.message;
    }
    o.url = "https://127.0.0.1:" + std::to_string(tls_port) + "/down.xml";
    {
        Source s(o, log);
        const CheckResult r = s.sync_now();
        EXPECT_EQ(r.outcome, CheckOutcome::failed);
        // An empty log shows that the redirect was not followed at all, rather than followed and
        // its answer thrown away.
        EXPECT_TRUE(plain.accesses().empty());
    }
}

} // namespace
} // namespace vx3260::remote
