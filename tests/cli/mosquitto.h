// A real Mosquitto broker on 127.0.0.1 for the player's tests (Debian's
// mosquitto, started per test with its own configuration in a temporary
// folder), and a client on it (libmosquitto, its own thread) that keeps
// what it receives.
#pragma once

#include <mosquitto.h>
#include <pwd.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "nginx.h"
#include "vx3260/test/files.h"

namespace vx3260::test::mqtt {

using namespace std::chrono_literals;

class Broker {
  public:
    // With `user`, only that user with `password` may connect.
    // With `cert` and `key` (PEM files), only TLS.
    explicit Broker(int port = 0, const std::string& user = "", const std::string& password = "",
                    const std::string& cert = "", const std::string& key = "")
        : port_(port ? port : vx3260::remote::test::Nginx::free_port()) {
        std::string conf = "listener " + std::to_string(port_) +
                           " 127.0.0.1\npersistence false\nlog_dest file " + (dir_ / "log.txt") +
                           "\nlog_type all\n";
        if (!cert.empty())
            conf += "certfile " + cert + "\nkeyfile " + key + "\n";
        // As root the broker would turn into the user "mosquitto", who may
        // not read this folder.
        if (const passwd* me = getpwuid(geteuid()))
            conf += std::string("user ") + me->pw_name + "\n";
        if (user.empty()) {
            conf += "allow_anonymous true\n";
        } else {
            const std::string file = dir_ / "passwords";
            const std::string command = std::string(VX_MOSQUITTO_PASSWD) + " -b -c '" + file +
                                        "' '" + user + "' '" + password + "' >/dev/null 2>&1";
            if (std::system(command.c_str()) != 0)
                throw std::runtime_error("mosquitto_passwd failed");
            conf += "allow_anonymous false\npassword_file " + file + "\n";
        }
        vx3260::test::write_file(dir_ / "mosquitto.conf", conf);
        start();
    }
    ~Broker() { stop(); }
    Broker(const Broker&) = delete;
    Broker& operator=(const Broker&) = delete;

    void start() {
        pid_ = fork();
        if (pid_ == 0) {
            const std::string conf = dir_ / "mosquitto.conf";
            execl(VX_MOSQUITTO, VX_MOSQUITTO, "-c", conf.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        for (int i = 0; i < 500; ++i) {
            if (vx3260::remote::test::Nginx::accepts(port_))
                return;
            std::this_thread::sleep_for(10ms);
        }
        throw std::runtime_error("mosquitto did not start: " + log());
    }
    void stop() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
        pid_ = -1;
    }
    int port() const { return port_; }
    std::string url() const { return "mqtt://127.0.0.1:" + std::to_string(port_); }
    std::string log() const { return vx3260::test::read_file(dir_ / "log.txt"); }

  private:
    vx3260::test::TempDir dir_;
    int port_;
    pid_t pid_ = -1;
};

struct Message {
    std::string topic;
    std::string payload;
    bool retained = false;
};

// A client that subscribes to `topics` (QoS 1) and keeps every message.
class Client {
  public:
    Client(int port, std::vector<std::string> topics) : topics_(std::move(topics)) {
        mosquitto_lib_init();
        m_ = mosquitto_new(nullptr, true, this);
        mosquitto_connect_callback_set(m_, [](mosquitto* m, void* self, int rc) {
            if (rc == 0)
                for (const auto& t : static_cast<Client*>(self)->topics_)
                    mosquitto_subscribe(m, nullptr, t.c_str(), 1);
        });
        mosquitto_message_callback_set(m_, [](mosquitto*, void* self, const mosquitto_message* m) {
            auto* c = static_cast<Client*>(self);
            {
                std::lock_guard lock(c->mutex_);
                c->messages_.push_back({m->topic,
                                        std::string(static_cast<const char*>(m->payload),
                                                    static_cast<std::size_t>(m->payloadlen)),
                                        m->retain});
            }
            c->changed_.notify_all();
        });
        if (mosquitto_connect(m_, "127.0.0.1", port, 30) != MOSQ_ERR_SUCCESS ||
            mosquitto_loop_start(m_) != MOSQ_ERR_SUCCESS)
            throw std::runtime_error("cannot connect to the broker");
    }
    ~Client() {
        mosquitto_disconnect(m_);
        mosquitto_loop_stop(m_, true);
        mosquitto_destroy(m_);
    }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    void publish(const std::string& topic, const std::string& payload) {
        mosquitto_publish(m_, nullptr, topic.c_str(), static_cast<int>(payload.size()),
                          payload.data(), 1, false);
    }

    // Waits until the latest message on `topic` satisfies `pred`; that
    // message, or none after `limit`.
    std::optional<Message> wait(const std::string& topic,
                                const std::function<bool(const Message&)>& pred,
                                std::chrono::milliseconds limit = 15s) {
        std::unique_lock lock(mutex_);
        std::optional<Message> found;
        changed_.wait_for(lock, limit, [&] {
            for (auto it = messages_.rbegin(); it != messages_.rend(); ++it)
                if (it->topic == topic) {
                    if (pred(*it))
                        found = *it;
                    return found.has_value();
                }
            return false;
        });
        return found;
    }
    std::optional<Message> wait(const std::string& topic, std::chrono::milliseconds limit = 15s) {
        return wait(
            topic, [](const Message&) { return true; }, limit);
    }

    std::vector<Message> messages() const {
        std::lock_guard lock(mutex_);
        return messages_;
    }
    // Forgets what came so far on `topic` (a wait then sees only what
    // comes next); on every topic when none is given.
    void clear(const std::string& topic = "") {
        std::lock_guard lock(mutex_);
        std::erase_if(messages_,
                      [&](const Message& m) { return topic.empty() || m.topic == topic; });
    }

  private:
    std::vector<std::string> topics_;
    mosquitto* m_ = nullptr;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Message> messages_;
};

} // namespace vx3260::test::mqtt
