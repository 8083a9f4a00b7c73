// Frames made ahead on a worker thread: while one item is on the panel the
// next is decoded (or a page rendered), so the switch at the end of the
// dwell costs only the transfer.
//
// Threading (event_loop.h): the worker never touches the loop or the
// player. It takes a job by value, runs it, and posts the result; the loop
// reads results when ready_fd() is readable. Everything but the worker's
// own body runs on the loop's thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "vx3260/common/result.h"
#include "vx3260/common/unique_fd.h"
#include "vx3260/player/page.h"
#include "vx3260/player/playlist.h"

namespace vx3260::player {

// What tells one version of a file from another.
struct FileId {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t size = 0;
    std::int64_t mtime_ns = 0;
    bool operator==(const FileId&) const = default;
};

// The file behind `path` now (links followed); none when there is none.
std::optional<FileId> file_id(const std::string& path);

// Everything a frame is made from. A frame prepared for one key is shown
// only for an equal key taken again at the end of the dwell, so a file
// changed meanwhile is never shown stale.
struct FrameKey {
    std::string path;            // the file, or the page's address
    std::optional<FileId> file;  // of a picture; none for a page
    PictureOptions options;
    Size panel;
    std::optional<PageSettings> page;
    bool operator==(const FrameKey&) const = default;
};

class Preparer {
  public:
    using Ticket = std::uint64_t;
    // A job: runs on the worker; `stopping` is set when the player stops.
    using Work = std::function<Made(const std::atomic<bool>& stopping)>;
    struct Done {
        Ticket ticket = 0;
        Made made;
    };

    Preparer() = default;
    ~Preparer(); // stop()
    Preparer(const Preparer&) = delete;
    Preparer& operator=(const Preparer&) = delete;

    // The eventfd the loop watches. Failures are what errno said.
    Result<void> open();
    int ready_fd() const { return ready_.get(); }

    // Queues a job (the worker starts on first use); jobs run one at a
    // time, in order.
    Ticket submit(Work work);
    // A queued job is dropped; one in work runs to its end (its result
    // comes, and the caller ignores it).
    void cancel(Ticket ticket);
    // The results posted since the last call (drains the eventfd).
    std::vector<Done> take_done();
    // Sets `stopping`, drops the queue, runs `interrupt` (which ends a long
    // job, e.g. a page render), and joins the worker.
    void stop(const std::function<void()>& interrupt = {});

  private:
    struct Job {
        Ticket ticket = 0;
        Work work;
    };
    void work_loop();

    unique_fd ready_;
    std::thread worker_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Job> queue_;
    std::vector<Done> done_;
    std::atomic<bool> stopping_{false};
    Ticket next_ticket_ = 1;
};

} // namespace vx3260::player
