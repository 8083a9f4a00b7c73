/*
 * Draws one line on standard error, driven solely by the transfer's own progress calls: there is
 * no timer, so the line stands still while no call comes. The lambda from callback() leads to
 * update(), which limits the redraws, and on to draw(), which builds the line. drawn_ links these
 * to finish(): the first draw sets it, and only then is there an open line to end.
 */
#include "progress.h"

#include <cmath>
#include <cstdio>
#include <unistd.h>

namespace vx3260::cli {

namespace {

constexpr auto kRedraw = std::chrono::milliseconds(100);
constexpr int kBarWidth = 30;

} // namespace

ProgressBar::ProgressBar(std::string label)
    : label_(std::move(label)), active_(::isatty(STDERR_FILENO) == 1),
      start_(std::chrono::steady_clock::now()) {}

ProgressBar::~ProgressBar() {
    finish();
}

device::Progress ProgressBar::callback() {
    // An empty callback leaves drawn_ false, so finish() writes nothing either.
    if (!active_)
        return {};
    return [this](std::uint64_t done, std::uint64_t total) { update(done, total); };
}

void ProgressBar::update(std::uint64_t done, std::uint64_t total) {
    done_ = done;
    total_ = total;
    const auto now = std::chrono::steady_clock::now();
    // The first and the last state are always drawn.
    if (drawn_ && done < total && now - last_draw_ < kRedraw)
        return;
    last_draw_ = now;
    draw(done, total);
}

void ProgressBar::draw(std::uint64_t done, std::uint64_t total) {
    drawn_ = true;
    // An empty transfer counts as complete, which avoids 0/0. For 1 of 3 bytes the fraction is
    // 0.333: 9 of 30 cells filled, 33%.
    const double fraction =
        total == 0 ? 1.0 : static_cast<double>(done) / static_cast<double>(total);
    const int filled = static_cast<int>(fraction * kBarWidth);
    std::string bar(static_cast<std::size_t>(filled), '#');
    bar.resize(kBarWidth, '.');
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    std::string rate = "-", left = "-:--";
    // The rate is the average since the bar was constructed. With nothing done it would be zero
    // and could not divide the remainder, so the placeholders stay.
    if (elapsed > 0 && done > 0) {
        const double per_second = static_cast<double>(done) / elapsed;
        rate = rate_text(per_second);
        left = duration_text(static_cast<double>(total - done) / per_second);
    }
    // \r and clear to the end of the line: the line is redrawn in place.
    std::fprintf(stderr, "\r\033[K%s [%s] %3d%%  %s  %s left", label_.c_str(), bar.c_str(),
                 static_cast<int>(fraction * 100.0), rate.c_str(), left.c_str());
    std::fflush(stderr);
}

void ProgressBar::finish() {
    // The destructor calls this again after an explicit call; the cleared flag prevents a second
    // newline.
    if (!drawn_)
        return;
    std::fputc('\n', stderr);
    std::fflush(stderr);
    drawn_ = false;
    active_ = false;
}

std::string rate_text(double bytes_per_second) {
    char buf[32];
    if (bytes_per_second >= 1e6)
        std::snprintf(buf, sizeof buf, "%.1f MB/s", bytes_per_second / 1e6);
    else
        std::snprintf(buf, sizeof buf, "%.0f kB/s", bytes_per_second / 1e3);
    return buf;
}

std::string duration_text(double seconds) {
    // Rounded before it is split, so 59.6 s gives "1:00" and not "0:60".
    const long s = std::lround(seconds < 0 ? 0 : seconds);
    char buf[32];
    if (s >= 3600)
        std::snprintf(buf, sizeof buf, "%ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
    else
        std::snprintf(buf, sizeof buf, "%ld:%02ld", s / 60, s % 60);
    return buf;
}

} // namespace vx3260::cli
