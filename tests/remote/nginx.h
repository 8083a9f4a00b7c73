// A real nginx for one test: its own configuration, logs and web root in a
// temporary folder, listening on a free port of 127.0.0.1.
//
// Failure modes are switched by flag files in the web root, read per
// request: ".fail500" answers 500 to everything, ".slow" sends pictures
// (.pgm) at 100 bytes a second.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "vx3260/test/files.h"

namespace vx3260::remote::test {

// One line of the access log.
struct Access {
    int status = 0;
    std::string method;
    std::string uri;
    long request_bytes = 0;  // $request_length: request line, headers and body
    long response_bytes = 0; // $bytes_sent: status line, headers and body
};

class Nginx {
  public:
    Nginx() {
        std::filesystem::create_directories(dir_ / "www");
        std::filesystem::create_directories(dir_ / "tmp");
        start();
    }
    ~Nginx() { stop(); }
    Nginx(const Nginx&) = delete;
    Nginx& operator=(const Nginx&) = delete;

    int port() const { return port_; }
    std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(port_) + "/" + path;
    }
    std::string www() const { return dir_ / "www"; }

    // Extra server blocks or directives inside http {}, before start().
    void set_extra(std::string text) { extra_ = std::move(text); }

    // Puts a file into the web root as a whole (written aside, renamed),
    // with a modification time of its own so the ETag always changes.
    void put(const std::string& path, const std::string& content) {
        const std::string full = www() + "/" + path;
        std::filesystem::create_directories(std::filesystem::path(full).parent_path());
        vx3260::test::replace_file(full, content);
        const timespec times[2] = {{mtime_, 0}, {mtime_, 0}};
        ++mtime_;
        utimensat(AT_FDCWD, full.c_str(), times, 0);
    }
    void remove(const std::string& path) { std::filesystem::remove(www() + "/" + path); }
    void flag(const std::string& name, bool on) {
        if (on)
            std::ofstream(www() + "/" + name) << "";
        else
            std::filesystem::remove(www() + "/" + name);
    }

    void start() {
        if (pid_ > 0)
            return;
        for (int attempt = 0; attempt < 5 && pid_ <= 0; ++attempt) {
            if (!fixed_port_)
                port_ = free_port();
            write_config();
            pid_ = fork();
            if (pid_ == 0) {
                setpgid(0, 0);
                const std::string prefix = dir_.path() + "/";
                const std::string conf = dir_ / "nginx.conf";
                const std::string errors = dir_ / "error.log";
                execl(kBinary, kBinary, "-p", prefix.c_str(), "-c", conf.c_str(), "-e",
                      errors.c_str(), static_cast<char*>(nullptr));
                _exit(127);
            }
            setpgid(pid_, pid_);
            if (!wait_for_port()) {
                kill_group(SIGKILL);
                pid_ = -1;
            }
        }
        if (pid_ <= 0)
            throw std::runtime_error("nginx did not start: " +
                                     vx3260::test::read_file(dir_ / "error.log"));
        fixed_port_ = true; // a restart keeps its address
    }

    // A clean stop (graceful), or a crash that cuts every transfer.
    void stop() {
        if (pid_ > 0)
            kill_group(SIGTERM);
        pid_ = -1;
    }
    void crash() {
        if (pid_ > 0)
            kill_group(SIGKILL);
        pid_ = -1;
    }
    bool running() const { return pid_ > 0; }
    // The master's process id; its workers share it as their group.
    pid_t pid() const { return pid_; }

    // Every request logged so far. nginx logs a request just after it sends
    // the answer, so a client can have the answer before the line is there:
    // the log is read once it has stayed the same for 200 ms.
    std::vector<Access> accesses() const {
        using namespace std::chrono_literals;
        std::string text = vx3260::test::read_file(dir_ / "access.log");
        const auto end = std::chrono::steady_clock::now() + 5s;
        for (auto quiet = std::chrono::steady_clock::now() + 200ms;
             std::chrono::steady_clock::now() < std::min(quiet, end);) {
            std::this_thread::sleep_for(20ms);
            std::string now = vx3260::test::read_file(dir_ / "access.log");
            if (now != text) {
                text = std::move(now);
                quiet = std::chrono::steady_clock::now() + 200ms;
            }
        }
        std::vector<Access> out;
        std::istringstream in(text);
        Access a;
        while (in >> a.status >> a.method >> a.uri >> a.request_bytes >> a.response_bytes)
            out.push_back(a);
        return out;
    }

    // A port of 127.0.0.1 that nothing listens on now.
    static int free_port() {
        const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        int port = 0;
        if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
            getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0)
            port = ntohs(a.sin_port);
        close(s);
        return port;
    }

    // Whether something accepts connections on 127.0.0.1:port now.
    static bool accepts(int port) {
        const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<std::uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const bool ok = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        close(s);
        return ok;
    }

  private:
    static constexpr const char* kBinary = "/usr/sbin/nginx";
    vx3260::test::TempDir dir_;
    pid_t pid_ = -1;
    int port_ = 0;
    bool fixed_port_ = false;
    time_t mtime_ = 1700000000;
    std::string extra_;

    bool wait_for_port() const {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < end) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_)
                return false;
            if (accepts(port_))
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    void kill_group(int signal) {
        ::kill(-pid_, signal);
        int status = 0;
        waitpid(pid_, &status, 0);
        // Workers leave with their master; wait until the port is free again.
        for (int i = 0; i < 250 && ::kill(-pid_, 0) == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }

    void write_config() const {
        const std::string d = dir_.path();
        std::ofstream c(dir_ / "nginx.conf", std::ios::trunc);
        c << "daemon off;\nmaster_process on;\nworker_processes 1;\n"
          << (geteuid() == 0 ? "user root;\n" : "") << "pid " << d << "/nginx.pid;\n"
          << "error_log " << d << "/error.log warn;\n"
          << "events { worker_connections 64; }\n"
          << "http {\n"
          << "  log_format cost '$status $request_method $uri $request_length $bytes_sent';\n"
          << "  access_log " << d << "/access.log cost;\n"
          << "  client_body_temp_path " << d << "/tmp/body;\n"
          << "  proxy_temp_path " << d << "/tmp/proxy;\n"
          << "  fastcgi_temp_path " << d << "/tmp/fastcgi;\n"
          << "  uwsgi_temp_path " << d << "/tmp/uwsgi;\n"
          << "  scgi_temp_path " << d << "/tmp/scgi;\n"
          << "  types { application/xml xml; image/x-portable-graymap pgm; }\n"
          << "  default_type application/octet-stream;\n"
          << "  etag on;\n  sendfile off;\n"
          << "  server {\n"
          << "    listen 127.0.0.1:" << port_ << ";\n"
          << "    root " << d << "/www;\n"
          << "    location / {\n"
          << "      if (-f $document_root/.fail500) { return 500; }\n"
          << "    }\n"
          << "    location ~ \\.pgm$ {\n"
          << "      if (-f $document_root/.fail500) { return 500; }\n"
          << "      if (-f $document_root/.slow) { set $limit_rate 100; }\n"
          << "    }\n"
          << "    location = /loop.xml { return 302 /loop.xml; }\n"
          << "  }\n"
          << extra_ << "}\n";
    }
};

} // namespace vx3260::remote::test
