// Stand-ins for tests and benchmarks.
#include "vx3260/player/testkit.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "pgm_file.h"

namespace vx3260::player::testkit {

// Pictures are not scaled: anything but the panel's exact size is an error. The options only
// reorder pixels, and raw_data is freed on each return after the read.
Result<Frame> PgmPictureSource::load(const std::string& path, const PictureOptions& options,
                                     Size panel) {
    std::FILE* f = std::fopen(path.c_str(), "rbe");
    if (!f)
        return fail("cannot open " + path + ": " + std::strerror(errno));
    // Zeroed, so that raw_data is null for the check below if read_pgm stores nothing.
    PGM_File pgm{};
    read_pgm(f, &pgm);
    std::fclose(f);
    if (!pgm.raw_data || pgm.width != panel.width || pgm.height != panel.height) {
        // Also reached with a null raw_data, which free accepts.
        std::free(pgm.raw_data);
        return fail(path + ": not a binary PGM of " + std::to_string(panel.width) + "x" +
                    std::to_string(panel.height));
    }
    const auto w = static_cast<std::size_t>(panel.width),
               h = static_cast<std::size_t>(panel.height);
    Frame frame;
    frame.size = panel;
    frame.pixels.resize(w * h);
    if (!options.mirror && !options.flip) {
        std::copy_n(pgm.raw_data, w * h, frame.pixels.begin());
        std::free(pgm.raw_data);
        return frame;
    }
    for (std::size_t y = 0; y < h; ++y) {
        // Source and target rows mirror each other: with h = 4 and flip set, row 0 is read from
        // row 3 and row 3 from row 0. The columns do the same for mirror, so both options together
        // turn the picture by 180 degrees.
        const std::size_t from_row = options.flip ? h - 1 - y : y;
        for (std::size_t x = 0; x < w; ++x) {
            const std::size_t from_x = options.mirror ? w - 1 - x : x;
            frame.pixels[y * w + x] = pgm.raw_data[from_row * w + from_x];
        }
    }
    std::free(pgm.raw_data);
    return frame;
}

// The content starts as all 0xff, the same state that clear() leaves.
RecordingPanel::RecordingPanel(Size size) : size_(size) {
    content_.size = size;
    content_.pixels.assign(
        static_cast<std::size_t>(size.width) * static_cast<std::size_t>(size.height), 0xff);
}

// The common path of show(), clear() and temperature(): it logs the line, wakes wait_for() and
// applies the failure set by fail_after(). It locks mutex_ itself, so callers must not hold it.
Result<void> RecordingPanel::command(const std::string& line) {
    std::lock_guard lock(mutex_);
    // The count stays at 0 once it gets there, so later commands keep failing until fail_after()
    // sets another value. A negative count never fails.
    if (fail_after_ == 0) {
        commands_.push_back(line + " failed");
        changed_.notify_all();
        return fail("the controller is gone (no such device)");
    }
    if (fail_after_ > 0)
        --fail_after_;
    commands_.push_back(line);
    changed_.notify_all();
    return {};
}

// One show is two commands, "load" and "refresh", with the hook, the delay and the content change
// between them. After fail_after(1) the load passes and the refresh fails, with the content
// already changed.
Result<void> RecordingPanel::show(const Frame& frame, Rect area, int mode) {
    // The frame always covers the whole panel and `area` picks the part to use. Touching the edge
    // is allowed: on a panel 100 wide, x = 60 with width 40 gives 100, which is not above 100.
    if (frame.size != size_ || area.x < 0 || area.y < 0 || area.x + area.width > size_.width ||
        area.y + area.height > size_.height)
        return fail("show: rectangle outside the panel");
    // Copied under the lock and used outside it, so the hook can call the panel's own methods and
    // the sleep doesn't block readers.
    std::function<void()> hook;
    std::chrono::milliseconds time{};
    {
        std::lock_guard lock(mutex_);
        hook = during_show_;
        time = show_time_;
    }
    // An area 8 wide and 4 high at x = 16, y = 2 is logged as "load 8x4+16+2".
    const std::string load = "load " + std::to_string(area.width) + "x" +
                             std::to_string(area.height) + "+" + std::to_string(area.x) + "+" +
                             std::to_string(area.y);
    if (Result<void> r = command(load); !r.ok())
        return r;
    // At this point the load is logged but content() still returns the old picture.
    if (hook)
        hook();
    if (time.count() > 0)
        std::this_thread::sleep_for(time);
    {
        std::lock_guard lock(mutex_);
        // Frame and content have the same layout, so one offset serves both: at width 100, x = 10
        // and y = 2 it is 210. Pixels outside the area keep their old values.
        for (int y = area.y; y < area.y + area.height; ++y) {
            const auto row = static_cast<std::size_t>(y) * static_cast<std::size_t>(size_.width);
            std::copy_n(frame.pixels.begin() +
                            static_cast<long>(row + static_cast<std::size_t>(area.x)),
                        area.width,
                        content_.pixels.begin() +
                            static_cast<long>(row + static_cast<std::size_t>(area.x)));
        }
        // Counted before the refresh, so a show whose refresh fails is included.
        ++shows_;
    }
    return command("refresh " + std::to_string(area.width) + "x" + std::to_string(area.height) +
                   "+" + std::to_string(area.x) + "+" + std::to_string(area.y) + " mode " +
                   std::to_string(mode));
}

Result<void> RecordingPanel::clear() {
    Result<void> r = command("clear");
    // A failed clear leaves the content as it was. The lock is taken only now because command()
    // needed it.
    if (r.ok()) {
        std::lock_guard lock(mutex_);
        std::fill(content_.pixels.begin(), content_.pixels.end(), 0xff);
    }
    return r;
}

// The reading is fixed, but the request is logged and uses up one command of fail_after() like the
// others.
Result<int> RecordingPanel::temperature() {
    if (Result<void> r = command("temperature"); !r.ok())
        return Error{r.error()};
    return 25;
}

// Logged directly, not through command(), so it can't fail and doesn't lower the fail_after()
// count.
void RecordingPanel::release() {
    std::lock_guard lock(mutex_);
    commands_.push_back("release");
    changed_.notify_all();
}

// The number of commands that still succeed: with 2, two pass and the third is logged with "
// failed" added.
void RecordingPanel::fail_after(int commands) {
    std::lock_guard lock(mutex_);
    fail_after_ = commands;
}

// An empty function removes the hook. A show that has already copied the old one still runs it.
void RecordingPanel::during_show(std::function<void()> hook) {
    std::lock_guard lock(mutex_);
    during_show_ = std::move(hook);
}

void RecordingPanel::set_show_time(std::chrono::milliseconds time) {
    std::lock_guard lock(mutex_);
    show_time_ = time;
}

std::vector<std::string> RecordingPanel::commands() const {
    std::lock_guard lock(mutex_);
    return commands_;
}

Frame RecordingPanel::content() const {
    std::lock_guard lock(mutex_);
    return content_;
}

int RecordingPanel::shows() const {
    std::lock_guard lock(mutex_);
    return shows_;
}

// The predicate is tried at once, then after each logged command, and a last time at the timeout;
// its last answer is returned. It runs with mutex_ held, so it must use only the list it is given
// and not call the panel.
bool RecordingPanel::wait_for(const std::function<bool(const std::vector<std::string>&)>& pred,
                              std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return pred(commands_); });
}

void RecordingLog::write(Level level, std::string_view message) {
    std::lock_guard lock(mutex_);
    lines_.push_back(std::string(to_string(level)) + ": " + std::string(message));
    changed_.notify_all();
}

std::vector<std::string> RecordingLog::lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
}

// Lines written before the call count too, so a message that came early is not missed.
bool RecordingLog::wait_for(const std::string& part, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] {
        return std::any_of(lines_.begin(), lines_.end(),
                           [&](const std::string& l) { return l.find(part) != std::string::npos; });
    });
}

// Counts lines, not occurrences: a line holding `part` twice adds one. An empty `part` matches
// every line.
std::size_t RecordingLog::count(const std::string& part) const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(
        std::count_if(lines_.begin(), lines_.end(),
                      [&](const std::string& l) { return l.find(part) != std::string::npos; }));
}

std::vector<std::string> RecordingNotifier::messages() const {
    std::lock_guard lock(mutex_);
    return messages_;
}

void RecordingNotifier::add(std::string message) {
    std::lock_guard lock(mutex_);
    messages_.push_back(std::move(message));
}

// The offset is fixed here and time then runs at its normal pace. Made at 12:00 with a start of
// 06:00, the shift is minus six hours, and ten minutes later now() gives 06:10.
ShiftedClock::ShiftedClock(TimePoint start) : shift_(start - std::chrono::system_clock::now()) {}

TimePoint ShiftedClock::now() const {
    return std::chrono::system_clock::now() + shift_;
}

// The picture is built under a temporary name and renamed, so a reader that watches `path` doesn't
// meet a half-written file. The name differs only by a suffix, which keeps both in one folder, as
// rename can't cross file systems.
void write_pgm_file(const std::string& path, Size size,
                    const std::function<unsigned char(int, int)>& fill) {
    const std::string temporary = path + ".part";
    std::FILE* f = std::fopen(temporary.c_str(), "wbe");
    if (!f)
        return;
    // One byte per pixel follows the header: a 3x2 picture is 11 bytes of header and 6 of pixels.
    std::fprintf(f, "P5\n%d %d\n255\n", size.width, size.height);
    std::vector<unsigned char> row(static_cast<std::size_t>(size.width));
    for (int y = 0; y < size.height; ++y) {
        for (int x = 0; x < size.width; ++x)
            row[static_cast<std::size_t>(x)] = fill(x, y);
        std::fwrite(row.data(), 1, row.size(), f);
    }
    // fflush hands stdio's buffer to the kernel and fsync then sends it to the disk; fsync alone
    // would miss what is still buffered. Both come before the rename that makes the file visible.
    std::fflush(f);
    fsync(fileno(f));
    std::fclose(f);
    std::rename(temporary.c_str(), path.c_str());
}

} // namespace vx3260::player::testkit
