// The player tells a service manager what it does, through libsystemd's
// sd_notify on a real notification socket made here.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <thread>

#include "vx3260/test/files.h"
#include "vx3260/player/notify.h"
#include "vx3260/player/player.h"
#include "vx3260/player/testkit.h"

namespace vx3260::player {
namespace {

using namespace std::chrono_literals;

// Plays one picture in a real Player and reads the messages it sends to a Unix datagram socket
// bound in a temporary folder. SetUp binds the socket, puts its path and a watchdog time into the
// environment and blocks the stop signals, all before the test creates its notifier and thread.
// The test then listens during the dwell, sends SIGTERM, joins the thread and reads what was sent
// on the way out.
class NotifySocket : public ::testing::Test {
  protected:
    vx3260::test::TempDir dir;
    int fd = -1;
    sigset_t signals{}, old{};

    void SetUp() override {
        fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        const std::string path = dir / "notify";
        // Strictly less, to leave room for the final zero: copy() does not add one, but the zeroed
        // `addr` already holds it.
        ASSERT_LT(path.size(), sizeof addr.sun_path);
        path.copy(addr.sun_path, path.size());
        ASSERT_EQ(bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
        setenv("NOTIFY_SOCKET", path.c_str(), 1);
        setenv("WATCHDOG_USEC", "100000", 1);
        // An inherited value naming another process would make libsystemd treat the watchdog as
        // not meant for this one.
        unsetenv("WATCHDOG_PID");
        sigemptyset(&signals);
        for (int s : {SIGTERM, SIGINT, SIGHUP})
            sigaddset(&signals, s);
        // The player's thread inherits this mask. With the signals unblocked, the SIGTERM sent to
        // the whole process could end the test program.
        pthread_sigmask(SIG_BLOCK, &signals, &old);
    }
    void TearDown() override {
        unsetenv("NOTIFY_SOCKET");
        unsetenv("WATCHDOG_USEC");
        ::close(fd);
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
    }

    // Every message that arrives within the time.
    std::vector<std::string> receive(std::chrono::milliseconds time) {
        std::vector<std::string> messages;
        const auto end = std::chrono::steady_clock::now() + time;
        for (;;) {
            // Worked out anew for each message, so steady watchdog pings cannot stretch the wait
            // past `end`.
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                end - std::chrono::steady_clock::now());
            pollfd p{fd, POLLIN, 0};
            if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0)
                return messages;
            char buffer[4096];
            // A datagram socket returns one whole message per call, so no splitting is needed.
            const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
            if (n > 0)
                messages.emplace_back(buffer, static_cast<std::size_t>(n));
        }
    }
};

TEST_F(NotifySocket, ReadyStatusWatchdogAndStopping) {
    testkit::write_pgm_file(dir / "a.pgm", {8, 8}, [](int, int) { return 0x00; });
    dir.write(
        "playlist.xml",
        "<s><epd><image_path/><dwell_time>3600</dwell_time><waveform_mode>2</waveform_mode>"
        "<en_slide_show>1</en_slide_show><image_name><img>a.pgm</img></image_name></epd></s>");
    testkit::RecordingPanel panel({8, 8});
    testkit::PgmPictureSource pictures;
    testkit::RecordingLog log;
    SystemClock clock;
    SystemdNotifier notifier;
    EXPECT_EQ(notifier.watchdog_interval(), std::chrono::microseconds{100000});
    PlayerOptions options;
    options.playlist = dir / "playlist.xml";
    Player player(options, panel, pictures, clock, log, notifier);
    std::thread thread([&] { player.run(); });
    const auto first = receive(600ms);
    kill(getpid(), SIGTERM);
    thread.join();
    // The thread has ended, so its last messages are already queued in the socket.
    const auto last = receive(200ms);

    auto index = [&](const std::string& m) {
        // A missing message gives first.size(), which the check below refuses.
        return std::find(first.begin(), first.end(), m) - first.begin();
    };
    ASSERT_LT(index("READY=1"), static_cast<long>(first.size()));
    const auto status = std::find_if(first.begin(), first.end(), [](const std::string& m) {
        return m.rfind("STATUS=showing: a.pgm; next picture", 0) == 0;
    });
    EXPECT_NE(status, first.end());
    // Half of the 100 ms watchdog time is 50 ms, about 12 pings in 600 ms; asking for 4 leaves
    // room for a slow machine.
    EXPECT_GE(std::count(first.begin(), first.end(), "WATCHDOG=1"), 4)
        << "every 50 ms while the picture dwells";
    EXPECT_NE(std::find(last.begin(), last.end(), "STOPPING=1"), last.end());
    EXPECT_TRUE(log.wait_for("shown: a.pgm", 0ms));
}

} // namespace
} // namespace vx3260::player
