// The player: plays a playlist on a panel until it is stopped.
//
// One thread, sleeping in epoll: signals (signalfd: SIGTERM and SIGINT stop,
// SIGHUP re-reads), file changes (inotify on the playlist's folder and the
// picture folders, taken once the folder has been quiet for `settle`),
// one timer for the next event (end of a dwell, a schedule change, a clean
// refresh) and the watchdog timer. Sending a picture is never interrupted;
// a stop asked for meanwhile is taken right after it.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "vx3260/player/device.h"
#include "vx3260/player/log.h"
#include "vx3260/player/mqtt.h"
#include "vx3260/player/notify.h"
#include "vx3260/player/page.h"
#include "vx3260/player/schedule.h"
#include "vx3260/player/status.h"

namespace vx3260::player {

struct PlayerOptions {
    std::string playlist;    // the playlist file
    std::string picture_dir; // where relative picture paths resolve; empty: the playlist's folder
    std::chrono::milliseconds settle{250};    // quiet time after a file change
    std::optional<std::string> status_listen; // serve the status page there
    std::size_t warning_history = 20;
    // The playlist is on its way (the first download of a remote source):
    // while the file is not there, the player says so in an INFO line
    // rather than an error.
    bool playlist_awaited = false;
    // Be seen and steered on an MQTT broker (a build without MQTT says so
    // and plays on).
    std::optional<MqttOptions> mqtt;
    // Renders the <page> items (on the player's worker thread); none: page
    // items are skipped with one line.
    PageSource* pages = nullptr;
    // The next item is made during the current one's dwell; off, it is made
    // when the dwell ends (for measurements).
    bool prepare_ahead = true;
};

class Player {
  public:
    Player(PlayerOptions options, Panel& panel, PictureSource& pictures, Clock& clock, LogSink& log,
           Notifier& notifier);
    ~Player();
    Player(const Player&) = delete;
    Player& operator=(const Player&) = delete;

    // Plays until SIGTERM or SIGINT (0) or a controller failure (1; the
    // line says why). Blocks SIGTERM, SIGINT and SIGHUP in the calling
    // thread for its duration; call it before starting other threads, or
    // block them there too. Releases the panel before it returns.
    int run();

    // Thread-safe: re-read the playlist (as SIGHUP), or stop (as SIGTERM).
    void request_reload();
    void request_stop();

    // The status the loop publishes (also what the status page shows).
    StatusBoard& status();
    // The port the status server listens on; 0 when it does not run.
    int status_port() const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace vx3260::player
