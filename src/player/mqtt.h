// The player's MQTT client, in the player's loop: its socket and a timer are
// sources of the EventLoop, so everything here runs on the loop's thread
// (vx3260/player/mqtt.h has the topics and payloads).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "event_loop.h"
#include "vx3260/common/result.h"
#include "vx3260/player/log.h"
#include "vx3260/player/mqtt.h"
#include "vx3260/player/status.h"

namespace vx3260::player {

// A command as it came in, its payload checked.
struct MqttCommand {
    std::string verb;              // next, previous, show, clear, clean, reload, pause, resume
    std::string name;              // show: the picture's name as sent
    std::optional<double> minutes; // show: for this long, then back
};

// Parses a command's verb (the last level of its topic) and payload; one
// line when it is refused.
Result<MqttCommand> parse_mqtt_command(const std::string& verb, std::string_view payload);

class MqttLink {
  public:
    using Log = std::function<void(Level, const std::string&)>;
    // Carries out a command; its answer is the message of the result.
    using OnCommand = std::function<Result<std::string>(const MqttCommand&)>;

    MqttLink(MqttOptions options, EventLoop& loop, Log log, OnCommand on_command);
    ~MqttLink();
    MqttLink(const MqttLink&) = delete;
    MqttLink& operator=(const MqttLink&) = delete;

    // Registers with the loop and starts connecting; a failure to connect
    // is no error (it is retried), only a client that cannot be made is.
    Result<void> start();
    // The status as it is now: what changed since the last call goes to
    // the broker (at once when connected, else once connected).
    void publish(const StatusSnapshot& status, std::int64_t now);
    // "connected", "connecting" or "disconnected: why".
    std::string state_text() const;
    // "offline", sent and acknowledged (at most about 2 s), then the
    // disconnection. Leaves the loop.
    void stop();

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    friend Result<void> mqtt_forget(const MqttOptions& o);
};

} // namespace vx3260::player
