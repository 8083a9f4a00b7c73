// Stand-ins for the picture pipeline and the controller, for tests and
// benchmarks that run the player in-process.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "vx3260/player/device.h"
#include "vx3260/player/log.h"
#include "vx3260/player/notify.h"
#include "vx3260/player/schedule.h"

namespace vx3260::player::testkit {

// Binary PGM files of exactly the panel's size (the project's PGM module),
// mirrored and flipped as the options say. Fit, dither and mode are not
// applied: the pixels go to the panel as they are.
class PgmPictureSource final : public PictureSource {
  public:
    Result<Frame> load(const std::string& path, const PictureOptions& options, Size panel) override;
};

// A controller that keeps the panel's content in memory and writes one line
// per command: "show WxH+X+Y mode M", "clear", "temperature", "release".
// Thread-safe, so a test can watch it while the player runs.
class RecordingPanel final : public Panel {
  public:
    explicit RecordingPanel(Size size);

    Size size() const override { return size_; }
    Result<void> show(const Frame& frame, Rect area, int mode) override;
    Result<void> clear() override;
    Result<int> temperature() override;
    void release() override;

    // After this many more commands every command fails as if the
    // controller had been unplugged; negative: never.
    void fail_after(int commands);
    // Called inside show(), in the middle of the transfer (before the
    // picture lands), e.g. to send a signal.
    void during_show(std::function<void()> hook);
    // How long a show takes.
    void set_show_time(std::chrono::milliseconds time);

    std::vector<std::string> commands() const;
    Frame content() const;
    int shows() const;
    // Waits until pred(commands) holds; false on timeout.
    bool wait_for(const std::function<bool(const std::vector<std::string>&)>& pred,
                  std::chrono::milliseconds timeout) const;

  private:
    Result<void> command(const std::string& line);

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    Size size_;
    Frame content_;
    std::vector<std::string> commands_;
    int fail_after_ = -1;
    int shows_ = 0;
    std::function<void()> during_show_;
    std::chrono::milliseconds show_time_{0};
};

// Log lines kept in memory, thread-safe.
class RecordingLog final : public LogSink {
  public:
    void write(Level level, std::string_view message) override;
    std::vector<std::string> lines() const;
    bool wait_for(const std::string& part, std::chrono::milliseconds timeout) const;
    std::size_t count(const std::string& part) const;

  private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<std::string> lines_;
};

// A notifier that keeps what it is told.
class RecordingNotifier final : public Notifier {
  public:
    std::optional<std::chrono::microseconds> watchdog_interval() override { return interval; }
    void ready() override { add("READY=1"); }
    void reloading() override { add("RELOADING=1"); }
    void stopping() override { add("STOPPING=1"); }
    void status(std::string_view text) override { add("STATUS=" + std::string(text)); }
    void watchdog() override { add("WATCHDOG=1"); }
    std::vector<std::string> messages() const;

    std::optional<std::chrono::microseconds> interval;

  private:
    void add(std::string message);
    mutable std::mutex mutex_;
    std::vector<std::string> messages_;
};

// The real clock moved to another start: it shows `start` when made and
// runs on at the real pace, so timers and schedules agree.
class ShiftedClock final : public Clock {
  public:
    explicit ShiftedClock(TimePoint start);
    TimePoint now() const override;

  private:
    std::chrono::system_clock::duration shift_;
};

// Writes a binary PGM of the given size filled by fill(x, y); through a
// temporary name and a rename, so a watcher sees it complete.
void write_pgm_file(const std::string& path, Size size,
                    const std::function<unsigned char(int, int)>& fill);

} // namespace vx3260::player::testkit
