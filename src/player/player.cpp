// The player: what it does at each step of its loop.
#include "vx3260/player/player.h"

#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <functional>
#include <limits>
#include <map>
#include <set>
#include <sstream>

#include "event_loop.h"
#include "folder_watch.h"
#include "prepare.h"
#ifdef VX_PLAYER_MQTT
#include "mqtt.h"
#endif
#include "status_host.h"
#include "vx3260/common/unique_fd.h"
#include "vx3260/player/hygiene.h"
#include "vx3260/player/playlist.h"

namespace vx3260::player {

namespace {

using namespace std::chrono;

constexpr TimePoint kNever = TimePoint::max();
// While nothing can be shown, schedules are looked at again at least this often.
constexpr hours kLongestWait{24};
// The temperature is read after a picture at most this often.
constexpr seconds kTemperatureEvery{60};
// A page that comes next is rendered this long before the dwell ends.
constexpr seconds kPageLead{5};
// While nothing can be shown and the playlist has pages, it is tried again
// this often.
constexpr seconds kPageRetry{30};

std::int64_t unix_seconds(TimePoint t) {
    return duration_cast<seconds>(t.time_since_epoch()).count();
}

// "mon,wed" of a weekday mask.
std::string days_text(std::uint8_t weekdays) {
    static constexpr std::array<const char*, 7> names{"sun", "mon", "tue", "wed",
                                                      "thu", "fri", "sat"};
    std::string out;
    for (unsigned d = 0; d < 7; ++d)
        if (weekdays & (1u << d)) {
            if (!out.empty())
                out += ',';
            out += names[d];
        }
    return out;
}

// "12-24" every year, or "2026-12-24".
std::string date_text(const year_month_day& d, bool yearly) {
    char text[48];
    if (yearly)
        std::snprintf(text, sizeof text, "%02u-%02u", static_cast<unsigned>(d.month()),
                      static_cast<unsigned>(d.day()));
    else
        std::snprintf(text, sizeof text, "%04d-%02u-%02u", static_cast<int>(d.year()),
                      static_cast<unsigned>(d.month()), static_cast<unsigned>(d.day()));
    return text;
}

// A schedule as the status page lists it: "days mon,tue hours 08:00-12:00
// dates 12-24"; empty for one that is always on.
std::string schedule_text(const Schedule& s) {
    std::ostringstream out;
    if (s.weekdays != 0x7f)
        out << "days " << days_text(s.weekdays) << ' ';
    if (!s.windows.empty()) {
        out << "hours ";
        const char* sep = "";
        for (const auto& w : s.windows) {
            out << sep << format_minutes(w.start) << '-' << format_minutes(w.end);
            sep = ",";
        }
        out << ' ';
    }
    if (!s.dates.empty()) {
        out << "dates ";
        const char* sep = "";
        for (const auto& r : s.dates) {
            out << sep << date_text(r.from, r.yearly);
            if (r.from != r.to)
                out << ".." << date_text(r.to, r.yearly);
            sep = ",";
        }
        out << ' ';
    }
    std::string text = out.str();
    if (!text.empty())
        text.pop_back();
    return text;
}

} // namespace

struct Player::Impl {
    enum class Mode { starting, showing, idle, quiet, waiting, finished };

    // ---- what the player is given ----
    PlayerOptions opt;
    Panel& panel;
    PictureSource& pictures;
    Clock& clock;
    LogSink& log_sink;
    Notifier& notifier;
    StatusBoard board;
    StatusPageHost status_page;

    // ---- what wakes the loop (event_loop.h has the threading rule) ----
    EventLoop loop;
    unique_fd signals, timer, watchdog_timer, clock_watch, wake;
    FolderWatch files;
    // Set by other threads, then the loop is woken through `wake`.
    std::atomic<bool> reload_asked{false};
    std::atomic<bool> stop_asked{false};
    // What the handlers saw during one wait; the steps after it act on it.
    bool timer_fired = false;
    bool settled = false;
    // The next step is taken at once, after the loop has looked at its
    // descriptors (so a stop asked for meanwhile comes first).
    bool due = false;

    // ---- the show ----
    std::optional<Playlist> list;
    Mode mode = Mode::starting;
    std::size_t position = 0;           // next entry to try
    std::optional<std::size_t> current; // entry on the panel
    int quiet_index = -1;               // quiet hours in force
    bool finished_pass = false;         // one pass done (no loop)
    bool nothing_reported = false;      // "waiting: nothing can be shown" said
    std::size_t unsent_in_a_row = 0;    // pictures in a row that needed no sending
    TimePoint dwell_end = kNever;
    std::map<std::string, std::string> reported; // path -> load error already logged
    // Pictures found unchanged since the player last rested or sent one:
    // each is named once per round.
    std::set<std::string> unchanged_named;

    // ---- the panel ----
    std::shared_ptr<const Frame> shown; // what the panel shows; null: unknown
    std::string shown_name;
    int shown_mode = 2;
    TimePoint shown_at{};
    std::uint64_t frame_seq = 0;
    int sent_since_clean = 0;
    std::optional<TimePoint> next_clean;
    std::optional<steady_clock::time_point> temperature_read;

    // ---- made ahead on the worker (prepare.h) ----
    Preparer preparer;
    struct Ahead {
        Preparer::Ticket ticket = 0;
        FrameKey key;
        std::optional<Made> made; // none while in work
    };
    std::optional<Ahead> ahead;                // the next item, made during the dwell
    bool awaiting_ahead = false;               // the show's step waits for it
    TimePoint prepare_at = kNever;             // a page is rendered shortly before its turn
    std::size_t tried_before_wait = 0;         // entries the waiting step had tried
    std::optional<Preparer::Ticket> rerender;  // the page on the panel, rendered again
    TimePoint next_rerender = kNever;
    bool no_browser_said = false;
    bool pages_in_use = false;
    // ---- commands from the broker: taken at the next step ----
#ifdef VX_PLAYER_MQTT
    std::unique_ptr<MqttLink> mqtt;
#endif
    std::deque<std::function<void()>> asked; // run first at the next step
    bool paused = false;                     // dwells and schedules do not advance
    std::optional<std::size_t> revert_to;    // a timed show goes back to this entry
    TimePoint revert_at = kNever;

    // ---- the run ----
    bool ready_sent = false;
    bool awaited_reported = false;
    bool stop = false;
    int exit_code = 0;

    Impl(PlayerOptions o, Panel& p, PictureSource& s, Clock& c, LogSink& l, Notifier& n)
        : opt(std::move(o)), panel(p), pictures(s), clock(c), log_sink(l), notifier(n),
          board(opt.warning_history), wake(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
          files(opt.playlist, opt.settle) {}

    // Wakes the loop from another thread.
    void poke() {
        const std::uint64_t one = 1;
        if (::write(wake.get(), &one, sizeof one) < 0) {
            // Only a counter at its limit refuses, and then the loop is awake anyway.
        }
    }

    // ---- log ----
    // WARN and ERROR lines also go to the status page, with their time;
    // those about the playlist go when another reading supersedes it.
    void log(Level level, const std::string& message, bool of_playlist = true) {
        log_sink.write(level, message);
        if (level != Level::info)
            board.add_warning(Warning(std::string(to_string(level)) + ": " + message,
                                      unix_seconds(clock.now()), of_playlist));
    }

    // ---- event sources ----
    // The one call an event source needs (a client's socket, a child's
    // pipe): its descriptor, and what to do when it is readable. On the
    // loop's thread only.
    Result<void> add_source(int fd, EventLoop::Handler on_ready) {
        return loop.add(fd, std::move(on_ready));
    }

    Result<void> open_sources(const sigset_t& mask) {
        signals.reset(signalfd(-1, &mask, SFD_CLOEXEC | SFD_NONBLOCK));
        timer.reset(timerfd_create(CLOCK_BOOTTIME, TFD_CLOEXEC | TFD_NONBLOCK));
        clock_watch.reset(timerfd_create(CLOCK_REALTIME, TFD_CLOEXEC | TFD_NONBLOCK));
        if (!signals || !timer || !clock_watch || !wake)
            return fail(std::strerror(errno));
        if (auto opened = loop.open(); !opened)
            return opened;
        if (auto opened = files.open(); !opened)
            return opened;
        if (auto opened = preparer.open(); !opened)
            return opened;
        const std::array<std::pair<int, EventLoop::Handler>, 7> sources{{
            {preparer.ready_fd(), [this] { on_made(); }},
            {signals.get(), [this] { on_signals(); }},
            {files.events_fd(), [this] { files.read_events(); }},
            {timer.get(), [this] { timer_fired = drain(timer.get()) || timer_fired; }},
            {files.settle_fd(), [this] { settled = files.take_settled() || settled; }},
            {clock_watch.get(), [this] { on_clock_set(); }},
            {wake.get(), [this] { on_wake(); }},
        }};
        for (const auto& [fd, handler] : sources)
            if (auto added = add_source(fd, handler); !added)
                return added;
        arm_clock_watch();
        return open_watchdog();
    }

    // A timer at half the service manager's watchdog interval, as it
    // advises; none when it asks for no watchdog.
    Result<void> open_watchdog() {
        const auto interval = notifier.watchdog_interval();
        if (!interval)
            return {};
        watchdog_timer.reset(timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK));
        if (!watchdog_timer)
            return fail(std::strerror(errno));
        if (auto added = add_source(watchdog_timer.get(), [this] { on_watchdog(); }); !added)
            return added;
        set_timer(watchdog_timer.get(), duration_cast<nanoseconds>(*interval) / 2, true);
        return {};
    }

    // A timer on the wall clock that ends when someone sets the clock (NTP
    // at boot on a board without a battery clock): schedules are then
    // looked at again.
    void arm_clock_watch() {
        itimerspec spec{};
        spec.it_value.tv_sec = std::numeric_limits<time_t>::max() / 2;
        timerfd_settime(clock_watch.get(), TFD_TIMER_ABSTIME | TFD_TIMER_CANCEL_ON_SET, &spec,
                        nullptr);
    }

    // The playlist's folder and every folder a picture is in.
    void sync_watches() {
        std::set<std::string> wanted{folder_of(opt.playlist)};
        if (list) {
            for (const Entry& e : list->entries)
                if (!e.page || !is_web_address(e.path))
                    wanted.insert(folder_of(e.path));
            for (const Quiet& q : list->quiet)
                if (!q.path.empty())
                    wanted.insert(folder_of(q.path));
        }
        files.watch_only(wanted,
                         [this](const std::string& line) { log(Level::warning, line, false); });
    }

    // ---- handlers: each runs when its descriptor is readable ----
    void on_signals() {
        signalfd_siginfo info{};
        while (::read(signals.get(), &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
            if (info.ssi_signo == SIGHUP) {
                log(Level::info, "reload: SIGHUP");
                load_playlist(true);
            } else {
                log(Level::info,
                    std::string("stopping: ") + (info.ssi_signo == SIGINT ? "SIGINT" : "SIGTERM"));
                stop = true;
            }
        }
    }

    void on_clock_set() {
        if (drain(clock_watch.get()) || errno != ECANCELED)
            return;
        log(Level::info, "clock: the wall clock was set; schedules looked at again");
        if (list)
            next_clean = next_time_of_day(list->refresh.clean_at, clock.now());
        arm_clock_watch();
        timer_fired = true;
    }

    void on_wake() {
        drain(wake.get());
        if (stop_asked.exchange(false)) {
            log(Level::info, "stopping: asked to");
            stop = true;
        }
        if (reload_asked.exchange(false))
            load_playlist(true);
    }

    void on_watchdog() {
        drain(watchdog_timer.get());
        notifier.watchdog();
    }

    // ---- playlist ----
    void load_playlist(bool reload) {
        if (reload)
            notifier.reloading();
        tzset(); // a changed zone is taken at each reading
        const Days today = to_civil(clock.now()).date;
        PlaylistRead r = read_playlist(opt.playlist, opt.picture_dir, today);
        if (!r.playlist) {
            on_unusable_playlist(r.error, reload);
            return;
        }
        board.drop_playlist_warnings();
        for (const std::string& w : r.warnings)
            log(Level::warning, w);
        if (list && *r.playlist == *list) {
            log(Level::info, "reload: unchanged");
            recheck_all_pictures();
        } else {
            take_playlist(std::move(*r.playlist), reload);
        }
        sync_watches();
        publish();
        if (reload)
            notifier.ready();
    }

    void on_unusable_playlist(const std::string& error, bool reload) {
        struct stat st {};
        if (list)
            log(Level::warning, "reload: " + error + "; the last good playlist goes on playing");
        else if (opt.playlist_awaited && ::stat(opt.playlist.c_str(), &st) != 0 &&
                 errno == ENOENT) {
            if (!awaited_reported)
                log(Level::info, "playlist: " + opt.playlist + " is not there yet; waiting for it");
            awaited_reported = true;
        } else
            log(Level::error, "playlist: " + error + "; waiting for a usable one");
        if (reload)
            notifier.ready();
        sync_watches();
        due_now();
    }

    // A new or changed playlist: the show starts again from its top.
    void take_playlist(Playlist next, bool reload) {
        list = std::move(next);
        std::ostringstream line;
        line << (reload ? "reload: " : "playlist: ") << opt.playlist << ": " << list->entries.size()
             << " picture(s), " << list->quiet.size() << " quiet window(s), "
             << (list->loop ? "looping" : "one pass");
        log(Level::info, line.str());
        position = 0;
        finished_pass = false;
        nothing_reported = false;
        current.reset();
        quiet_index = -1;
        unsent_in_a_row = 0;
        reported.clear();
        forget_made_ahead();
        if (mode != Mode::starting)
            mode = Mode::waiting;
        dwell_end = kNever;
        next_clean = next_time_of_day(list->refresh.clean_at, clock.now());
        due_now();
    }

    void recheck_all_pictures() {
        files.changes().everything = true;
        apply_picture_changes();
    }

    // ---- timers ----
    void due_now() {
        due = true;
    }

    std::optional<TimePoint> next_quiet_change(TimePoint now) const {
        std::optional<TimePoint> best;
        for (const Quiet& q : list->quiet)
            if (const auto at = next_change(q.when, now); at && (!best || *at < *best))
                best = at;
        return best;
    }

    std::optional<TimePoint> next_entry_change(TimePoint now) const {
        std::optional<TimePoint> best;
        for (const Entry& e : list->entries)
            if (const auto at = next_change(e.when, now); at && (!best || *at < *best))
                best = at;
        return best;
    }

    // When the show next needs a step; kNever when nothing is to come.
    TimePoint next_deadline(TimePoint now) const {
        TimePoint deadline = kNever;
        auto consider = [&](std::optional<TimePoint> at) {
            if (at)
                deadline = std::min(deadline, *at);
        };
        if (!list)
            return deadline;
        if (paused) {
            // The show stands still; a page on the panel is still rendered
            // again (a clock goes on).
            consider(next_clean);
            if (rerender_wanted())
                consider(next_rerender);
            return deadline;
        }
        if (mode == Mode::showing) {
            deadline = awaiting_ahead ? kNever : dwell_end;
            if (current)
                consider(next_change(list->entries[*current].when, now));
        }
        if (mode == Mode::idle || mode == Mode::waiting)
            consider(std::min(next_entry_change(now).value_or(kNever), now + kLongestWait));
        if (mode == Mode::waiting && pages_in_use)
            consider(now + kPageRetry); // a page that failed may answer again
        if (mode != Mode::finished || !list->quiet.empty())
            consider(next_quiet_change(now));
        consider(next_clean);
        if (mode == Mode::showing)
            consider(prepare_at);
        if (rerender_wanted())
            consider(next_rerender);
        consider(revert_at); // a timed show ends
        return deadline;
    }

    void arm_timer() {
        if (due) {
            set_timer(timer.get(), nanoseconds{1});
            return;
        }
        const TimePoint now = clock.now();
        const TimePoint deadline = next_deadline(now);
        if (deadline == kNever)
            disarm_timer(timer.get());
        else
            set_timer(timer.get(), duration_cast<nanoseconds>(deadline - now));
    }

    // ---- showing ----
    // Sends a frame as hygiene says; false when the controller failed.
    bool send(Frame frame, int mode_of_picture, const std::string& name) {
        const RefreshPlan plan = plan_refresh(shown.get(), frame, mode_of_picture, list->refresh,
                                              sent_since_clean, false);
        if (plan.kind == RefreshKind::skip) {
            ++unsent_in_a_row;
            if (unchanged_named.insert(name).second)
                log(Level::info, "unchanged: " + name + " is on the panel already, not sent");
            return true;
        }
        unsent_in_a_row = 0;
        unchanged_named.clear();
        const auto started = steady_clock::now();
        if (const Result<void> done = put_on_panel(frame, plan); !done)
            return controller_failed(done.error());
        const auto ms = duration_cast<milliseconds>(steady_clock::now() - started).count();
        sent_since_clean = plan.kind == RefreshKind::clean ? 0 : sent_since_clean + 1;
        std::ostringstream line;
        line << "shown: " << name << " (" << to_string(plan.kind);
        if (plan.kind == RefreshKind::partial)
            line << ' ' << plan.area.width << 'x' << plan.area.height << '+' << plan.area.x << '+'
                 << plan.area.y;
        line << ", mode " << plan.mode << ", " << ms << " ms on the wire)";
        log(Level::info, line.str());
        shown = std::make_shared<const Frame>(std::move(frame));
        shown_name = name;
        shown_mode = mode_of_picture;
        shown_at = clock.now();
        ++frame_seq;
        return read_temperature();
    }

    Result<void> put_on_panel(const Frame& frame, const RefreshPlan& plan) {
        if (plan.kind == RefreshKind::clean)
            if (Result<void> cleared = panel.clear(); !cleared)
                return cleared;
        return panel.show(frame, plan.area, plan.mode);
    }

    bool read_temperature() {
        const auto now = steady_clock::now();
        if (temperature_read && now - *temperature_read < kTemperatureEvery)
            return true;
        const Result<int> celsius = panel.temperature();
        if (!celsius)
            return controller_failed(celsius.error());
        temperature_read = now;
        board.update([&](StatusSnapshot& s) {
            s.temperature = *celsius;
            s.temperature_at = unix_seconds(clock.now());
        });
        return true;
    }

    // The controller is gone or failing: the player stops with status 1.
    bool controller_failed(const std::string& why) {
        log(Level::error, "controller: " + why + "; stopping", false);
        stop = true;
        exit_code = 1;
        return false;
    }

    bool clear_panel(const std::string& why) {
        if (const Result<void> cleared = panel.clear(); !cleared)
            return controller_failed(cleared.error());
        log(Level::info, "cleared: " + why);
        const Size size = panel.size();
        auto white = std::make_shared<Frame>();
        white->size = size;
        white->pixels.assign(
            static_cast<std::size_t>(size.width) * static_cast<std::size_t>(size.height), 0xff);
        shown = std::move(white);
        shown_name.clear();
        shown_at = clock.now();
        ++frame_seq;
        sent_since_clean = 0;
        return true;
    }

    // A picture that cannot be shown is named once, until its error changes.
    void report_skip(const std::string& path, const std::string& error) {
        auto [it, added] = reported.try_emplace(path, error);
        if (added || it->second != error) {
            it->second = error;
            log(Level::warning, "skipped: " + error);
        }
    }

    // The picture as the panel takes it; none (and a warning) when it
    // cannot be shown.
    std::optional<Frame> load(const std::string& path, const PictureOptions& options) {
        return accept(path, Made{pictures.load(path, options, panel.size()), {}, false});
    }

    // A frame made here or on the worker, checked; none (and a warning)
    // when it cannot be shown.
    std::optional<Frame> accept(const std::string& path, Made made) {
        Result<Frame>& picture = made.frame;
        if (made.no_browser) {
            if (!no_browser_said)
                log(Level::warning, "skipped: every page: " + picture.error());
            no_browser_said = true;
            return std::nullopt;
        }
        if (!picture) {
            report_skip(path, picture.error());
            return std::nullopt;
        }
        if (picture->size != panel.size()) {
            report_skip(path, path + ": the picture source made a frame of the wrong size");
            return std::nullopt;
        }
        reported.erase(path);
        return std::move(picture).value();
    }

    // ---- the show's steps ----
    int active_quiet(TimePoint now) const {
        for (std::size_t i = 0; i < list->quiet.size(); ++i)
            if (is_active(list->quiet[i].when, now))
                return static_cast<int>(i);
        return -1;
    }

    void enter_quiet(int index) {
        const Quiet& q = list->quiet[static_cast<std::size_t>(index)];
        quiet_index = index;
        mode = Mode::quiet;
        dwell_end = kNever;
        log(Level::info, "schedule: quiet hours (line " + std::to_string(q.line) + ") begin");
        if (!q.path.empty()) {
            if (auto frame = load(q.path, q.options)) {
                send(std::move(*frame), q.options.mode, q.name);
                return;
            }
        }
        if (!shown || !std::all_of(shown->pixels.begin(), shown->pixels.end(),
                                   [](auto v) { return v == 0xff; }))
            clear_panel("quiet hours");
    }

    void leave_quiet() {
        log(Level::info, "schedule: quiet hours end");
        quiet_index = -1;
        mode = Mode::waiting;
        if (finished_pass && current)
            show_again(*current);
    }

    void show_again(std::size_t index) {
        const Entry& e = list->entries[index];
        if (e.page) {
            render_again(index);
            return;
        }
        if (auto frame = load(e.path, e.options))
            send(std::move(*frame), e.options.mode, e.name);
    }

    // Takes the next step of the show at `now`.
    void advance() {
        const TimePoint now = clock.now();
        if (!list) {
            mode = Mode::waiting;
            return;
        }
        const int q = active_quiet(now);
        if (q >= 0) {
            if (mode != Mode::quiet || q != quiet_index)
                enter_quiet(q);
            return;
        }
        if (mode == Mode::quiet)
            leave_quiet();
        if (stop)
            return;
        if (finished_pass) {
            mode = Mode::finished;
            return;
        }
        if (show_next(now))
            return;
        if (position >= list->entries.size() && !list->loop) {
            finish();
            return;
        }
        if (mode != Mode::waiting || !nothing_reported) {
            log(Level::info, "waiting: nothing can be shown now; the player waits for a change");
            nothing_reported = true;
        }
        mode = Mode::waiting;
        dwell_end = kNever;
    }

    // Tries each entry once from `position` on and shows the first that can
    // be shown. False when none could: the show has to wait.
    bool show_next(TimePoint now) {
        const std::size_t n = list->entries.size();
        // A step that waited for a frame goes on counting where it was.
        for (std::size_t tries = std::exchange(tried_before_wait, 0); tries < n && !stop; ++tries) {
            if (position >= n) {
                if (!list->loop) {
                    finish();
                    return true;
                }
                position = 0;
            }
            const std::size_t index = position++;
            const Entry& e = list->entries[index];
            if (!all_active(e.when, now))
                continue;
            std::optional<Frame> frame;
            if (frame_for(e, frame) == Take::wait) {
                position = index; // taken again when it is made
                tried_before_wait = tries;
                return true;
            }
            if (!frame)
                continue;
            if (!send(std::move(*frame), e.options.mode, e.name))
                return true;
            current = index;
            began_showing(e);
            dwell_on(e);
            return true;
        }
        return false;
    }

    // After an entry was shown: its dwell, or rest when a whole round put
    // nothing new on the panel (until a file or a schedule changes).
    void dwell_on(const Entry& e) {
        if (unsent_in_a_row >= list->entries.size()) {
            mode = Mode::idle;
            dwell_end = kNever;
            unchanged_named.clear();
            log(Level::info, "resting: the panel shows every picture there is to show");
        } else {
            mode = Mode::showing;
            dwell_end = clock.now() + e.options.dwell;
            prepare_next();
        }
    }

    void finish() {
        finished_pass = true;
        mode = Mode::finished;
        dwell_end = kNever;
        log(Level::info, "finished: one pass done; resting until the playlist changes");
    }

    // The timer ended (or a step is due): a clean refresh by the time of
    // day, then the show's next step if one is due.
    void tick() {
        const TimePoint now = clock.now();
        if (!list) {
            mode = Mode::waiting;
            return;
        }
        if (next_clean && now >= *next_clean)
            clean_refresh(now);
        if (rerender_wanted() && now >= next_rerender && !rerender)
            start_rerender();
        prepare_when_due(now);
        if (stop || take_asked_step(now))
            return;
        const int q = active_quiet(now);
        bool step = q != quiet_index;
        if (mode == Mode::showing)
            step = step || now >= dwell_end ||
                   (current && !all_active(list->entries[*current].when, now));
        if (mode == Mode::idle || mode == Mode::waiting || mode == Mode::starting)
            step = true;
        if (step)
            advance();
    }

    void clean_refresh(TimePoint now) {
        next_clean = next_time_of_day(list->refresh.clean_at, now);
        if (!shown || mode == Mode::quiet || shown_name.empty())
            return;
        if (clear_and_show_again())
            log(Level::info, "clean refresh: " + shown_name + " (time of day)");
    }

    // A clean refresh: the panel cleared, then what it showed put back
    // whole. False when the controller failed (the player stops).
    bool clear_and_show_again() {
        const Result<void> cleared = panel.clear();
        if (!cleared.ok() ||
            !panel.show(*shown, Rect{0, 0, shown->size.width, shown->size.height}, shown_mode)
                 .ok()) {
            controller_failed(cleared.ok() ? "refresh failed" : cleared.error());
            return false;
        }
        sent_since_clean = 0;
        return true;
    }

    // Pictures changed on disk: the one on the panel is sent again, and a
    // show that waits or rests looks again.
    void apply_picture_changes() {
        FileChanges& changes = files.changes();
        if (list) {
            for (auto it = reported.begin(); it != reported.end();)
                it = changes.touches(it->first) ? reported.erase(it) : std::next(it);
            bool any = changes.everything;
            for (const Entry& e : list->entries)
                any = any || changes.touches(e.path);
            if (mode == Mode::quiet && quiet_index >= 0) {
                const Quiet& q = list->quiet[static_cast<std::size_t>(quiet_index)];
                if (!q.path.empty() && changes.touches(q.path))
                    enter_quiet(quiet_index);
            } else if (current && changes.touches(list->entries[*current].path) &&
                       mode != Mode::waiting) {
                show_again(*current);
            }
            if (any && (mode == Mode::waiting || mode == Mode::idle)) {
                unsent_in_a_row = 0;
                due_now();
            }
        }
        changes.files.clear();
        changes.everything = false;
    }

    // ---- made ahead: the next item during the dwell, pages on the worker ----
    FrameKey key_of(const Entry& e) const {
        FrameKey key;
        key.path = e.path;
        key.options = e.options;
        key.panel = panel.size();
        key.page = e.page;
        if (!e.page)
            key.file = file_id(e.path);
        return key;
    }

    // The job that makes the entry's frame. It holds copies only: the worker
    // never touches the player.
    Preparer::Work work_for(const Entry& e, Size size) {
        if (e.page) {
            return [source = opt.pages, address = e.path, page = *e.page, options = e.options,
                    size](const std::atomic<bool>& stopping) {
                if (!source)
                    return Made{fail("no page renderer in this program"), {}, true};
                return source->render(address, page, options, size, stopping);
            };
        }
        return [source = &pictures, path = e.path, options = e.options,
                size](const std::atomic<bool>&) {
            return Made{source->load(path, options, size), {}, false};
        };
    }

    Preparer::Ticket submit(const Entry& e, FrameKey key) {
        const Preparer::Ticket ticket = preparer.submit(work_for(e, key.panel));
        ahead = Ahead{ticket, std::move(key), std::nullopt};
        return ticket;
    }

    void forget_made_ahead() {
        if (ahead)
            preparer.cancel(ahead->ticket);
        ahead.reset();
        awaiting_ahead = false;
        prepare_at = kNever;
        tried_before_wait = 0;
        if (rerender)
            preparer.cancel(*rerender);
        rerender.reset();
        next_rerender = kNever;
        const bool pages = std::any_of(list->entries.begin(), list->entries.end(),
                                       [](const Entry& e) { return e.page.has_value(); });
        if (pages_in_use && !pages && opt.pages)
            preparer.submit([source = opt.pages](const std::atomic<bool>&) {
                source->idle();
                return Made{};
            });
        pages_in_use = pages;
    }

    // The entry the end of the dwell brings, as show_next would choose it now.
    std::optional<std::size_t> entry_after_dwell() const {
        const std::size_t n = list->entries.size();
        for (std::size_t i = 0; i < n; ++i) {
            if (!list->loop && position + i >= n)
                break;
            const std::size_t index = (position + i) % n;
            if (all_active(list->entries[index].when, dwell_end))
                return index;
        }
        return std::nullopt;
    }

    // While an item dwells, the next one is made on the worker. If the end
    // of the dwell chooses another (a schedule, a changed file or
    // playlist), what was made is dropped.
    // A page is rendered shortly before the end of the dwell rather than at
    // its start, so that it shows what it says then.
    void prepare_next() {
        if (ahead)
            preparer.cancel(ahead->ticket);
        ahead.reset();
        awaiting_ahead = false;
        prepare_at = kNever;
        if (!opt.prepare_ahead)
            return;
        if (const auto index = entry_after_dwell()) {
            const Entry& e = list->entries[*index];
            if (e.page && dwell_end - clock.now() > kPageLead)
                prepare_at = dwell_end - kPageLead;
            else
                submit(e, key_of(e));
        }
    }

    void prepare_when_due(TimePoint now) {
        if (prepare_at == kNever || now < prepare_at)
            return;
        prepare_at = kNever;
        if (mode != Mode::showing)
            return;
        if (const auto index = entry_after_dwell())
            submit(list->entries[*index], key_of(list->entries[*index]));
    }

    enum class Take { made, wait };
    // The entry's frame now: the one made ahead when its key still holds;
    // one in work is waited for (the loop serves its other events
    // meanwhile); else a picture is loaded here and a page is rendered on
    // the worker. `frame` stays empty when it cannot be shown.
    Take frame_for(const Entry& e, std::optional<Frame>& frame) {
        FrameKey key = key_of(e);
        if (ahead && ahead->key == key) {
            if (!ahead->made) {
                awaiting_ahead = true;
                return Take::wait;
            }
            Made made = std::move(*ahead->made);
            ahead.reset();
            frame = accept(e.path, std::move(made));
            return Take::made;
        }
        if (ahead)
            preparer.cancel(ahead->ticket);
        ahead.reset();
        if (e.page) {
            submit(e, std::move(key));
            awaiting_ahead = true;
            return Take::wait;
        }
        frame = load(e.path, e.options);
        return Take::made;
    }

    // What the worker posted. Its lines are written whether or not the
    // frame is still wanted.
    void on_made() {
        for (Preparer::Done& done : preparer.take_done()) {
            for (const auto& [level, line] : std::exchange(done.made.notes, {}))
                log(level, line);
            if (ahead && done.ticket == ahead->ticket) {
                ahead->made = std::move(done.made);
                if (awaiting_ahead) {
                    awaiting_ahead = false;
                    due_now();
                }
            } else if (rerender && done.ticket == *rerender) {
                rerender.reset();
                rerendered(std::move(done.made));
            }
        }
    }

    // The page on the panel is rendered again every `every` seconds; also
    // while the show waits (its other items failed), as long as the panel
    // still shows it.
    bool rerender_wanted() const {
        return next_rerender != kNever && rerender_wanted_after_render();
    }

    void began_showing(const Entry& e) {
        if (rerender)
            preparer.cancel(*rerender);
        rerender.reset();
        next_rerender = e.page && e.page->every.count() > 0 ? clock.now() + e.page->every : kNever;
    }

    void start_rerender() { render_again(*current); }

    // The page on the panel (or to be shown again) rendered on the worker;
    // its result goes through rerendered().
    void render_again(std::size_t index) {
        if (rerender)
            preparer.cancel(*rerender);
        rerender = preparer.submit(work_for(list->entries[index], panel.size()));
        next_rerender = kNever; // armed again when the render is back
    }

    // A render of the page on the panel: only what changed is sent (refresh
    // hygiene); a failed one leaves the last good frame, with one line.
    void rerendered(Made made) {
        if (!rerender_wanted_after_render())
            return;
        const Entry& e = list->entries[*current];
        next_rerender = e.page->every.count() > 0 ? clock.now() + e.page->every : kNever;
        if (!made.frame || made.frame->size != panel.size()) {
            const std::string error = made.frame ? e.name + ": a frame of the wrong size"
                                                  : made.frame.error();
            auto [it, added] = reported.try_emplace(e.path, error);
            if (added || it->second != error)
                log(Level::warning, "page: " + error + "; the last good frame stays");
            it->second = error;
            return;
        }
        reported.erase(e.path);
        if (!shown || *shown != *made.frame)
            send(std::move(made.frame).value(), e.options.mode, e.name);
        if (mode == Mode::waiting)
            due_now(); // the page is back: the show goes on
    }

    bool rerender_wanted_after_render() const {
        if (!list || !current || *current >= list->entries.size())
            return false;
        const Entry& e = list->entries[*current];
        return e.page && (mode == Mode::showing || mode == Mode::idle || mode == Mode::finished ||
                          (mode == Mode::waiting && shown_name == e.name));
    }

    // ---- status ----
    // What the end of the dwell brings: the next entry whose schedule is on
    // then.
    std::string next_picture() const {
        const std::size_t n = list->entries.size();
        for (std::size_t i = 0; i < n; ++i) {
            const std::size_t index = (position + i) % n;
            if (!list->loop && position + i >= n)
                break;
            if (all_active(list->entries[index].when, dwell_end))
                return "next picture: " + list->entries[index].name;
        }
        return "next picture";
    }

    // The schedules' coming changes, as the status page lists them.
    void add_schedule_changes(TimePoint now, std::vector<StatusSnapshot::Change>& next) const {
        if (const auto at = next_quiet_change(now))
            next.push_back(
                {unix_seconds(*at), quiet_index >= 0 ? "quiet hours end" : "quiet hours begin"});
        if (next_clean)
            next.push_back({unix_seconds(*next_clean), "clean refresh"});
        if (mode == Mode::waiting || mode == Mode::idle)
            if (const auto at = next_entry_change(now))
                next.push_back({unix_seconds(*at), "a picture's schedule changes"});
    }

    std::vector<StatusSnapshot::Item> playlist_items(TimePoint now) const {
        std::vector<StatusSnapshot::Item> items;
        if (!list)
            return items;
        for (const Entry& e : list->entries) {
            std::string when;
            for (const Schedule& sch : e.when)
                when += (when.empty() ? "" : "; ") + schedule_text(sch);
            items.push_back({e.name, when, all_active(e.when, now)});
        }
        return items;
    }

    // The status page and the service manager's status line.
    void publish() {
        const TimePoint now = clock.now();
        std::vector<StatusSnapshot::Change> next;
        std::string next_text;
        if (list) {
            if (mode == Mode::showing && dwell_end != kNever) {
                const std::string what = next_picture();
                next.push_back({unix_seconds(dwell_end), what});
                next_text = what + " at " + format_local(dwell_end);
            }
            add_schedule_changes(now, next);
            std::sort(next.begin(), next.end(),
                      [](const auto& a, const auto& b) { return a.at < b.at; });
        }
        static constexpr std::array<const char*, 6> names{"starting", "showing", "idle",
                                                          "quiet",    "waiting", "finished"};
        const char* state = names[static_cast<std::size_t>(mode)];
        std::vector<StatusSnapshot::Item> items = playlist_items(now);
        board.update([&](StatusSnapshot& s) {
            s.playlist_file = opt.playlist;
            s.picture_dir = list ? list->picture_dir : opt.picture_dir;
            s.state = state;
            s.current = shown_name;
            s.shown_at = unix_seconds(shown_at);
            s.frame_seq = frame_seq;
            s.frame = shown;
            s.playlist = std::move(items);
            s.next = next;
            s.paused = paused;
            s.quiet = mode == Mode::quiet;
#ifdef VX_PLAYER_MQTT
            s.mqtt = mqtt ? mqtt->state_text() : "";
#endif
        });
#ifdef VX_PLAYER_MQTT
        if (mqtt)
            mqtt->publish(board.get(), unix_seconds(now));
#endif
        std::string status = state;
        if (!shown_name.empty())
            status += ": " + shown_name;
        if (!next_text.empty())
            status += "; " + next_text;
        notifier.status(status);
    }

    // ---- commands (from the broker) ----
    // Each is checked at once and answered; what it does happens at the
    // loop's next step, as the show's own steps do.
    void start_mqtt() {
        if (!opt.mqtt)
            return;
#ifdef VX_PLAYER_MQTT
        MqttOptions options = *opt.mqtt;
        options.version = VX_VERSION;
        mqtt = std::make_unique<MqttLink>(
            std::move(options), loop,
            [this](Level level, const std::string& line) { log(level, line, false); },
            [this](const MqttCommand& c) { return on_command(c); });
        if (const Result<void> started = mqtt->start(); !started) {
            log(Level::error, started.error() + "; the board plays on without MQTT", false);
            mqtt.reset();
        }
#else
        log(Level::warning, "mqtt: this build has no MQTT; the board plays on without it", false);
#endif
    }

#ifdef VX_PLAYER_MQTT
    Result<std::string> on_command(const MqttCommand& c) {
        if (c.verb == "pause" || c.verb == "resume") {
            paused = c.verb == "pause";
            log(Level::info, paused ? "paused: asked to" : "resumed: asked to");
            due_now();
            return std::string(paused ? "paused" : "resumed");
        }
        if (c.verb == "reload")
            return ask([this] { load_playlist(true); }, "reloading the playlist");
        if (!list)
            return fail("there is no usable playlist");
        if (c.verb == "show")
            return ask_show(c);
        if (c.verb == "next")
            return ask([this] { step_to(std::nullopt); }, "next picture");
        if (c.verb == "previous")
            return ask_previous();
        if (c.verb == "clear")
            return ask([this] { clear_panel("asked to"); }, "clearing the panel");
        return ask([this] { clean_now(); }, "clean refresh");
    }

    std::string ask(std::function<void()> step, std::string answer) {
        asked.push_back(std::move(step));
        due_now();
        return answer;
    }

    Result<std::string> ask_show(const MqttCommand& c) {
        const auto& entries = list->entries;
        const auto found = std::find_if(entries.begin(), entries.end(),
                                        [&](const Entry& e) { return e.name == c.name; });
        if (found == entries.end())
            return fail("show: no picture of that name in the playlist");
        const auto index = static_cast<std::size_t>(found - entries.begin());
        std::optional<nanoseconds> lasting;
        if (c.minutes)
            lasting = duration_cast<nanoseconds>(duration<double, std::ratio<60>>(*c.minutes));
        return ask([this, index, lasting] { show_asked(index, lasting); },
                   "showing " + found->name);
    }

    Result<std::string> ask_previous() {
        const std::size_t n = list->entries.size();
        if (!current || n == 0)
            return fail("previous: nothing of the playlist is on the panel");
        const TimePoint now = clock.now();
        for (std::size_t back = 1; back <= n; ++back) {
            const std::size_t index = (*current + n - back % n) % n;
            if (all_active(list->entries[index].when, now))
                return ask([this, index] { step_to(index); }, "previous picture");
        }
        return fail("previous: no picture can be shown now");
    }
#endif

    // Runs what commands asked for; true when the show takes no step of
    // its own this time (paused, or a command took it).
    bool take_asked_step(TimePoint now) {
        if (!asked.empty()) {
            while (!asked.empty() && !stop) {
                const std::function<void()> step = std::move(asked.front());
                asked.pop_front();
                step();
            }
            return true;
        }
        if (paused)
            return true;
        if (revert_at == kNever || now < revert_at)
            return false;
        revert_at = kNever;
        step_to(revert_to);
        revert_to.reset();
        return true;
    }

    // The show's next step, from `index` when given.
    void step_to(std::optional<std::size_t> index) {
        revert_at = kNever;
        if (index)
            position = *index;
        finished_pass = false;
        unsent_in_a_row = 0;
        if (mode == Mode::quiet || mode == Mode::finished)
            mode = Mode::waiting;
        advance();
    }

    // One entry now, whatever its schedule; for `lasting`, then back to
    // what was on before.
    void show_asked(std::size_t index, std::optional<nanoseconds> lasting) {
        const Entry& e = list->entries[index];
        if (e.page) {
            show_page_asked(index, lasting);
            return;
        }
        auto frame = load(e.path, e.options);
        if (!frame || !send(std::move(*frame), e.options.mode, e.name))
            return;
        revert_to = lasting ? current : std::nullopt;
        current = index;
        position = index + 1;
        finished_pass = false;
        mode = Mode::showing;
        dwell_end =
            clock.now() + (lasting ? duration_cast<system_clock::duration>(*lasting)
                                   : duration_cast<system_clock::duration>(e.options.dwell));
        revert_at = lasting ? dwell_end : kNever;
        began_showing(e);
        prepare_next();
    }

    // A page is rendered on the worker, never here: the show's own step
    // takes it from `index` (an entry whose schedule is off now is passed
    // over, as at any step). When it is on the panel at once (made ahead),
    // a timed show holds it for `lasting`; one still in work keeps its own
    // dwell, and the show goes back at `lasting` either way.
    void show_page_asked(std::size_t index, std::optional<nanoseconds> lasting) {
        const std::optional<std::size_t> before = current;
        step_to(index);
        if (awaiting_ahead)
            dwell_end = clock.now(); // the step is taken when the render is back
        if (!lasting)
            return;
        revert_to = before;
        revert_at = clock.now() + duration_cast<system_clock::duration>(*lasting);
        if (current == index && mode == Mode::showing) {
            dwell_end = revert_at;
            prepare_next();
        }
    }

    void clean_now() {
        if (!shown || !clear_and_show_again())
            return;
        log(Level::info,
            "clean refresh: " + (shown_name.empty() ? "(white)" : shown_name) + " (asked to)");
    }

    // ---- the loop ----
    int run() {
        sigset_t mask, old;
        sigemptyset(&mask);
        sigaddset(&mask, SIGTERM);
        sigaddset(&mask, SIGINT);
        sigaddset(&mask, SIGHUP);
        pthread_sigmask(SIG_BLOCK, &mask, &old);
        const int code = run_blocked(mask);
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
        return code;
    }

    int run_blocked(const sigset_t& mask) {
        if (const Result<void> opened = open_sources(mask); !opened) {
            log(Level::error, "player: cannot set up its event loop: " + opened.error());
            panel.release();
            return 1;
        }
        start();
        while (!stop) {
            publish();
            arm_timer();
            if (!wait_for_events())
                break;
            if (stop)
                break;
            handle_settled_files();
            handle_due_step();
        }
        shut_down();
        return exit_code;
    }

    void start() {
        board.update([&](StatusSnapshot& s) {
            s.started_at = unix_seconds(clock.now());
            s.state = "starting";
            s.version = VX_VERSION;
        });
        if (opt.status_listen)
            status_page.start(board, *opt.status_listen,
                              [this](Level level, const std::string& line) { log(level, line); });
        start_mqtt();
        load_playlist(false);
        due_now();
    }

    // Sleeps until something wakes the loop and runs the handlers of what
    // did; false when the loop cannot go on.
    bool wait_for_events() {
        timer_fired = settled = false;
        if (const Result<void> waited = loop.wait(); !waited) {
            log(Level::error, "player: epoll: " + waited.error());
            exit_code = 1;
            return false;
        }
        return true;
    }

    // The folders have been quiet since the last change: a changed playlist
    // is read again, changed pictures are looked at.
    void handle_settled_files() {
        if (!settled)
            return;
        if (files.changes().playlist) {
            files.changes().playlist = false;
            load_playlist(true);
        }
        apply_picture_changes();
    }

    void handle_due_step() {
        if (!timer_fired || stop)
            return;
        due = false;
        tick();
        if (!ready_sent) {
            ready_sent = true;
            notifier.ready();
        }
    }

    void shut_down() {
        notifier.stopping();
        board.update([](StatusSnapshot& s) { s.state = "stopping"; });
#ifdef VX_PLAYER_MQTT
        if (mqtt)
            mqtt->stop();
#endif
        status_page.stop();
        preparer.stop([this] {
            if (opt.pages)
                opt.pages->interrupt();
        });
        panel.release();
        log(Level::info, std::string("stopped") + (exit_code ? " (exit status 1)" : ""));
    }
};

Player::Player(PlayerOptions options, Panel& panel, PictureSource& pictures, Clock& clock,
               LogSink& log, Notifier& notifier)
    : impl_(std::make_unique<Impl>(std::move(options), panel, pictures, clock, log, notifier)) {}

Player::~Player() = default;

int Player::run() {
    return impl_->run();
}

void Player::request_reload() {
    impl_->reload_asked = true;
    impl_->poke();
}

void Player::request_stop() {
    impl_->stop_asked = true;
    impl_->poke();
}

StatusBoard& Player::status() {
    return impl_->board;
}

int Player::status_port() const {
    return impl_->status_page.port();
}

} // namespace vx3260::player
