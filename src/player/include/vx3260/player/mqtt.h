// The player on an MQTT broker: seen (availability, state, the panel's
// picture) and steered (commands), with Home Assistant discovery.
//
// Connection: MQTT 3.1.1, a clean session, client id "vx3260-BOARD",
// keepalive 30 s; mqtt://[USER@]HOST[:PORT] (port 1883) or mqtts:// (TLS,
// port 8883, the system's CAs and those of --ca-file). The password comes from a
// private file (--mqtt-secrets: the file holds the password, one trailing
// newline stripped); a password in the URL is refused.
//
// Topics (P: the prefix, default "vx3260"; B: the board's name, default the
// host name in lower case with anything but a-z 0-9 _ - dropped):
//   P/B/availability  retained, QoS 1: "online" once connected; "offline"
//                     as the will (the broker sends it when the board
//                     vanishes) and when the player stops cleanly.
//   P/B/state         retained, QoS 1: the status page's /status.json, sent
//                     whenever it changes (the uptime alone is no change).
//                     Fields include state, current, paused, quiet,
//                     temperature, last_error, version, mqtt, playlist,
//                     next, warnings.
//   P/B/frame         retained, QoS 0: the panel's picture as a gray PNG,
//                     once per picture sent.
//   P/B/cmd/VERB      commands to this board, QoS 0, not retained (a
//   P/all/cmd/VERB    retained one is ignored); the same to every board.
//                     Verbs: next, previous, show, clear, clean, reload,
//                     pause, resume. show takes a picture's name as it is
//                     in the playlist, or {"name": "...", "minutes": N}
//                     (N > 0, fractions allowed) to show it for N minutes
//                     and go back to the picture before. pause with the
//                     payload "OFF" resumes (the Home Assistant switch).
//                     Other payloads are ignored. Payloads over 64 KiB or
//                     not UTF-8 are refused; names are matched against the
//                     playlist's entries only.
//   P/B/result        not retained, QoS 0: one answer per command,
//                     {"cmd": "next", "ok": true, "message": "..."}.
// Home Assistant discovery (retained, QoS 1), under D (default
// "homeassistant"), D/COMPONENT/B/OBJECT/config, one device per board
// (identifiers ["vx3260_B"], model "VX3260"):
//   sensor showing, temperature, last_error (from P/B/state);
//   button next, previous, clear, clean, reload; switch pause;
//   select picture (options: the playlist's names, sent again when the
//   playlist changes; choosing one sends it to P/B/cmd/show); image frame
//   (image_topic P/B/frame, image/png). Each has availability_topic
//   P/B/availability. --mqtt-forget sends empty retained messages to these
//   topics and "offline" to the availability topic.
// Reconnection: 2 s after a failure, doubled each time up to 15 minutes,
// each wait varied by +-10 %; a connection resets it. The board plays on
// meanwhile; commands sent while it is away are lost (clean session, QoS 0
// subscriptions). A connection not accepted within 15 s is a failure. The
// broker's host name is looked up on the player's thread, as the library
// does: give an address, or a resolver that answers at once (a dead DNS
// server holds the show up for as long as the lookup takes).
// Log lines: "INFO: mqtt: connected to HOST:PORT as BOARD" and, once per
// distinct reason, "WARN: mqtt: HOST:PORT: REASON; the board plays on, next
// try in N s" (a wrong password: "the broker refused the connection: ...").
// The password is never logged.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vx3260/common/result.h"

namespace vx3260::player {

struct MqttOptions {
    std::string url;      // mqtt://[USER@]HOST[:PORT] or mqtts://...
    std::string host;     // from the URL
    int port = 1883;      // from the URL
    bool tls = false;     // mqtts
    std::string user;     // from the URL; empty: none
    std::string password; // from the secrets file; empty: none
    std::string ca_file;  // mqtts: CAs to trust besides the system's
    std::string name;     // the board
    std::string prefix = "vx3260";
    std::string discovery_prefix = "homeassistant";
    int keepalive = 30;  // seconds
    std::string version; // the software's, for the device
};

// Takes mqtt://[USER@]HOST[:PORT] apart into `o`; one line when it is not
// such a URL, or holds a password.
Result<void> parse_mqtt_url(const std::string& url, MqttOptions& o);

// The host name in lower case, reduced to a-z 0-9 _ -; "board" when
// nothing is left.
std::string default_board_name();

// Well-formed UTF-8 (no overlong forms, surrogates or code points past
// U+10FFFF) without NUL or other C0/C1 control characters, as MQTT wants.
bool valid_utf8(std::string_view text);

// Whether `text` may be one level of a topic (a board's name, a prefix):
// not empty, no '/', '+', '#', NUL, at most 64 bytes of UTF-8.
bool valid_topic_level(const std::string& text, bool allow_slash = false);

// The <mqtt url="..." name="..." prefix="..."/> element of a local
// playlist (beside <epd>); what is not there stays empty.
struct MqttElement {
    bool present = false;
    std::string url, name, prefix;
};
struct MqttElementRead {
    MqttElement element;
    std::vector<std::string> warnings; // "FILE:LINE: <mqtt>: message"
};
MqttElementRead read_mqtt_element(const std::string& file);

// Connects, removes the board's discovery messages (empty retained ones),
// publishes "offline", disconnects.
Result<void> mqtt_forget(const MqttOptions& o);

} // namespace vx3260::player
