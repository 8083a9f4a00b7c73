// The remote source: the mirror, its state and the polling thread.
#include "vx3260/remote/source.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "cache.h"
#include "fetch.h"
#include "url.h"
#include "vx3260/picture/decode.h"
#include "vx3260/player/playlist.h"
#include "vx3260/player/schedule.h"

namespace vx3260::remote {

using detail::TempFile;
using detail::Validators;
using player::Level;
using namespace std::chrono;

namespace {

// The local name is fixed, whatever the URL calls the playlist. The rename onto it in switch_in()
// is the step that puts new content into effect.
constexpr const char* kPlaylist = "playlist.xml";
constexpr const char* kOwn = ".vx3260"; // the source's own files inside the site folder
// Relative to the site folder, and inside it, so that a finished download can be renamed into the
// mirror: a rename cannot cross file systems.
constexpr const char* kTmp = ".vx3260/tmp";
constexpr const char* kStateFile = "state.json";
// Another source's mirror whose state was not written for this long is removed.
constexpr seconds kStaleSite = hours(24 * 7);

// Wall-clock time, for what is saved and shown. It can jump when the clock is set, so run() plans
// its waits on the steady clock instead.
std::int64_t unix_now() {
    return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

// What the source remembers between runs.
struct State {
    // Sent with the next request only while the mirror is playable and has all its pictures; see
    // fetch_playlist().
    Validators playlist;                     // of the mirrored playlist
    // Emptied again once a playlist is switched in or proves equal to the mirrored one.
    Validators refused;                      // of a server playlist refused; asked about instead
    // The key is the picture's path inside the site folder, the same string as Reference::name. An
    // entry is used only while the file itself is there.
    std::map<std::string, Validators> files; // of each picture in the mirror
    // The time is that of the first check that found the picture unneeded; collect_garbage()
    // measures the grace period from it.
    std::map<std::string, std::int64_t> unneeded; // picture -> since when no playlist names it
    std::int64_t last_success = 0;
    std::int64_t last_change = 0;
    std::string last_error;
    std::int64_t last_error_at = 0;
};

nlohmann::json to_json(const Validators& v) {
    return {{"etag", v.etag}, {"last_modified", v.last_modified}};
}

// Anything but an object gives empty validators, which makes the next request for that item
// unconditional. A member of the wrong type throws, and state_from() catches it.
Validators validators_from(const nlohmann::json& j) {
    Validators v;
    if (j.is_object()) {
        v.etag = j.value("etag", "");
        v.last_modified = j.value("last_modified", "");
    }
    return v;
}

// The caller passes the redacted URL, so credentials do not reach the disk. state_from() does not
// read the URL back; it is there for a person looking at the file.
std::string state_text(const State& s, const std::string& url) {
    nlohmann::json j;
    j["url"] = url;
    j["playlist"] = to_json(s.playlist);
    j["refused"] = to_json(s.refused);
    // Set to an object first, so that an empty map is written as {} and not as null.
    auto& files = j["files"] = nlohmann::json::object();
    for (const auto& [name, v] : s.files)
        files[name] = to_json(v);
    auto& unneeded = j["unneeded"] = nlohmann::json::object();
    for (const auto& [name, since] : s.unneeded)
        unneeded[name] = since;
    j["last_success"] = s.last_success;
    j["last_change"] = s.last_change;
    j["last_error"] = s.last_error;
    j["last_error_at"] = s.last_error_at;
    // Names come from the server: bytes that are not UTF-8 are kept readable,
    // never a reason to stop.
    return j.dump(1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

Result<State> state_from(const std::string& text) {
    // With exceptions off, a syntax error gives a discarded value, which is not an object either:
    // the one test below covers broken text and a wrong top-level type.
    const auto j = nlohmann::json::parse(text, nullptr, false);
    if (!j.is_object())
        return fail("not a JSON object");
    State s;
    // A missing key takes its default, so a state file with fewer fields still loads. A value of
    // the wrong type throws, and the half-filled state is dropped whole.
    try {
        s.playlist = validators_from(j.value("playlist", nlohmann::json()));
        s.refused = validators_from(j.value("refused", nlohmann::json()));
        // value() returns a copy. It is kept in a variable because items() only refers to the
        // object it walks, and a temporary would be gone before the loop ran.
        const auto files = j.value("files", nlohmann::json::object());
        for (const auto& [name, v] : files.items())
            s.files[name] = validators_from(v);
        const auto unneeded = j.value("unneeded", nlohmann::json::object());
        for (const auto& [name, since] : unneeded.items())
            s.unneeded[name] = since.get<std::int64_t>();
        s.last_success = j.value("last_success", std::int64_t{0});
        s.last_change = j.value("last_change", std::int64_t{0});
        s.last_error = j.value("last_error", "");
        s.last_error_at = j.value("last_error_at", std::int64_t{0});
    } catch (const nlohmann::json::exception& e) {
        return fail(e.what());
    }
    return s;
}

// The picture names a playlist uses, as the player joins them.
struct Reference {
    // Joined with the playlist's image_path: at once the path in the mirror, the key in
    // State::files and the name the picture URL is built from.
    std::string name;
    int line = 0;
};
// Gives each joined name once, in order of first use and with the line of that use, entries before
// quiet periods. A picture shown in five entries is therefore fetched and checked once.
std::vector<Reference> references(const player::Playlist& list) {
    std::vector<Reference> refs;
    std::set<std::string> seen;
    auto add = [&](const std::string& name, int line) {
        // Plain concatenation, no slash added: "img/" and "a.jpg" give "img/a.jpg", while "img"
        // would give "imga.jpg".
        std::string ref = list.image_path + name;
        if (seen.insert(ref).second)
            refs.push_back({std::move(ref), line});
    };
    for (const auto& e : list.entries)
        add(e.name, e.line);
    // A quiet period may name no picture; an empty name would otherwise turn into a reference to
    // image_path alone.
    for (const auto& q : list.quiet)
        if (!q.name.empty())
            add(q.name, q.line);
    return refs;
}

std::string local_time(std::int64_t t) {
    if (t == 0)
        return "never";
    return player::format_local(system_clock::time_point(seconds(t)));
}

// Cuts off rather than rounds: 2560 ms gives "2.5 s", 119999 ms gives "119 s" and 300 s gives "5
// min". Minutes are the largest unit, so a day reads "1440 min".
std::string duration_text(milliseconds d) {
    if (d < 10s)
        return std::to_string(d.count() / 1000) + "." + std::to_string(d.count() % 1000 / 100) +
               " s";
    if (d < 120s)
        return std::to_string(duration_cast<seconds>(d).count()) + " s";
    return std::to_string(duration_cast<minutes>(d).count()) + " min";
}

// A picture a playlist names and the URL it is fetched from.
struct Wanted {
    std::string ref;
    std::string url;
};

// A picture downloaded, checked and on disk under its temporary name.
struct Pending {
    std::string ref;
    // The name in the tmp folder. The file is still listed in the check's TempFiles, which removes
    // it unless switch_in() gets as far as renaming it.
    std::string temp;
    // Go into State::files only when the picture is in place, so the state does not describe a
    // copy the mirror lacks.
    Validators validators;
};

// The server's playlist when it changed, on disk under its temporary name.
struct NewPlaylist {
    // Keeps its descriptor open after the download: same_as_mirror() reads through it and
    // switch_in() syncs it.
    TempFile file;
    Validators validators;
};

// The temporary files of one piece of work in the cache's tmp folder:
// whichever is still listed when it ends was not switched in, and goes.
class TempFiles {
  public:
    // Borrows the folder's descriptor, which must stay open until the destructor has run.
    explicit TempFiles(int dir) : dir_(dir) {}
    ~TempFiles() {
        // Results are ignored: a name that is already gone needs no work, and whatever stays
        // behind is cleared by the next run's prepare().
        for (const std::string& name : names_)
            unlinkat(dir_, name.c_str(), 0);
    }
    // A copy would remove files that the other list still counts on.
    TempFiles(const TempFiles&) = delete;
    TempFiles& operator=(const TempFiles&) = delete;

    void add(const std::string& name) { names_.push_back(name); }
    // Renamed into place: no longer ours to remove.
    void forget(const std::string& name) { std::erase(names_, name); }
    // Not needed after all: removed now.
    void remove(const std::string& name) {
        unlinkat(dir_, name.c_str(), 0);
        forget(name);
    }

  private:
    int dir_;
    std::vector<std::string> names_;
};

// A reason from the player's reader about a playlist read from `path`,
// naming it "it" instead: the temporary file means nothing to a reader.
std::string without_path(std::string reason, const std::string& path) {
    // For a path P, "P: no root element" becomes "no root element", and "cannot open P" becomes
    // "cannot open it".
    if (reason.rfind(path + ": ", 0) == 0)
        reason.erase(0, path.size() + 2);
    // Searches from the start again after each replacement. It ends because the path, which holds
    // at least the tmp folder's name, is longer than "it", so the text shrinks each time.
    for (auto at = reason.find(path); at != std::string::npos; at = reason.find(path))
        reason.replace(at, path.size(), "it");
    return reason;
}

} // namespace

const char* to_string(CheckOutcome outcome) {
    switch (outcome) {
    case CheckOutcome::unchanged:
        return "unchanged";
    case CheckOutcome::updated:
        return "updated";
    case CheckOutcome::failed:
        return "failed";
    case CheckOutcome::refused:
        return "refused";
    }
    // Reached only by a value outside the enumeration. The switch has no default, so that
    // compilers can warn when a new outcome is not handled.
    return "?";
}

std::vector<std::pair<std::string, std::string>> status_fields(const SourceStatus& s) {
    std::vector<std::pair<std::string, std::string>> f;
    f.emplace_back("source", s.url);
    f.emplace_back("last_check", local_time(s.last_check));
    f.emplace_back("last_success", local_time(s.last_success));
    f.emplace_back("last_change", local_time(s.last_change));
    // Zero here means that no check is planned, as after the thread ends, so it shows "-" and not
    // "never".
    f.emplace_back("next_check", s.next_check ? local_time(s.next_check) : "-");
    // The error outlives later successes, so its time goes in front to let a reader see whether it
    // is old.
    f.emplace_back("last_error", s.last_error.empty()
                                     ? std::string("none")
                                     : local_time(s.last_error_at) + ": " + s.last_error);
    return f;
}

// Two kinds of data live here. `state`, `needed`, `random`, `http` and the playable flag have no
// lock: they belong to the thread that runs the checks, and sync_now() refuses to run beside the
// polling thread for that reason. What other threads may ask for is copied into `status` under the
// mutex.
struct Source::Impl {
    SourceOptions opt;
    player::LogSink& log;
    std::string error;
    std::optional<detail::SourceUrl> url;
    std::string site_dir;

    // Read without the mutex, so that a transfer can notice it. stop_requested says the same to
    // those who hold the mutex. Declared before `http`, which is given a reference to it, and so
    // destroyed after it.
    std::atomic<bool> stop_flag{false};
    std::mt19937_64 random{std::random_device{}()};
    std::unique_ptr<detail::Http> http;

    bool prepared = false;
    unique_fd site; // CACHE/<site>
    unique_fd own;  // CACHE/<site>/.vx3260
    unique_fd tmp;  // CACHE/<site>/.vx3260/tmp
    State state;
    std::set<std::string> needed; // pictures the mirrored playlist names
    std::int64_t saved_at = 0;    // when the state was last written

    mutable std::mutex mutex; // guards status, stop_requested, check_requested, callbacks
    std::condition_variable wake;
    // Stays set after stop() until the next start(), so wait_ready() gives up at once on a stopped
    // source unless content is there.
    bool stop_requested = false;
    bool check_requested = false;
    SourceStatus status;
    std::function<void(const SourceStatus&)> status_callback;
    std::function<void()> update_callback;
    // Must be joined before Impl is destroyed: destroying a joinable std::thread ends the process.
    // The destructor of Source sees to it through stop().
    std::thread thread;
    // Signalled on every status change and on stop(), not just when content arrives: waiters look
    // at the flags again each time. Non-blocking, so a waiter that finds the count already taken
    // does not hang in read().
    unique_fd ready_event{eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};

    // A URL that does not parse leaves `url` empty and `error` set. The code that dereferences
    // `url` runs only after prepare() has succeeded, and prepare() fails without one.
    Impl(SourceOptions o, player::LogSink& l) : opt(std::move(o)), log(l) {
        auto parsed = detail::parse_source_url(opt.url);
        if (parsed) {
            url = std::move(parsed).value();
            site_dir = opt.cache_dir + "/" + url->site;
            status.url = url->redacted;
            status.site_dir = site_dir;
        } else {
            error = "source " + opt.url + ": " + parsed.error();
        }
    }

    void say(Level level, const std::string& message) { log.write(level, "source: " + message); }

    // The count stays in the eventfd until someone reads it, so a signal sent between a waiter's
    // look at the flags and its poll() is not lost.
    void signal_waiters() {
        const std::uint64_t one = 1;
        if (::write(ready_event.get(), &one, sizeof one) < 0) {
            // A counter at its limit: the waiters are woken anyway.
        }
    }

    // Applies `change` under the mutex, then calls the callback with a copy after letting go, so
    // the callback may itself call status() or request_check(). `change` must not: the mutex is
    // not recursive. The callback runs on whichever thread made the change, which for prepare()
    // and sync_now() is the caller's.
    void set_status(const std::function<void(SourceStatus&)>& change) {
        std::function<void(const SourceStatus&)> callback;
        SourceStatus copy;
        {
            std::lock_guard lock(mutex);
            change(status);
            copy = status;
            callback = status_callback;
        }
        if (callback)
            callback(copy);
        signal_waiters();
    }

    // ---- the mirror ----
    bool prepare() {
        // Repeated calls cost nothing once it has worked. After a failure the flag stays false, so
        // the next call tries everything again.
        if (prepared)
            return true;
        if (!url) {
            log.write(Level::error, error);
            return false;
        }
        std::error_code ec;
        // The error code is not looked at: if the folder could not be made, opening it below fails
        // and gives the reason.
        std::filesystem::create_directories(opt.cache_dir, ec);
        unique_fd root(open(opt.cache_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        const Result<void> opened =
            root ? open_site_folders(root.get()) : fail(detail::errno_text());
        if (!opened) {
            say(Level::error, "cannot use the cache folder " + site_dir + ": " + opened.error());
            return false;
        }
        // Downloads of a run that ended before switching them in.
        detail::empty_dir(tmp.get());
        remove_stale_sites(root.get());
        load_state();
        // Counts as just saved, so checks that bring nothing but new times wait an hour before the
        // first write.
        saved_at = unix_now();
        // Must come before the status is set below, which takes `ready` from the flag this sets.
        read_mirror();
        http = std::make_unique<detail::Http>(opt, url->scheme, stop_flag);
        prepared = true;
        // Published before any check, so with a playable mirror on disk wait_ready() returns true
        // without waiting for the network.
        set_status([&](SourceStatus& s) { status_from_state(s); });
        return true;
    }

    // CACHE/<site>, its .vx3260 and .vx3260/tmp, made where missing.
    Result<void> open_site_folders(int root) {
        // The three descriptors stay open for the life of Impl; later opens, renames and removals
        // work relative to them. `true` asks for a missing folder to be made.
        auto s = detail::open_dir(root, url->site, true);
        if (!s)
            return fail(s.error());
        site = std::move(*s);
        auto o = detail::open_dir(site.get(), kOwn, true);
        if (!o)
            return fail(o.error());
        own = std::move(*o);
        auto t = detail::open_dir(site.get(), kTmp, true);
        if (!t)
            return fail(t.error());
        tmp = std::move(*t);
        return {};
    }

    // Mirrors of other sources (a URL that changed) whose state nobody has
    // written for a week: a running source writes its state at least
    // hourly. Only folders with our state file are touched.
    void remove_stale_sites(int root) {
        const std::int64_t now = unix_now();
        // The longer of the two periods: a grace of 24 hours still gives 7 days, while a grace of
        // 10 days gives 10.
        const std::int64_t age = std::max<std::int64_t>(opt.grace.count(), kStaleSite.count());
        for (const std::string& name : detail::folders_in(root)) {
            if (name == url->site)
                continue;
            struct stat st {};
            const std::string state_path = name + "/" + kOwn + "/" + kStateFile;
            // A link in place of the state file is not followed and does not count as one. A file
            // dated in the future gives a negative age and is kept.
            if (fstatat(root, state_path.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
                !S_ISREG(st.st_mode) || now - st.st_mtim.tv_sec < age)
                continue;
            detail::remove_tree(root, name);
            say(Level::info, "removed " + opt.cache_dir + "/" + name +
                                 ", the mirror of a source not used for " +
                                 std::to_string(age / 86400) + " days");
        }
    }

    void load_state() {
        // A file that cannot be opened is treated as a first run, without a log line: the state
        // keeps its defaults.
        unique_fd fd(openat(own.get(), kStateFile, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        if (!fd)
            return;
        const auto text = detail::read_all(fd.get());
        auto loaded = text ? state_from(*text) : Result<State>(fail(text.error()));
        if (!loaded) {
            say(Level::warning, site_dir + "/" + kOwn + "/" + kStateFile +
                                    " is unreadable; every picture is fetched again");
            // `state` is untouched and so holds no validators. The mirror itself is kept and stays
            // playable while its pictures are fetched again.
            return;
        }
        state = std::move(loaded).value();
    }

    // A failure is only logged. The content in the mirror does not depend on the state file; what
    // is at risk is having to download again after a restart.
    bool save_state() {
        const Result<void> saved = write_state();
        if (!saved)
            say(Level::warning,
                "cannot save " + site_dir + "/" + kOwn + "/" + kStateFile + ": " + saved.error());
        return saved.ok();
    }

    // The state file replaced whole: written, synced, renamed into place.
    Result<void> write_state() {
        auto temp = detail::create_temp(tmp.get(), random);
        if (!temp)
            return fail(temp.error());
        // Removes the temporary file on each early return below, up to the rename.
        TempFiles temps(tmp.get());
        temps.add(temp->name);
        if (auto written = detail::write_all(temp->fd.get(), state_text(state, url->redacted));
            !written)
            return written;
        // The order matters: synced before the rename, the new name cannot point at contents that
        // a power cut lost. Until the rename the old state file stays whole.
        if (fsync(temp->fd.get()) != 0 ||
            renameat(tmp.get(), temp->name.c_str(), own.get(), kStateFile) != 0)
            return fail(detail::errno_text());
        temps.forget(temp->name);
        // Syncing the folder makes the rename itself last through a power cut.
        if (fsync(own.get()) != 0)
            return fail(detail::errno_text());
        return {};
    }

    std::string path_in_site(const std::string& name) const { return site_dir + "/" + name; }

    // Set by read_mirror() alone and read on the checking thread. Other threads see it as
    // SourceStatus::ready.
    bool mirror_playable_flag = false;
    bool mirror_playable() const { return mirror_playable_flag; }

    // What the status shows of the mirror and the saved state.
    void status_from_state(SourceStatus& s) const {
        // Runs inside set_status(), with the mutex held. Leaves last_check, next_check and
        // failures alone, since those are not part of the saved state.
        s.ready = mirror_playable();
        s.last_success = state.last_success;
        s.last_change = state.last_change;
        s.last_error = state.last_error;
        s.last_error_at = state.last_error_at;
    }

    // What the mirrored playlist names; whether the player can play it.
    void read_mirror() {
        // Must run again whenever the playlist on disk is replaced: fetch_playlist() and
        // collect_garbage() both rely on `needed` matching it. An unreadable playlist leaves
        // `needed` empty and the flag false.
        needed.clear();
        const auto r = player::read_playlist(path_in_site(kPlaylist), site_dir, today());
        mirror_playable_flag = r.playlist.has_value();
        if (!r.playlist)
            return;
        // Unsafe names are left out, so `needed` holds only names that may be looked up inside the
        // site folder.
        for (const auto& ref : references(*r.playlist))
            if (!detail::unsafe_name(ref.name))
                needed.insert(ref.name);
    }

    // Worked out on each call, so a process that runs for weeks reads each playlist with the
    // current date.
    static player::Days today() { return player::to_civil(system_clock::now()).date; }

    // ---- one check ----
    CheckResult failed(std::string message) {
        // Starts from a fresh result, so a failed check reports zero files and bytes even if some
        // had arrived before the failure.
        CheckResult r;
        r.outcome = CheckOutcome::failed;
        r.message = std::move(message);
        return r;
    }

    CheckResult check() {
        // Taken once, before the download: all times this check records are those of its start,
        // however long it took.
        const std::int64_t now = unix_now();
        set_status([&](SourceStatus& s) { s.last_check = now; });
        CheckResult result = fetch_and_switch();
        // Both mean that the server answered and there is nothing left to do. This includes a 304
        // for a playlist refused earlier.
        const bool fine =
            result.outcome == CheckOutcome::unchanged || result.outcome == CheckOutcome::updated;
        bool dirty =
            result.outcome == CheckOutcome::updated || result.outcome == CheckOutcome::refused;
        if (fine) {
            state.last_success = now;
            if (result.outcome == CheckOutcome::updated)
                state.last_change = now;
            // The call stands on the left on purpose: the other way round, a result that is
            // already dirty would skip the clean-up.
            dirty = collect_garbage(now) || dirty;
        } else if (!stop_flag.load()) {
            // A check that failed because of stop() is not recorded as an error. The same message
            // again only moves last_error_at, which is not worth a write by itself.
            dirty = dirty || state.last_error != result.message;
            state.last_error = result.message;
            state.last_error_at = now;
        }
        // Times alone are saved once an hour: a check every few minutes
        // should not write to the board's flash every time.
        if (dirty || now - saved_at >= 3600) {
            // The result is not used and saved_at moves on even when saving failed: the next try
            // comes with the next change or an hour later.
            save_state();
            saved_at = now;
        }
        set_status([&](SourceStatus& s) {
            status_from_state(s);
            // A refusal resets the count too: the server did answer, so back-off is not called
            // for.
            s.failures = result.outcome == CheckOutcome::failed ? s.failures + 1 : 0;
        });
        return result;
    }

    // Fetches the playlist, reads what it names, downloads what is missing
    // and checks it, then switches it all in. Any failure leaves the mirror
    // as it was; the temporary files go with `temps`.
    CheckResult fetch_and_switch() {
        CheckResult result;
        TempFiles temps(tmp.get());
        // Three results: an error, an empty optional when the server answered 304, or the new
        // playlist.
        auto fetched = fetch_playlist(temps, result);
        if (!fetched)
            return failed(fetched.error());
        // Pictures are not asked about in this case. A picture replaced on the server under its
        // old name is noticed only once the playlist comes in full again.
        if (!*fetched) {
            result.outcome = CheckOutcome::unchanged;
            return result;
        }
        const NewPlaylist& playlist = **fetched;
        const auto wanted = read_references(playlist.file.name);
        if (!wanted) {
            // Remembered so that the next check asks about this version and gets a 304 while it
            // stays. If the server sends no validators, the playlist is fetched and refused afresh
            // each time.
            state.refused = playlist.validators;
            result.outcome = CheckOutcome::refused;
            result.message = "playlist " + url->redacted + ": " + wanted.error();
            return result;
        }
        // Everything is downloaded and checked before the first rename, so a failure here leaves
        // the files in the mirror untouched.
        const auto pending = download_missing(*wanted, temps, result);
        if (!pending)
            return failed(pending.error());
        // Byte for byte the mirrored playlist and nothing new: nothing to switch.
        if (pending->empty() && mirror_playable() && same_as_mirror(playlist.file.fd.get())) {
            // The content is the same but the server may describe it anew, say with a later date.
            // Taking over its validators lets the next check end in a 304.
            state.playlist = playlist.validators;
            state.refused = {};
            result.outcome = CheckOutcome::unchanged;
            return result;
        }
        if (const auto switched = switch_in(playlist, *pending, temps); !switched)
            return failed(switched.error());
        result.outcome = CheckOutcome::updated;
        result.message = "new content from " + url->redacted + ": " +
                         std::to_string(wanted->size()) + " picture(s), " +
                         std::to_string(pending->size()) + " downloaded (" +
                         std::to_string(result.bytes) + " bytes)";
        return result;
    }

    // The server's playlist into a temporary file; nothing when the server
    // says the copy asked about is current. `tally` counts what came.
    Result<std::optional<NewPlaylist>> fetch_playlist(TempFiles& temps, CheckResult& tally) {
        auto temp = detail::create_temp(tmp.get(), random);
        if (!temp)
            return fail(temp.error());
        // Listed as soon as it exists, so each return below leaves its removal to `temps`.
        temps.add(temp->name);
        // A playlist refused before is asked about instead of the mirrored
        // one: while the server keeps it, the answer is a 304. A picture
        // gone from the cache (removed by hand, a disk error) is fetched
        // again: the playlist is then asked for as if new.
        const bool complete =
            std::all_of(needed.begin(), needed.end(), [&](const std::string& name) {
                return detail::is_regular(site.get(), name);
            });
        // Three cases. A refused playlist is asked about first; otherwise a playable mirror with
        // all its pictures asks about the mirrored one. With neither, the validators are empty and
        // the playlist comes in full, which leads on to download_missing() and so repairs gaps in
        // the mirror.
        const Validators ask = !state.refused.empty()          ? state.refused
                               : mirror_playable() && complete ? state.playlist
                                                               : Validators{};
        const auto got =
            http->get(url->url, ask, opt.max_playlist_bytes, opt.playlist_timeout, temp->fd.get());
        if (!got)
            return fail("playlist " + url->redacted + ": " + got.error());
        tally.bytes += got->bytes;
        // The temporary file is empty then and goes with `temps` at the end of the check.
        if (got->not_modified)
            return std::optional<NewPlaylist>();
        // The playlist counts as one file; download_picture() adds one for each picture body.
        tally.downloaded = 1;
        return std::optional<NewPlaylist>(NewPlaylist{std::move(*temp), got->validators});
    }

    // What a new playlist names, each with its URL. The error is why the
    // playlist is refused: the player would not take it, or a name is unsafe.
    Result<std::vector<Wanted>> read_references(const std::string& temp_name) {
        // The new playlist is read where it was downloaded, but with the site folder as its
        // picture folder, just as read_mirror() does after the switch.
        const std::string temp_path = site_dir + "/" + kTmp + "/" + temp_name;
        const auto read = player::read_playlist(temp_path, site_dir, today());
        if (!read.playlist)
            return fail("unusable: " + without_path(read.error, temp_path));
        std::vector<Wanted> wanted;
        for (const auto& ref : references(*read.playlist)) {
            auto u = detail::picture_url(*url, ref.name);
            // The first bad name refuses the whole playlist. This runs before download_missing(),
            // so no picture has been asked for yet.
            if (!u)
                return fail("line " + std::to_string(ref.line) + ": picture '" + ref.name +
                            "' refused: " + u.error() + "; nothing of it was fetched");
            wanted.push_back({ref.name, std::move(*u)});
        }
        return wanted;
    }

    // Every picture the mirror lacks or that changed on the server,
    // downloaded and checked; the first that fails ends the check.
    Result<std::vector<Pending>> download_missing(const std::vector<Wanted>& wanted,
                                                  TempFiles& temps, CheckResult& tally) {
        // Works in the order of the playlist, one at a time. After a failure, what has already
        // arrived is removed by the caller's `temps` and is fetched again at the next check.
        std::vector<Pending> pending;
        for (const Wanted& w : wanted) {
            auto got = download_picture(w, temps, tally);
            if (!got)
                return fail(got.error());
            if (*got)
                pending.push_back(std::move(**got));
        }
        return pending;
    }

    // One picture, conditional on the copy in the mirror; nothing when that
    // copy is current.
    Result<std::optional<Pending>> download_picture(const Wanted& w, TempFiles& temps,
                                                    CheckResult& tally) {
        const bool have = detail::is_regular(site.get(), w.ref);
        const auto known = state.files.find(w.ref);
        // Validators are sent only if the file is really there. For a picture missing from the
        // mirror, a 304 would leave the gap open.
        const Validators ask = have && known != state.files.end() ? known->second : Validators{};
        auto temp = detail::create_temp(tmp.get(), random);
        if (!temp)
            return fail(temp.error());
        temps.add(temp->name);
        const auto got =
            http->get(w.url, ask, opt.max_picture_bytes, opt.picture_timeout, temp->fd.get());
        if (!got)
            return fail("picture " + w.ref + ": " + got.error());
        tally.bytes += got->bytes;
        if (got->not_modified) {
            // Removed at once and not at the end of the check, so a long playlist of unchanged
            // pictures does not pile up empty files.
            temps.remove(temp->name);
            return std::optional<Pending>();
        }
        ++tally.downloaded;
        if (const auto checked = check_picture(temp->fd.get(), w.ref); !checked)
            return fail(checked.error());
        // Passes on the name and not the descriptor, so the number of open files does not grow
        // with the length of the playlist.
        return std::optional<Pending>(Pending{w.ref, temp->name, got->validators});
    }

    // A download decodes as a picture and is on disk.
    static Result<void> check_picture(int fd, const std::string& ref) {
        picture::DecodeOptions check;
        check.box_w = check.box_h = 256; // JPEG and WebP check at a fraction of the cost
        // The download left the file position behind the last byte; reading from there would find
        // nothing.
        lseek(fd, 0, SEEK_SET);
        const auto decoded = picture::decode_fd(fd, ref, check);
        if (!decoded.ok())
            return fail("picture " + decoded.error());
        // Synced only after it decodes, which spares the flash for a bad file, and before
        // switch_in() gives it its real name.
        if (fsync(fd) != 0)
            return fail("cannot write " + ref + " to the cache: " + detail::errno_text());
        return {};
    }

    // Whether a new playlist is byte for byte the mirrored one.
    bool same_as_mirror(int playlist_fd) const {
        // A read error on either side counts as different. At worst the same content is switched
        // in again, whereas a wrong "same" would hold back an update.
        const auto fresh = detail::read_all(playlist_fd);
        if (!fresh)
            return false;
        unique_fd old(openat(site.get(), kPlaylist, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        if (!old)
            return false;
        const auto old_text = detail::read_all(old.get());
        return old_text && *old_text == *fresh;
    }

    // Every picture in place first, then the playlist that names them.
    Result<void> switch_in(const NewPlaylist& playlist, const std::vector<Pending>& pending,
                           TempFiles& temps) {
        for (const Pending& p : pending) {
            if (auto placed = place_picture(p); !placed)
                return placed;
            // Forgotten one by one: if a later picture fails, `temps` removes just those not yet
            // renamed.
            temps.forget(p.temp);
            state.files[p.ref] = p.validators;
        }
        // Strictly in this order, with each step skipped if the one before failed: contents on
        // disk, then the rename that replaces the old playlist in one step, then the folder. A
        // reader sees the old playlist or the new one, not a mixture.
        if (fsync(playlist.file.fd.get()) != 0 ||
            renameat(tmp.get(), playlist.file.name.c_str(), site.get(), kPlaylist) != 0 ||
            fsync(site.get()) != 0)
            return fail("cannot put the playlist into the cache: " + detail::errno_text());
        temps.forget(playlist.file.name);
        state.playlist = playlist.validators;
        state.refused = {};
        // Only after the rename, since it reads the playlist under its final name. The garbage
        // collection later in the same check uses the new `needed`.
        read_mirror();
        return {};
    }

    // A checked picture renamed to its name in the mirror, its folder synced.
    Result<void> place_picture(const Pending& p) {
        // "img/a.jpg" splits into "img" and "a.jpg"; "a.jpg" alone gives an empty folder, which
        // stands for the site folder itself.
        const auto slash = p.ref.rfind('/');
        const std::string folder = slash == std::string::npos ? "" : p.ref.substr(0, slash);
        const std::string leaf = slash == std::string::npos ? p.ref : p.ref.substr(slash + 1);
        const auto dir = detail::open_dir(site.get(), folder, true);
        if (!dir)
            return fail("cannot put " + p.ref + " into the cache: " + dir.error());
        // The rename replaces an older picture of that name in one step. A program that has the
        // old file open goes on reading the old contents.
        if (renameat(tmp.get(), p.temp.c_str(), dir->get(), leaf.c_str()) != 0 ||
            fsync(dir->get()) != 0)
            return fail("cannot put " + p.ref + " into the cache: " + detail::errno_text());
        return {};
    }

    // Pictures no playlist names go after the grace period; anything else
    // in the mirror that is not ours goes the same way. True when the state
    // changed.
    bool collect_garbage(std::int64_t now) {
        // Called only after a check that went well, so trouble with the server does not start or
        // end a grace period.
        bool dirty = false;
        const auto listing = detail::list_tree(site.get(), {kOwn, kPlaylist});
        const std::set<std::string> present(listing.files.begin(), listing.files.end());
        // An entry goes when its file is gone or named again. A picture that returns to the
        // playlist and later leaves it gets a full new grace period.
        for (auto it = state.unneeded.begin(); it != state.unneeded.end();)
            if (!present.contains(it->first) || needed.contains(it->first)) {
                it = state.unneeded.erase(it);
                dirty = true;
            } else {
                ++it;
            }
        // Validators without a file would be of no use: download_picture() ignores them.
        for (auto it = state.files.begin(); it != state.files.end();)
            if (!present.contains(it->first)) {
                it = state.files.erase(it);
                dirty = true;
            } else {
                ++it;
            }
        std::size_t removed = 0;
        for (const std::string& file : listing.files) {
            if (needed.contains(file))
                continue;
            // emplace() leaves an existing entry alone, so at->second is the time first seen
            // unneeded. With a grace of 86400 s and a first sighting at 1000, the file goes at the
            // first check from 87400 on. Even a grace of 0 keeps it until the following check.
            const auto [at, fresh] = state.unneeded.emplace(file, now);
            if (fresh) {
                dirty = true;
                continue;
            }
            if (now - at->second < opt.grace.count())
                continue;
            const auto slash = file.rfind('/');
            const auto dir = detail::open_dir(
                site.get(), slash == std::string::npos ? "" : file.substr(0, slash), false);
            const std::string leaf = slash == std::string::npos ? file : file.substr(slash + 1);
            // If the removal fails, the entry keeps its old time and the next successful check
            // tries again.
            if (dir && unlinkat(dir->get(), leaf.c_str(), 0) == 0) {
                ++removed;
                state.unneeded.erase(at);
                // Its validators go with it, so a picture named again later is fetched in full.
                state.files.erase(file);
                dirty = true;
            }
        }
        // Folders left empty (deepest first; a folder with files stays).
        for (const std::string& dir : listing.dirs)
            unlinkat(site.get(), dir.c_str(), AT_REMOVEDIR);
        if (removed)
            say(Level::info, "removed " + std::to_string(removed) +
                                 " picture(s) no longer named for " +
                                 duration_text(duration_cast<milliseconds>(opt.grace)));
        return dirty;
    }

    // ---- the thread ----
    milliseconds jittered(milliseconds base) {
        // With `every` at 300 s and a jitter of 0.1 the wait lies between 270 s and 330 s. The
        // jitter should lie between 0 and 1: a negative one reverses the bounds, and one above 1
        // can give a negative wait.
        std::uniform_real_distribution<double> factor(1.0 - opt.jitter, 1.0 + opt.jitter);
        return milliseconds(
            static_cast<std::int64_t>(static_cast<double>(base.count()) * factor(random)));
    }

    // With the default options the waits are 10, 20, 40, 80, 160, 320 and 640 s; the eighth would
    // be 1280 s and is cut to 900 s. Doubling ends at the cap, so a long outage cannot overflow
    // the value. `failures` already includes the latest one.
    milliseconds retry_wait(int failures) {
        const milliseconds cap = std::max(opt.retry_cap, opt.every);
        milliseconds wait = std::min(opt.retry_first, opt.every);
        for (int i = 1; i < failures && wait < cap; ++i)
            wait *= 2;
        return std::min(wait, cap);
    }

    // `next` is empty when sync_now() calls, as no further check is planned. An unchanged result
    // is logged only if failures came before it, so a quiet source does not fill the log.
    void log_result(const CheckResult& r, int failures_before, std::optional<milliseconds> next) {
        std::string after = mirror_playable() ? "; the last good content goes on playing" : "";
        if (next)
            after += "; next check in " + duration_text(*next);
        switch (r.outcome) {
        case CheckOutcome::updated:
            say(Level::info, r.message);
            break;
        case CheckOutcome::unchanged:
            if (failures_before > 0)
                say(Level::info, url->redacted + " answers again; the content is current");
            break;
        case CheckOutcome::refused:
            say(Level::warning, r.message + after);
            break;
        case CheckOutcome::failed:
            say(Level::warning, r.message + after);
            break;
        }
    }

    void run() {
        auto next = steady_clock::now();
        if (mirror_playable() && opt.initial_delay) {
            // For 300 s this draws from 0 to 299999 ms. The lower limit of 0 keeps the bounds in
            // order when `every` is 0.
            std::uniform_int_distribution<std::int64_t> first(
                0, std::max<std::int64_t>(opt.every.count() - 1, 0));
            next += milliseconds(first(random));
        } else if (!mirror_playable()) {
            say(Level::info,
                "nothing cached yet; the first download from " + url->redacted + " is awaited");
        }
        for (;;) {
            set_status([&](SourceStatus& s) {
                // The plan is on the steady clock, so the time left is added to the wall clock for
                // display.
                s.next_check =
                    unix_now() + duration_cast<seconds>(next - steady_clock::now()).count();
            });
            {
                std::unique_lock lock(mutex);
                // The condition is tested before sleeping, so a request made during the last
                // check, or before start(), leads to a check at once.
                wake.wait_until(lock, next, [&] { return stop_requested || check_requested; });
                if (stop_requested)
                    break;
                // Cleared before the check and not after it, so a request that arrives meanwhile
                // is kept for another round.
                check_requested = false;
            }
            // Read now because check() updates the count; log_result() needs the old value to tell
            // that the server answers again.
            const int failures_before = status_copy().failures;
            const CheckResult r = check();
            // Only `failed` uses the back-off. A refused playlist is asked about at the normal
            // pace.
            milliseconds wait = r.outcome == CheckOutcome::failed
                                    ? jittered(retry_wait(status_copy().failures))
                                    : jittered(opt.every);
            // A transfer cut off by stop() would otherwise be logged as a failure.
            if (!(stop_flag.load() && r.outcome == CheckOutcome::failed))
                log_result(r, failures_before, wait);
            if (r.outcome == CheckOutcome::updated) {
                // Copied under the mutex and called without it, so the callback may use the
                // source's other methods, apart from stop(), which would have this thread join
                // itself.
                std::function<void()> callback;
                {
                    std::lock_guard lock(mutex);
                    callback = update_callback;
                }
                if (callback)
                    callback();
            }
            if (stop_flag.load())
                break;
            // Counted from the end of the check, so a long download does not eat into the pause
            // after it.
            next = steady_clock::now() + wait;
        }
        set_status([&](SourceStatus& s) { s.next_check = 0; });
    }

    SourceStatus status_copy() const {
        std::lock_guard lock(mutex);
        return status;
    }
};

Source::Source(SourceOptions options, player::LogSink& log)
    : impl_(std::make_unique<Impl>(std::move(options), log)) {}

Source::~Source() {
    stop();
}

const std::string& Source::error() const {
    return impl_->error;
}

std::string Source::playlist_path() const {
    // Useful only when error() is empty: without a usable URL the site folder is empty and this
    // gives "/playlist.xml".
    return impl_->site_dir + "/" + kPlaylist;
}

std::string Source::site_dir() const {
    return impl_->site_dir;
}

bool Source::prepare() {
    return impl_->prepare();
}

bool Source::ready() const {
    // Taken from the status under the mutex, not from the flag in Impl, which belongs to the
    // checking thread.
    return impl_->status_copy().ready;
}

CheckResult Source::sync_now() {
    if (impl_->thread.joinable()) {
        CheckResult r;
        // The outcome keeps its default, `failed`. The thread counts as running until stop() has
        // joined it.
        r.message = "the source's thread is running";
        return r;
    }
    if (!impl_->prepare()) {
        CheckResult r;
        r.message = impl_->url ? "the cache folder cannot be used" : impl_->error;
        return r;
    }
    const int failures_before = impl_->status_copy().failures;
    // The status callback is called as usual but the update callback is not: the caller learns of
    // new content from the outcome.
    CheckResult r = impl_->check();
    impl_->log_result(r, failures_before, std::nullopt);
    return r;
}

bool Source::start() {
    if (impl_->thread.joinable())
        return true;
    if (!impl_->prepare())
        return false;
    // Cleared before the thread exists, so a source that was stopped can be started again.
    impl_->stop_flag = false;
    {
        std::lock_guard lock(impl_->mutex);
        impl_->stop_requested = false;
    }
    // The thread inherits the mask: the player takes these through a signalfd.
    sigset_t block, old;
    sigemptyset(&block);
    sigaddset(&block, SIGTERM);
    sigaddset(&block, SIGINT);
    sigaddset(&block, SIGHUP);
    // Blocked before the thread is made, so there is no moment when it could take one of these
    // signals. The old mask is put back afterwards, which keeps signals blocked that the caller
    // had blocked.
    pthread_sigmask(SIG_BLOCK, &block, &old);
    impl_->thread = std::thread([this] { impl_->run(); });
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return true;
}

void Source::request_check() {
    {
        std::lock_guard lock(impl_->mutex);
        // Set under the mutex, so the change cannot fall between the thread's test and its sleep.
        // Several requests before the next check make one check.
        impl_->check_requested = true;
    }
    impl_->wake.notify_all();
}

void Source::stop() {
    {
        std::lock_guard lock(impl_->mutex);
        // One step for each kind of waiting: this flag with notify_all() ends the thread's pause,
        // stop_flag cuts off a transfer, and signal_waiters() wakes wait_ready(). A second call
        // finds nothing to join, so the destructor can call it after an explicit stop().
        impl_->stop_requested = true;
    }
    impl_->stop_flag = true;
    impl_->wake.notify_all();
    impl_->signal_waiters();
    if (impl_->thread.joinable())
        impl_->thread.join();
}

bool Source::wait_ready(milliseconds timeout, int interrupt_fd) {
    const auto end = steady_clock::now() + timeout;
    for (;;) {
        {
            // The flags are looked at before the time, so a timeout of 0 still gives the current
            // answer.
            std::lock_guard lock(impl_->mutex);
            if (impl_->status.ready)
                return true;
            if (impl_->stop_requested)
                return false;
        }
        const auto left = duration_cast<milliseconds>(end - steady_clock::now());
        if (left <= 0ms)
            return false;
        pollfd fds[2] = {{impl_->ready_event.get(), POLLIN, 0}, {interrupt_fd, POLLIN, 0}};
        // Sleeps for at most a second at a time: one waiter's read takes the count from the
        // others, and they then notice the change at their next round.
        const int n = poll(fds, interrupt_fd >= 0 ? 2 : 1,
                           static_cast<int>(std::min<std::int64_t>(left.count(), 1000)));
        if (n > 0 && (fds[0].revents & POLLIN)) {
            std::uint64_t count = 0;
            if (::read(impl_->ready_event.get(), &count, sizeof count) < 0) {
                // Another waiter took the count; the flags are read again anyway.
            }
        }
        // The descriptor is not read here, so a pending signal is left for the caller to take. A
        // hang-up or an error also ends the wait, since poll() would otherwise return at once each
        // time.
        if (n > 0 && interrupt_fd >= 0 && (fds[1].revents & (POLLIN | POLLHUP | POLLERR)))
            return impl_->status_copy().ready;
    }
}

SourceStatus Source::status() const {
    return impl_->status_copy();
}

void Source::on_status(std::function<void(const SourceStatus&)> callback) {
    // Setting a callback takes effect from the next call on. One that was already copied by
    // another thread may still run once after this returns.
    std::lock_guard lock(impl_->mutex);
    impl_->status_callback = std::move(callback);
}

void Source::on_update(std::function<void()> callback) {
    std::lock_guard lock(impl_->mutex);
    impl_->update_callback = std::move(callback);
}

Result<bool> classify_argument(const std::string& argument) {
    // "playlist.xml" has no "://" and "://x" has nothing before it: both are taken as files.
    const auto colon = argument.find("://");
    if (colon == std::string::npos || colon == 0)
        return false;
    for (std::size_t i = 0; i < colon; ++i) {
        const auto c = static_cast<unsigned char>(argument[i]);
        if (!(std::isalnum(c) || c == '+' || c == '-' || c == '.'))
            return false;
    }
    std::string scheme = argument.substr(0, colon);
    for (auto& c : scheme)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (scheme != "http" && scheme != "https")
        return fail("only http:// and https:// sources are fetched, not " + scheme + "://");
    return true;
}

} // namespace vx3260::remote
