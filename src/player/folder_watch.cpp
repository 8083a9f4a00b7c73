// Folder watching on inotify, with a settle timer.
#include "folder_watch.h"

#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "event_loop.h"

namespace vx3260::player {

namespace {

// IN_CREATE is there for new links, which no writer closes. IN_ONLYDIR is no event: it makes
// adding the watch fail when the path is not a folder.
constexpr std::uint32_t kDirEvents =
    IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE | IN_CREATE | IN_ONLYDIR;

std::string base_of(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string join(const std::string& dir, const std::string& name) {
    return dir == "/" ? "/" + name : dir + "/" + name;
}

// A new file is taken when its writer closes it; only a new link is
// complete at once.
bool complete_at_creation(const std::string& path) {
    // lstat looks at the link itself, where stat would follow it to its target. A path already
    // gone again counts as not complete.
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

} // namespace

std::string folder_of(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string file_key(const std::string& path) {
    // A bare "show.xml" becomes "./show.xml", the same string on_event builds for a folder watched
    // as ".".
    return join(folder_of(path), base_of(path));
}

FolderWatch::FolderWatch(std::string playlist, std::chrono::milliseconds settle)
    : playlist_key_(file_key(playlist)), settle_(settle) {}

Result<void> FolderWatch::open() {
    // Non-blocking, so that read_events can read until nothing is left.
    inotify_.reset(inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
    if (!inotify_)
        return fail(std::strerror(errno));
    settle_timer_.reset(timerfd_create(CLOCK_BOOTTIME, TFD_CLOEXEC | TFD_NONBLOCK));
    if (!settle_timer_)
        return fail(std::strerror(errno));
    return {};
}

void FolderWatch::watch_only(const std::set<std::string>& wanted,
                             const std::function<void(const std::string&)>& warn) {
    for (auto it = watch_of_.begin(); it != watch_of_.end();) {
        if (wanted.contains(it->first)) {
            ++it;
            continue;
        }
        // inotify gives the same watch number for the same inode, so a folder and a link to it
        // share one entry. The kernel's watch goes only with the last name.
        auto& names = folders_of_[it->second];
        std::erase(names, it->first);
        if (names.empty()) {
            // This queues an IN_IGNORED event; its number is no longer in folders_of_ by then, so
            // on_event drops it.
            inotify_rm_watch(inotify_.get(), it->second);
            folders_of_.erase(it->second);
        }
        it = watch_of_.erase(it);
    }
    for (const std::string& dir : wanted) {
        if (watch_of_.contains(dir))
            continue;
        const int wd = inotify_add_watch(inotify_.get(), dir.c_str(), kDirEvents);
        if (wd < 0) {
            // Saved at once, since the insert and the string building below may change errno.
            const int error = errno;
            // The folder is tried again at each call, but only the first failed try inserts it and
            // warns.
            if (unwatchable_.insert(dir).second)
                warn("cannot watch " + dir + ": " + std::strerror(error) +
                     "; changes there are seen on SIGHUP only");
            continue;
        }
        unwatchable_.erase(dir);
        watch_of_[dir] = wd;
        folders_of_[wd].push_back(dir);
    }
}

void FolderWatch::read_events() {
    alignas(inotify_event) char buffer[8192];
    for (;;) {
        const ssize_t n = ::read(inotify_.get(), buffer, sizeof buffer);
        if (n <= 0)
            return;
        for (ssize_t at = 0; at < n;) {
            const auto* ev = reinterpret_cast<const inotify_event*>(buffer + at);
            // len counts the name with its NUL padding, so this lands on the next event's header.
            at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
            on_event(*ev);
        }
    }
}

void FolderWatch::on_event(const inotify_event& ev) {
    // Must come before the lookup: an overflow event carries watch number -1, which no folder has.
    if (ev.mask & IN_Q_OVERFLOW) {
        changes_.playlist = changes_.everything = true;
        arm_settle();
        return;
    }
    const auto folders = folders_of_.find(ev.wd);
    if (folders == folders_of_.end())
        return;
    if (ev.mask & IN_IGNORED) {
        // The folder went away; it is watched again at the next reload.
        for (const std::string& dir : folders->second)
            watch_of_.erase(dir);
        folders_of_.erase(folders);
        return;
    }
    // Without a name the event concerns the folder itself, not a file in it.
    if (ev.len == 0)
        return;
    const std::string name = ev.name;
    bool relevant = false;
    for (const std::string& dir : folders->second) {
        const std::string path = join(dir, name);
        // A regular file just created is passed over here; IN_CLOSE_WRITE brings it in when its
        // writer is done.
        if ((ev.mask & IN_CREATE) && !complete_at_creation(path))
            continue;
        relevant = true;
        if (path == playlist_key_)
            changes_.playlist = true;
        changes_.files.insert(path);
    }
    if (relevant)
        arm_settle();
}

void FolderWatch::arm_settle() {
    // Setting a running timer replaces its end: with a settle time of 500 ms, events at 0 and 300
    // ms end it at 800 ms.
    set_timer(settle_timer_.get(), std::chrono::duration_cast<std::chrono::nanoseconds>(settle_));
}

bool FolderWatch::take_settled() {
    return drain(settle_timer_.get());
}

} // namespace vx3260::player
