// A progress bar for long transfers: drawn on standard error when it is a
// terminal (rate and time left, at most ten times a second), nothing otherwise.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "vx3260/device/connection.h"

namespace vx3260::cli {

class ProgressBar {
  public:
    // `label` names the transfer ("flash read"). Draws only when standard
    // error is a terminal.
    explicit ProgressBar(std::string label);
    ~ProgressBar();
    ProgressBar(const ProgressBar&) = delete;
    ProgressBar& operator=(const ProgressBar&) = delete;

    // The callback for the device operations; the bar must outlive it.
    device::Progress callback();
    // Ends the bar's line (after the last update, or when the transfer failed).
    void finish();

  private:
    void update(std::uint64_t done, std::uint64_t total);
    void draw(std::uint64_t done, std::uint64_t total);

    std::string label_;
    bool active_;
    bool drawn_ = false;
    std::uint64_t done_ = 0;
    std::uint64_t total_ = 0;
    std::chrono::steady_clock::time_point start_;
    std::chrono::steady_clock::time_point last_draw_;
};

// "1.5 MB/s", "820 kB/s"
std::string rate_text(double bytes_per_second);
// "0:07", "12:30", "1:02:03"
std::string duration_text(double seconds);

} // namespace vx3260::cli
