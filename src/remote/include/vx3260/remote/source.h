// The remote source of the player: a playlist and its pictures pulled over
// HTTP or HTTPS into a local mirror that the player plays.
//
// The mirror is CACHE/<site>/playlist.xml with the pictures beside it, under
// the names the playlist gives them. A new playlist is switched only once it
// parses and every picture it names is complete, decodes and is on disk; a
// failed or corrupt download never replaces a good copy.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vx3260/common/result.h"
#include "vx3260/player/log.h"

namespace vx3260::remote {

using namespace std::chrono_literals;

struct SourceOptions {
    std::string url;                             // http:// or https:// URL of the playlist
    std::string cache_dir = "/var/cache/vx3260"; // one per player; <site>/ folders inside
    std::string ca_file; // PEM file of CAs to trust (a private CA); empty: the system's
    std::chrono::milliseconds every = 300s; // between checks
    double jitter = 0.1;                    // each wait is every x uniform(1 - jitter, 1 + jitter)
    bool initial_delay = true; // with content cached, the first check comes at a random
                               // point of the first interval (boards booting together spread)
    std::chrono::milliseconds retry_first =
        10s; // first wait after a failure (at most `every`), then doubled
    std::chrono::milliseconds retry_cap = 15min; // longest wait after failures (at least `every`)
    std::chrono::seconds grace = 24h; // a picture no longer named is removed this long after
    std::chrono::milliseconds connect_timeout = 10s;
    std::chrono::milliseconds playlist_timeout = 60s; // whole transfer
    std::chrono::milliseconds picture_timeout = 600s;
    std::size_t max_playlist_bytes = std::size_t{1} << 20;
    std::size_t max_picture_bytes = std::size_t{64} << 20;
    long low_speed_bytes = 1024;               // a transfer slower than this (bytes/s) ...
    std::chrono::seconds low_speed_time = 30s; // ... for this long is cut off
    long max_redirects = 5;
};

// What the status page shows about the source. Times are unix seconds, 0
// for never.
struct SourceStatus {
    std::string url; // without credentials
    std::string site_dir;
    bool ready = false; // the cache holds content the player can play
    std::int64_t last_check = 0;
    std::int64_t last_success = 0; // the server answered and the content is current
    std::int64_t last_change = 0;  // new content was switched in
    std::int64_t next_check = 0;
    std::string last_error; // one line; kept after a success, with its time
    std::int64_t last_error_at = 0;
    int failures = 0; // in a row
};

// The status as fields for the player's status page (StatusSnapshot::extra):
// source, last_check, last_success, last_change, next_check, last_error.
std::vector<std::pair<std::string, std::string>> status_fields(const SourceStatus& status);

// What one check did.
enum class CheckOutcome {
    unchanged, // the server's playlist is the one we have (or the one refused before)
    updated,   // new content is in place
    failed,    // network, server or download trouble: retried with back-off
    refused,   // the server's playlist is unusable or unsafe: kept out until it changes
};
const char* to_string(CheckOutcome outcome);

struct CheckResult {
    CheckOutcome outcome = CheckOutcome::failed;
    std::string message;        // one line (empty for unchanged)
    std::size_t downloaded = 0; // files
    std::uint64_t bytes = 0;    // bodies received
};

class Source {
  public:
    // Checks the URL and works out the site folder; no I/O. An unusable URL
    // is reported by error().
    Source(SourceOptions options, player::LogSink& log);
    ~Source(); // stops the thread
    Source(const Source&) = delete;
    Source& operator=(const Source&) = delete;

    // Why the URL cannot be used; empty when it can.
    const std::string& error() const;

    // The mirror the player plays: PlayerOptions::playlist and picture_dir.
    std::string playlist_path() const;
    std::string site_dir() const;

    // Makes the cache folders, removes leftovers of an interrupted run and
    // reads the saved state. false (with one log line) when the cache
    // cannot be used. start() and sync_now() call it when needed.
    bool prepare();

    // Whether the mirror holds a playlist the player accepts.
    bool ready() const;

    // One check on the calling thread; not while the thread runs.
    CheckResult sync_now();

    // Starts the polling thread with SIGTERM, SIGINT and SIGHUP blocked in
    // it (the player reads them through a signalfd). With content cached
    // the first check comes after a random part of one interval; without,
    // at once and then with back-off until content arrives.
    bool start();
    // Thread-safe: check now instead of at the next planned time.
    void request_check();
    // Ends the thread: a transfer in progress is cut off within a second.
    void stop();

    // Waits until the mirror holds playable content, the timeout passes,
    // stop() is called or `interrupt_fd` (say a signalfd) becomes readable.
    // True when content is there.
    bool wait_ready(std::chrono::milliseconds timeout, int interrupt_fd = -1);

    SourceStatus status() const;
    // Called on the polling thread after every check (and at start).
    void on_status(std::function<void(const SourceStatus&)> callback);
    // Called on the polling thread right after new content was switched in.
    void on_update(std::function<void()> callback);

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Whether a `vx3260 play` argument is a URL: http:// or https://. Other
// schemes are an error (one line), so "ftp://..." is not taken for a file.
Result<bool> classify_argument(const std::string& argument);

// The <source> element of a local playlist file:
//   <signage><source url="https://host/lobby/signage.xml" every="300"
//   ca="/etc/vx3260/ca.pem"/></signage>
// (a child of the root element). Such a file only points at its source;
// anything else in it is not played.
struct SourceElement {
    std::string url;
    std::optional<std::chrono::seconds> every;
    std::string ca_file;
    int line = 0;
};
struct SourceRead {
    std::optional<SourceElement> source; // none: the file names no source (or is unusable)
    std::string error;                   // the file cannot be read or parsed
    std::vector<std::string> warnings;   // "FILE:LINE: <source>: message"
};
SourceRead read_source_element(const std::string& file);

} // namespace vx3260::remote
