// The MQTT client's pieces that stand alone: the event loop's write
// interest (what the client's socket needs), the broker's URL, the text
// checks and the commands' payloads.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "event_loop.h"
#include "mqtt.h"
#include "vx3260/common/unique_fd.h"

namespace {

using namespace vx3260::player;

// A socket with room to write is watched for writability only while asked;
// its reading handler runs for data, the writing one for room.
TEST(EventLoop, WritabilityIsWatchedOnlyWhileWanted) {
    int pair[2];
    // Both ends are non-blocking, so the reading handler can read until nothing is left; on a
    // blocking socket its last read would hang the loop.
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair), 0);
    vx3260::unique_fd a(pair[0]), b(pair[1]);
    EventLoop loop;
    ASSERT_TRUE(loop.open().ok());
    int readable = 0, writable = 0, woken = 0;
    ASSERT_TRUE(loop.add(
                        a.get(),
                        [&] {
                            char c;
                            while (read(a.get(), &c, 1) == 1)
                                ++readable;
                        },
                        [&] { ++writable; })
                    .ok());
    // Something else to wake the loop while `a` has nothing to say.
    int tick[2];
    ASSERT_EQ(pipe2(tick, O_CLOEXEC | O_NONBLOCK), 0);
    vx3260::unique_fd tick_r(tick[0]), tick_w(tick[1]);
    ASSERT_TRUE(loop.add(tick_r.get(),
                         [&] {
                             char c;
                             while (read(tick_r.get(), &c, 1) == 1)
                                 ++woken;
                         })
                    .ok());

    // The empty socket has room from the start, so a loop that watched for it would run the
    // writing handler here. The byte in the pipe gives wait() another reason to return.
    ASSERT_EQ(write(tick_w.get(), "x", 1), 1);
    ASSERT_TRUE(loop.wait().ok());
    EXPECT_EQ(writable, 0) << "not asked for";

    // Room in the socket alone must now end the wait. Nothing has been written to `b` yet, so the
    // reading handler stays at 0.
    ASSERT_TRUE(loop.set_writable(a.get(), true).ok());
    ASSERT_TRUE(loop.wait().ok());
    EXPECT_EQ(writable, 1);
    EXPECT_EQ(readable, 0);

    // The interest is dropped before the data is sent, so the wait that delivers both bytes must
    // leave the writing count at 1.
    ASSERT_TRUE(loop.set_writable(a.get(), false).ok());
    ASSERT_EQ(write(b.get(), "yz", 2), 2);
    ASSERT_TRUE(loop.wait().ok());
    EXPECT_EQ(readable, 2);
    EXPECT_EQ(writable, 1) << "no longer asked for";
    // Only the pipe's read end was added to the loop; asking about its write end must be reported
    // as a failure.
    EXPECT_FALSE(loop.set_writable(tick_w.get(), true).ok()) << "not registered";
}

// The check is stricter than well-formed UTF-8: the last three rows (a NUL, a newline and U+0085)
// are properly encoded and still refused, because they are control characters. The accepted row
// with escapes covers sequences of two, three and four bytes. The NUL row gives its length, since
// a plain literal would end at the NUL.
TEST(MqttPieces, Utf8) {
    const struct {
        std::string text;
        bool valid;
    } cases[] = {
        {"", true},
        {"a.png", true},
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", true},
        {"\xff", false},
        {"\xc0\xaf", false},         // "/" in two bytes
        {"\xe0\x80\xaf", false},     // and in three
        {"\xed\xa0\x80", false},     // a surrogate
        {"\xf4\x90\x80\x80", false}, // past U+10FFFF
        {"\xe2\x82", false},         // cut short
        {std::string("a\0b", 3), false},
        {"a\nb", false},
        {"\xc2\x85", false}, // a C1 control
    };
    for (const auto& c : cases)
        EXPECT_EQ(valid_utf8(c.text), c.valid) << testing::PrintToString(c.text);
}

// Without a port, mqtt means 1883 and mqtts 8883 with TLS on. The brackets around an IPv6 address
// are not part of the host, and a lone slash at the end is accepted while a topic after it is not.
TEST(MqttPieces, BrokerUrls) {
    const struct {
        std::string url;
        std::string host, user;
        int port;
        bool tls;
    } good[] = {
        {"mqtt://broker", "broker", "", 1883, false},
        {"mqtt://board@broker:1884/", "broker", "board", 1884, false},
        {"mqtts://10.0.0.1", "10.0.0.1", "", 8883, true},
        {"mqtt://[::1]:1999", "::1", "", 1999, false},
    };
    for (const auto& g : good) {
        // Fresh options for each URL, so that a user or port left by an earlier row cannot make a
        // later one pass.
        MqttOptions o;
        ASSERT_TRUE(parse_mqtt_url(g.url, o).ok()) << g.url;
        EXPECT_EQ(o.host, g.host) << g.url;
        EXPECT_EQ(o.user, g.user) << g.url;
        EXPECT_EQ(o.port, g.port) << g.url;
        EXPECT_EQ(o.tls, g.tls) << g.url;
    }
    // Near misses of the accepted forms: no scheme or a foreign one, no host, a port that is
    // empty, zero or followed by a letter, a path, an empty user, an unclosed bracket, and a
    // password inside the URL.
    for (const char* bad : {"broker", "http://broker", "mqtt://", "mqtt://broker:",
                            "mqtt://broker:0", "mqtt://broker:1x", "mqtt://broker/topic",
                            "mqtt://@broker", "mqtt://[::1", "mqtt://u:p@broker"}) {
        MqttOptions o;
        EXPECT_FALSE(parse_mqtt_url(bad, o).ok()) << bad;
    }
}

// The payload decides more than the arguments: OFF turns pause into resume, and for show a leading
// brace means JSON, so "{not json" is an error and not a picture's name. In rows with an error the
// last three columns are not looked at.
TEST(MqttPieces, CommandPayloads) {
    const struct {
        std::string verb, payload;
        std::string error; // "" when taken
        std::string taken_verb, name;
        double minutes; // 0: none
    } cases[] = {
        {"next", "PRESS", "", "next", "", 0},
        {"pause", "ON", "", "pause", "", 0},
        {"pause", "OFF", "", "resume", "", 0},
        {"show", "a b.png", "", "show", "a b.png", 0},
        {"show", R"({"name": "a.png", "minutes": 0.5})", "", "show", "a.png", 0.5},
        {"show", R"({"name": "a.png", "minutes": 0})",
         "show: minutes is a number above 0 (at most a year)", "", "", 0},
        {"show", R"({"name": "a.png", "minutes": "5"})",
         "show: minutes is a number above 0 (at most a year)", "", "", 0},
        {"show", R"({"minutes": 5})", R"(show: the JSON form is {"name": "...", "minutes": N})", "",
         "", 0},
        {"show", "{not json", R"(show: the JSON form is {"name": "...", "minutes": N})", "", "", 0},
        {"show", std::string(64 * 1024 + 1, 'a'), "the payload is over 64 KiB", "", "", 0},
        {"reboot", "",
         "unknown command; the commands are next, previous, show, clear, clean, reload, pause, "
         "resume",
         "", "", 0},
    };
    for (const auto& c : cases) {
        const auto got = parse_mqtt_command(c.verb, c.payload);
        if (!c.error.empty()) {
            // Only the start of the payload is printed, as one row holds more than 64 KiB.
            ASSERT_FALSE(got.ok()) << c.payload.substr(0, 60);
            EXPECT_EQ(got.error(), c.error);
            continue;
        }
        ASSERT_TRUE(got.ok()) << c.payload << ": " << got.error();
        EXPECT_EQ(got->verb, c.taken_verb);
        EXPECT_EQ(got->name, c.name);
        // An absent duration reads as 0 here. That cannot hide a real 0, which the rows above
        // expect to be refused.
        EXPECT_EQ(got->minutes.value_or(0), c.minutes);
    }
    // The boundary from the other side: 65,536 bytes pass, while the table's 65,537 are too many.
    EXPECT_TRUE(parse_mqtt_command("show", std::string(64 * 1024, 'a')).ok())
        << "64 KiB is allowed";
}

} // namespace
