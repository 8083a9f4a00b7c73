// The worker thread of the preparation stage.
#include "prepare.h"

#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "event_loop.h"

namespace vx3260::player {

// Runs queued jobs one after another on a worker thread and hands their results to the event loop.
// submit() appends under the mutex and wakes the worker; work_loop() runs each job it takes with
// the mutex released, stores the result in done_ and then writes the eventfd, and take_done()
// empties both. open() must come before the first submit(), because the worker writes to the
// descriptor it creates. file_id() stands apart and condenses a stat result into a comparable
// value.
std::optional<FileId> file_id(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return std::nullopt;
    FileId id;
    id.device = static_cast<std::uint64_t>(st.st_dev);
    id.inode = static_cast<std::uint64_t>(st.st_ino);
    id.size = static_cast<std::int64_t>(st.st_size);
    // Seconds and nanoseconds fold into one count: 5 s and 7 ns become 5000000007.
    id.mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 +
                  static_cast<std::int64_t>(st.st_mtim.tv_nsec);
    return id;
}

Preparer::~Preparer() {
    stop();
}

Result<void> Preparer::open() {
    ready_.reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!ready_)
        return fail(std::strerror(errno));
    return {};
}

Preparer::Ticket Preparer::submit(Work work) {
    std::lock_guard lock(mutex_);
    const Ticket ticket = next_ticket_++;
    queue_.push_back(Job{ticket, std::move(work)});
    // Started on first use, from the loop's thread: it inherits the loop's
    // signal mask, so the stop and reload signals still reach the loop.
    if (!worker_.joinable() && !stopping_)
        worker_ = std::thread([this] { work_loop(); });
    wake_.notify_one();
    return ticket;
}

void Preparer::cancel(Ticket ticket) {
    std::lock_guard lock(mutex_);
    std::erase_if(queue_, [&](const Job& j) { return j.ticket == ticket; });
}

std::vector<Preparer::Done> Preparer::take_done() {
    // Drained before the results are taken: one posted in between leaves the eventfd readable
    // again, at worst for an empty list. The other order could swallow the signal of a result left
    // behind.
    drain(ready_.get());
    std::lock_guard lock(mutex_);
    return std::exchange(done_, {});
}

void Preparer::stop(const std::function<void()>& interrupt) {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        queue_.clear();
        wake_.notify_one();
    }
    if (interrupt)
        interrupt();
    if (worker_.joinable())
        worker_.join();
}

void Preparer::work_loop() {
    for (;;) {
        Job job;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
            if (stopping_)
                return;
            job = std::move(queue_.front());
            queue_.pop_front();
        }
        Made made = job.work(stopping_);
        {
            std::lock_guard lock(mutex_);
            done_.push_back(Done{job.ticket, std::move(made)});
        }
        const std::uint64_t one = 1;
        if (::write(ready_.get(), &one, sizeof one) < 0) {
            // Only a counter at its limit refuses, and then the loop is awake anyway.
        }
    }
}

} // namespace vx3260::player
