// `vx3260 play` under the real emulator launcher, as a service runs it: the
// end-to-end tests of the player start it, wait for its lines and stop it.
#pragma once

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <filesystem>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "fixtures.h"
#include "vx3260/test/cross_args.h"
#include "vx3260/test/files.h"

namespace vx3260::test::play {

using namespace std::chrono_literals;

// A gray ramp from left to right, shifted by seed: pictures that differ.
inline vxpicturetest::Samples shade(std::uint32_t w, std::uint32_t h, unsigned seed) {
    vxpicturetest::Samples s(w, h, 1);
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x)
            s.px[std::size_t{y} * w + x] = static_cast<std::uint8_t>((x * 255 / w + seed) & 255);
    return s;
}

inline std::string bytes_text(const vxpicturetest::Bytes& b) {
    return std::string(b.begin(), b.end());
}

// A signage file of one panel: `pictures` (its image_name), `dwell`
// seconds each, round and round or once; `before`: elements ahead of it.
inline std::string playlist(const std::string& pictures, int dwell, bool loop,
                            const std::string& before = "") {
    return "<signage>\n" + before + "  <epd name=\"t\">\n    <image_path></image_path>\n" +
           "    <dwell_time>" + std::to_string(dwell) +
           "</dwell_time>\n    <waveform_mode>2</waveform_mode>\n" + "    <en_slide_show>" +
           (loop ? "1" : "0") + "</en_slide_show>\n    <image_name>" + pictures +
           "</image_name>\n  </epd>\n</signage>\n";
}

inline int count(const std::string& text, const std::string& what) {
    int n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// The player under the launcher in `dir`: standard output in out.txt,
// standard error in err.txt, the emulator's files in emu/.
class Running {
  public:
    Running(const std::string& dir, std::vector<std::string> emu_args,
            std::vector<std::string> play_args)
        : dir_(dir) {
        // Gone before the child starts: a wait must not read an earlier run.
        for (const char* old : {"/emu", "/out.txt", "/err.txt"})
            std::filesystem::remove_all(dir + old);
        pid_ = fork();
        if (pid_ == 0) {
            if (chdir(dir.c_str()) != 0)
                _exit(126);
            setenv("VX3260_CONTROLLERS", "/nonexistent", 1);
            std::vector<std::string> args = {VX_EMU, "--out", "emu"};
            for (const auto& a : vx3260::test::cross_args())
                args.push_back(a);
            args.insert(args.end(), emu_args.begin(), emu_args.end());
            args.insert(args.end(), {"--", VX_TOOL, "play"});
            args.insert(args.end(), play_args.begin(), play_args.end());
            std::vector<char*> argv;
            for (auto& a : args)
                argv.push_back(a.data());
            argv.push_back(nullptr);
            const int out = ::open("out.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
            const int err = ::open("err.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
            const int in = ::open("/dev/null", O_RDONLY);
            if (out < 0 || err < 0 || in < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0 ||
                dup2(in, 0) < 0)
                _exit(126);
            execv(VX_EMU, argv.data());
            _exit(127);
        }
    }
    ~Running() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    Running(const Running&) = delete;
    Running& operator=(const Running&) = delete;

    // The program itself (the launcher's child), to kill it as a power cut
    // would; -1 when it has not started or has ended.
    pid_t program() const {
        if (pid_ <= 0)
            return -1;
        const std::string id = std::to_string(pid_);
        const std::string children =
            vx3260::test::read_file("/proc/" + id + "/task/" + id + "/children");
        const pid_t child = static_cast<pid_t>(std::atoi(children.c_str()));
        return child > 0 ? child : -1;
    }

    std::string out() const { return vx3260::test::read_file(dir_ + "/out.txt"); }
    std::string err() const { return vx3260::test::read_file(dir_ + "/err.txt"); }
    std::string log() const { return vx3260::test::read_file(dir_ + "/emu/commands.log"); }

    // Waits until `file` (out.txt or emu/commands.log) holds `what` `times`
    // times, or the program ended, or the time is up.
    bool wait_for(const std::string& what, int times = 1, std::chrono::seconds limit = 60s,
                  const std::string& file = "out.txt") {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            if (count(vx3260::test::read_file(dir_ + "/" + file), what) >= times)
                return true;
            if (ended())
                return count(vx3260::test::read_file(dir_ + "/" + file), what) >= times;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }

    // The exit status after `sig` (0: no signal, wait for the end), -1 when
    // it ended by a signal or did not end within a minute.
    int stop(int sig = SIGTERM) {
        if (sig != 0 && !ended())
            kill(pid_, sig);
        for (int i = 0; i < 6000 && !ended(); ++i)
            std::this_thread::sleep_for(10ms);
        return WIFEXITED(status_) && done_ ? WEXITSTATUS(status_) : -1;
    }

  private:
    bool ended() {
        if (done_)
            return true;
        if (waitpid(pid_, &status_, WNOHANG) == pid_) {
            done_ = true;
            pid_ = -1;
        }
        return done_;
    }

    std::string dir_;
    pid_t pid_ = -1;
    int status_ = 0;
    bool done_ = false;
};

// GET of a path on 127.0.0.1:port, the body of the answer ("" on failure).
inline std::string http_get(int port, const std::string& path) {
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string answer;
    if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        const std::string request = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
        if (write(s, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
            char buf[4096];
            for (ssize_t n; (n = read(s, buf, sizeof buf)) > 0;)
                answer.append(buf, static_cast<std::size_t>(n));
        }
    }
    close(s);
    const auto body = answer.find("\r\n\r\n");
    return body == std::string::npos ? "" : answer.substr(body + 4);
}

} // namespace vx3260::test::play
