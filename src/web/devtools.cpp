/*
 * Sends JSON commands to the browser over a socket and sorts what comes back into replies and
 * events. Both call() and wait_until() pull messages through next(), which cuts them out of in_
 * and has fill() read more when no whole one is left. Both loops hand events to on_event, while a
 * reply reaches a caller only if its id is the one call() waits for. Once closed_ is set it stays
 * set, and send() then returns 0.
 */
#include "devtools.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>

namespace vx3260::web {

namespace {

// A message over this is a runaway: screenshots of the largest panel are
// far smaller.
constexpr std::size_t kMaxMessage = std::size_t{256} << 20;

int ms_until(Clock::time_point deadline) {
    // Rounded up: with 0.4 ms left poll() waits 1 ms, where 0 would end the wait early. A deadline
    // already past gives 0, so poll() just checks what is ready.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, 1 << 30));
}

} // namespace

int DevTools::send(const std::string& method, json params, const std::string& session) {
    if (closed_)
        return 0;
    const int id = next_id_++;
    json m = {{"id", id}, {"method", method}, {"params", std::move(params)}};
    if (!session.empty())
        m["sessionId"] = session;
    std::string text = m.dump();
    text.push_back(0);
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n =
            ::send(socket_.get(), text.data() + done, text.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            closed_ = true;
            return 0;
        }
        done += static_cast<std::size_t>(n);
    }
    return id;
}

bool DevTools::fill(Clock::time_point deadline, Ended& end) {
    pollfd p{socket_.get(), POLLIN, 0};
    const int r = ::poll(&p, 1, ms_until(deadline));
    // Here true means "look again", not "data arrived": next() rescans and the wait is worked out
    // afresh from the deadline.
    if (r < 0 && errno == EINTR)
        return true;
    if (r == 0) {
        end = Ended::timeout;
        return false;
    }
    char buf[1 << 16];
    ssize_t n = -1;
    do
        n = ::recv(socket_.get(), buf, sizeof buf, MSG_DONTWAIT);
    while (n < 0 && errno == EINTR);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        return true;
    // A recv() of 0 is the peer's close. The size tested is that before this chunk, so in_ can
    // pass the limit by up to 64 KiB.
    if (n <= 0 || in_.size() > kMaxMessage) {
        closed_ = true;
        end = Ended::closed;
        return false;
    }
    in_.append(buf, static_cast<std::size_t>(n));
    bytes_read_ += static_cast<std::size_t>(n);
    return true;
}

Ended DevTools::next(json& message, Clock::time_point deadline) {
    for (;;) {
        // Resuming at scanned_ keeps a large message that arrives in many chunks from being
        // searched from its start each time.
        const auto nul = in_.find('\0', scanned_);
        if (nul != std::string::npos) {
            message = json::parse(in_.begin(), in_.begin() + static_cast<std::ptrdiff_t>(nul),
                                  nullptr, false);
            in_.erase(0, nul + 1);
            scanned_ = 0;
            if (message.is_discarded())
                continue; // not JSON: nothing we asked for
            return Ended::message;
        }
        scanned_ = in_.size();
        // Tested only once in_ holds no whole message, so those received before the close are
        // still delivered.
        if (closed_)
            return Ended::closed;
        Ended end = Ended::message;
        if (!fill(deadline, end))
            return end;
    }
}

Result<json> DevTools::call(const std::string& method, json params, const std::string& session,
                            Clock::time_point deadline) {
    const int id = send(method, std::move(params), session);
    if (id == 0) {
        last_end_ = Ended::closed;
        return fail("the browser has gone");
    }
    json m;
    for (;;) {
        last_end_ = next(m, deadline);
        if (last_end_ == Ended::timeout)
            return fail(method + ": no answer in time");
        if (last_end_ == Ended::closed)
            return fail("the browser has gone");
        if (!m.is_object())
            continue;
        if (const auto i = m.find("id"); i != m.end()) {
            // The reply to an earlier send() or to a call() that stopped waiting.
            if (!i->is_number_integer() || i->get<long long>() != id)
                continue;
            if (const auto e = m.find("error"); e != m.end()) {
                const auto text = e->is_object() ? e->value("message", std::string("error"))
                                                 : std::string("error");
                return fail(method + ": " + text);
            }
            const auto r = m.find("result");
            return r != m.end() ? *r : json::object();
        }
        if (m.contains("method") && on_event)
            on_event(m);
        // last_end_ stays Ended::message here, which tells giving up from a timeout or a close.
        if (give_up && give_up())
            return fail(method + ": given up");
    }
}

Ended DevTools::wait_until(const std::function<bool()>& done, Clock::time_point deadline) {
    json m;
    // Tested before reading, so a condition that already holds returns at once, even past the
    // deadline.
    while (!done()) {
        last_end_ = next(m, deadline);
        if (last_end_ != Ended::message)
            return last_end_;
        if (m.is_object() && !m.contains("id") && m.contains("method") && on_event)
            on_event(m);
    }
    last_end_ = Ended::message;
    return last_end_;
}

} // namespace vx3260::web
