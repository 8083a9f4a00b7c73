// The launcher's private folder in TMPDIR: the stand-in lsscsi, its
// listing, the shared counters and the stand-in for the folder of SCSI
// generic nodes.
#pragma once

#include <array>
#include <csignal>
#include <string>

namespace vx3260emu::launcher {

// The launcher's private folder. Everything put into it is recorded before
// it is made, so that a signal handler can take it all away with unlink and
// rmdir alone. While the launcher lives it holds a lock on `owner.lock`, which
// the kernel drops however the launcher ends: a later launcher takes a folder
// whose lock it can get for one left by a launcher killed with SIGKILL.
class PrivateFolder {
  public:
    static constexpr const char* kPrefix = "vx3260-emu.";
    static constexpr const char* kLock = "owner.lock";

    PrivateFolder() = default;
    PrivateFolder(const PrivateFolder&) = delete;
    PrivateFolder& operator=(const PrivateFolder&) = delete;
    ~PrivateFolder();

    // Makes the folder in `base` and takes its lock. False with errno.
    bool create(const std::string& base);

    const std::string& path() const { return path_; }

    // Records NAME (relative to the folder) as something to remove and
    // returns its full path; an empty text when the record is full.
    std::string add(const std::string& name, bool folder);

    // Removes what was recorded and the folder itself, newest first. Safe in
    // a signal handler.
    void remove() const;

    // `path` and everything in it, links not followed.
    static void remove_tree(const char* path);

  private:
    struct Entry {
        char* path;
        bool folder;
    };

    std::string path_;
    char* root_ = nullptr;
    int lock_ = -1;
    std::array<Entry, 256> entries_{};
    volatile sig_atomic_t count_ = 0;
};

// The folder of this run, for the signal handlers.
extern PrivateFolder* volatile g_folder;

// Private folders in `base` whose launcher is gone: ours (same user, not a
// link) with a lock nobody holds.
void sweep_stale_folders(const std::string& base);

} // namespace vx3260emu::launcher
