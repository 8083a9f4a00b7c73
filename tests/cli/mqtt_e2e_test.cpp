// `vx3260 play --mqtt` under the real emulator launcher, on a real Mosquitto
// started per test: what the board publishes (retained availability, state,
// frame, Home Assistant discovery), what its commands do to the panel, the
// will, a broker that comes late, a wrong password, hostile payloads.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <csignal>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fixtures.h"
#include "mosquitto.h"
#include "play_running.h"
#include "vx3260/test/files.h"

namespace {

using nlohmann::json;
using vx3260::test::read_file;
using vx3260::test::replace_file;
using vx3260::test::TempDir;
using vx3260::test::mqtt::Broker;
using vx3260::test::mqtt::Client;
using vx3260::test::mqtt::Message;
using vx3260::test::play::bytes_text;
using vx3260::test::play::count;
using vx3260::test::play::http_get;
using vx3260::test::play::playlist;
using vx3260::test::play::Running;
using vx3260::test::play::shade;
using namespace std::chrono_literals;

const std::vector<std::string> kPanel = {"--panel", "320x240"};

std::string png(unsigned seed) {
    return bytes_text(vxpicturetest::encode_png(shade(160, 120, seed)));
}

json parsed(const Message& m) {
    return json::parse(m.payload, nullptr, false);
}

class Mqtt : public testing::Test {
  protected:
    TempDir dir;
    std::string file(const std::string& name) const { return dir / name; }

    // a.png, b.png and c.png in a loop, each for an hour unless told.
    void pictures(int dwell = 3600, const std::string& before = "") {
        for (const auto& [name, seed] : {std::pair{"a.png", 0u}, {"b.png", 90u}, {"c.png", 180u}})
            replace_file(file(name), png(seed));
        replace_file(file("list.xml"),
                     playlist("<img>a.png</img><img>b.png</img><img>c.png</img>", dwell, true, before));
    }
    std::vector<std::string> play(const Broker& broker, std::vector<std::string> more = {}) {
        std::vector<std::string> args = {"list.xml", "--mqtt", broker.url(), "--name", "b1"};
        args.insert(args.end(), more.begin(), more.end());
        return args;
    }
    void secrets(const std::string& name, const std::string& text, mode_t mode) {
        replace_file(file(name), text);
        ASSERT_EQ(chmod(file(name).c_str(), mode), 0);
    }
};

// The state whose JSON satisfies `pred`.
std::optional<json> state_where(Client& c, const std::function<bool(const json&)>& pred,
                                std::chrono::milliseconds limit = 15s) {
    const auto found = c.wait(
        "vx3260/b1/state",
        [&](const Message& m) {
            const json j = parsed(m);
            return j.is_object() && pred(j);
        },
        limit);
    return found ? std::optional<json>(parsed(*found)) : std::nullopt;
}

std::optional<json> showing(Client& c, const std::string& current) {
    return state_where(c, [&](const json& j) { return j.value("current", "?") == current; });
}

// Retained on connecting, and the same document as the status page: the
// availability, the state with its fields, the frame, one device with its
// entities for Home Assistant. The URL comes from the playlist, the name
// from the command line, which wins; the select follows the playlist.
TEST_F(Mqtt, RetainedStateAvailabilityFrameAndDiscovery) {
    Broker broker;
    pictures(3600, "  <mqtt url=\"" + broker.url() + "\" name=\"fromfile\"/>\n");
    const int status_port = vx3260::remote::test::Nginx::free_port();
    Running p(dir.path(), kPanel,
              {"list.xml", "--name", "b1", "--status", std::to_string(status_port)});
    ASSERT_TRUE(p.wait_for("INFO: shown: a.png")) << p.out() << p.err();
    ASSERT_TRUE(p.wait_for("INFO: mqtt: connected to 127.0.0.1:")) << p.out();
    Client c(broker.port(), {"vx3260/#", "homeassistant/#"});
    const auto state = state_where(c, [](const json& j) {
        return j.value("current", "") == "a.png" && j.value("mqtt", "") == "connected";
    });
    ASSERT_TRUE(state) << p.out();
    EXPECT_EQ(state->value("paused", true), false);
    EXPECT_EQ(state->value("quiet", true), false);
    EXPECT_EQ(state->value("last_error", "?"), "");
    EXPECT_NE(state->value("version", ""), "");
    const json page = json::parse(http_get(status_port, "/status.json"), nullptr, false);
    ASSERT_TRUE(page.is_object());
    std::vector<std::string> state_keys, page_keys;
    for (const auto& [k, v] : state->items())
        state_keys.push_back(k);
    for (const auto& [k, v] : page.items())
        page_keys.push_back(k);
    EXPECT_EQ(state_keys, page_keys);
    EXPECT_EQ(page.value("mqtt", ""), "connected");
    EXPECT_NE(http_get(status_port, "/").find("MQTT: <span id=\"mqtt\">connected</span>"),
              std::string::npos);

    for (const char* t : {"vx3260/b1/availability", "vx3260/b1/state", "vx3260/b1/frame"}) {
        ASSERT_TRUE(c.wait(t)) << t;
    }
    EXPECT_EQ(c.wait("vx3260/b1/availability")->payload, "online");
    EXPECT_EQ(c.wait("vx3260/b1/frame")->payload.substr(0, 8), "\x89PNG\r\n\x1a\n");

    const struct {
        std::string topic;
        std::string key, value; // one field that says what it does
    } entities[] = {
        {"sensor/b1/showing", "value_template", "{{ value_json.current }}"},
        {"sensor/b1/temperature", "value_template", "{{ value_json.temperature }}"},
        {"sensor/b1/last_error", "value_template", "{{ value_json.last_error }}"},
        {"button/b1/next", "command_topic", "vx3260/b1/cmd/next"},
        {"button/b1/previous", "command_topic", "vx3260/b1/cmd/previous"},
        {"button/b1/clear", "command_topic", "vx3260/b1/cmd/clear"},
        {"button/b1/clean", "command_topic", "vx3260/b1/cmd/clean"},
        {"button/b1/reload", "command_topic", "vx3260/b1/cmd/reload"},
        {"switch/b1/pause", "command_topic", "vx3260/b1/cmd/pause"},
        {"select/b1/picture", "command_topic", "vx3260/b1/cmd/show"},
        {"image/b1/frame", "image_topic", "vx3260/b1/frame"},
    };
    for (const auto& e : entities) {
        const auto m = c.wait("homeassistant/" + e.topic + "/config");
        ASSERT_TRUE(m) << e.topic;
        const json j = parsed(*m);
        ASSERT_TRUE(j.is_object()) << m->payload;
        EXPECT_EQ(j.value(e.key, ""), e.value) << e.topic;
        EXPECT_EQ(j.value("availability_topic", ""), "vx3260/b1/availability") << e.topic;
        EXPECT_EQ(j["device"]["identifiers"], json::array({"vx3260_b1"})) << e.topic;
        EXPECT_EQ(j["device"].value("model", ""), "VX3260") << e.topic;
    }
    EXPECT_EQ(parsed(*c.wait("homeassistant/image/b1/frame/config")).value("content_type", ""),
              "image/png");
    EXPECT_EQ(parsed(*c.wait("homeassistant/select/b1/picture/config"))["options"],
              json::array({"a.png", "b.png", "c.png"}));

    // Retained: a client that subscribes after all of it went out gets it
    // from the broker (the first one may have subscribed while the board
    // was still publishing, and then got those messages as they came).
    Client late(broker.port(), {"vx3260/b1/#", "homeassistant/#"});
    auto retained = [&late](const std::string& topic) {
        if (!late.wait(topic))
            return false;
        for (const Message& m : late.messages())
            if (m.topic == topic && m.retained)
                return true;
        return false;
    };
    for (const char* t : {"vx3260/b1/availability", "vx3260/b1/state", "vx3260/b1/frame"})
        EXPECT_TRUE(retained(t)) << t;
    for (const auto& e : entities)
        EXPECT_TRUE(retained("homeassistant/" + e.topic + "/config")) << e.topic;

    replace_file(file("list.xml"), playlist("<img>b.png</img><img>c.png</img>", 3600, true));
    EXPECT_TRUE(c.wait("homeassistant/select/b1/picture/config", [](const Message& m) {
        return parsed(m)["options"] == json::array({"b.png", "c.png"});
    })) << p.out();
    EXPECT_EQ(p.stop(), 0) << p.out() << p.err();
    EXPECT_EQ(count(p.out(), "unknown element"), 0) << p.out();
    EXPECT_EQ(count(p.out(), "fromfile"), 0) << p.out();
}

// Each command, to this board or to all, answered on result and seen on
// the panel through the state's `current`; a timed show goes back by itself
// (0.01 minutes); a paused board stays on its picture.
TEST_F(Mqtt, CommandsSteerThePanel) {
    Broker broker;
    pictures();
    Running p(dir.path(), kPanel, play(broker));
    ASSERT_TRUE(p.wait_for("INFO: mqtt: connected")) << p.out() << p.err();
    Client c(broker.port(), {"vx3260/b1/#"});
    ASSERT_TRUE(showing(c, "a.png")) << p.out();
    const struct {
        std::string topic, payload;
        std::string current; // on the panel afterwards; "-": not looked at
        bool paused;
    } steps[] = {
        {"b1/cmd/next", "", "b.png", false},
        {"b1/cmd/previous", "PRESS", "a.png", false},
        {"b1/cmd/show", "c.png", "c.png", false},
        {"all/cmd/show", "b.png", "b.png", false},
        {"b1/cmd/pause", "", "b.png", true},
        {"b1/cmd/next", "", "c.png", true},
        {"b1/cmd/pause", "OFF", "c.png", false},
        {"b1/cmd/show", R"({"name": "a.png", "minutes": 0.01})", "-", false},
        {"b1/cmd/clean", "", "c.png", false}, // the timed show went back by itself
        {"b1/cmd/clear", "", "", false},
        {"all/cmd/next", "", "a.png", false},
        {"b1/cmd/reload", "", "a.png", false},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.topic + " " + s.payload);
        const int a_shown = count(p.out(), "INFO: shown: a.png");
        c.clear("vx3260/b1/result");
        c.publish("vx3260/" + s.topic, s.payload);
        const auto result = c.wait("vx3260/b1/result");
        ASSERT_TRUE(result) << p.out();
        EXPECT_EQ(parsed(*result).value("ok", false), true) << result->payload;
        if (s.current == "-") {
            EXPECT_TRUE(p.wait_for("INFO: shown: a.png", a_shown + 1)) << p.out();
            continue;
        }
        EXPECT_TRUE(state_where(c, [&](const json& j) {
            return j.value("current", "?") == s.current && j.value("paused", !s.paused) == s.paused;
        })) << p.out();
    }
    EXPECT_EQ(p.stop(), 0) << p.out() << p.err();
    const std::string out = p.out();
    // One frame per picture put on the panel (the first one retained).
    int frames = 0;
    for (const Message& m : c.messages())
        frames += m.topic == "vx3260/b1/frame";
    EXPECT_EQ(frames, count(out, "INFO: shown: ") + count(out, "INFO: cleared: ")) << out;
    EXPECT_EQ(count(out, "INFO: clean refresh: "), 1) << out;
    EXPECT_EQ(count(out, "INFO: cleared: asked to"), 1) << out;
    EXPECT_EQ(count(out, "ERROR"), 0) << out;
}

// A page asked for by name is rendered on the player's worker and put on
// the panel (a black box on white), for good or for a time after which the
// picture shown before comes back.
TEST_F(Mqtt, ShowTakesAPageByItsName) {
    Broker broker;
    for (const auto& [name, seed] : {std::pair{"a.png", 0u}, {"b.png", 90u}})
        replace_file(file(name), png(seed));
    replace_file(file("box.html"),
                 "<!doctype html><body style=\"margin:0;background:#fff\">"
                 "<div style=\"position:absolute;left:40px;top:30px;width:80px;height:60px;"
                 "background:#000\"></div></body>");
    replace_file(file("list.xml"),
                 playlist("<img>a.png</img><img>b.png</img><page>box.html</page>", 3600, true));
    Running p(dir.path(), kPanel, play(broker));
    ASSERT_TRUE(p.wait_for("INFO: mqtt: connected")) << p.out() << p.err();
    Client c(broker.port(), {"vx3260/b1/#"});
    ASSERT_TRUE(showing(c, "a.png")) << p.out();
    const struct {
        std::string payload;
        std::string current; // on the panel afterwards
    } steps[] = {
        {"box.html", "box.html"},
        {"b.png", "b.png"},
        {R"({"name": "box.html", "minutes": 0.02})", "box.html"},
        {"", "b.png"}, // nothing sent: the timed show went back by itself
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.payload);
        if (!s.payload.empty()) {
            c.clear("vx3260/b1/result");
            c.publish("vx3260/b1/cmd/show", s.payload);
            const auto result = c.wait("vx3260/b1/result");
            ASSERT_TRUE(result) << p.out();
            EXPECT_EQ(parsed(*result).value("ok", false), true) << result->payload;
        }
        EXPECT_TRUE(state_where(
            c, [&](const json& j) { return j.value("current", "?") == s.current; }, 30s))
            << p.out() << p.err();
    }
    EXPECT_EQ(p.stop(), 0) << p.out() << p.err();
    EXPECT_EQ(count(p.out(), "INFO: shown: box.html"), 2) << p.out();
    EXPECT_EQ(count(p.out(), "WARN"), 0) << p.out();
}

// Paused, a board with short dwells stays on its picture; resumed, it goes on.
TEST_F(Mqtt, PauseStopsTheDwells) {
    Broker broker;
    pictures(1);
    Running p(dir.path(), kPanel, play(broker));
    ASSERT_TRUE(p.wait_for("INFO: mqtt: connected")) << p.out() << p.err();
    Client c(broker.port(), {"vx3260/b1/#"});
    // The board sends its state after it subscribed to its commands.
    ASSERT_TRUE(c.wait("vx3260/b1/state")) << p.out();
    c.publish("vx3260/b1/cmd/pause", "ON");
    const auto paused = state_where(c, [](const json& j) { return j.value("paused", false); });
    ASSERT_TRUE(paused) << p.out();
    const int shown = count(p.out(), "INFO: shown: ");
    // Three dwells' time: none of them ends while paused.
    std::this_thread::sleep_for(3s);
    EXPECT_EQ(count(p.out(), "INFO: shown: "), shown) << p.out();
    c.publish("vx3260/b1/cmd/resume", "");
    EXPECT_TRUE(p.wait_for("INFO: shown: ", shown + 1, 15s)) << p.out();
    EXPECT_EQ(p.stop(), 0) << p.out() << p.err();
}

// Payloads that must not do anything: each refused on result with its
// reason; the board plays on and still takes a good command.
TEST_F(Mqtt, HostilePayloadsAreRefused) {
    Broker broker;
    pictures();
    Running p(dir.path(), kPanel, play(broker));
    ASSERT_TRUE(p.wait_for("INFO: mqtt: connected")) << p.out() << p.err();
    Client c(broker.port(), {"vx3260/b1/#"});
    ASSERT_TRUE(showing(c, "a.png")) << p.out();
    const struct {
        std::string verb, payload, message;
    } cases[] = {
        {"show", "../../etc/passwd", "show: no picture of that name in the playlist"},
        {"show", file("a.png"), "show: no picture of that name in the playlist"},
        {"show", std::string(1 << 20, 'a'), "the payload is over 64 KiB"},
        {"show", "a.png\xff\xfe", "the payload is not UTF-8 text"},
        {"next", "\xc0\xaf", "the payload is not UTF-8 text"},
        {"show", R"({"name": "a.png", "minutes": -1})",
         "show: minutes is a number above 0 (at most a year)"},
        {"show", R"({"name": 5})", R"(show: the JSON form is {"name": "...", "minutes": N})"},
        {"show", "", "show: which picture? Send a name from the playlist"},
        {"format", "",
         "unknown command; the commands are next, previous, show, clear, clean, "
         "reload, pause, resume"},
    };
    c.clear("vx3260/b1/state");
    for (const auto& k : cases) {
        SCOPED_TRACE(k.verb + " " + k.payload.substr(0, 40));
        c.clear("vx3260/b1/result");
        c.publish("vx3260/b1/cmd/" + k.verb, k.payload);
        const auto result = c.wait("vx3260/b1/result");
        ASSERT_TRUE(result) << p.out();
        EXPECT_EQ(parsed(*result), json({{"cmd", k.verb}, {"ok", false}, {"message", k.message}}));
    }
    // Nothing changed, so no state was sent again (the uptime is no change).
    for (const Message& m : c.messages())
        EXPECT_NE(m.topic, "vx3260/b1/state") << m.payload;
    c.publish("vx3260/b1/cmd/next", "");
    EXPECT_TRUE(showing(c, "b.png")) << p.out();
    EXPECT_EQ(p.stop(), 0) << p.out() << p.err();
    EXPECT_EQ(count(p.out(), "ERROR"), 0) << p.out();
}

// A clean stop says "offline" itself and ends with status 0; a board that
// vanishes (SIGKILL) is said to be offline by the broker, through the will.
TEST_F(Mqtt, AvailabilityFollowsTheBoard) {
    Broker broker;
    pictures();
    Client c(broker.port(), {"vx3260/b1/availability"});
    const auto is = [](const char* what) {
        return [what](const Message& m) { return m.payload == what; };
    };
    {
        Running p(dir.path(), kPanel, play(broker));
        ASSERT_TRUE(c.wait("vx3260/b1/availability", is("online"))) << p.out() << p.err();
        c.clear();
        EXPECT_EQ(p.stop(), 0) << p.out() << p.err();
        EXPECT_TRUE(c.wait("vx3260/b1/availability", is("offline"), 5s)) << p.out();
        EXPECT_EQ(count(p.out(), "INFO: stopped"), 1) << p.out();
    }
    c.clear();
    Running p(dir.path(), kPanel, play(broker));
    ASSERT_TRUE(c.wait("vx3260/b1/availability", is("online"))) << p.out() << p.err();
    c.clear();
    const pid_t program = p.program();
    ASSERT_GT(program, 0);
    ASSERT_EQ(kill(program, SIGKILL), 0);
    EXPECT_TRUE(c.wait("vx3260/b1/availability", is("offline"))) << broker.log();
}

// No broker at the start: one line, the board plays, and it appears within
// its backoff once the broker is there. A broker that restarts (without
// its retained messages) has them all again once the board is back.
TEST_F(Mqtt, BrokerThatComesLaterOrRestarts) {
    pictures();
    const int port = vx3260::remote::test::Nginx::free_port();
    Running p(dir.path(), kPanel,
              {"list.xml", "--mqtt", "mqtt://127.0.0.1:" + std::to_string(port), "--name", "b1"});
    ASSERT_TRUE(p.wait_for("INFO: shown: a.png")) << p.out() << p.err();
    ASSERT_TRUE(p.wait_for("WARN: mqtt: 127.0.0.1:" + std::to_string(port) + ": ")) << p.out();
    Broker broker(port);
    const auto online = [](const Message& m) { return m.payload == "online"; };
    {
        Client c(port, {"vx3260/b1/availability"});
        EXPECT_TRUE(c.wait("vx3260/b1/availability", online)) << p.out();
    }
    broker.stop();
    ASSERT_TRUE(p.wait_for("WARN: mqtt: 127.0.0.1:" + std::to_string(port) + ": connection lost: "))
        << p.out();
    broker.start();
    Client c(port, {"vx3260/b1/availability", "vx3260/b1/state", "homeassistant/#"});
    EXPECT_TRUE(c.wait("vx3260/b1/availability", online)) << p.out();
    EXPECT_TRUE(c.wait("vx3260/b1/state")) << p.out();
    EXPECT_TRUE(c.wait("homeassistant/select/b1/picture/config")) << p.out();
    EXPECT_EQ(p.stop(), 0) << p.out() << p.err();
    EXPECT_EQ(count(p.out(), "WARN: mqtt: "), 2) << p.out();
    EXPECT_EQ(count(p.out(), "INFO: mqtt: connected"), 2) << p.out();
}

// A wrong password: one line however often it is tried, and the board
// plays on; the right one from a private file connects.
TEST_F(Mqtt, PasswordFromAPrivateFile) {
    Broker broker(0, "board", "right horse");
    pictures();
    secrets("wrong.txt", "battery staple\n", 0600);
    secrets("right.txt", "right horse\n", 0600);
    const std::string url = "mqtt://board@127.0.0.1:" + std::to_string(broker.port());
    {
        Running p(dir.path(), kPanel,
                  {"list.xml", "--mqtt", url, "--name", "b1", "--mqtt-secrets", "wrong.txt"});
        ASSERT_TRUE(p.wait_for("INFO: shown: a.png")) << p.out() << p.err();
        // Refused twice: the second try was made, and said nothing new.
        for (int i = 0; i < 1500 && count(broker.log(), "not authorised") < 2; ++i)
            std::this_thread::sleep_for(10ms);
        ASSERT_GE(count(broker.log(), "not authorised"), 2) << broker.log();
        EXPECT_EQ(p.stop(), 0) << p.out() << p.err();
        EXPECT_EQ(count(p.out(), "WARN: mqtt: "), 1) << p.out();
        EXPECT_EQ(count(p.out(), "WARN: mqtt: 127.0.0.1:" + std::to_string(broker.port()) +
                                     ": the broker refused the connection: "),
                  1)
            << p.out();
        EXPECT_EQ(count(p.out() + p.err(), "battery"), 0) << "the password is never shown";
    }
    Running p(dir.path(), kPanel,
              {"list.xml", "--mqtt", url, "--name", "b1", "--mqtt-secrets", "right.txt"});
    EXPECT_TRUE(p.wait_for("INFO: mqtt: connected")) << p.out() << p.err();
    EXPECT_EQ(p.stop(), 0) << p.out() << p.err();
}

// mqtts: a broker whose certificate no known CA signed is refused (one
// line, the board plays on); with its CA in --ca-file it is taken.
TEST_F(Mqtt, TlsWithAPrivateCa) {
    const std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 "
                            "-addext subjectAltName=IP:127.0.0.1 -keyout " +
                            file("key.pem") + " -out " + file("cert.pem") + " 2>/dev/null";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    Broker broker(0, "", "", file("cert.pem"), file("key.pem"));
    pictures();
    const std::string url = "mqtts://127.0.0.1:" + std::to_string(broker.port());
    {
        Running p(dir.path(), kPanel, {"list.xml", "--mqtt", url, "--name", "b1"});
        ASSERT_TRUE(p.wait_for("WARN: mqtt: 127.0.0.1:" + std::to_string(broker.port()) +
                               ": A TLS error occurred: certificate verify failed; the board "
                               "plays on, next try in "))
            << p.out() << p.err();
        ASSERT_TRUE(p.wait_for("INFO: shown: a.png")) << p.out() << p.err();
        EXPECT_EQ(p.stop(), 0) << p.out() << p.err();
        EXPECT_EQ(count(p.out(), "INFO: mqtt: connected"), 0) << p.out();
    }
    Running p(dir.path(), kPanel,
              {"list.xml", "--mqtt", url, "--name", "b1", "--ca-file", "cert.pem"});
    EXPECT_TRUE(p.wait_for("INFO: mqtt: connected")) << p.out() << p.err();
    EXPECT_EQ(p.stop(), 0) << p.out() << p.err();
}

// --mqtt-forget: the board's entities go from Home Assistant (no retained
// discovery message is left) and it is offline; no controller is needed.
TEST_F(Mqtt, ForgetRemovesTheBoard) {
    Broker broker;
    pictures();
    {
        Client c(broker.port(), {"homeassistant/#"});
        Running p(dir.path(), kPanel, play(broker));
        ASSERT_TRUE(c.wait("homeassistant/image/b1/frame/config")) << p.out() << p.err();
        EXPECT_EQ(p.stop(), 0);
    }
    Running forget(dir.path(), kPanel, play(broker, {"--mqtt-forget"}));
    EXPECT_EQ(forget.stop(0), 0) << forget.out() << forget.err();
    // Retained messages come in the order of the subscriptions: once the
    // availability is there, every discovery message left would be too.
    Client c(broker.port(), {"homeassistant/#", "vx3260/b1/availability"});
    const auto availability = c.wait("vx3260/b1/availability");
    ASSERT_TRUE(availability);
    EXPECT_EQ(availability->payload, "offline");
    for (const Message& m : c.messages())
        EXPECT_EQ(m.topic.rfind("homeassistant/", 0), std::string::npos) << m.topic;
}

// Options that cannot work: one line, status 2, nothing sent to the panel.
TEST_F(Mqtt, UsageErrors) {
    pictures();
    secrets("open.txt", "secret\n", 0644);
    const struct {
        std::vector<std::string> args;
        std::string line;
    } cases[] = {
        {{"--mqtt", "mqtt://u:secret@127.0.0.1"},
         "--mqtt: a password does not go in the URL, where the process list shows it; put it in "
         "a file named by --mqtt-secrets"},
        {{"--mqtt", "http://127.0.0.1"},
         "--mqtt: 'http://127.0.0.1': not mqtt://[USER@]HOST[:PORT] or mqtts://..."},
        {{"--mqtt", "mqtt://127.0.0.1:99999"},
         "--mqtt: 'mqtt://127.0.0.1:99999': the port is not a number from 1 to 65535"},
        {{"--mqtt", "mqtt://127.0.0.1", "--name", "a/b"},
         "--name: 'a/b' is not 1 to 64 of a-z A-Z 0-9 _ -"},
        {{"--mqtt", "mqtt://127.0.0.1", "--name", "b1", "--mqtt-prefix", "a/+"},
         "--mqtt-prefix: 'a/+' is not a topic prefix (no + # or empty levels)"},
        {{"--name", "b1"},
         "--name, --mqtt-prefix, --discovery-prefix, --mqtt-secrets and --mqtt-forget go with "
         "--mqtt (or <mqtt url=\"...\"/> in the playlist)"},
        {{"--mqtt", "mqtt://127.0.0.1", "--mqtt-secrets", "open.txt"},
         "--mqtt-secrets: open.txt: group or others have access to it (chmod 600 open.txt)"},
        {{"--mqtt", "mqtt://127.0.0.1", "--mqtt-secrets", "none.txt"},
         "--mqtt-secrets: none.txt: No such file or directory"},
        {{"--mqtt", "mqtts://127.0.0.1", "--ca-file", "none.pem"},
         "--ca-file: none.pem: No such file or directory"},
        {{"--mqtt", "mqtt://127.0.0.1", "--ca-file", "none.pem"},
         "--ca-file: only for a playlist from a web server (a URL, or a file with a <source> "
         "element)"},
    };
    for (const auto& k : cases) {
        std::vector<std::string> args = {"list.xml"};
        args.insert(args.end(), k.args.begin(), k.args.end());
        Running p(dir.path(), kPanel, args);
        EXPECT_EQ(p.stop(0), 2) << k.line;
        const std::string err = p.err();
        EXPECT_EQ(err.substr(0, err.find("vx3260-emu summary")), "vx3260: " + k.line + "\n");
        EXPECT_EQ(count(p.log(), " WRITE_MEM "), 0);
    }
}

} // namespace
