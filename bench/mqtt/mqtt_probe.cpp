// The measuring side of bench/mqtt/fleet.sh: one MQTT client on the
// broker and an inotify watch on each board's emulator command log.
//
//   mqtt_probe latency HOST PORT PREFIX BOARD OUT_DIR COUNT
//       COUNT times: publish PREFIX/BOARD/cmd/next, then time until the
//       emulator's command log gains a DISPLAY_AREA line (the refresh
//       request; the line is appended as the request completes, before the
//       frame files are written) and until the board's state message
//       changes. Prints "latency refresh|state MEDIAN_MS P90_MS MIN MAX N",
//       then "traffic WHAT PER_COMMAND MEAN_BYTES" for the messages seen
//       under PREFIX/BOARD/WHAT (state, frame, result...) per command.
//       OUT_DIR "-": no command log, the state messages only.
//   mqtt_probe fleet HOST PORT PREFIX ROUNDS OUT_DIR...
//       Counts the boards (of OUT_DIR's last names) whose state came
//       retained on subscribing to PREFIX/+/state, then
//       ROUNDS times publishes PREFIX/all/cmd/next and times until every
//       board's log gained a DISPLAY_AREA line and every board's state
//       changed. Prints "retained N", then per round and a median.
//
// Times are CLOCK_MONOTONIC, taken just before the publish and when the
// watch wakes up. Exit status 0, 1 when a board did not answer within the
// time limit (10 s) or the broker cannot be reached, 2 for a usage error
// (PORT, COUNT and ROUNDS are 1 to 65535).
#include <mosquitto.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <stdexcept>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kLimit = std::chrono::seconds(10);

double ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

// One emulator's commands.log, read from where the last look stopped.
struct Log {
    std::string path;
    std::size_t offset = 0;
    std::string partial;
    int watch = -1;

    // DISPLAY_AREA lines appended since the last call.
    int new_refreshes() {
        std::ifstream in(path, std::ios::binary);
        if (!in)
            return 0;
        in.seekg(0, std::ios::end);
        const auto size = static_cast<std::size_t>(in.tellg());
        if (size < offset) // emptied: a new run of the emulator
            offset = 0;
        std::string text(size - offset, '\0');
        in.seekg(static_cast<std::streamoff>(offset));
        in.read(text.data(), static_cast<std::streamsize>(text.size()));
        text.resize(static_cast<std::size_t>(in.gcount()));
        offset += text.size();
        partial += text;
        int n = 0;
        std::size_t start = 0;
        for (auto end = partial.find('\n'); end != std::string::npos;
             start = end + 1, end = partial.find('\n', start))
            if (partial.substr(start, end - start).find(" DISPLAY_AREA ") != std::string::npos)
                ++n;
        partial.erase(0, start);
        return n;
    }
};

// The broker side: state messages by board, and the retained ones seen.
class Client {
  public:
    Client(const std::string& host, int port, const std::string& prefix) : prefix_(prefix) {
        mosquitto_lib_init();
        m_ = mosquitto_new(nullptr, true, this);
        if (m_ == nullptr)
            throw std::runtime_error("mosquitto_new failed");
        mosquitto_message_callback_set(m_, on_message);
        mosquitto_connect_callback_set(m_, on_connect);
        if (mosquitto_connect(m_, host.c_str(), port, 60) != MOSQ_ERR_SUCCESS)
            throw std::runtime_error("cannot connect to the broker");
        mosquitto_loop_start(m_);
        std::unique_lock lock(mu_);
        if (!cv_.wait_for(lock, kLimit, [&] { return subscribed_; }))
            throw std::runtime_error("no answer from the broker");
    }
    ~Client() {
        mosquitto_disconnect(m_);
        mosquitto_loop_stop(m_, false);
        mosquitto_destroy(m_);
        mosquitto_lib_cleanup();
    }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    void publish(const std::string& topic) {
        mosquitto_publish(m_, nullptr, topic.c_str(), 0, nullptr, 1, false);
    }
    // Changes of `board`'s state so far; whether its state came retained.
    int states(const std::string& board) {
        std::lock_guard lock(mu_);
        return states_[board];
    }
    bool retained(const std::string& board) {
        std::lock_guard lock(mu_);
        return retained_.count(board) > 0;
    }
    // Messages and payload bytes seen by topic ending (state, frame...).
    std::map<std::string, std::pair<long, long>> traffic() {
        std::lock_guard lock(mu_);
        return traffic_;
    }
    Clock::time_point last_state(const std::string& board) {
        std::lock_guard lock(mu_);
        return last_[board];
    }

  private:
    static void on_connect(mosquitto* m, void* self, int rc) {
        auto* c = static_cast<Client*>(self);
        if (rc != 0)
            return;
        const std::string topic = c->prefix_ + "/#";
        mosquitto_subscribe(m, nullptr, topic.c_str(), 0);
        std::lock_guard lock(c->mu_);
        c->subscribed_ = true;
        c->cv_.notify_all();
    }
    static void on_message(mosquitto*, void* self, const mosquitto_message* msg) {
        auto* c = static_cast<Client*>(self);
        const auto now = Clock::now();
        // PREFIX/BOARD/WHAT
        const std::string topic = msg->topic;
        const auto slash = topic.find('/', c->prefix_.size() + 1);
        if (topic.compare(0, c->prefix_.size() + 1, c->prefix_ + "/") != 0 ||
            slash == std::string::npos)
            return;
        const std::string board = topic.substr(c->prefix_.size() + 1, slash - c->prefix_.size() - 1);
        const std::string what = topic.substr(slash + 1);
        std::string payload(static_cast<const char*>(msg->payload),
                            static_cast<std::size_t>(msg->payloadlen));
        std::lock_guard lock(c->mu_);
        auto& t = c->traffic_[what];
        ++t.first;
        t.second += payload.size();
        if (what != "state")
            return;
        if (msg->retain)
            c->retained_.insert(board);
        // A state published again unchanged is no change.
        if (auto& last = c->payload_[board]; last != payload) {
            last = std::move(payload);
            ++c->states_[board];
            c->last_[board] = now;
        }
        c->cv_.notify_all();
    }

    std::string prefix_;
    mosquitto* m_ = nullptr;
    std::mutex mu_;
    std::condition_variable cv_;
    bool subscribed_ = false;
    std::map<std::string, int> states_;
    std::map<std::string, Clock::time_point> last_;
    std::map<std::string, std::string> payload_;
    std::map<std::string, std::pair<long, long>> traffic_; // messages, payload bytes by WHAT
    std::set<std::string> retained_;
};

// Watches the logs; `wait` returns when every log has a new refresh.
class Watch {
  public:
    explicit Watch(const std::vector<std::string>& dirs) : fd_(inotify_init1(IN_CLOEXEC)) {
        if (fd_ < 0)
            throw std::runtime_error("inotify_init1 failed");
        for (const auto& d : dirs) {
            Log l;
            l.path = d + "/commands.log";
            l.watch = inotify_add_watch(fd_, l.path.c_str(), IN_MODIFY);
            if (l.watch < 0)
                throw std::runtime_error("cannot watch " + l.path);
            logs_.push_back(l);
        }
    }
    ~Watch() { close(fd_); }
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;

    void skip() {
        for (auto& l : logs_)
            l.new_refreshes();
    }
    // Times (from `t0`) at which each log gained a refresh; empty on timeout.
    std::vector<Clock::duration> wait(Clock::time_point t0) {
        std::vector<Clock::duration> when(logs_.size(), Clock::duration::min());
        std::size_t left = logs_.size();
        char buf[64 * 1024];
        while (left > 0) {
            const auto remaining = t0 + kLimit - Clock::now();
            if (remaining <= Clock::duration::zero())
                return {};
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(ms(remaining)) + 1) <= 0)
                continue;
            const auto now = Clock::now();
            if (read(fd_, buf, sizeof buf) <= 0)
                continue;
            for (std::size_t i = 0; i < logs_.size(); ++i)
                if (when[i] == Clock::duration::min() && logs_[i].new_refreshes() > 0) {
                    when[i] = now - t0;
                    --left;
                }
        }
        return when;
    }

  private:
    int fd_;
    std::vector<Log> logs_;
};

struct Stats {
    double median, p90, min, max;
};
Stats stats(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const auto at = [&](double q) {
        return v[std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size())))];
    };
    return {at(0.5), at(0.9), v.front(), v.back()};
}
void print(const char* what, const std::vector<double>& v) {
    const Stats s = stats(v);
    std::printf("%s %.2f %.2f %.2f %.2f %zu\n", what, s.median, s.p90, s.min, s.max, v.size());
}

// Messages a command caused, by topic ending: "traffic WHAT PER_COMMAND
// MEAN_BYTES".
void print_traffic(const std::map<std::string, std::pair<long, long>>& before,
                   const std::map<std::string, std::pair<long, long>>& after, int commands) {
    for (const auto& [what, t] : after) {
        const auto b = before.find(what);
        const long n = t.first - (b == before.end() ? 0 : b->second.first);
        const long bytes = t.second - (b == before.end() ? 0 : b->second.second);
        if (n > 0)
            std::printf("traffic %s %.2f %.0f\n", what.c_str(),
                        static_cast<double>(n) / commands,
                        static_cast<double>(bytes) / static_cast<double>(n));
    }
}

// Waits until each of `boards` has more than `before` state messages; the
// latest arrival from `t0`, or a negative value on timeout.
double wait_states(Client& c, const std::vector<std::string>& boards, const std::vector<int>& before,
                   Clock::time_point t0) {
    Clock::duration latest{};
    for (std::size_t i = 0; i < boards.size(); ++i) {
        while (c.states(boards[i]) <= before[i]) {
            if (Clock::now() > t0 + kLimit)
                return -1;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        latest = std::max(latest, c.last_state(boards[i]) - t0);
    }
    return ms(latest);
}

int latency(Client& c, const std::string& prefix, const std::string& board, const std::string& dir,
            int count) {
    const bool watching = dir != "-"; // "-": the state messages only
    Watch w(watching ? std::vector<std::string>{dir} : std::vector<std::string>{});
    std::vector<double> refresh, state;
    std::this_thread::sleep_for(std::chrono::seconds(1)); // the retained messages arrive
    const auto before_run = c.traffic();
    for (int i = 0; i < count; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100)); // the player settles
        w.skip();
        const std::vector<int> before{c.states(board)};
        const auto t0 = Clock::now();
        c.publish(prefix + "/" + board + "/cmd/next");
        const auto when = w.wait(t0);
        const double s = wait_states(c, {board}, before, t0);
        if ((watching && when.empty()) || s < 0) {
            std::fprintf(stderr, "mqtt_probe: command %d: no refresh within 10 s\n", i + 1);
            return 1;
        }
        if (watching)
            refresh.push_back(ms(when[0]));
        state.push_back(s);
    }
    if (watching)
        print("latency refresh", refresh);
    print("latency state", state);
    std::this_thread::sleep_for(std::chrono::milliseconds(500)); // the last messages arrive
    print_traffic(before_run, c.traffic(), count);
    return 0;
}

int fleet(Client& c, const std::string& prefix, int rounds, const std::vector<std::string>& dirs) {
    std::this_thread::sleep_for(std::chrono::seconds(2)); // the retained states arrive
    std::vector<std::string> boards;
    for (const auto& d : dirs)
        boards.push_back(d.substr(d.rfind('/') + 1));
    std::printf("retained %ld\n", std::count_if(boards.begin(), boards.end(),
                                                [&](const auto& b) { return c.retained(b); }));
    Watch w(dirs);
    std::vector<double> refresh, state;
    for (int r = 0; r < rounds; ++r) {
        std::this_thread::sleep_for(std::chrono::seconds(2));
        w.skip();
        std::vector<int> before;
        for (const auto& b : boards)
            before.push_back(c.states(b));
        const auto t0 = Clock::now();
        c.publish(prefix + "/all/cmd/next");
        const auto when = w.wait(t0);
        const double s = wait_states(c, boards, before, t0);
        if (when.empty() || s < 0) {
            std::fprintf(stderr, "mqtt_probe: round %d: a board did not refresh within 10 s\n", r + 1);
            return 1;
        }
        const double last = ms(*std::max_element(when.begin(), when.end()));
        std::printf("round %d last-refresh %.1f last-state %.1f\n", r + 1, last, s);
        refresh.push_back(last);
        state.push_back(s);
    }
    print("fleet refresh", refresh);
    print("fleet state", state);
    return 0;
}

int usage() {
    std::fprintf(stderr, "usage: mqtt_probe latency HOST PORT PREFIX BOARD OUT_DIR COUNT\n"
                         "       mqtt_probe fleet HOST PORT PREFIX ROUNDS OUT_DIR...\n");
    return 2;
}

// A whole number from 1 to 65535, or 0.
int number(const std::string& text) {
    int n = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    return ec == std::errc() && end == text.data() + text.size() && n >= 1 && n <= 65535 ? n : 0;
}

} // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> a(argv, argv + argc);
    try {
        if (a.size() == 8 && a[1] == "latency" && number(a[3]) && number(a[7])) {
            Client c(a[2], number(a[3]), a[4]);
            return latency(c, a[4], a[5], a[6], number(a[7]));
        }
        if (a.size() >= 7 && a[1] == "fleet" && number(a[3]) && number(a[5])) {
            Client c(a[2], number(a[3]), a[4]);
            return fleet(c, a[4], number(a[5]), {a.begin() + 6, a.end()});
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "mqtt_probe: %s\n", e.what());
        return 1;
    }
    return usage();
}
