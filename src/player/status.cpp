// The status model shared by the loop and the status server.
#include "vx3260/player/status.h"

namespace vx3260::player {

void StatusBoard::add_warning(std::string line) {
    update([&](StatusSnapshot& s) {
        s.warnings.push_back(std::move(line));
        while (s.warnings.size() > history_)
            s.warnings.pop_front();
    });
}

StatusSnapshot StatusBoard::get() const {
    std::lock_guard lock(mutex_);
    return snapshot_;
}

StatusSnapshot StatusBoard::wait_frame(std::uint64_t seen, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    ++waiting_;
    changed_.wait_for(lock, timeout, [&] { return closed_ || snapshot_.frame_seq != seen; });
    --waiting_;
    return snapshot_;
}

void StatusBoard::close() {
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
    }
    changed_.notify_all();
}

std::size_t StatusBoard::waiting() const {
    std::lock_guard lock(mutex_);
    return waiting_;
}

} // namespace vx3260::player
