// The player's event loop.
#include "vx3260/player/player.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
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
#include <cstring>
#include <ctime>
#include <map>
#include <set>
#include <sstream>

#include "vx3260/player/hygiene.h"
#include "vx3260/player/playlist.h"
#include "vx3260/player/status_server.h"

namespace vx3260::player {

namespace {

using namespace std::chrono;

constexpr TimePoint kNever = TimePoint::max();
// While nothing can be shown, schedules are looked at again at least this often.
constexpr hours kLongestWait{24};
// The temperature is read after a picture at most this often.
constexpr seconds kTemperatureEvery{60};
constexpr std::uint32_t kDirEvents =
    IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE | IN_CREATE | IN_ONLYDIR;

class UniqueFd {
  public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        reset(other.release());
        return *this;
    }
    ~UniqueFd() { reset(); }
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    [[nodiscard]] int release() { return std::exchange(fd_, -1); }
    void reset(int fd = -1) {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = fd;
    }

  private:
    int fd_ = -1;
};

std::string folder_of(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string base_of(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string join(const std::string& dir, const std::string& name) {
    return dir == "/" ? "/" + name : dir + "/" + name;
}

// The same file named the same way: folder as the watch knows it, and name.
std::string file_key(const std::string& path) {
    return join(folder_of(path), base_of(path));
}

std::int64_t unix_seconds(TimePoint t) {
    return duration_cast<seconds>(t.time_since_epoch()).count();
}

itimerspec relative(nanoseconds wait) {
    itimerspec spec{};
    // A zero value would disarm the timer: the shortest wait is 1 ns.
    wait = std::max(wait, nanoseconds{1});
    spec.it_value.tv_sec = static_cast<time_t>(wait.count() / 1000000000);
    spec.it_value.tv_nsec = static_cast<long>(wait.count() % 1000000000);
    return spec;
}

std::string schedule_text(const Schedule& s) {
    static constexpr std::array<const char*, 7> names{"sun", "mon", "tue", "wed",
                                                      "thu", "fri", "sat"};
    std::ostringstream out;
    if (s.weekdays != 0x7f) {
        out << "days ";
        const char* sep = "";
        for (unsigned d = 0; d < 7; ++d)
            if (s.weekdays & (1u << d)) {
                out << sep << names[d];
                sep = ",";
            }
        out << ' ';
    }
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
            char text[48];
            const auto put = [&](const year_month_day& d) {
                if (r.yearly)
                    std::snprintf(text, sizeof text, "%02u-%02u", static_cast<unsigned>(d.month()),
                                  static_cast<unsigned>(d.day()));
                else
                    std::snprintf(text, sizeof text, "%04d-%02u-%02u", static_cast<int>(d.year()),
                                  static_cast<unsigned>(d.month()), static_cast<unsigned>(d.day()));
                return std::string(text);
            };
            out << sep << put(r.from);
            if (r.from != r.to)
                out << ".." << put(r.to);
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

    PlayerOptions opt;
    Panel& panel;
    PictureSource& pictures;
    Clock& clock;
    LogSink& log_sink;
    Notifier& notifier;
    StatusBoard board;
#ifdef VX_PLAYER_STATUS_PAGE
    std::unique_ptr<StatusServer> server;
#endif

    UniqueFd epoll, signals, inotify, timer, settle_timer, watchdog_timer, clock_watch, wake;
    std::atomic<bool> reload_asked{false};
    std::atomic<bool> stop_asked{false};

    std::optional<Playlist> list;
    std::map<std::string, int> watch_of; // folder -> watch
    std::map<int, std::vector<std::string>>
        folders_of;                    // watch -> folders (one inode, several names)
    std::set<std::string> unwatchable; // folders already reported

    Mode mode = Mode::starting;
    std::size_t position = 0;           // next entry to try
    std::optional<std::size_t> current; // entry on the panel
    int quiet_index = -1;               // quiet hours in force
    std::shared_ptr<const Frame> shown; // what the panel shows; null: unknown
    std::string shown_name;
    int shown_mode = 2;
    int sent_since_clean = 0;
    std::size_t unsent_in_a_row = 0; // pictures in a row that needed no sending
    TimePoint dwell_end = kNever;
    std::optional<TimePoint> next_clean;
    std::optional<steady_clock::time_point> temperature_read;
    std::map<std::string, std::string> reported; // path -> load error already logged
    std::uint64_t frame_seq = 0;
    TimePoint shown_at{};

    bool playlist_changed = false;
    bool all_pictures_changed = false;
    std::set<std::string> changed_files;

    bool ready_sent = false;
    bool awaited_reported = false;
    // Pictures found unchanged since the player last rested or sent one:
    // each is named once per round.
    std::set<std::string> unchanged_named;
    bool stop = false;
    int exit_code = 0;

    Impl(PlayerOptions o, Panel& p, PictureSource& s, Clock& c, LogSink& l, Notifier& n)
        : opt(std::move(o)), panel(p), pictures(s), clock(c), log_sink(l), notifier(n),
          board(opt.warning_history), wake(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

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

    // ---- set-up ----
    bool add_fd(const UniqueFd& fd) {
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.fd = fd.get();
        return epoll_ctl(epoll.get(), EPOLL_CTL_ADD, fd.get(), &ev) == 0;
    }

    bool open_fds(const sigset_t& mask) {
        epoll.reset(epoll_create1(EPOLL_CLOEXEC));
        signals.reset(signalfd(-1, &mask, SFD_CLOEXEC | SFD_NONBLOCK));
        inotify.reset(inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
        timer.reset(timerfd_create(CLOCK_BOOTTIME, TFD_CLOEXEC | TFD_NONBLOCK));
        settle_timer.reset(timerfd_create(CLOCK_BOOTTIME, TFD_CLOEXEC | TFD_NONBLOCK));
        clock_watch.reset(timerfd_create(CLOCK_REALTIME, TFD_CLOEXEC | TFD_NONBLOCK));
        if (!epoll || !signals || !inotify || !timer || !settle_timer || !clock_watch || !wake)
            return false;
        for (const UniqueFd* fd : {&signals, &inotify, &timer, &settle_timer, &clock_watch, &wake})
            if (!add_fd(*fd))
                return false;
        arm_clock_watch();
        if (const auto interval = notifier.watchdog_interval()) {
            watchdog_timer.reset(timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK));
            if (!watchdog_timer || !add_fd(watchdog_timer))
                return false;
            // Twice per interval, as the service manager advises.
            const auto half = duration_cast<nanoseconds>(*interval) / 2;
            itimerspec spec = relative(half);
            spec.it_interval = spec.it_value;
            timerfd_settime(watchdog_timer.get(), 0, &spec, nullptr);
        }
        return true;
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

    // ---- watches ----
    void sync_watches() {
        std::set<std::string> wanted{folder_of(opt.playlist)};
        if (list) {
            for (const Entry& e : list->entries)
                wanted.insert(folder_of(e.path));
            for (const Quiet& q : list->quiet)
                if (!q.path.empty())
                    wanted.insert(folder_of(q.path));
        }
        for (auto it = watch_of.begin(); it != watch_of.end();) {
            if (wanted.contains(it->first)) {
                ++it;
                continue;
            }
            auto& names = folders_of[it->second];
            std::erase(names, it->first);
            if (names.empty()) {
                inotify_rm_watch(inotify.get(), it->second);
                folders_of.erase(it->second);
            }
            it = watch_of.erase(it);
        }
        for (const std::string& dir : wanted) {
            if (watch_of.contains(dir))
                continue;
            const int wd = inotify_add_watch(inotify.get(), dir.c_str(), kDirEvents);
            if (wd < 0) {
                if (unwatchable.insert(dir).second)
                    log(Level::warning,
                        "cannot watch " + dir + ": " + std::strerror(errno) +
                            "; changes there are seen on SIGHUP only",
                        false);
                continue;
            }
            unwatchable.erase(dir);
            watch_of[dir] = wd;
            folders_of[wd].push_back(dir);
        }
    }

    void read_inotify() {
        alignas(inotify_event) char buffer[8192];
        for (;;) {
            const ssize_t n = ::read(inotify.get(), buffer, sizeof buffer);
            if (n <= 0)
                return;
            for (ssize_t at = 0; at < n;) {
                const auto* ev = reinterpret_cast<const inotify_event*>(buffer + at);
                at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
                on_file_event(*ev);
            }
        }
    }

    void on_file_event(const inotify_event& ev) {
        if (ev.mask & IN_Q_OVERFLOW) {
            playlist_changed = all_pictures_changed = true;
            arm_settle();
            return;
        }
        const auto folders = folders_of.find(ev.wd);
        if (folders == folders_of.end())
            return;
        if (ev.mask & IN_IGNORED) {
            // The folder went away; it is watched again at the next reload.
            for (const std::string& dir : folders->second)
                watch_of.erase(dir);
            folders_of.erase(folders);
            return;
        }
        if (ev.len == 0)
            return;
        const std::string name = ev.name;
        bool relevant = false;
        for (const std::string& dir : folders->second) {
            const std::string path = join(dir, name);
            if (ev.mask & IN_CREATE) {
                // A new file is taken when its writer closes it; only a new
                // link is complete at once.
                struct stat st {};
                if (lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode))
                    continue;
            }
            relevant = true;
            if (path == file_key(opt.playlist))
                playlist_changed = true;
            changed_files.insert(path);
        }
        if (relevant)
            arm_settle();
    }

    void arm_settle() {
        const itimerspec spec = relative(duration_cast<nanoseconds>(opt.settle));
        timerfd_settime(settle_timer.get(), 0, &spec, nullptr);
    }

    // ---- playlist ----
    void load_playlist(bool reload) {
        if (reload)
            notifier.reloading();
        tzset(); // a changed zone is taken at each reading
        const Days today = to_civil(clock.now()).date;
        PlaylistRead r = read_playlist(opt.playlist, opt.picture_dir, today);
        if (!r.playlist) {
            struct stat st {};
            if (list)
                log(Level::warning,
                    "reload: " + r.error + "; the last good playlist goes on playing");
            else if (opt.playlist_awaited && ::stat(opt.playlist.c_str(), &st) != 0 &&
                     errno == ENOENT) {
                if (!awaited_reported)
                    log(Level::info,
                        "playlist: " + opt.playlist + " is not there yet; waiting for it");
                awaited_reported = true;
            } else
                log(Level::error, "playlist: " + r.error + "; waiting for a usable one");
            if (reload)
                notifier.ready();
            sync_watches();
            due_now();
            return;
        }
        board.drop_playlist_warnings();
        for (const std::string& w : r.warnings)
            log(Level::warning, w);
        if (list && *r.playlist == *list) {
            log(Level::info, "reload: unchanged");
            recheck_all_pictures();
        } else {
            list = std::move(*r.playlist);
            std::ostringstream line;
            line << (reload ? "reload: " : "playlist: ") << opt.playlist << ": "
                 << list->entries.size() << " picture(s), " << list->quiet.size()
                 << " quiet window(s), " << (list->loop ? "looping" : "one pass");
            log(Level::info, line.str());
            position = 0;
            finished_pass = false;
            nothing_reported = false;
            current.reset();
            quiet_index = -1;
            unsent_in_a_row = 0;
            reported.clear();
            if (mode != Mode::starting)
                mode = Mode::waiting;
            dwell_end = kNever;
            next_clean = next_time_of_day(list->refresh.clean_at, clock.now());
            due_now();
        }
        sync_watches();
        publish();
        if (reload)
            notifier.ready();
    }

    void recheck_all_pictures() {
        all_pictures_changed = true;
        apply_picture_changes();
    }

    // ---- timers ----
    // The next step is taken at once, after the loop has looked at its
    // descriptors (so a stop asked for meanwhile comes first).
    void due_now() {
        due = true;
    }
    bool due = false;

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

    void arm_timer() {
        if (due) {
            const itimerspec spec = relative(nanoseconds{1});
            timerfd_settime(timer.get(), 0, &spec, nullptr);
            return;
        }
        const TimePoint now = clock.now();
        TimePoint deadline = kNever;
        auto consider = [&](std::optional<TimePoint> at) {
            if (at)
                deadline = std::min(deadline, *at);
        };
        if (list) {
            if (mode == Mode::showing) {
                deadline = dwell_end;
                if (current)
                    consider(next_change(list->entries[*current].when, now));
            }
            if (mode == Mode::idle || mode == Mode::waiting)
                consider(std::min(next_entry_change(now).value_or(kNever), now + kLongestWait));
            if (mode != Mode::finished || !list->quiet.empty())
                consider(next_quiet_change(now));
            consider(next_clean);
        }
        if (deadline == kNever) {
            const itimerspec off{};
            timerfd_settime(timer.get(), 0, &off, nullptr);
            return;
        }
        const itimerspec spec = relative(duration_cast<nanoseconds>(deadline - now));
        timerfd_settime(timer.get(), 0, &spec, nullptr);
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
        Result<void> done;
        if (plan.kind == RefreshKind::clean) {
            done = panel.clear();
            if (done.ok())
                done = panel.show(frame, plan.area, plan.mode);
        } else {
            done = panel.show(frame, plan.area, plan.mode);
        }
        if (!done.ok())
            return fail(done.error());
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

    bool read_temperature() {
        const auto now = steady_clock::now();
        if (temperature_read && now - *temperature_read < kTemperatureEvery)
            return true;
        const Result<int> celsius = panel.temperature();
        if (!celsius)
            return fail(celsius.error());
        temperature_read = now;
        board.update([&](StatusSnapshot& s) {
            s.temperature = *celsius;
            s.temperature_at = unix_seconds(clock.now());
        });
        return true;
    }

    bool fail(const std::string& why) {
        log(Level::error, "controller: " + why + "; stopping", false);
        stop = true;
        exit_code = 1;
        return false;
    }

    bool clear_panel(const std::string& why) {
        const Result<void> r = panel.clear();
        if (!r.ok())
            return fail(r.error());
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

    std::optional<Frame> load(const std::string& path, const PictureOptions& options) {
        Result<Frame> p = pictures.load(path, options, panel.size());
        if (!p.ok()) {
            report_skip(path, p.error());
            return std::nullopt;
        }
        if (p->size != panel.size()) {
            report_skip(path, path + ": the picture source made a frame of the wrong size");
            return std::nullopt;
        }
        reported.erase(path);
        return std::move(p).value();
    }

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
    bool finished_pass = false;

    void show_again(std::size_t index) {
        const Entry& e = list->entries[index];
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
        const std::size_t n = list->entries.size();
        for (std::size_t tries = 0; tries < n && !stop; ++tries) {
            if (position >= n) {
                if (!list->loop) {
                    finish();
                    return;
                }
                position = 0;
            }
            const std::size_t index = position++;
            const Entry& e = list->entries[index];
            if (!all_active(e.when, now))
                continue;
            auto frame = load(e.path, e.options);
            if (!frame)
                continue;
            if (!send(std::move(*frame), e.options.mode, e.name))
                return;
            current = index;
            if (unsent_in_a_row >= n) {
                // A whole round put nothing new on the panel: rest until
                // a file or a schedule changes.
                mode = Mode::idle;
                dwell_end = kNever;
                unchanged_named.clear();
                log(Level::info, "resting: the panel shows every picture there is to show");
            } else {
                mode = Mode::showing;
                dwell_end = clock.now() + e.options.dwell;
            }
            return;
        }
        if (position >= n && !list->loop) {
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
    bool nothing_reported = false;

    void finish() {
        finished_pass = true;
        mode = Mode::finished;
        dwell_end = kNever;
        log(Level::info, "finished: one pass done; resting until the playlist changes");
    }

    void tick() {
        const TimePoint now = clock.now();
        if (!list) {
            mode = Mode::waiting;
            return;
        }
        if (next_clean && now >= *next_clean) {
            next_clean = next_time_of_day(list->refresh.clean_at, now);
            if (shown && mode != Mode::quiet && !shown_name.empty()) {
                const Result<void> cleared = panel.clear();
                if (!cleared.ok() ||
                    !panel
                         .show(*shown, Rect{0, 0, shown->size.width, shown->size.height},
                               shown_mode)
                         .ok())
                    fail(cleared.ok() ? "refresh failed" : cleared.error());
                else {
                    sent_since_clean = 0;
                    log(Level::info, "clean refresh: " + shown_name + " (time of day)");
                }
            }
        }
        if (stop)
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

    void apply_picture_changes() {
        if (!list) {
            changed_files.clear();
            all_pictures_changed = false;
            return;
        }
        auto changed = [&](const std::string& path) {
            return all_pictures_changed || changed_files.contains(file_key(path));
        };
        for (auto it = reported.begin(); it != reported.end();)
            it = changed(it->first) ? reported.erase(it) : std::next(it);
        bool any = all_pictures_changed;
        for (const Entry& e : list->entries)
            any = any || changed(e.path);
        if (mode == Mode::quiet && quiet_index >= 0) {
            const Quiet& q = list->quiet[static_cast<std::size_t>(quiet_index)];
            if (!q.path.empty() && changed(q.path))
                enter_quiet(quiet_index);
        } else if (current && changed(list->entries[*current].path) && mode != Mode::waiting) {
            show_again(*current);
        }
        if (any && (mode == Mode::waiting || mode == Mode::idle)) {
            unsent_in_a_row = 0;
            due_now();
        }
        changed_files.clear();
        all_pictures_changed = false;
    }

    // ---- status ----
    void publish() {
        const TimePoint now = clock.now();
        std::vector<StatusSnapshot::Change> next;
        std::string next_text;
        if (list) {
            if (mode == Mode::showing && dwell_end != kNever) {
                std::string what = "next picture";
                const std::size_t n = list->entries.size();
                for (std::size_t i = 0; i < n; ++i) {
                    const std::size_t index = (position + i) % n;
                    if (!list->loop && position + i >= n)
                        break;
                    if (all_active(list->entries[index].when, dwell_end)) {
                        what = "next picture: " + list->entries[index].name;
                        break;
                    }
                }
                next.push_back({unix_seconds(dwell_end), what});
                next_text = what + " at " + format_local(dwell_end);
            }
            if (const auto at = next_quiet_change(now))
                next.push_back({unix_seconds(*at),
                                quiet_index >= 0 ? "quiet hours end" : "quiet hours begin"});
            if (next_clean)
                next.push_back({unix_seconds(*next_clean), "clean refresh"});
            if ((mode == Mode::waiting || mode == Mode::idle))
                if (const auto at = next_entry_change(now))
                    next.push_back({unix_seconds(*at), "a picture's schedule changes"});
            std::sort(next.begin(), next.end(),
                      [](const auto& a, const auto& b) { return a.at < b.at; });
        }
        static constexpr std::array<const char*, 6> names{"starting", "showing", "idle",
                                                          "quiet",    "waiting", "finished"};
        const char* state = names[static_cast<std::size_t>(mode)];
        board.update([&](StatusSnapshot& s) {
            s.playlist_file = opt.playlist;
            s.picture_dir = list ? list->picture_dir : opt.picture_dir;
            s.state = state;
            s.current = shown_name;
            s.shown_at = unix_seconds(shown_at);
            s.frame_seq = frame_seq;
            s.frame = shown;
            s.playlist.clear();
            if (list)
                for (const Entry& e : list->entries) {
                    std::string when;
                    for (const Schedule& sch : e.when)
                        when += (when.empty() ? "" : "; ") + schedule_text(sch);
                    s.playlist.push_back({e.name, when, all_active(e.when, now)});
                }
            s.next = next;
        });
        std::string status = state;
        if (!shown_name.empty())
            status += ": " + shown_name;
        if (!next_text.empty())
            status += "; " + next_text;
        notifier.status(status);
    }

    // ---- the loop ----
    void handle_signals() {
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

    static bool drain(const UniqueFd& fd) {
        std::uint64_t count = 0;
        return ::read(fd.get(), &count, sizeof count) == static_cast<ssize_t>(sizeof count);
    }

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
        if (!open_fds(mask)) {
            log(Level::error,
                std::string("player: cannot set up its event loop: ") + std::strerror(errno));
            panel.release();
            return 1;
        }
        board.update([&](StatusSnapshot& s) {
            s.started_at = unix_seconds(clock.now());
            s.state = "starting";
        });
        if (opt.status_listen) {
#ifdef VX_PLAYER_STATUS_PAGE
            server = std::make_unique<StatusServer>(board);
            if (const std::string error = server->start(*opt.status_listen); !error.empty()) {
                log(Level::warning, error + "; no status page");
                server.reset();
            } else {
                std::string host;
                int port = 0;
                parse_listen(*opt.status_listen, host, port);
                if (host.find(':') != std::string::npos) {
                    host.insert(0, 1, '[');
                    host.push_back(']');
                }
                log(Level::info,
                    "status: page on http://" + host + ":" + std::to_string(server->port()) + "/");
            }
#else
            log(Level::warning, "status: this build has no status page");
#endif
        }
        load_playlist(false);
        due_now();
        std::array<epoll_event, 8> events{};
        while (!stop) {
            publish();
            arm_timer();
            const int n =
                epoll_wait(epoll.get(), events.data(), static_cast<int>(events.size()), -1);
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                log(Level::error, std::string("player: epoll: ") + std::strerror(errno));
                exit_code = 1;
                break;
            }
            bool timer_fired = false, settled = false;
            for (int i = 0; i < n; ++i) {
                const int fd = events[static_cast<std::size_t>(i)].data.fd;
                if (fd == signals.get())
                    handle_signals();
                else if (fd == inotify.get())
                    read_inotify();
                else if (fd == timer.get())
                    timer_fired = drain(timer) || timer_fired;
                else if (fd == settle_timer.get())
                    settled = drain(settle_timer) || settled;
                else if (fd == watchdog_timer.get()) {
                    drain(watchdog_timer);
                    notifier.watchdog();
                } else if (fd == clock_watch.get()) {
                    if (!drain(clock_watch) && errno == ECANCELED) {
                        log(Level::info,
                            "clock: the wall clock was set; schedules looked at again");
                        if (list)
                            next_clean = next_time_of_day(list->refresh.clean_at, clock.now());
                        arm_clock_watch();
                        timer_fired = true;
                    }
                } else if (fd == wake.get()) {
                    drain(wake);
                    if (stop_asked.exchange(false)) {
                        log(Level::info, "stopping: asked to");
                        stop = true;
                    }
                    if (reload_asked.exchange(false))
                        load_playlist(true);
                }
            }
            if (stop)
                break;
            if (settled) {
                if (playlist_changed) {
                    playlist_changed = false;
                    load_playlist(true);
                }
                apply_picture_changes();
            }
            if (timer_fired && !stop) {
                due = false;
                tick();
                if (!ready_sent) {
                    ready_sent = true;
                    notifier.ready();
                }
            }
        }
        notifier.stopping();
        board.update([](StatusSnapshot& s) { s.state = "stopping"; });
#ifdef VX_PLAYER_STATUS_PAGE
        if (server)
            server->stop();
#endif
        panel.release();
        log(Level::info, std::string("stopped") + (exit_code ? " (exit status 1)" : ""));
        return exit_code;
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
#ifdef VX_PLAYER_STATUS_PAGE
    return impl_->server ? impl_->server->port() : 0;
#else
    return 0;
#endif
}

} // namespace vx3260::player
