// What the status page shows, shared between the player's loop and the
// status server's threads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vx3260/player/frame.h"

namespace vx3260::player {

// A WARN or ERROR line as the status page lists it.
struct Warning {
    std::string line;         // "WARN: ..."
    std::int64_t at = 0;      // unix seconds; 0: not known
    bool of_playlist = false; // about the playlist read last: goes when another is read
    Warning() = default;
    Warning(std::string text, std::int64_t when = 0, bool playlist = false)
        : line(std::move(text)), at(when), of_playlist(playlist) {}
    Warning(const char* text) : line(text) {}
};

struct StatusSnapshot {
    std::string playlist_file;
    std::string picture_dir;
    std::string state;         // "starting", "showing", "quiet", "waiting", "finished", "stopping"
    std::string current;       // name of the picture on the panel ("" when none)
    std::int64_t shown_at = 0; // unix seconds
    std::uint64_t frame_seq = 0;        // counts frames sent to the panel
    std::shared_ptr<const Frame> frame; // the panel's content, as last sent
    struct Item {
        std::string name;
        std::string when; // schedule text, "" for always
        bool on = false;  // its schedule is on now
    };
    std::vector<Item> playlist;
    struct Change {
        std::int64_t at = 0; // unix seconds
        std::string what;
    };
    std::vector<Change> next; // coming changes, earliest first
    std::optional<int> temperature;
    std::int64_t temperature_at = 0;
    std::int64_t started_at = 0;
    std::deque<Warning> warnings; // the latest last
    bool paused = false;          // asked to stay on the current picture
    bool quiet = false;           // in quiet hours
    std::string last_error;       // the latest WARN or ERROR line ("" when none)
    std::string version;          // the software's
    std::string mqtt;             // the broker: "connected", "connecting", "disconnected: why";
                                  // "" without MQTT
    // Room for what other parts report (a remote source: "source",
    // "last_check", "last_error"...), shown as they are.
    std::vector<std::pair<std::string, std::string>> extra;
};

// The snapshot behind a lock. The loop publishes; readers copy.
class StatusBoard {
  public:
    explicit StatusBoard(std::size_t warning_history = 20) : history_(warning_history) {}
    // Changes the snapshot under the lock and wakes waiting readers.
    template <class F> void update(F&& change) {
        {
            std::lock_guard lock(mutex_);
            change(snapshot_);
            ++version_;
        }
        changed_.notify_all();
    }
    void add_warning(Warning warning);
    // Drops the warnings about the playlist read last (a new reading
    // supersedes them).
    void drop_playlist_warnings();
    StatusSnapshot get() const;
    // Waits until a frame other than `seen` is on the panel, or the timeout
    // passes, or close() was called; returns the snapshot then.
    StatusSnapshot wait_frame(std::uint64_t seen, std::chrono::milliseconds timeout);
    // Wakes every waiter for good (the server is stopping).
    void close();
    // How many readers wait in wait_frame.
    std::size_t waiting() const;

  private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    StatusSnapshot snapshot_;
    std::uint64_t version_ = 0;
    std::size_t history_;
    std::size_t waiting_ = 0;
    bool closed_ = false;
};

// The snapshot as JSON (times in unix seconds, uptime from `now`): the
// status page's /status.json and the MQTT state are this one document.
std::string render_json(const StatusSnapshot& s, std::int64_t now);

// The page: the panel's picture, the playlist, the next changes,
// temperature, uptime, warnings. A small script waits for the next frame
// (status.json?after=SEQ) and updates the page in place.
std::string render_html(const StatusSnapshot& s, std::int64_t now);

// A frame as an 8-bit gray PNG; empty when it cannot be encoded.
std::string encode_png(const Frame& frame);

} // namespace vx3260::player
