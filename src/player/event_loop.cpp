// The player's descriptors and their handlers, on epoll.
#include "event_loop.h"

#include <sys/epoll.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

namespace vx3260::player {

namespace {

// The line of a failed call: what errno says.
Error system_error() {
    return fail(std::strerror(errno));
}

} // namespace

Result<void> EventLoop::open() {
    epoll_.reset(epoll_create1(EPOLL_CLOEXEC));
    if (!epoll_)
        return system_error();
    return {};
}

Result<void> EventLoop::add(int fd, Handler on_ready) {
    return add(fd, std::move(on_ready), Handler{});
}

Result<void> EventLoop::add(int fd, Handler on_ready, Handler on_writable) {
    // The id is used up even when epoll refuses the descriptor. The gap does no harm: ids only
    // serve for lookup, and none is given out twice.
    const std::uint64_t id = next_id_++;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = id;
    if (epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &ev) != 0)
        return system_error();
    // Stored only once the kernel has accepted the descriptor, so a failed add leaves no entry
    // behind.
    sources_.emplace(id, Source{fd, std::move(on_ready), std::move(on_writable), false});
    return {};
}

Result<void> EventLoop::set_writable(int fd, bool wanted) {
    for (auto& [id, source] : sources_) {
        if (source.fd != fd)
            continue;
        // A source without on_writable never asks for EPOLLOUT: calling an empty Handler would
        // throw, and a socket with room to send would wake the loop over and over.
        wanted = wanted && source.on_writable;
        if (source.writable_wanted == wanted)
            return {};
        epoll_event ev{};
        // EPOLL_CTL_MOD replaces the whole registration, so EPOLLIN and the id have to be given
        // again.
        ev.events = EPOLLIN | (wanted ? EPOLLOUT : 0u);
        ev.data.u64 = id;
        if (epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, fd, &ev) != 0)
            return system_error();
        // Noted only after the kernel agreed; after a failure the same call tries again instead of
        // returning early.
        source.writable_wanted = wanted;
        return {};
    }
    return fail("not a registered descriptor");
}

void EventLoop::remove(int fd) {
    for (auto it = sources_.begin(); it != sources_.end(); ++it)
        if (it->second.fd == fd) {
            epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, fd, nullptr);
            sources_.erase(it);
            return;
        }
}

Result<void> EventLoop::wait() {
    // At most 8 events per call; descriptors beyond that stay ready and are reported by a later
    // wait().
    std::array<epoll_event, 8> events{};
    const int n = epoll_wait(epoll_.get(), events.data(), static_cast<int>(events.size()), -1);
    if (n < 0)
        return errno == EINTR ? Result<void>{} : system_error();
    for (int i = 0; i < n; ++i) {
        const epoll_event& ev = events[static_cast<std::size_t>(i)];
        auto source = sources_.find(ev.data.u64);
        if (source == sources_.end())
            continue;
        // Copies: a handler may remove its own source.
        if ((ev.events & ~static_cast<std::uint32_t>(EPOLLOUT)) != 0) {
            const Handler on_ready = source->second.on_ready;
            on_ready();
            // Looked up again because on_ready may have erased the entry, which would leave the
            // old iterator dangling.
            source = sources_.find(ev.data.u64);
        }
        // The event was gathered before on_ready ran, and on_ready may have called
        // set_writable(fd, false), so the current wish decides.
        if ((ev.events & EPOLLOUT) != 0 && source != sources_.end() &&
            source->second.writable_wanted) {
            const Handler on_writable = source->second.on_writable;
            on_writable();
        }
    }
    return {};
}

void set_timer(int fd, std::chrono::nanoseconds wait, bool repeat) {
    wait = std::max(wait, std::chrono::nanoseconds{1});
    itimerspec spec{};
    spec.it_value.tv_sec = static_cast<time_t>(wait.count() / 1000000000);
    // The nanosecond part must stay below one second: 1.5 s becomes tv_sec 1 and tv_nsec
    // 500000000.
    spec.it_value.tv_nsec = static_cast<long>(wait.count() % 1000000000);
    if (repeat)
        spec.it_interval = spec.it_value;
    timerfd_settime(fd, 0, &spec, nullptr);
}

void disarm_timer(int fd) {
    const itimerspec off{};
    timerfd_settime(fd, 0, &off, nullptr);
}

bool drain(int fd) {
    std::uint64_t count = 0;
    // The read resets the count, so several expiries are taken in one call and the descriptor
    // stops being readable.
    return ::read(fd, &count, sizeof count) == static_cast<ssize_t>(sizeof count);
}

} // namespace vx3260::player
