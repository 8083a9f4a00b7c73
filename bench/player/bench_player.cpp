// The player in one process against the controller model (the emulator,
// attached in-process, driven through the device layer's operations) with
// PGM pictures:
//
//   bench_player latency [CHANGES]        time from a playlist change (a new file
//                                         renamed into place) to the new picture
//                                         refreshed on the panel
//   bench_player memory [PICTURES] [WxH]  resident memory over PICTURES pictures,
//                                         dwell 0, three different pictures: after
//                                         the first 100 and at the end (status 1
//                                         when it grew by more than 1 MB)
//   bench_player idle [SECONDS] [DWELL]   CPU time of the process per picture with
//                                         that dwell (the player must sleep)
//
// Figures go to standard error; standard output (the device layer's and the
// PGM reader's own lines) goes to /dev/null.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "VX3260_CMD.h"
#include "VX3260_USB.h"
#include "vx3260/player/player.h"
#include "vx3260/player/testkit.h"
#include "vx3260emu/controller.h"
#include "vx3260emu/inproc.h"

namespace {

using namespace std::chrono;
using namespace vx3260::player;

// The panel on the device layer of vx3260-signage (the `_API` operations on
// the one connection), until the device connection of `vx3260` exists.
class EmulatedPanel final : public Panel {
  public:
    EmulatedPanel() = default;
    // Valid only once Sys_info is filled, which the Bench constructor does before a Player is
    // built.
    Size size() const override {
        return {static_cast<int>(Sys_info->uiWidth), static_cast<int>(Sys_info->uiHeight)};
    }
    // Packs the rows of the area together, loads them into the controller's image buffer and then
    // refreshes that area from the same buffer address. The area must lie inside the frame.
    vx3260::Result<void> show(const Frame& frame, Rect area, int mode) override {
        // Shrinking a vector keeps its storage, so after the largest area no further allocation is
        // needed here.
        rect_.resize(static_cast<std::size_t>(area.width) * static_cast<std::size_t>(area.height));
        // Source rows are a whole frame width apart, packed rows only an area width. With a 1600
        // wide frame and an area at x 100, y 50, row 2 is read from offset 52 * 1600 + 100 = 83300
        // and written at 2 * area.width.
        for (int y = 0; y < area.height; ++y)
            std::memcpy(rect_.data() +
                            static_cast<std::size_t>(y) * static_cast<std::size_t>(area.width),
                        frame.pixels.data() +
                            static_cast<std::size_t>(area.y + y) *
                                static_cast<std::size_t>(frame.size.width) +
                            static_cast<std::size_t>(area.x),
                        static_cast<std::size_t>(area.width));
        const DWord base = Sys_info->uiImageBufBase;
        VX3260_LoadImageArea_API(rect_.data(), base, static_cast<DWord>(area.x),
                                 static_cast<DWord>(area.y), static_cast<DWord>(area.width),
                                 static_cast<DWord>(area.height));
        VX3260_DisplayArea_API(static_cast<DWord>(area.x), static_cast<DWord>(area.y),
                               static_cast<DWord>(area.width), static_cast<DWord>(area.height),
                               static_cast<DWord>(mode), base, 1);
        return done();
    }
    // Refreshes the whole panel with mode 0 and loads no pixels first.
    vx3260::Result<void> clear() override {
        VX3260_DisplayArea_API(0, 0, Sys_info->uiWidth, Sys_info->uiHeight, 0,
                               Sys_info->uiImageBufBase, 1);
        return done();
    }
    vx3260::Result<int> temperature() override {
        // The status is checked before the argument is read, so a failed request gives an error
        // and not the initial zero as a temperature.
        TempArg arg{0, 0};
        VX3260_TempCtrl_API(&arg);
        if (status != 0)
            return scsi_failure();
        return int{arg.ucSetTemp};
    }
    void release() override {}

  private:
    // The device layer leaves the SCSI status of its last request in `status`.
    static vx3260::Error scsi_failure() {
        return vx3260::fail("SCSI status " + std::to_string(status));
    }
    // Turns the status of the latest request into a result, so it has to be called before another
    // request replaces that status.
    static vx3260::Result<void> done() {
        if (status != 0)
            return scsi_failure();
        return {};
    }

    std::vector<Byte> rect_;
};

// Counts refreshes and remembers when the panel last changed to a value.
struct Watch : vx3260emu::Observer {
    // Guards first_pixel and at. The counter is atomic instead, so that the driver threads can
    // poll it without taking the lock.
    std::mutex mutex;
    std::atomic<long> refreshes{0};
    std::uint8_t first_pixel = 0;
    steady_clock::time_point at;
    void request(const vx3260emu::LogEntry&) override {}
    void refreshed(std::span<const std::uint8_t> panel, std::uint32_t, std::uint32_t) override {
        std::lock_guard lock(mutex);
        first_pixel = panel[0];
        at = steady_clock::now();
        // Counted while the lock is held: a thread that sees the new count and then takes the
        // mutex finds the time of that refresh already stored.
        ++refreshes;
    }
};

// Finds the line by its prefix, so the field is passed with its colon. For "VmRSS:   5120 kB" atol
// skips the blanks, stops at the unit and gives 5120. The result is -1 when no line matches.
long status_kb(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(field, 0) == 0)
            return std::atol(line.c_str() + std::strlen(field));
    return -1;
}

// User plus system time of the whole process, so the emulator and the driver thread are counted
// along with the player.
double cpu_seconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Names and directory are inserted without escaping, so they must not contain XML markup
// characters.
std::string playlist(const std::string& dir, const std::vector<std::string>& names, int dwell) {
    std::string s =
        "<signage><epd><image_path>" + dir + "/</image_path><dwell_time>" + std::to_string(dwell) +
        "</dwell_time><waveform_mode>2</waveform_mode><en_slide_show>1</en_slide_show><image_name>";
    for (const auto& n : names)
        s += "<img>" + n + "</img>";
    return s + "</image_name></epd></signage>";
}

// The temporary stream is destroyed at the end of its statement, which flushes and closes the file
// before the rename. The new name is in the same directory, so the rename replaces the target in
// one step and a reader sees either the old text or the new one, not a half-written file.
void put(const std::string& path, const std::string& text) {
    std::ofstream(path + ".new") << text;
    std::filesystem::rename(path + ".new", path);
}

// Everything a Player needs, wired to the emulator. The constructor also sets the device layer's
// globals (fd, p_hdr, Sys_info), so only one Bench can be in use at a time; each mode builds one.
struct Bench {
    std::string dir;
    vx3260emu::Config config;
    std::unique_ptr<vx3260emu::Controller> controller;
    Watch watch;
    EmulatedPanel panel;
    testkit::PgmPictureSource pictures;
    StdoutLog log;
    SystemClock clock;
    SystemdNotifier notifier;

    Bench(unsigned w, unsigned h) {
        // mkdtemp writes the final name over the X characters, so this has to be a writable array
        // and not a pointer to a literal.
        char name[] = "/tmp/vx3260-bench-player-XXXXXX";
        dir = mkdtemp(name);
        config.panel_width = w;
        config.panel_height = h;
        config.log_capacity = 0;
        controller = std::make_unique<vx3260emu::Controller>(config);
        // Set before the emulator is attached, so that no refresh can go uncounted.
        controller->set_observer(&watch);
        // The handler captures this, so the Bench must stay at its address as long as requests can
        // arrive.
        fd = vx3260emu::attach([this](sg_io_hdr_t& hdr) { return controller->handle(hdr); });
        // The order matters: the information request needs the attached descriptor and the header,
        // and Sys_info must point to memory before the call fills it.
        p_hdr = init_io_hdr();
        Sys_info = static_cast<SystemInfo*>(std::calloc(1, sizeof(SystemInfo)));
        VX3260_SysInfo_API(Sys_info);
        const Size size{static_cast<int>(w), static_cast<int>(h)};
        // Blocks in steps of 16 gray values: x 0x35 and y 0x12 give 0x27, masked to 0x20.
        testkit::write_pgm_file(dir + "/a.pgm", size, [](int x, int y) {
            return static_cast<unsigned char>((x ^ y) & 0xf0);
        });
        // A ramp from left to right made for a width of 1600: x 800 gives 127 and x 1599 gives
        // 254. On panels much wider than that the cast wraps round to dark again.
        testkit::write_pgm_file(dir + "/b.pgm", size, [](int x, int) {
            return static_cast<unsigned char>(x * 255 / 1600);
        });
        // Horizontal bands, 32 rows of black and then 32 rows of white.
        testkit::write_pgm_file(dir + "/c.pgm", size,
                                [](int, int y) { return y % 64 < 32 ? 0x00 : 0xff; });
    }
    ~Bench() {
        // The overload with an error code does not throw on a failed removal, which matters in a
        // destructor.
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }
};

// Measures from just before a new playlist is written to the time the observer stored for the
// refresh. The dwell of an hour keeps the slide show's own timer from causing refreshes in
// between. At least one change is needed, as the report reads the first and last sample.
int latency(int changes) {
    Bench b(1600, 1200);
    put(b.dir + "/playlist.xml", playlist(b.dir, {"a.pgm"}, 3600));
    PlayerOptions options;
    options.playlist = b.dir + "/playlist.xml";
    Player player(options, b.panel, b.pictures, b.clock, b.log, b.notifier);
    std::vector<double> ms;
    // run() occupies the calling thread until a stop is requested, so the changes are made from a
    // second thread.
    std::thread driver([&] {
        // The 1 ms polling does not blur the figures, since the end time comes from the observer
        // and not from this loop.
        auto wait_refreshes = [&](long n) {
            while (b.watch.refreshes < n)
                std::this_thread::sleep_for(1ms);
        };
        wait_refreshes(1);
        for (int i = 0; i < changes; ++i) {
            // Alternate pictures so that every change is sent.
            const char* next = i % 2 == 0 ? "c.pgm" : "a.pgm";
            // Read before the change is made, so the wait below ends with a refresh that came
            // after this point.
            const long before = b.watch.refreshes;
            // Spaces the changes apart; it lies before t0 and so is not part of the figure.
            std::this_thread::sleep_for(300ms);
            const auto t0 = steady_clock::now();
            put(b.dir + "/playlist.xml", playlist(b.dir, {next}, 3600));
            wait_refreshes(before + 1);
            // The refresh callback writes the time on another code path, so it is read under the
            // same lock.
            std::lock_guard lock(b.watch.mutex);
            ms.push_back(duration<double, std::milli>(b.watch.at - t0).count());
        }
        player.request_stop();
    });
    player.run();
    // The driver fills ms, so the samples may be touched only after the join.
    driver.join();
    // Sorted, the first and last entries are the extremes and the middle index is the median; with
    // 20 samples that is index 10, the upper of the two middle ones.
    std::sort(ms.begin(), ms.end());
    std::fprintf(stderr,
                 "playlist change -> new picture refreshed on the emulated panel (1600x1200, "
                 "settle %lld ms)\n"
                 "changes %zu   min %.1f ms   median %.1f ms   max %.1f ms\n",
                 static_cast<long long>(options.settle.count()), ms.size(), ms.front(),
                 ms[ms.size() / 2], ms.back());
    return 0;
}

// Takes the first 100 refreshes as warm-up and compares resident memory from there with the end.
// With fewer than 100 pictures asked for, it still runs until 100.
int memory(long pictures, unsigned w, unsigned h) {
    Bench b(w, h);
    put(b.dir + "/playlist.xml", playlist(b.dir, {"a.pgm", "b.pgm", "c.pgm"}, 0));
    PlayerOptions options;
    options.playlist = b.dir + "/playlist.xml";
    Player player(options, b.panel, b.pictures, b.clock, b.log, b.notifier);
    long rss_100 = 0, hwm_100 = 0;
    const auto t0 = steady_clock::now();
    std::thread driver([&] {
        while (b.watch.refreshes < 100)
            std::this_thread::sleep_for(1ms);
        rss_100 = status_kb("VmRSS:");
        hwm_100 = status_kb("VmHWM:");
        while (b.watch.refreshes < pictures)
            std::this_thread::sleep_for(1ms);
        player.request_stop();
    });
    player.run();
    driver.join();
    // Read while the Bench and the Player still exist, so their buffers count at both points.
    const long rss_end = status_kb("VmRSS:"), hwm_end = status_kb("VmHWM:");
    // Covers the whole run with its warm-up. The average in the report divides by the refreshes
    // that really happened, which may be more than asked for, as the player can finish another
    // before it stops.
    const double s = duration<double>(steady_clock::now() - t0).count();
    std::fprintf(stderr,
                 "pictures %ld (%ux%u, dwell 0, three pictures) in %.1f s, %.2f ms each\n"
                 "VmRSS after 100: %ld kB   at the end: %ld kB   growth %ld kB\n"
                 "VmHWM after 100: %ld kB   at the end: %ld kB\n",
                 b.watch.refreshes.load(), w, h, s,
                 s * 1000 / static_cast<double>(b.watch.refreshes.load()), rss_100, rss_end,
                 rss_end - rss_100, hwm_100, hwm_end);
    // Only the growth of VmRSS decides the exit status; the peak values are just printed.
    return rss_end - rss_100 <= 1024 ? 0 : 1;
}

// Starts counting at the first refresh, which leaves loading the playlist and the first picture
// out of the CPU figure.
int idle(int seconds, int dwell) {
    Bench b(1600, 1200);
    put(b.dir + "/playlist.xml", playlist(b.dir, {"a.pgm", "b.pgm", "c.pgm"}, dwell));
    PlayerOptions options;
    options.playlist = b.dir + "/playlist.xml";
    Player player(options, b.panel, b.pictures, b.clock, b.log, b.notifier);
    double cpu_at_first = 0;
    long first = 0;
    std::thread driver([&] {
        while (b.watch.refreshes < 1)
            std::this_thread::sleep_for(1ms);
        cpu_at_first = cpu_seconds();
        first = b.watch.refreshes;
        std::this_thread::sleep_for(std::chrono::seconds{seconds});
        player.request_stop();
    });
    player.run();
    driver.join();
    // Excludes the first picture. With 20 s and a dwell of 2 s about 10 remain; a dwell longer
    // than the window can leave 0, which the report handles without dividing.
    const long shown = b.watch.refreshes - first;
    const double cpu = cpu_seconds() - cpu_at_first;
    std::fprintf(stderr,
                 "%d s with a %d s dwell (1600x1200): %ld pictures, CPU %.1f ms in all, %.1f ms "
                 "per picture\n",
                 seconds, dwell, shown, cpu * 1000,
                 shown ? cpu * 1000 / static_cast<double>(shown) : 0.0);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    const std::string what = argc > 1 ? argv[1] : "";
    // The loop takes its signals through signalfd; so does every thread here.
    sigset_t mask;
    sigemptyset(&mask);
    for (int s : {SIGTERM, SIGINT, SIGHUP})
        sigaddset(&mask, s);
    // Has to come before any thread is started, because new threads inherit the mask. A thread
    // without it could receive SIGTERM with the default action and end the process.
    pthread_sigmask(SIG_BLOCK, &mask, nullptr);
    // Done before a mode starts, so that lines printed on standard output do not mix with the
    // figures or cost terminal time.
    if (!std::freopen("/dev/null", "w", stdout))
        return 1;
    if (what == "latency")
        return latency(argc > 2 ? std::atoi(argv[2]) : 20);
    if (what == "memory") {
        unsigned w = 1600, h = 1200;
        // Both numbers must parse; "1600" alone ends with status 2.
        if (argc > 3 && std::sscanf(argv[3], "%ux%u", &w, &h) != 2)
            return 2;
        return memory(argc > 2 ? std::atol(argv[2]) : 10000, w, h);
    }
    if (what == "idle")
        return idle(argc > 2 ? std::atoi(argv[2]) : 20, argc > 3 ? std::atoi(argv[3]) : 2);
    std::fprintf(stderr, "usage: bench_player latency [CHANGES] | memory [PICTURES] [WxH] | idle "
                         "[SECONDS] [DWELL]\n");
    return 2;
}
