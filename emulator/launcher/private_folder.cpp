/*
 * Makes, locks and removes the launcher's temporary folder, and clears away those of dead
 * launchers. Callers pass each name to add before they make the file, and remove walks that
 * record. A signal handler may interrupt at any point, so the record is a fixed array of C strings
 * with a count, and the order of writes to it matters.
 */
#include "private_folder.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <ftw.h>
#include <fcntl.h>
#include <string_view>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vx3260emu::launcher {

PrivateFolder* volatile g_folder = nullptr;

namespace {

// Keeps the compiler from moving memory accesses across this point, as a handler on the same
// thread would see them.
void signal_fence() {
    std::atomic_signal_fence(std::memory_order_seq_cst);
}

} // namespace

PrivateFolder::~PrivateFolder() {
    if (root_ == nullptr)
        return;
    remove();
    if (rmdir(root_) != 0 && errno != ENOENT)
        remove_tree(root_); // something put there behind our back
    if (lock_ >= 0)
        ::close(lock_);
    // The handlers lose the pointer, and the count drops to zero, before the paths are freed, so
    // that a signal in between finds nothing to remove.
    if (g_folder == this)
        g_folder = nullptr;
    signal_fence();
    const sig_atomic_t n = count_;
    count_ = 0;
    for (sig_atomic_t i = 0; i < n; ++i)
        std::free(entries_[static_cast<std::size_t>(i)].path);
    std::free(root_);
}

bool PrivateFolder::create(const std::string& base) {
    // mkdtemp replaces the six X in place. make_private_folder takes those characters as the run
    // tag, and the sweep checks for their number.
    std::string templ = base + "/" + kPrefix + "XXXXXX";
    if (mkdtemp(templ.data()) == nullptr)
        return false;
    path_ = templ;
    root_ = strdup(templ.c_str());
    if (root_ == nullptr)
        return false;
    // The lock is taken under another name and then renamed, so that no
    // other launcher ever sees an owner.lock that nobody holds yet.
    const std::string fresh = add(std::string(kLock) + ".new", false);
    // Both names are recorded, so remove finds the file whether or not the rename has happened;
    // unlinking the other name just fails.
    const std::string lock = add(kLock, false);
    if (fresh.empty() || lock.empty())
        return false;
    lock_ = ::open(fresh.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    // flock belongs to the open file and not to its name, so it survives the rename and lasts
    // while lock_ stays open.
    return lock_ >= 0 && flock(lock_, LOCK_EX) == 0 &&
           std::rename(fresh.c_str(), lock.c_str()) == 0;
}

std::string PrivateFolder::add(const std::string& name, bool folder) {
    const std::size_t n = static_cast<std::size_t>(count_);
    const std::string full = path_ + "/" + name;
    if (n >= entries_.size())
        return {};
    char* copy = strdup(full.c_str());
    if (copy == nullptr)
        return {};
    entries_[n] = {copy, folder};
    // The entry has to be complete before the count covers it, or a handler could read a path that
    // is not set.
    signal_fence();
    count_ = static_cast<sig_atomic_t>(n + 1);
    return full;
}

void PrivateFolder::remove() const {
    // Backwards, because rmdir takes only empty folders and a folder is recorded before its
    // contents. Failures are ignored: a recorded name may never have been made.
    for (sig_atomic_t i = count_; i > 0; --i) {
        const Entry& e = entries_[static_cast<std::size_t>(i - 1)];
        if (e.folder)
            rmdir(e.path);
        else
            unlink(e.path);
    }
    if (root_ != nullptr)
        rmdir(root_);
}

void PrivateFolder::remove_tree(const char* path) {
    // FTW_DEPTH visits the contents before their folder. A failed remove returns non-zero, which
    // stops the walk there.
    nftw(
        path, [](const char* p, const struct stat*, int, FTW*) { return ::remove(p); }, 16,
        FTW_DEPTH | FTW_PHYS);
}

void sweep_stale_folders(const std::string& base) {
    DIR* d = opendir(base.c_str());
    if (d == nullptr)
        return;
    const std::string_view prefix = PrivateFolder::kPrefix;
    while (const dirent* e = readdir(d)) {
        const std::string_view name = e->d_name;
        // The prefix has 11 characters, so only names of 17 are looked at.
        if (name.size() != prefix.size() + 6 || !name.starts_with(prefix))
            continue;
        const int folder =
            openat(dirfd(d), e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (folder < 0)
            continue;
        struct stat st {};
        const int lock =
            fstat(folder, &st) == 0 && st.st_uid == geteuid()
                ? openat(folder, PrivateFolder::kLock, O_RDONLY | O_NOFOLLOW | O_CLOEXEC)
                : -1;
        // LOCK_NB gives up at once on a living launcher's folder. One that has no owner.lock yet
        // fails the open above and is left alone.
        if (lock >= 0 && flock(lock, LOCK_EX | LOCK_NB) == 0)
            PrivateFolder::remove_tree((base + "/" + e->d_name).c_str());
        if (lock >= 0)
            ::close(lock);
        ::close(folder);
    }
    closedir(d);
}

} // namespace vx3260emu::launcher
