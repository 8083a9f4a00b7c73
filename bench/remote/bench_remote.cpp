// The remote source at fleet scale, in one process: one real nginx on
// 127.0.0.1 and N sources, each with its own cache and polling thread.
// Reports what an idle board costs the server (requests, bytes, nginx CPU
// time, from its own access log and /proc) and how long a change takes to
// reach every board's mirror.
//
//   bench_remote [BOARDS] [EVERY_MS] [IDLE_SECONDS]     (50 2000 30)
#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../../tests/remote/nginx.h"
#include "vx3260/remote/source.h"

namespace {

using namespace std::chrono;
using vx3260::remote::Source;
using vx3260::remote::SourceOptions;
namespace test = vx3260::remote::test;

// Drops everything but errors, so that routine messages from many sources do not swamp the report.
class QuietLog final : public vx3260::player::LogSink {
  public:
    void write(vx3260::player::Level level, std::string_view message) override {
        // A string_view need not end in a null byte, so the length is passed along.
        if (level == vx3260::player::Level::error)
            std::fprintf(stderr, "ERROR: %.*s\n", static_cast<int>(message.size()), message.data());
    }
};

// A diagonal gradient that the seed shifts, so pictures with different seeds differ in content. At
// 800x600 it is 480000 pixel bytes after a header of 15.
std::string pgm(int w, int h, unsigned char seed) {
    std::string p = "P5\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n";
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            p += static_cast<char>((x + y + seed) & 0xff);
    return p;
}

// The same names always give the same text, which lets main compare a board's copy with it byte
// for byte.
std::string playlist(const std::vector<std::string>& names) {
    std::string imgs;
    for (const auto& n : names)
        imgs += "<img>" + n + "</img>";
    return "<signage><epd><image_path></image_path><dwell_time>60</dwell_time>"
           "<waveform_mode>2</waveform_mode><en_slide_show>1</en_slide_show><image_name>" +
           imgs + "</image_name></epd></signage>";
}

// User and system CPU seconds of every process in a process group.
double group_cpu_seconds(pid_t group) {
    double ticks = 0;
    DIR* proc = opendir("/proc");
    if (!proc)
        return 0;
    // Entries of /proc that are not processes yield no usable stat text and are skipped below.
    while (const dirent* e = readdir(proc)) {
        const std::string stat = vx3260::test::read_file(std::string("/proc/") + e->d_name + "/stat");
        // The command name stands in parentheses and may itself contain blanks or parentheses, so
        // only the last one marks its end.
        const auto close = stat.rfind(')');
        if (stat.empty() || close == std::string::npos)
            continue;
        // Fields after the command: state ppid pgrp ... utime (14) stime (15).
        std::vector<std::string> f;
        // Skips the parenthesis and the blank after it, so f[0] is field 3, the state. Field n is
        // therefore f[n - 3]: the group is f[2], utime f[11] and stime f[12].
        std::size_t at = close + 2;
        while (at < stat.size()) {
            // On the last field nothing is found, and substr then takes the rest of the line.
            const auto space = stat.find(' ', at);
            f.push_back(stat.substr(at, space - at));
            if (space == std::string::npos)
                break;
            at = space + 1;
        }
        if (f.size() > 13 && std::atol(f[2].c_str()) == group)
            ticks += std::atof(f[11].c_str()) + std::atof(f[12].c_str());
    }
    closedir(proc);
    // The counters are in clock ticks; at 100 ticks per second, 250 ticks are 2.5 s.
    return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Covers all threads of this process, so the polling of every board is in one sum, together with
// the little that main does.
double self_cpu_seconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

} // namespace

int main(int argc, char** argv) {
    const int boards = argc > 1 ? std::atoi(argv[1]) : 50;
    const milliseconds every{argc > 2 ? std::atol(argv[2]) : 2000};
    const seconds idle{argc > 3 ? std::atol(argv[3]) : 30};

    vx3260::test::TempDir box;
    test::Nginx server;
    const std::vector<std::string> first = {"a.pgm", "b.pgm", "c.pgm"};
    for (std::size_t i = 0; i < first.size(); ++i)
        server.put("lobby/" + first[i], pgm(800, 600, static_cast<unsigned char>(i)));
    // Put after the pictures it names, so that it never refers to one the server does not have
    // yet.
    server.put("lobby/signage.xml", playlist(first));

    // Declared before the fleet and so destroyed after it, since every source is given this log.
    QuietLog log;
    std::vector<std::unique_ptr<Source>> fleet;
    for (int i = 0; i < boards; ++i) {
        SourceOptions o;
        o.url = server.url("lobby/signage.xml");
        // A directory for each board, so that no source finds files another one has fetched.
        o.cache_dir = box / ("board-" + std::to_string(i));
        o.every = every;
        fleet.push_back(std::make_unique<Source>(o, log));
    }

    // Every board fills its cache (as boards installed together would).
    auto t0 = steady_clock::now();
    // The boards sync one after another on this thread, so the fill time is the sum over all of
    // them. A single failure ends the run, as the later figures assume full caches.
    for (auto& s : fleet)
        if (s->sync_now().outcome != vx3260::remote::CheckOutcome::updated)
            return std::fprintf(stderr, "first sync failed\n"), 1;
    const double fill = duration<double>(steady_clock::now() - t0).count();

    // Polling starts only now, so the fill is measured without background requests.
    for (auto& s : fleet)
        s->start();
    // A full interval for the random first delays to pass, then the idle window.
    std::this_thread::sleep_for(every * 1.2);
    // The access log keeps growing from the first request on; its present length marks where the
    // idle window begins, which leaves the fill out of the sums.
    const std::size_t idle_from = server.accesses().size();
    // The CPU counters are running totals, so each window is the difference of two readings.
    const double nginx_cpu0 = group_cpu_seconds(server.pid());
    const double self_cpu0 = self_cpu_seconds();
    std::this_thread::sleep_for(idle);
    const auto idle_log = server.accesses();
    const double nginx_idle_cpu = group_cpu_seconds(server.pid()) - nginx_cpu0;
    const double self_idle_cpu = self_cpu_seconds() - self_cpu0;
    long requests = 0, request_bytes = 0, response_bytes = 0, not_304 = 0;
    for (std::size_t i = idle_from; i < idle_log.size(); ++i) {
        ++requests;
        request_bytes += idle_log[i].request_bytes;
        response_bytes += idle_log[i].response_bytes;
        not_304 += idle_log[i].status != 304;
    }

    // A change: a new picture and a new playlist; when does every board have it?
    const std::vector<std::string> second = {"d.pgm", "a.pgm", "b.pgm"};
    // The picture comes first: a board may poll between the two calls, and the new playlist must
    // not name a file that is still absent.
    server.put("lobby/d.pgm", pgm(800, 600, 77));
    server.put("lobby/signage.xml", playlist(second));
    const std::string wanted = playlist(second);
    const double nginx_cpu1 = group_cpu_seconds(server.pid());
    t0 = steady_clock::now();
    // -1 marks a board that does not have the change yet.
    std::vector<double> reached(fleet.size(), -1);
    // Gives up after three intervals and 30 s, which is 36 s at 2000 ms, so a stuck board cannot
    // hang the run.
    for (std::size_t done = 0; done < fleet.size() && steady_clock::now() - t0 < every * 3 + 30s;) {
        // A board counts once its mirrored playlist equals the new text; its pictures are not
        // compared here. The pause after each pass limits how finely the times are resolved.
        for (std::size_t i = 0; i < fleet.size(); ++i)
            if (reached[i] < 0 && vx3260::test::read_file(fleet[i]->playlist_path()) == wanted) {
                reached[i] = duration<double>(steady_clock::now() - t0).count();
                ++done;
            }
        std::this_thread::sleep_for(10ms);
    }
    const double nginx_change_cpu = group_cpu_seconds(server.pid()) - nginx_cpu1;
    for (auto& s : fleet)
        s->stop();
    // Any -1 left over sorts to the front, so the first entry alone tells whether all boards got
    // there. This needs at least one board.
    std::sort(reached.begin(), reached.end());
    const bool all = reached.front() >= 0;

    // Example: 750 requests from 50 boards are 15 each; an idle window of 30 s holds 15 intervals
    // of 2 s, so the report shows 1.00 per board per interval.
    const double polls_per_board = static_cast<double>(requests) / boards;
    // Scales the window to an hour: 30 s gives a factor of 120.
    const double per_hour = 3600.0 / duration<double>(idle).count();
    std::printf("boards %d, interval %.1f s (jitter 10%%), idle window %lld s\n", boards,
                duration<double>(every).count(), static_cast<long long>(idle.count()));
    std::printf("first fill: %.2f s for all boards (3 pictures of 480 kB each)\n", fill);
    std::printf("idle: %ld requests (%ld not 304), %.2f per board per interval\n", requests,
                not_304, polls_per_board / (duration<double>(idle) / duration<double>(every)));
    std::printf("idle: per request %.0f bytes in + %.0f bytes out (HTTP, as nginx counts)\n",
                requests ? static_cast<double>(request_bytes) / static_cast<double>(requests) : 0.0,
                requests ? static_cast<double>(response_bytes) / static_cast<double>(requests)
                         : 0.0);
    std::printf("idle: per board per hour at this interval: %.0f requests, %.0f bytes\n",
                polls_per_board * per_hour,
                static_cast<double>(request_bytes + response_bytes) / boards * per_hour);
    std::printf("idle: nginx CPU %.3f s for %ld requests (%.1f us each); sources' CPU %.3f s\n",
                nginx_idle_cpu, requests,
                requests ? nginx_idle_cpu / static_cast<double>(requests) * 1e6 : 0.0,
                self_idle_cpu);
    if (all)
        std::printf("change: every board had it after %.2f s (median %.2f s); nginx CPU %.3f s\n",
                    reached.back(), reached[reached.size() / 2], nginx_change_cpu);
    else
        std::printf("change: not every board had it in time\n");
    // A board that missed the deadline makes the run fail; the idle figures do not affect the
    // status.
    return all ? 0 : 1;
}
