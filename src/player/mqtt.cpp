// The MQTT client (libmosquitto, without its thread: its socket is read and
// written when the player's loop says so), the topics, Home Assistant
// discovery and the commands' payloads.
#include "mqtt.h"

#include <mosquitto.h>
#include <poll.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <nlohmann/json.hpp>
#include <random>
#include <vector>

#include "vx3260/common/c_handle.h"
#include "vx3260/common/unique_fd.h"

namespace vx3260::player {

namespace {

using namespace std::chrono;
using json = nlohmann::ordered_json;

// Checked in parse_mqtt_command before the UTF-8 scan and the JSON parse, so neither runs over a
// larger payload.
constexpr std::size_t kMaxPayload = 64 * 1024;
// The backoff doubles from here up to kRetryCap. The jitter is applied after the cap, so the
// longest wait is 13.5 to 16.5 minutes.
constexpr milliseconds kRetryFirst = 2s;
constexpr milliseconds kRetryCap = 15min;
constexpr double kJitter = 0.1;
// A connection that has not been accepted by then is given up and retried.
constexpr seconds kConnectTimeout{15};
// How long a clean stop waits for the broker to take "offline".
constexpr milliseconds kStopWait = 2s;

// The last level of a command topic must be one of these. kButtons holds those shown as plain
// buttons; "show" becomes a select, and "pause" and "resume" share one switch.
constexpr const char* kVerbs[] = {"next",  "previous", "show",  "clear",
                                  "clean", "reload",   "pause", "resume"};
constexpr const char* kButtons[] = {"next", "previous", "clear", "clean", "reload"};

void library_init() {
    struct Library {
        Library() { mosquitto_lib_init(); }
    };
    // A function-local static runs the library's initialisation once per process, even if several
    // clients are made.
    static const Library once;
}

using mosquitto_ptr = c_ptr<mosquitto, mosquitto_destroy>;

// A library error as a line: its text without the full stop, with the
// reason the library logged last (OpenSSL's, for a TLS failure).
std::string text_of(int rc, const std::string& logged = "") {
    // Here the reason is in errno, not in the code, so call this before anything else can change
    // errno.
    if (rc == MOSQ_ERR_ERRNO)
        return std::strerror(errno);
    std::string text = mosquitto_strerror(rc);
    if (!text.empty() && text.back() == '.')
        text.pop_back();
    // Keeps what follows the last colon: "a:b:why" gives "why". Without a colon rfind returns
    // npos, npos + 1 wraps to 0, and the whole line is kept.
    if (rc == MOSQ_ERR_TLS && !logged.empty())
        text += ": " + logged.substr(logged.rfind(':') + 1);
    return text;
}

// Compact JSON. Bytes that are not UTF-8, as a picture name may hold, are replaced; the default
// handler would throw on them.
std::string dump(const json& j) {
    return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

// One entity's discovery message.
struct Discovery {
    std::string topic;
    std::string payload;
};

// Builds one config message per entity. The topics depend only on the options, not on `names`,
// which is why mqtt_forget can pass an empty list and still reach the same topics.
std::vector<Discovery> discovery_messages(const MqttOptions& o,
                                          const std::vector<std::string>& names) {
    const std::string base = o.prefix + "/" + o.name + "/";
    const std::string id = "vx3260_" + o.name;
    const json device = {{"identifiers", json::array({id})},
                         {"name", o.name},
                         {"model", "VX3260"},
                         {"manufacturer", "vx3260"},
                         {"sw_version", o.version}};
    std::vector<Discovery> out;
    const auto add = [&](const std::string& component, const std::string& object,
                         const std::string& title, json fields) {
        json j = {{"name", title},
                  {"unique_id", id + "_" + object},
                  {"object_id", id + "_" + object},
                  {"availability_topic", base + "availability"},
                  {"device", device}};
        // The entity's own fields go in last, so one with the same key as a common field replaces
        // it.
        for (auto& [k, v] : fields.items())
            j[k] = v;
        out.push_back(
            {o.discovery_prefix + "/" + component + "/" + o.name + "/" + object + "/config",
             dump(j)});
    };
    // The sensors, the switch and the select all read this one JSON document, each picking its
    // field with a template. Renaming a field in render_json breaks them.
    const std::string state = base + "state";
    add("sensor", "showing", "Showing",
        {{"state_topic", state},
         {"value_template", "{{ value_json.current }}"},
         {"icon", "mdi:image"}});
    add("sensor", "temperature", "Temperature",
        {{"state_topic", state},
         {"value_template", "{{ value_json.temperature }}"},
         {"unit_of_measurement", "\u00b0C"},
         {"device_class", "temperature"}});
    add("sensor", "last_error", "Last error",
        {{"state_topic", state}, {"value_template", "{{ value_json.last_error }}"}});
    // The title is the verb with its first letter raised, "next" to "Next"; this works because the
    // verbs begin with a lower-case ASCII letter.
    for (const char* verb : kButtons)
        add("button", verb, std::string(1, static_cast<char>(verb[0] - 'a' + 'A')) + (verb + 1),
            {{"command_topic", base + "cmd/" + verb}, {"payload_press", "PRESS"}});
    // Both positions are sent to cmd/pause; parse_mqtt_command turns "OFF" into "resume". The
    // position shown comes from `paused` in the published state.
    add("switch", "pause", "Pause",
        {{"command_topic", base + "cmd/pause"},
         {"payload_on", "ON"},
         {"payload_off", "OFF"},
         {"state_topic", state},
         {"value_template", "{{ 'ON' if value_json.paused else 'OFF' }}"}});
    // The chosen option arrives as the bare name, the plain form of "show". The options are fixed
    // in this message, so publish() has discovery sent again when the names change.
    add("select", "picture", "Picture",
        {{"command_topic", base + "cmd/show"},
         {"state_topic", state},
         {"value_template", "{{ value_json.current }}"},
         {"options", names}});
    add("image", "frame", "Panel",
        {{"image_topic", base + "frame"}, {"content_type", "image/png"}});
    return out;
}

} // namespace

// ---- commands ----

Result<MqttCommand> parse_mqtt_command(const std::string& verb, std::string_view payload) {
    // The verb is checked first, then the payload's size, then its encoding; only "show" and
    // "pause" look at what the payload says.
    if (std::find_if(std::begin(kVerbs), std::end(kVerbs),
                     [&](const char* v) { return verb == v; }) == std::end(kVerbs))
        return fail("unknown command; the commands are next, previous, show, clear, clean, "
                    "reload, pause, resume");
    if (payload.size() > kMaxPayload)
        return fail("the payload is over 64 KiB");
    if (!valid_utf8(payload))
        return fail("the payload is not UTF-8 text");
    MqttCommand cmd;
    cmd.verb = verb;
    // Only the exact text "OFF" resumes. "ON", an empty payload or anything else leaves the verb
    // at "pause".
    if (verb == "pause" && payload == "OFF")
        cmd.verb = "resume";
    // The other verbs ignore their payload, so a button's "PRESS" passes.
    if (verb != "show")
        return cmd;
    // A leading brace selects the JSON form, so a picture whose name starts with "{" can only be
    // asked for through that form.
    if (!payload.empty() && payload.front() == '{') {
        // With exceptions off, malformed text gives a discarded value, which is not an object and
        // so gets the same answer as a wrong shape.
        const json j = json::parse(payload, nullptr, false);
        if (!j.is_object() || !j.contains("name") || !j["name"].is_string())
            return fail("show: the JSON form is {\"name\": \"...\", \"minutes\": N}");
        cmd.name = j["name"].get<std::string>();
        if (j.contains("minutes")) {
            const json& m = j["minutes"];
            // Fractions are allowed: 0.5 is half a minute. The upper bound is 365 * 24 * 60 =
            // 525600, itself accepted.
            if (!m.is_number() || !std::isfinite(m.get<double>()) || m.get<double>() <= 0 ||
                m.get<double>() > 525600)
                return fail("show: minutes is a number above 0 (at most a year)");
            cmd.minutes = m.get<double>();
        }
    } else {
        cmd.name = std::string(payload);
    }
    // Catches both an empty plain payload and {"name": ""}.
    if (cmd.name.empty())
        return fail("show: which picture? Send a name from the playlist");
    return cmd;
}

// ---- the client ----

struct MqttLink::Impl {
    // connect() enters `connecting`, the broker's acceptance enters `connected`, and retry_later()
    // and stop() go back to `waiting`. An open socket alone does not count as connected.
    enum class Conn { waiting, connecting, connected };

    MqttOptions o;
    EventLoop& loop;
    Log log;
    OnCommand on_command;
    mosquitto_ptr mosq;
    unique_fd timer;
    int fd = -1; // the socket as registered with the loop
    Conn conn = Conn::waiting;
    // What state_text() shows after "disconnected: ".
    std::string why = "not connected yet";
    std::string said;    // the last failure logged (each is said once)
    std::string refused; // the broker's answer to a refused connection
    std::string logged;  // the library's last error line
    // Failures in a row; sets the length of the backoff and returns to 0 once a connection is
    // accepted.
    int failures = 0;
    steady_clock::time_point connect_started;
    std::mt19937 random{std::random_device{}()};
    // What the broker is to have, and whether it is still to be sent.
    std::string state_key, state_doc;
    bool state_due = false;
    std::uint64_t frame_seq = 0;
    std::shared_ptr<const Frame> frame;
    bool frame_due = false;
    std::vector<std::string> names;
    bool discovery_due = false;
    // Tells "nothing published yet" from "published with an empty playlist", so that the first
    // publish() asks for discovery even when it lists no pictures.
    bool names_known = false;
    // The id of the final "offline" message. Real message ids start at 1, so -1 matches no
    // acknowledgement.
    int stop_mid = -1;
    bool stop_acked = false;
    bool forgetting = false; // connected only to take the board away

    Impl(MqttOptions opt, EventLoop& l, Log lg, OnCommand c)
        : o(std::move(opt)), loop(l), log(std::move(lg)), on_command(std::move(c)) {}

    std::string topic(const std::string& leaf) const {
        return o.prefix + "/" + o.name + "/" + leaf;
    }
    std::string where() const { return o.host + ":" + std::to_string(o.port); }

    // Makes the client and sets all that must be in place before connecting; start() and
    // mqtt_forget() share it. The library keeps `this` for the callbacks, so the Impl must stay at
    // its address.
    Result<void> make_client() {
        library_init();
        const std::string id = "vx3260-" + o.name;
        // A clean session: the broker keeps no subscriptions between connections. The id comes
        // from the board's name and must be unique on the broker, which drops an older connection
        // when a second one arrives with the same id.
        mosq.reset(mosquitto_new(id.c_str(), true, this));
        if (!mosq)
            return fail(std::string("mqtt: cannot make a client: ") + std::strerror(errno));
        mosquitto* m = mosq.get();
        mosquitto_int_option(m, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
        // A command's answer and the state after it are small messages sent
        // back to back: without this the second waits for the broker's
        // delayed acknowledgement of the first (about 40 ms).
        mosquitto_int_option(m, MOSQ_OPT_TCP_NODELAY, 1);
        // The will: the broker itself publishes this retained "offline" when the connection ends
        // without a proper disconnect. It has to be set before connecting.
        const std::string offline = "offline";
        if (int rc = mosquitto_will_set(m, topic("availability").c_str(),
                                        static_cast<int>(offline.size()), offline.data(), 1, true);
            rc != MOSQ_ERR_SUCCESS)
            return fail("mqtt: " + text_of(rc));
        if (!o.user.empty() || !o.password.empty())
            if (int rc =
                    mosquitto_username_pw_set(m, o.user.empty() ? nullptr : o.user.c_str(),
                                              o.password.empty() ? nullptr : o.password.c_str());
                rc != MOSQ_ERR_SUCCESS)
                return fail("mqtt: " + text_of(rc));
        if (o.tls) {
            // The system's CAs, and the file's as well.
            const int rc = mosquitto_tls_set(m, o.ca_file.empty() ? nullptr : o.ca_file.c_str(),
                                             "/etc/ssl/certs", nullptr, nullptr, nullptr);
            if (rc != MOSQ_ERR_SUCCESS)
                return fail("mqtt: --ca-file " + o.ca_file + ": " + text_of(rc));
        }
        // The callbacks run inside the library's loop calls, on the thread that makes them, so
        // Impl needs no lock. A callback may therefore change `conn` or `fd` before the loop call
        // returns.
        mosquitto_connect_callback_set(
            m, [](mosquitto*, void* self, int rc) { static_cast<Impl*>(self)->on_connect(rc); });
        mosquitto_message_callback_set(m, [](mosquitto*, void* self, const mosquitto_message* msg) {
            static_cast<Impl*>(self)->on_message(*msg);
        });
        mosquitto_log_callback_set(m, [](mosquitto*, void* self, int level, const char* line) {
            if (level == MOSQ_LOG_ERR && line)
                static_cast<Impl*>(self)->logged = line;
        });
        // Called for every message that has gone out, at QoS 1 once the broker has acknowledged
        // it. The flag stays set after the match, whatever is acknowledged later.
        mosquitto_publish_callback_set(m, [](mosquitto*, void* self, int mid) {
            auto* impl = static_cast<Impl*>(self);
            impl->stop_acked = impl->stop_acked || mid == impl->stop_mid;
        });
        return {};
    }

    // Fails only on local setup. A broker that cannot be reached is not an error here: connect()
    // schedules a retry and start() still succeeds.
    Result<void> start() {
        if (auto made = make_client(); !made)
            return made;
        timer.reset(timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK));
        if (!timer)
            return fail(std::string("mqtt: ") + std::strerror(errno));
        // The timer is registered before connect(), which arms it on success and on failure alike.
        if (auto added = loop.add(timer.get(), [this] { on_timer(); }); !added)
            return added;
        connect();
        return {};
    }

    // ---- the connection ----
    void connect() {
        conn = Conn::connecting;
        // Left from the last attempt, these would be given as the reason for a new and different
        // failure.
        refused.clear();
        logged.clear();
        connect_started = steady_clock::now();
        const int rc = mosquitto_connect_async(mosq.get(), o.host.c_str(), o.port, o.keepalive);
        if (rc != MOSQ_ERR_SUCCESS) {
            retry_later(text_of(rc));
            return;
        }
        fd = mosquitto_socket(mosq.get());
        if (fd < 0 || !loop.add(
                          fd, [this] { on_readable(); }, [this] { on_writable(); })) {
            // The socket was not registered, so fd is cleared to keep retry_later() from removing
            // it from the loop.
            fd = -1;
            retry_later("no socket");
            return;
        }
        settle();
        set_timer(timer.get(), seconds{1});
    }

    // Leaves the socket to the library (which closes it on the next
    // connection) and tries again after the backoff.
    void retry_later(const std::string& reason) {
        if (fd >= 0)
            loop.remove(fd);
        fd = -1;
        // Read before conn is overwritten: it tells a lost connection from one that was never
        // accepted.
        const bool lost = conn == Conn::connected;
        conn = Conn::waiting;
        why = lost ? "connection lost: " + reason : reason;
        ++failures;
        // The fourth failure in a row doubles three times, 2 to 4 to 8 to 16 s, and the jitter
        // makes that 14.4 to 17.6 s. From the tenth on, the doubling passes 15 minutes and is cut
        // to the cap.
        milliseconds wait = kRetryFirst;
        for (int i = 1; i < failures && wait < kRetryCap; ++i)
            wait *= 2;
        wait = std::min(wait, kRetryCap);
        std::uniform_real_distribution<double> factor(1.0 - kJitter, 1.0 + kJitter);
        wait = duration_cast<milliseconds>(wait * factor(random));
        // While the reason stays the same, later attempts are silent; on_connect clears `said`, so
        // the next outage is logged again. The seconds are rounded to the nearest: 14600 ms reads
        // as 15 s.
        if (why != said) {
            log(Level::warning, "mqtt: " + where() + ": " + why + "; the board plays on, " +
                                    "next try in " + std::to_string((wait.count() + 500) / 1000) +
                                    " s");
            said = why;
        }
        set_timer(timer.get(), wait);
    }

    // For errors the library returns. The broker's own refusal, when there is one, says more than
    // the code and is preferred.
    void failed(int rc) {
        mosquitto_disconnect(mosq.get());
        retry_later(!refused.empty() ? refused : text_of(rc, logged));
    }

    // After the library ran: the socket it has now and whether it has
    // something to send.
    void settle() {
        // A callback may already have gone through retry_later() during the library call; a second
        // pass would count the same failure twice.
        if (fd < 0)
            return;
        // The library closed or replaced its socket, so the registered descriptor is no longer its
        // own.
        if (mosquitto_socket(mosq.get()) != fd) {
            retry_later(refused.empty() ? "the connection closed" : refused);
            return;
        }
        // Writability is watched only while output is pending. Library calls can queue output, so
        // this has to be brought up to date after them.
        if (!loop.set_writable(fd, mosquitto_want_write(mosq.get())))
            retry_later("the socket cannot be watched");
    }

    void on_readable() {
        // on_connect and on_message are called from within this read.
        if (const int rc = mosquitto_loop_read(mosq.get(), 1); rc != MOSQ_ERR_SUCCESS)
            return failed(rc);
        settle();
    }

    void on_writable() {
        if (const int rc = mosquitto_loop_write(mosq.get(), 1); rc != MOSQ_ERR_SUCCESS)
            return failed(rc);
        settle();
    }

    // One timer with two uses: while waiting, its expiry means the next attempt is due; otherwise
    // it is a regular tick for the connect timeout and the library's upkeep.
    void on_timer() {
        drain(timer.get());
        if (conn == Conn::waiting) {
            connect();
            return;
        }
        if (conn == Conn::connecting && steady_clock::now() - connect_started > kConnectTimeout)
            return failed(MOSQ_ERR_TIMEOUT);
        // Sends the keepalive pings and notices missing replies. The library has no thread here,
        // so without these ticks the broker would drop an idle connection.
        if (const int rc = mosquitto_loop_misc(mosq.get()); rc != MOSQ_ERR_SUCCESS)
            return failed(rc);
        settle();
        // If settle() gave the connection up, the timer already holds the backoff and must not be
        // overwritten. Connected, a keepalive of 60 gives a tick every 15 s, and one below 4 is
        // raised to 1 s.
        if (fd >= 0)
            set_timer(timer.get(),
                      seconds{conn == Conn::connected ? std::max(1, o.keepalive / 4) : 1});
    }

    void on_connect(int rc) {
        if (rc != 0) {
            // Only noted here; the retry follows when failed() or settle() sees the connection
            // end, and both prefer this text.
            refused =
                std::string("the broker refused the connection: ") + mosquitto_connack_string(rc);
            return;
        }
        conn = Conn::connected;
        // mqtt_forget() needs only the state change. Going on would announce the board as online
        // and send again the discovery that is to be removed.
        if (forgetting)
            return;
        failures = 0;
        said.clear();
        why.clear();
        log(Level::info, "mqtt: connected to " + where() + " as " + o.name);
        // Needed on each connection, as the session is clean. The second topic reaches all boards
        // that share the prefix.
        mosquitto_subscribe(mosq.get(), nullptr, topic("cmd/+").c_str(), 0);
        mosquitto_subscribe(mosq.get(), nullptr, (o.prefix + "/all/cmd/+").c_str(), 0);
        // Retained, so it replaces the "offline" that the will or a stop left on the broker.
        send(topic("availability"), "online", 1, true);
        // Everything again: a broker that restarted without persistence
        // has lost its retained messages.
        discovery_due = state_due = true;
        frame_due = frame != nullptr;
        flush();
    }

    // ---- messages ----
    void send(const std::string& t, const std::string& payload, int qos, bool retain,
              int* mid = nullptr) {
        mosquitto_publish(mosq.get(), mid, t.c_str(), static_cast<int>(payload.size()),
                          payload.data(), qos, retain);
    }

    void on_message(const mosquitto_message& msg) {
        if (msg.retain || !msg.topic)
            return; // a command kept by the broker is stale
        // The message belongs to the library and is valid only during the callback, so the topic
        // is copied.
        const std::string t = msg.topic;
        const auto slash = t.rfind('/');
        // Both subscriptions end in the verb: "p/board/cmd/show" and "p/all/cmd/show" both give
        // "show".
        const std::string verb = slash == std::string::npos ? t : t.substr(slash + 1);
        const std::string_view payload(static_cast<const char*>(msg.payload),
                                       msg.payload ? static_cast<std::size_t>(msg.payloadlen) : 0);
        // A payload that does not parse and a command the player refuses end up in one result, so
        // the sender gets an answer either way.
        Result<std::string> done = [&]() -> Result<std::string> {
            Result<MqttCommand> cmd = parse_mqtt_command(verb, payload);
            if (!cmd)
                return fail(cmd.error());
            return on_command(*cmd);
        }();
        // Carries the verb of the topic, so a "pause" sent with "OFF" is answered as "pause". It
        // is not retained: a later subscriber should not take an old answer for its own.
        const json answer = {
            {"cmd", verb}, {"ok", done.ok()}, {"message", done.ok() ? *done : done.error()}};
        if (!done.ok())
            log(Level::info, "mqtt: " + verb + " refused: " + done.error());
        send(topic("result"), dump(answer), 0, false);
    }

    void publish(const StatusSnapshot& s, std::int64_t now) {
        // Rendered as if now were the start time, the uptime is constant, so the key changes only
        // when something else does. The document sent has the real uptime; comparing that one
        // would send a message at each call.
        std::string key = render_json(s, s.started_at);
        if (key != state_key) {
            state_key = std::move(key);
            state_doc = render_json(s, now);
            state_due = true;
        }
        if (s.frame && s.frame_seq != frame_seq) {
            frame_seq = s.frame_seq;
            // Shares ownership of the frame so it can be sent again after a reconnect. Frames that
            // come while disconnected replace each other; only the latest is sent.
            frame = s.frame;
            frame_due = true;
        }
        std::vector<std::string> listed;
        for (const auto& item : s.playlist)
            listed.push_back(item.name);
        if (!names_known || listed != names) {
            names = std::move(listed);
            names_known = true;
            discovery_due = true;
        }
        flush();
    }

    // Sends what is due. While disconnected it leaves the flags alone, so the latest values go out
    // once on_connect calls it.
    void flush() {
        if (conn != Conn::connected)
            return;
        if (discovery_due)
            for (const Discovery& d : discovery_messages(o, names))
                send(d.topic, d.payload, 1, true);
        // Empty until the first publish(), since a connection can be accepted before it. Clearing
        // the flag below loses nothing: that first publish() finds a new key and sets it again.
        if (state_due && !state_doc.empty())
            send(topic("state"), state_doc, 1, true);
        // An empty retained payload would delete the picture on the broker, so a frame that cannot
        // be encoded is not sent.
        if (frame_due && frame)
            if (const std::string png = encode_png(*frame); !png.empty())
                send(topic("frame"), png, 0, true);
        discovery_due = state_due = frame_due = false;
        settle();
    }

    void stop() {
        if (conn == Conn::connected) {
            // A proper disconnect makes the broker discard the will, so "offline" has to be sent
            // explicitly.
            send(topic("availability"), "offline", 1, true, &stop_mid);
            const auto end = steady_clock::now() + kStopWait;
            // Runs the library directly, in steps of up to 100 ms, until the acknowledgement, an
            // error or the deadline.
            while (!stop_acked && steady_clock::now() < end)
                if (mosquitto_loop(mosq.get(), 100, 1) != MOSQ_ERR_SUCCESS)
                    break;
            mosquitto_disconnect(mosq.get());
            // Pushes out the disconnect packet if it is still queued.
            mosquitto_loop_write(mosq.get(), 1);
        }
        // Both descriptors leave the loop while still open; their handlers point into this Impl
        // and must not outlive it.
        if (fd >= 0)
            loop.remove(fd);
        fd = -1;
        if (timer)
            loop.remove(timer.get());
        conn = Conn::waiting;
        why = "stopped";
    }
};

MqttLink::MqttLink(MqttOptions options, EventLoop& loop, Log log, OnCommand on_command)
    : impl_(std::make_unique<Impl>(std::move(options), loop, std::move(log),
                                   std::move(on_command))) {}

// Defaulted here, where Impl is complete. It neither announces "offline" nor takes the handlers
// out of the loop, so stop() comes first.
MqttLink::~MqttLink() = default;

Result<void> MqttLink::start() {
    return impl_->start();
}

void MqttLink::publish(const StatusSnapshot& status, std::int64_t now) {
    impl_->publish(status, now);
}

std::string MqttLink::state_text() const {
    switch (impl_->conn) {
    case Impl::Conn::connected:
        return "connected";
    case Impl::Conn::connecting:
        return "connecting";
    case Impl::Conn::waiting:
        break;
    }
    return "disconnected: " + impl_->why;
}

void MqttLink::stop() {
    impl_->stop();
}

// ---- forgetting a board ----

Result<void> mqtt_forget(const MqttOptions& o) {
    // Only fills the reference Impl needs: this function drives the library itself and blocks.
    // Nothing is subscribed, so the empty command handler is not called.
    EventLoop unused;
    MqttLink::Impl link(o, unused, [](Level, const std::string&) {}, {});
    // Set before connecting, because on_connect reads it.
    link.forgetting = true;
    if (auto made = link.make_client(); !made)
        return made;
    mosquitto* m = link.mosq.get();
    // Uses the board's own client id, so the broker drops a board still running under that name;
    // when it reconnects it publishes everything again. Stop the board first.
    int rc = mosquitto_connect(m, o.host.c_str(), o.port, o.keepalive);
    // One deadline for both waits: being accepted, and the acknowledgement of the last message.
    const auto end = steady_clock::now() + 10s;
    while (rc == MOSQ_ERR_SUCCESS && link.conn != MqttLink::Impl::Conn::connected &&
           link.refused.empty() && steady_clock::now() < end)
        rc = mosquitto_loop(m, 100, 1);
    if (link.conn != MqttLink::Impl::Conn::connected)
        return fail("mqtt: " + link.where() + ": " +
                    (!link.refused.empty()    ? link.refused
                     : rc != MOSQ_ERR_SUCCESS ? text_of(rc, link.logged)
                                              : std::string("no answer")));
    // An empty retained message deletes the one the broker keeps on that topic, which makes Home
    // Assistant remove the entity.
    for (const Discovery& d : discovery_messages(o, {}))
        link.send(d.topic, "", 1, true);
    // Sent last, so its acknowledgement is taken as the sign that the removals before it arrived
    // too.
    link.send(link.topic("availability"), "offline", 1, true, &link.stop_mid);
    while (!link.stop_acked && steady_clock::now() < end)
        if (mosquitto_loop(m, 100, 1) != MOSQ_ERR_SUCCESS)
            break;
    mosquitto_disconnect(m);
    mosquitto_loop_write(m, 1);
    if (!link.stop_acked)
        return fail("mqtt: " + link.where() + ": the broker did not take the messages");
    return {};
}

} // namespace vx3260::player
