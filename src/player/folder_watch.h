// Watching the playlist's folder and the picture folders (inotify): which
// files changed, taken once the folders have been quiet for a while.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "vx3260/common/result.h"
#include "vx3260/common/unique_fd.h"

struct inotify_event;

namespace vx3260::player {

// The folder of a path ("." for a bare name), and the path as the watch
// names a file in it: folder and name, so that the same file is always
// named the same way.
std::string folder_of(const std::string& path);
std::string file_key(const std::string& path);

// What changed since the player last looked.
struct FileChanges {
    bool playlist = false;       // the playlist file
    bool everything = false;     // events were lost: any file may have changed
    std::set<std::string> files; // as file_key names them

    bool touches(const std::string& path) const {
        return everything || files.contains(file_key(path));
    }
};

class FolderWatch {
  public:
    FolderWatch(std::string playlist, std::chrono::milliseconds settle);

    // The inotify instance and the settle timer; what errno said when the
    // system refuses them.
    Result<void> open();
    // Readable when there are file events to read (read_events).
    int events_fd() const { return inotify_.get(); }
    // Readable when the folders have been quiet for the settle time since
    // the last relevant event (take_settled).
    int settle_fd() const { return settle_timer_.get(); }

    // Watches exactly these folders from now on. A folder that cannot be
    // watched is reported through `warn` (one line), once until it has been
    // watched again.
    void watch_only(const std::set<std::string>& folders,
                    const std::function<void(const std::string&)>& warn);

    // Reads the pending events into changes(); each relevant one starts
    // the settle time again.
    void read_events();
    // Whether the settle time has ended (reads the timer).
    bool take_settled();

    // The changes gathered so far; the player clears what it has applied.
    FileChanges& changes() { return changes_; }

  private:
    void on_event(const inotify_event& ev);
    void arm_settle();

    std::string playlist_key_;
    std::chrono::milliseconds settle_;
    unique_fd inotify_, settle_timer_;
    std::map<std::string, int> watch_of_; // folder -> watch
    std::map<int, std::vector<std::string>>
        folders_of_;                    // watch -> folders (one inode, several names)
    std::set<std::string> unwatchable_; // folders already reported
    FileChanges changes_;
};

} // namespace vx3260::player
