// The player's loop in-process: real files, inotify, signals and timers; a
// recording panel and PGM pictures in place of the controller and the
// picture pipeline.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <ctime>
#include <filesystem>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "vx3260/test/files.h"
#include "vx3260/player/player.h"
#include "vx3260/player/testkit.h"
#include "zone.h"

namespace vx3260::player {
namespace {

using namespace std::chrono_literals;
using testkit::RecordingLog;
using testkit::RecordingNotifier;
using testkit::RecordingPanel;

constexpr Size kPanel{32, 24};
constexpr auto kWait = 5s; // for things that happen within a second or two

std::string imgs(std::initializer_list<const char*> names) {
    std::string out;
    for (const char* n : names)
        out += std::string("<img>") + n + "</img>";
    return out;
}

std::string signage(const std::string& groups, int dwell, bool loop = true,
                    const std::string& extra = "") {
    return "<signage><epd><image_path></image_path><dwell_time>" + std::to_string(dwell) +
           "</dwell_time><waveform_mode>2</waveform_mode><en_slide_show>" + (loop ? "1" : "0") +
           "</en_slide_show>" + extra + groups + "</epd></signage>";
}

std::string group(const std::string& pictures, const std::string& attributes = "") {
    return "<image_name" + attributes + ">" + pictures + "</image_name>";
}

bool refreshes_at_least(const std::vector<std::string>& commands, std::size_t n) {
    return static_cast<std::size_t>(
               std::count_if(commands.begin(), commands.end(),
                             [](const std::string& c) { return c.rfind("refresh", 0) == 0; })) >= n;
}

class Loop : public ::testing::Test {
  protected:
    vx3260::test::TempDir dir;
    RecordingPanel panel{kPanel};
    testkit::PgmPictureSource pictures;
    PictureSource* source = nullptr; // another picture source, when set
    RecordingLog log;
    RecordingNotifier notifier;
    SystemClock system_clock;
    std::unique_ptr<Player> player;
    std::thread thread;
    std::atomic<int> result{-1};
    sigset_t signals{}, old_mask{};

    void SetUp() override {
        // Every thread of the test blocks the player's signals, so a signal
        // sent to the process waits for the player's signalfd.
        sigemptyset(&signals);
        for (int s : {SIGTERM, SIGINT, SIGHUP})
            sigaddset(&signals, s);
        pthread_sigmask(SIG_BLOCK, &signals, &old_mask);
    }

    void TearDown() override {
        if (thread.joinable()) {
            player->request_stop();
            thread.join();
        }
        const timespec zero{};
        while (sigtimedwait(&signals, nullptr, &zero) > 0) {
        }
        pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    }

    void picture(const std::string& name, std::uint8_t value) {
        testkit::write_pgm_file(dir / name, kPanel, [=](int, int) { return value; });
    }

    void start(const std::string& playlist_text, Clock* clock = nullptr,
               PlayerOptions options = {}) {
        dir.write("playlist.xml", playlist_text);
        options.playlist = dir / "playlist.xml";
        options.settle = 100ms;
        player = std::make_unique<Player>(options, panel, source ? *source : pictures,
                                          clock ? *clock : system_clock, log, notifier);
        thread = std::thread([this] { result = player->run(); });
    }

    int stop_with(int signal) {
        kill(getpid(), signal);
        return finished();
    }

    // The player's exit status once it ends by itself; -1 (and stopped)
    // when it has not ended within a few seconds.
    int finished() {
        const auto deadline = std::chrono::steady_clock::now() + kWait;
        while (result == -1 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(10ms);
        const int status = result;
        if (status == -1)
            player->request_stop();
        thread.join();
        return status;
    }

    std::chrono::nanoseconds player_cpu() {
        clockid_t id{};
        pthread_getcpuclockid(thread.native_handle(), &id);
        timespec ts{};
        clock_gettime(id, &ts);
        return std::chrono::seconds{ts.tv_sec} + std::chrono::nanoseconds{ts.tv_nsec};
    }

    bool shows(const char* name) { return log.wait_for("shown: " + std::string(name), kWait); }

    // Waits until `part` is in `times` lines of the log.
    bool logged(const std::string& part, std::size_t times) {
        const auto deadline = std::chrono::steady_clock::now() + kWait;
        while (log.count(part) < times) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(10ms);
        }
        return true;
    }

    std::string all_lines() const {
        std::string all;
        for (const auto& l : log.lines())
            all += l + "\n";
        return all;
    }
};

TEST_F(Loop, PlaysInOrderLoopsAndStopsOnSigterm) {
    picture("a.pgm", 0x00);
    picture("b.pgm", 0x80);
    picture("c.pgm", 0xf0);
    start(signage(group(imgs({"a.pgm", "b.pgm"})) + group(imgs({"c.pgm"})), 0));
    ASSERT_TRUE(panel.wait_for([](auto& c) { return refreshes_at_least(c, 6); }, kWait));
    EXPECT_EQ(stop_with(SIGTERM), 0);
    const auto lines = log.lines();
    std::vector<std::string> shown;
    for (const auto& l : lines)
        if (l.rfind("INFO: shown: ", 0) == 0)
            shown.push_back(l.substr(13, 5));
    ASSERT_GE(shown.size(), 4u);
    EXPECT_EQ(std::vector<std::string>(shown.begin(), shown.begin() + 4),
              (std::vector<std::string>{"a.pgm", "b.pgm", "c.pgm", "a.pgm"}));
    EXPECT_EQ(panel.commands().back(), "release");
    EXPECT_TRUE(log.wait_for("stopping: SIGTERM", 0ms));
    const auto messages = notifier.messages();
    EXPECT_NE(std::find(messages.begin(), messages.end(), "READY=1"), messages.end());
}

TEST_F(Loop, UnchangedPictureIsNotSentAgainAndRests) {
    picture("a.pgm", 0x40);
    start(signage(group(imgs({"a.pgm"})), 0));
    ASSERT_TRUE(log.wait_for("resting:", kWait));
    const auto cpu = player_cpu();
    std::this_thread::sleep_for(500ms);
    EXPECT_LT(player_cpu() - cpu, 20ms) << "a resting player sleeps";
    EXPECT_EQ(panel.shows(), 1);
    // A step of the wall clock (a virtual machine resumed, say) makes the
    // player look at its schedules again, which takes the picture once more.
    std::string all;
    for (const auto& l : log.lines())
        all += l + "\n";
    EXPECT_EQ(log.count("unchanged: a.pgm"), 1u + log.count("clock: the wall clock was set"))
        << all;
    // A picture written in place is shown again once its writer closes it.
    dir.write("a.pgm", "P5\n32 24\n255\n" + std::string(32 * 24, '\x10'));
    ASSERT_TRUE(panel.wait_for([](auto& c) { return refreshes_at_least(c, 2); }, kWait));
    EXPECT_EQ(panel.content().pixels[0], 0x10);
    EXPECT_EQ(stop_with(SIGINT), 0);
}

TEST_F(Loop, ReloadsOnRenameAndOnInPlaceWrite) {
    picture("a.pgm", 0x00);
    picture("b.pgm", 0x80);
    picture("c.pgm", 0xf0);
    start(signage(group(imgs({"a.pgm"})), 60));
    ASSERT_TRUE(shows("a.pgm"));
    dir.replace("playlist.xml", signage(group(imgs({"b.pgm"})), 60));
    ASSERT_TRUE(shows("b.pgm")) << "renamed into place";
    dir.write("playlist.xml", signage(group(imgs({"c.pgm"})), 60));
    ASSERT_TRUE(shows("c.pgm")) << "written in place";
    EXPECT_EQ(log.count("INFO: reload: "), 2u);
    EXPECT_EQ(panel.content().pixels[0], 0xf0);
    EXPECT_EQ(stop_with(SIGTERM), 0);
}

TEST_F(Loop, BrokenNewPlaylistKeepsTheOldOnePlaying) {
    picture("a.pgm", 0x00);
    picture("b.pgm", 0x80);
    start(signage(group(imgs({"a.pgm", "b.pgm"})), 1));
    ASSERT_TRUE(shows("b.pgm"));
    dir.replace("playlist.xml", "<signage><epd><image_name><img>c.pgm</img>");
    ASSERT_TRUE(log.wait_for("the last good playlist goes on playing", kWait));
    EXPECT_EQ(log.count("WARN: reload: "), 1u) << "one line";
    const int before = panel.shows();
    ASSERT_TRUE(panel.wait_for(
        [&](auto& c) { return refreshes_at_least(c, static_cast<std::size_t>(before) + 2); },
        kWait));
    EXPECT_EQ(log.count("c.pgm"), 0u);
    EXPECT_EQ(stop_with(SIGTERM), 0);
}

// The playlist's name taken by something that is not a file (a link put in
// place by a rename, as deployment tools switch content): neither the
// folder nor the FIFO stops the player; each is named once and the last
// good playlist plays on.
TEST_F(Loop, PlaylistThatIsNoLongerAFileKeepsTheLastGoodOne) {
    picture("a.pgm", 0x00);
    picture("b.pgm", 0x80);
    start(signage(group(imgs({"a.pgm", "b.pgm"})), 0));
    ASSERT_TRUE(shows("b.pgm"));
    std::filesystem::create_directory(dir / "folder");
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
    const std::string list = dir / "playlist.xml";
    const struct {
        const char* target;
        std::string why;
    } cases[] = {{"folder", "Is a directory"}, {"fifo", "not a regular file"}};
    std::size_t n = 0;
    for (const auto& c : cases) {
        std::filesystem::create_symlink(c.target, dir / "link");
        std::filesystem::rename(dir / "link", list);
        ASSERT_TRUE(log.wait_for("WARN: reload: cannot read " + list + ": " + c.why +
                                     "; the last good playlist goes on playing",
                                 kWait))
            << all_lines();
        EXPECT_EQ(log.count("WARN: reload: "), ++n) << all_lines();
        const int before = panel.shows();
        ASSERT_TRUE(panel.wait_for(
            [&](auto& cmds) {
                return refreshes_at_least(cmds, static_cast<std::size_t>(before) + 2);
            },
            kWait));
    }
    EXPECT_EQ(stop_with(SIGTERM), 0);
}

// A picture found on the panel already is named once per round, however
// the round began: a SIGHUP that reads the same playlist again says so and
// then rests with one such line.
TEST_F(Loop, UnchangedPictureIsNamedOncePerRound) {
    picture("a.pgm", 0x40);
    start(signage(group(imgs({"a.pgm"})), 0));
    ASSERT_TRUE(logged("resting:", 1));
    kill(getpid(), SIGHUP);
    ASSERT_TRUE(logged("resting:", 2)) << all_lines();
    EXPECT_EQ(log.count("INFO: reload: unchanged"), 1u) << all_lines();
    const auto rounds = log.count("resting:");
    EXPECT_EQ(log.count("unchanged: a.pgm"), rounds) << all_lines();
    EXPECT_EQ(panel.shows(), 1);
    EXPECT_EQ(stop_with(SIGTERM), 0);
}

// The status page's warnings carry their time, and those about a playlist
// go when another one is read.
TEST_F(Loop, StatusWarningsCarryTheirTimeAndGoWithTheirPlaylist) {
    picture("a.pgm", 0x00);
    picture("b.pgm", 0x80);
    const auto now = [] {
        return std::chrono::duration_cast<std::chrono::seconds>(
                   std::chrono::system_clock::now().time_since_epoch())
            .count();
    };
    const auto before = now();
    start(signage(group(imgs({"a.pgm", "gone.pgm"})), 3600, true, "<bogus/>"));
    ASSERT_TRUE(shows("a.pgm"));
    auto warnings = player->status().get().warnings;
    ASSERT_EQ(warnings.size(), 1u) << all_lines();
    EXPECT_EQ(warnings[0].line,
              "WARN: " + (dir / "playlist.xml") + ":1: <bogus>: unknown element; ignored");
    EXPECT_GE(warnings[0].at, before);
    EXPECT_LE(warnings[0].at, now());
    dir.replace("playlist.xml", signage(group(imgs({"gone.pgm", "b.pgm"})), 3600));
    ASSERT_TRUE(shows("b.pgm"));
    warnings = player->status().get().warnings;
    ASSERT_EQ(warnings.size(), 1u) << "only the new playlist's";
    EXPECT_EQ(warnings[0].line,
              "WARN: skipped: cannot open " + (dir / "gone.pgm") + ": No such file or directory");
    EXPECT_EQ(stop_with(SIGTERM), 0);
}

TEST_F(Loop, SighupRereadsAtOnce) {
    picture("a.pgm", 0x00);
    picture("b.pgm", 0x80);
    start(signage(group(imgs({"a.pgm"})), 60));
    ASSERT_TRUE(shows("a.pgm"));
    // Written without the watcher noticing in time: the signal alone reads it.
    dir.write("playlist.xml", signage(group(imgs({"b.pgm"})), 60));
    kill(getpid(), SIGHUP);
    ASSERT_TRUE(shows("b.pgm"));
    EXPECT_EQ(stop_with(SIGTERM), 0);
    const auto m = notifier.messages();
    EXPECT_NE(std::find(m.begin(), m.end(), "RELOADING=1"), m.end());
}

TEST_F(Loop, VanishedPictureIsSkippedWithOneLine) {
    picture("a.pgm", 0x00);
    picture("b.pgm", 0x80);
    picture("c.pgm", 0xf0);
    start(signage(group(imgs({"a.pgm", "b.pgm", "c.pgm"})), 0));
    ASSERT_TRUE(shows("b.pgm"));
    std::filesystem::remove(dir / "b.pgm");
    ASSERT_TRUE(log.wait_for("skipped: cannot open " + (dir / "b.pgm"), kWait));
    const int before = panel.shows();
    ASSERT_TRUE(panel.wait_for(
        [&](auto& c) { return refreshes_at_least(c, static_cast<std::size_t>(before) + 6); },
        kWait));
    EXPECT_EQ(log.count("skipped: "), 1u) << "named once, not once per pass";
    EXPECT_EQ(stop_with(SIGTERM), 0);
}

TEST_F(Loop, NothingShowableWaitsWithoutSpinning) {
    start(signage(group(imgs({"late.pgm", "missing.pgm"})), 0));
    ASSERT_TRUE(log.wait_for("waiting: nothing can be shown", kWait));
    const auto cpu = player_cpu();
    std::this_thread::sleep_for(1s);
    EXPECT_LT(player_cpu() - cpu, 20ms);
    EXPECT_EQ(panel.shows(), 0);
    EXPECT_EQ(log.count("skipped: "), 2u);
    picture("late.pgm", 0x30);
    ASSERT_TRUE(shows("late.pgm")) << "a picture that appears is taken";
    EXPECT_EQ(stop_with(SIGTERM), 0);
}

TEST_F(Loop, SigtermDuringATransferFinishesThePictureThenReleases) {
    picture("a.pgm", 0x00);
    picture("b.pgm", 0x80);
    std::atomic<bool> sent{false};
    panel.set_show_time(200ms);
    panel.during_show([&] {
        if (!sent.exchange(true))
            kill(getpid(), SIGTERM);
    });
    start(signage(group(imgs({"a.pgm", "b.pgm"})), 0));
    EXPECT_EQ(finished(), 0);
    EXPECT_EQ(panel.commands(),
              (std::vector<std::string>{"load 32x24+0+0", "refresh 32x24+0+0 mode 2", "temperature",
                                        "release"}));
    EXPECT_EQ(panel.content().pixels[0], 0x00) << "the whole picture landed";
}

TEST_F(Loop, SigtermDuringAPauseExitsAtOnce) {
    picture("a.pgm", 0x00);
    start(signage(group(imgs({"a.pgm"})), 3600));
    ASSERT_TRUE(shows("a.pgm"));
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(stop_with(SIGTERM), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
    EXPECT_EQ(panel.commands().back(), "release");
}

TEST_F(Loop, ControllerFailureStopsWithStatusOne) {
    picture("a.pgm", 0x00);
    picture("b.pgm", 0x80);
    panel.fail_after(4); // a: load, refresh, temperature; b: load fails
    start(signage(group(imgs({"a.pgm", "b.pgm"})), 0));
    EXPECT_EQ(finished(), 1);
    EXPECT_EQ(log.count("ERROR: controller: the controller is gone"), 1u);
    EXPECT_EQ(panel.commands().back(), "release");
}

TEST_F(Loop, CleanRefreshEveryNthPicture) {
    picture("a.pgm", 0x00);
    picture("b.pgm", 0x80);
    picture("c.pgm", 0xf0);
    start(
        signage(group(imgs({"a.pgm", "b.pgm", "c.pgm"})), 0, true, "<refresh clean_every=\"3\"/>"));
    ASSERT_TRUE(panel.wait_for([](auto& c) { return refreshes_at_least(c, 7); }, kWait));
    EXPECT_EQ(stop_with(SIGTERM), 0);
    std::vector<std::string> seq;
    for (const auto& c : panel.commands())
        if (c == "clear" || c.rfind("refresh", 0) == 0)
            seq.push_back(c == "clear" ? "C" : "R");
    ASSERT_GE(seq.size(), 8u);
    EXPECT_EQ(std::vector<std::string>(seq.begin(), seq.begin() + 8),
              (std::vector<std::string>{"R", "R", "C", "R", "R", "R", "C", "R"}));
}

TEST_F(Loop, OnePassThenRestsUntilThePlaylistChanges) {
    picture("a.pgm", 0x00);
    picture("b.pgm", 0x80);
    start(signage(group(imgs({"a.pgm", "b.pgm"})), 0, false));
    ASSERT_TRUE(log.wait_for("finished: one pass done", kWait));
    EXPECT_EQ(panel.shows(), 2);
    dir.replace("playlist.xml", signage(group(imgs({"a.pgm"})), 0, false));
    ASSERT_TRUE(panel.wait_for([](auto& c) { return refreshes_at_least(c, 3); }, kWait));
    EXPECT_EQ(stop_with(SIGTERM), 0);
}

TEST_F(Loop, WatchdogPingsWhileAPictureDwells) {
    picture("a.pgm", 0x00);
    notifier.interval = 100ms;
    start(signage(group(imgs({"a.pgm"})), 3600));
    ASSERT_TRUE(shows("a.pgm"));
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(stop_with(SIGTERM), 0);
    const auto m = notifier.messages();
    EXPECT_GE(std::count(m.begin(), m.end(), "WATCHDOG=1"), 5);
}

// PGM pictures, keeping a record of each load once it is done: the file,
// the thread, and how many pictures the panel had shown when it began. A
// load of the file named `hold` is recorded as it begins and then waits
// until release() (a slow decode).
class RecordingSource final : public PictureSource {
  public:
    struct Load {
        std::string name;
        std::thread::id thread;
        int shows_before = 0;
    };

    RecordingSource(const RecordingPanel& panel, std::string hold = "")
        : panel_(panel), hold_(std::move(hold)) {}

    Result<Frame> load(const std::string& path, const PictureOptions& options, Size size) override {
        const std::string name = std::filesystem::path(path).filename();
        const Load load{name, std::this_thread::get_id(), panel_.shows()};
        if (name == hold_) {
            std::unique_lock lock(mutex_);
            loads_.push_back(load);
            changed_.notify_all();
            changed_.wait(lock, [&] { return released_; });
        }
        Result<Frame> frame = pgm_.load(path, options, size);
        if (name != hold_) {
            std::lock_guard lock(mutex_);
            loads_.push_back(load);
            changed_.notify_all();
        }
        return frame;
    }

    std::vector<Load> loads() const {
        std::lock_guard lock(mutex_);
        return loads_;
    }
    std::size_t loads_of(const std::string& name) const {
        const auto all = loads();
        return static_cast<std::size_t>(
            std::count_if(all.begin(), all.end(), [&](const Load& l) { return l.name == name; }));
    }
    bool wait_for_load(const std::string& name, std::size_t times = 1) const {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, kWait, [&] {
            return std::count_if(loads_.begin(), loads_.end(),
                                 [&](const Load& l) { return l.name == name; }) >=
                   static_cast<std::ptrdiff_t>(times);
        });
    }
    void release() {
        std::lock_guard lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }

  private:
    const RecordingPanel& panel_;
    testkit::PgmPictureSource pgm_;
    std::string hold_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<Load> loads_;
    bool released_ = false;
};

// The next picture is made while the current one dwells, on another
// thread, and only shown when it is still what the file and the playlist
// say at the end of the dwell.
class Ahead : public Loop {
  protected:
  public:
    static std::string img(const char* name, const char* attributes = "") {
        return std::string("<img") + attributes + ">" + name + "</img>";
    }
    void replace_b(std::uint8_t value) { picture("b.pgm", value); }
    void rewrite_b(std::uint8_t value) {
        dir.write("b.pgm", "P5\n32 24\n255\n" + std::string(32 * 24, static_cast<char>(value)));
    }
    void second_picture(const char* name) {
        dir.replace("playlist.xml", signage(group(img("a.pgm", " dwell=\"2\"") + img(name)), 3600));
    }
};

TEST_F(Ahead, NextPictureIsMadeDuringTheDwellOffTheLoop) {
    RecordingSource recording(panel);
    source = &recording;
    picture("a.pgm", 0x00);
    picture("b.pgm", 0x80);
    start(signage(group(img("a.pgm", " dwell=\"3600\"") + img("b.pgm")), 0));
    ASSERT_TRUE(shows("a.pgm"));
    ASSERT_TRUE(recording.wait_for_load("b.pgm")) << "made an hour before a.pgm's dwell ends";
    const auto loads = recording.loads();
    ASSERT_EQ(loads.size(), 2u);
    EXPECT_EQ(loads[0].thread, thread.get_id()) << "the first picture: nothing to wait for";
    EXPECT_NE(loads[1].thread, thread.get_id()) << "the next one is made off the loop";
    EXPECT_EQ(loads[1].shows_before, 1);
    EXPECT_EQ(log.count("b.pgm"), 0u);
    EXPECT_EQ(stop_with(SIGTERM), 0);
}

// Each case: what happens once b.pgm has been made ahead, and what the
// panel must then show as the second picture. A frame made ahead and keyed
// by less than the file's identity, or by the entry's place in the list,
// would show the old pixels.
struct AheadChange {
    const char* what;
    void (*change)(Ahead&);
    const char* second;
    std::uint8_t pixel;
    friend void PrintTo(const AheadChange& c, std::ostream* out) { *out << c.what; }
};

const AheadChange kAheadChanges[] = {
    {"PictureRenamedIntoPlace", [](Ahead& t) { t.replace_b(0x30); }, "b.pgm", 0x30},
    {"PictureWrittenInPlace", [](Ahead& t) { t.rewrite_b(0x50); }, "b.pgm", 0x50},
    {"PlaylistWithAnotherSecondPicture", [](Ahead& t) { t.second_picture("c.pgm"); }, "c.pgm",
     0xc0},
};

class AheadChanges : public Ahead, public ::testing::WithParamInterface<AheadChange> {};

TEST_P(AheadChanges, ShowWhatIsThereAtTheEndOfTheDwell) {
    const AheadChange& c = GetParam();
    RecordingSource recording(panel);
    source = &recording;
    picture("a.pgm", 0x00);
    picture("b.pgm", 0x80);
    picture("c.pgm", 0xc0);
    start(signage(group(img("a.pgm", " dwell=\"2\"") + img("b.pgm")), 3600));
    ASSERT_TRUE(shows("a.pgm"));
    ASSERT_TRUE(recording.wait_for_load("b.pgm"));
    c.change(*this);
    ASSERT_TRUE(shows(c.second)) << all_lines();
    EXPECT_EQ(panel.content().pixels[0], c.pixel) << all_lines();
    EXPECT_EQ(stop_with(SIGTERM), 0);
}

INSTANTIATE_TEST_SUITE_P(Player, AheadChanges, ::testing::ValuesIn(kAheadChanges),
                         [](const auto& param) { return std::string(param.param.what); });

// The dwell ends while the next picture is still being made: the loop
// waits for it without blocking, so a stop is taken at once (the worker
// is joined when its load ends), and the half-made picture never shows.
TEST_F(Ahead, StopWhileWaitingForAFrameInWork) {
    RecordingSource recording(panel, "b.pgm");
    source = &recording;
    picture("a.pgm", 0x00);
    picture("b.pgm", 0x80);
    start(signage(group(img("a.pgm") + img("b.pgm")), 0));
    ASSERT_TRUE(shows("a.pgm"));
    ASSERT_TRUE(recording.wait_for_load("b.pgm"));
    kill(getpid(), SIGTERM);
    ASSERT_TRUE(log.wait_for("stopping: SIGTERM", kWait)) << "while b.pgm is still in work";
    recording.release();
    EXPECT_EQ(finished(), 0);
    EXPECT_EQ(log.count("shown: b.pgm"), 0u);
    EXPECT_EQ(panel.commands().back(), "release");
}

// Schedule changes in a real zone, on a clock started two seconds before
// them: the loop must switch within a second or two of the change.
class ScheduleLoop : public Loop {
  protected:
    test::ZoneScope zone{"Europe/Berlin"};
    std::unique_ptr<testkit::ShiftedClock> clock;

    // Plays day.pgm, then night.pgm after the change two seconds on.
    void switches(TimePoint start_at, const std::string& playlist) {
        picture("day.pgm", 0x00);
        picture("night.pgm", 0xf0);
        clock = std::make_unique<testkit::ShiftedClock>(start_at);
        start(playlist, clock.get());
        ASSERT_TRUE(shows("day.pgm"));
        EXPECT_EQ(log.count("night.pgm"), 0u);
        ASSERT_TRUE(shows("night.pgm"));
        EXPECT_EQ(stop_with(SIGTERM), 0);
    }
};

TEST_F(ScheduleLoop, MidnightWindows) {
    switches(test::utc(2026, 1, 15, 22, 59, 58),
             signage(group(imgs({"day.pgm"}), " hours=\"18:00-24:00\"") +
                         group(imgs({"night.pgm"}), " hours=\"00:00-06:00\""),
                     3600));
}

TEST_F(ScheduleLoop, SpringForwardWindowStartsWhenTheGapEnds) {
    // 02:30-03:30 on the day the clock jumps from 02:00 to 03:00: on at 03:00.
    switches(test::utc(2026, 3, 29, 0, 59, 58),
             signage(group(imgs({"day.pgm"}), " hours=\"00:00-02:00\"") +
                         group(imgs({"night.pgm"}), " hours=\"02:30-03:30\""),
                     3600));
}

TEST_F(ScheduleLoop, QuietHoursShowTheirPicture) {
    switches(test::utc(2026, 1, 15, 20, 59, 58),
             signage(group(imgs({"day.pgm"})), 3600, true,
                     "<quiet hours=\"22:00-06:00\" show=\"night.pgm\"/>"));
    EXPECT_TRUE(log.wait_for("schedule: quiet hours (line 1) begin", 0ms));
}

// Quiet hours that end with their picture on the panel: the show goes on
// with one line for the unchanged picture, not one per look.
TEST_F(ScheduleLoop, QuietHoursEndWithOneLineForAnUnchangedPicture) {
    picture("a.pgm", 0x00);
    clock = std::make_unique<testkit::ShiftedClock>(test::utc(2026, 1, 15, 4, 59, 58));
    start(signage(group(imgs({"a.pgm"})), 0, true, "<quiet hours=\"22:00-06:00\" show=\"a.pgm\"/>"),
          clock.get());
    ASSERT_TRUE(log.wait_for("schedule: quiet hours end", kWait));
    ASSERT_TRUE(logged("resting:", 1)) << all_lines();
    EXPECT_EQ(log.count("unchanged: a.pgm"), log.count("resting:")) << all_lines();
    EXPECT_EQ(panel.shows(), 1);
    EXPECT_EQ(stop_with(SIGTERM), 0);
}

TEST_F(ScheduleLoop, QuietHoursWithoutAPictureClearThePanel) {
    picture("a.pgm", 0x00);
    clock = std::make_unique<testkit::ShiftedClock>(test::utc(2026, 1, 15, 20, 59, 58));
    start(signage(group(imgs({"a.pgm"})), 3600, true, "<quiet hours=\"22:00-06:00\"/>"),
          clock.get());
    ASSERT_TRUE(log.wait_for("cleared: quiet hours", kWait));
    EXPECT_EQ(stop_with(SIGTERM), 0);
    EXPECT_EQ(panel.content().pixels[0], 0xff);
    EXPECT_EQ(panel.shows(), 1);
}

TEST_F(ScheduleLoop, CleanRefreshAtTimeOfDay) {
    picture("a.pgm", 0x00);
    clock = std::make_unique<testkit::ShiftedClock>(test::utc(2026, 1, 15, 20, 59, 58));
    start(signage(group(imgs({"a.pgm"})), 3600, true, "<refresh clean_at=\"22:00\"/>"),
          clock.get());
    ASSERT_TRUE(log.wait_for("clean refresh: a.pgm (time of day)", kWait));
    EXPECT_EQ(stop_with(SIGTERM), 0);
    const auto c = panel.commands();
    const auto clear = std::find(c.begin(), c.end(), "clear");
    ASSERT_NE(clear, c.end());
    ASSERT_NE(clear + 1, c.end());
    EXPECT_EQ(*(clear + 1), "load 32x24+0+0") << "INIT, then the whole picture";
    EXPECT_EQ(panel.content().pixels[0], 0x00);
}

} // namespace
} // namespace vx3260::player
