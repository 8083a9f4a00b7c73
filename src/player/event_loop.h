// What wakes the player: descriptors, each registered once with the handler
// that runs when it is readable, and for a socket that has something to
// send, the one that runs when it is writable.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>

#include "vx3260/common/result.h"
#include "vx3260/common/unique_fd.h"

namespace vx3260::player {

// Threading: the loop belongs to the thread that calls wait(). add() and
// remove() are called on that thread only (before the first wait, or from a
// handler); handlers run on it, one at a time, never re-entered. Another
// thread never touches the loop: it writes to an eventfd that is registered
// here like any other descriptor (Player::request_stop does).
class EventLoop {
  public:
    using Handler = std::function<void()>;

    // The epoll instance. Failures here and below are what errno said
    // ("Too many open files").
    Result<void> open();

    // Runs `on_ready` whenever `fd` is readable, until remove(fd). The
    // descriptor stays owned by the caller and must outlive its
    // registration. The handler reads what is there (the descriptors are
    // level-triggered: what it leaves wakes the loop again).
    Result<void> add(int fd, Handler on_ready);
    // The same with a handler for writability, which is watched only while
    // set_writable(fd, true) says there is something to send (a socket's
    // queue). An error or hang-up on the descriptor runs on_ready.
    Result<void> add(int fd, Handler on_ready, Handler on_writable);
    Result<void> set_writable(int fd, bool wanted);
    void remove(int fd);

    // Sleeps until at least one descriptor is readable, then runs the
    // handlers of those that are, in the order the kernel reports them. A
    // signal that interrupts the sleep is no error (nothing runs).
    Result<void> wait();

  private:
    struct Source {
        int fd = -1;
        Handler on_ready;
        Handler on_writable;
        bool writable_wanted = false;
    };
    unique_fd epoll_;
    // By id rather than by descriptor: a handler that removes a source
    // makes the rest of the same batch skip it, even if its number is
    // reused meanwhile.
    std::map<std::uint64_t, Source> sources_;
    std::uint64_t next_id_ = 1;
};

// Timers (timerfd) and counters (eventfd) as the loop uses them.
//
// Sets the timer to end `wait` from now; a wait of 0 or less is the
// shortest one (1 ns): a zero would disarm the timer. With `repeat` it
// ends again every `wait` after that.
void set_timer(int fd, std::chrono::nanoseconds wait, bool repeat = false);
void disarm_timer(int fd);
// Takes the count of a timer or a counter; false when there was none
// (errno says why: EAGAIN, or ECANCELED for a wall-clock timer whose clock
// was set).
bool drain(int fd);

} // namespace vx3260::player
