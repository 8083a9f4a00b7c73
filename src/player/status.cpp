// The status model shared by the loop and the status server.
#include "vx3260/player/status.h"

#include <charconv>

#include "vx3260/player/status_server.h"

namespace vx3260::player {

// Keeps one snapshot that readers receive as a copy, and lets a reader sleep until the frame
// number moves. wait_frame() returns on a new frame_seq, on close() or at the timeout, and its
// caller tells them apart by comparing the copy with the number it passed in. The two warning
// methods edit the snapshot through update(). parse_listen() stands apart and splits a listen text
// into host and port.
void StatusBoard::add_warning(Warning warning) {
    update([&](StatusSnapshot& s) {
        // Copied before the move on the next line empties the warning.
        s.last_error = warning.line;
        s.warnings.push_back(std::move(warning));
        while (s.warnings.size() > history_)
            s.warnings.pop_front();
    });
}

void StatusBoard::drop_playlist_warnings() {
    update([](StatusSnapshot& s) {
        std::erase_if(s.warnings, [](const Warning& w) { return w.of_playlist; });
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

bool parse_listen(const std::string& text, std::string& host, int& port) {
    std::string port_text = text;
    host = "127.0.0.1";
    if (!text.empty() && text.front() == '[') {
        const auto close = text.find("]:");
        if (close == std::string::npos)
            return false;
        // "[::1]:8080" has "]:" at 4, so the host is the three characters from 1 and the port
        // starts at 6. Without any colon the whole text is the port.
        host = text.substr(1, close - 1);
        port_text = text.substr(close + 2);
    } else if (const auto colon = text.rfind(':'); colon != std::string::npos) {
        host = text.substr(0, colon);
        port_text = text.substr(colon + 1);
    }
    if (host.empty() || port_text.empty())
        return false;
    const auto [end, ec] =
        std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    return ec == std::errc{} && end == port_text.data() + port_text.size() && port >= 0 &&
           port <= 65535;
}

} // namespace vx3260::player
