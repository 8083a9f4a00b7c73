/*
 * Reads whole inputs under a byte limit, writes outputs either straight to a descriptor or through
 * a temporary file and a rename, and settles what a stop signal does meanwhile. note_stops
 * prepares one line a signal and sets handlers that print it and raise the signal again.
 * HoldStopSignals blocks the same signals for a stretch; its destructor prints its own line for a
 * pending one, if done() gave it any, and then restores the old mask, which lets the signal
 * through. write_output holds them while its temporary file exists.
 */
#include "files.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <iterator>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <utility>

#include "cli.h"
#include "vx3260/common/unique_fd.h"

namespace vx3260::cli {

namespace {

std::string errno_text(int e) {
    return std::generic_category().message(e);
}

// One write may take only part of the data, so the loop goes on with the rest until nothing is
// left. Empty data succeeds without a call. On a failed write errno is left for the caller's
// message.
bool write_all(int fd, std::span<const std::uint8_t> data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data = data.subspan(static_cast<std::size_t>(n));
    }
    return true;
}

// Closes `fd` now and tells whether that went well: for a file written,
// the last word on whether its bytes got there.
bool close_checked(unique_fd& fd) {
    return ::close(fd.release()) == 0;
}

// The index of an entry here is also its index in stop_lines. The order matters too: when several
// stops are pending, the destructor of HoldStopSignals names the first one found in this table.
constexpr std::pair<int, const char*> kStops[] = {
    {SIGTERM, "SIGTERM"}, {SIGINT, "SIGINT"}, {SIGHUP, "SIGHUP"}, {SIGQUIT, "SIGQUIT"}};

// The lines of note_stops, one a signal, made before the handlers are set.
std::string stop_lines[std::size(kStops)];

void on_stop(int s) {
    for (std::size_t i = 0; i < std::size(kStops); ++i)
        if (kStops[i].first == s) {
            // Only a finished string is read and handed to write(): a handler may not allocate or
            // use stdio, since it can interrupt either halfway.
            const std::string& line = stop_lines[i];
            [[maybe_unused]] const ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
        }
    // The handler was reset on entry: the signal, blocked until the handler
    // returns, then ends the tool.
    ::raise(s);
}

// A signal whose disposition is to be ignored ends nothing.
bool ignored(int s) {
    // With no new action given, sigaction only reports the current one and changes nothing.
    struct sigaction now {};
    return ::sigaction(s, nullptr, &now) == 0 && now.sa_handler == SIG_IGN;
}

} // namespace

std::vector<std::uint8_t> read_input(const std::string& path, std::uint64_t limit) {
    const bool stdin_input = path == "-";
    const std::string name = stdin_input ? "standard input" : path;
    int fd = STDIN_FILENO;
    if (stdin_input && ::isatty(STDIN_FILENO) == 1)
        fail(status::usage, "standard input is a terminal; name a FILE or pipe the bytes in");
    if (!stdin_input) {
        do
            fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        while (fd < 0 && errno == EINTR);
        if (fd < 0)
            fail(status::failed, name + ": " + errno_text(errno));
    }
    // Standard input is not ours to close, so the owner then holds -1.
    const unique_fd owned(stdin_input ? -1 : fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        fail(status::failed, name + ": " + errno_text(errno));
    // A character device passes only as standard input, as with a redirect from /dev/null; a
    // terminal there was refused above.
    if (!S_ISREG(st.st_mode) && !S_ISFIFO(st.st_mode) && !S_ISSOCK(st.st_mode) &&
        !(stdin_input && S_ISCHR(st.st_mode)))
        fail(status::failed,
             name + ": not a regular file" + (S_ISDIR(st.st_mode) ? " (a directory)" : ""));
    if (!stdin_input) {
        // Opened without blocking so that a FIFO cannot stall the open; read
        // it blocking.
        const int flags = ::fcntl(fd, F_GETFL);
        if (flags >= 0)
            ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    }
    std::vector<std::uint8_t> data;
    // Only a regular file has a size worth asking beforehand: one too large is refused before a
    // byte is read. The loop below still counts, because a pipe has no size and a file can grow
    // while it is read.
    if (S_ISREG(st.st_mode)) {
        if (static_cast<std::uint64_t>(st.st_size) > limit)
            fail(status::failed, name + ": " + std::to_string(st.st_size) +
                                     " bytes, more than the " + std::to_string(limit) +
                                     " that fit");
        data.reserve(static_cast<std::size_t>(st.st_size));
    }
    std::uint8_t buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            fail(status::failed, name + ": " + errno_text(errno));
        if (n == 0)
            break;
        // Exactly `limit` bytes pass. With a limit of 10 and 8 bytes held, reading 2 more is
        // accepted and reading 3 more is refused.
        if (data.size() + static_cast<std::size_t>(n) > limit)
            fail(status::failed,
                 name + ": more than the " + std::to_string(limit) + " bytes that fit");
        data.insert(data.end(), buf, buf + n);
    }
    return data;
}

void check_output(const std::string& path) {
    if ((path.empty() || path == "-") && ::isatty(STDOUT_FILENO) == 1)
        fail(status::usage, "standard output is a terminal; send the bytes to a file "
                            "(--output FILE) or a pipe");
}

void write_output(const std::string& path, std::span<const std::uint8_t> data) {
    if (path.empty() || path == "-") {
        check_output(path);
        if (!write_all(STDOUT_FILENO, data))
            fail(status::failed, "standard output: " + errno_text(errno));
        return;
    }
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
        // A device or a FIFO (/dev/null) is written to, never replaced.
        if (S_ISDIR(st.st_mode))
            fail(status::failed, path + ": is a directory");
        unique_fd out(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
        if (!out || !write_all(out.get(), data) || !close_checked(out))
            fail(status::failed, path + ": " + errno_text(errno));
        return;
    }
    // "out/a.bin" gives folder "out/", base "a.bin" and the template "out/.a.bin.XXXXXX"; plain
    // "a.bin" gives folder "." and ".a.bin.XXXXXX". The temporary file must be in the target's own
    // folder, as rename does not work across file systems.
    const std::size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash + 1);
    const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    std::string temp = slash == std::string::npos ? std::string() : folder;
    temp += '.';
    temp += base;
    temp += ".XXXXXX";
    HoldStopSignals hold; // no temporary file left behind by a stop
    const int fd = ::mkstemp(temp.data());
    if (fd < 0)
        fail(status::failed, path + ": " + errno_text(errno));
    unique_fd file(fd);
    // mkstemp makes 0600; a new file gets what the umask allows, as with open.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    // The bytes are flushed before the rename below, so that the final name does not come to stand
    // for data not yet on disk. With a umask of 022 the mode becomes 0644.
    bool good = ::fchmod(fd, 0666 & ~mask) == 0 && write_all(fd, data) && ::fsync(fd) == 0;
    // Kept now, because the close and unlink that follow may change errno before the message is
    // made.
    int err = errno;
    if (good && !close_checked(file)) {
        good = false;
        err = errno;
    }
    if (good && ::rename(temp.c_str(), path.c_str()) != 0) {
        good = false;
        err = errno;
    }
    if (!good) {
        ::unlink(temp.c_str());
        fail(status::failed, path + ": " + errno_text(err));
    }
    // The rename itself on disk.
    if (const unique_fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); dir)
        ::fsync(dir.get());
}

void note_stops(const std::string& what) {
    for (std::size_t i = 0; i < std::size(kStops); ++i) {
        const auto [s, name] = kStops[i];
        if (ignored(s))
            continue;
        // Filled in before the handler is set, so a signal arriving right after sigaction finds
        // its line complete.
        stop_lines[i] = std::string("vx3260: stopped by ") + name + ": " + what + "\n";
        struct sigaction action {};
        action.sa_handler = on_stop;
        // SA_RESETHAND puts the default action back as the handler starts; without it the raise in
        // on_stop would call the handler again instead of ending the tool.
        action.sa_flags = static_cast<int>(SA_RESETHAND);
        sigemptyset(&action.sa_mask);
        ::sigaction(s, &action, nullptr);
    }
}

HoldStopSignals::HoldStopSignals() {
    sigset_t stop;
    sigemptyset(&stop);
    for (const int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT})
        sigaddset(&stop, s);
    // The old mask is kept rather than assumed empty, so holds can nest: an inner one gives back a
    // mask in which the signals are still blocked.
    sigprocmask(SIG_BLOCK, &stop, &previous_);
}

HoldStopSignals::~HoldStopSignals() {
    // Without a done() text nothing is printed here, and a pending stop gets the line of
    // note_stops, if that was called.
    if (!done_.empty()) {
        sigset_t pending;
        sigemptyset(&pending);
        sigpending(&pending);
        // A signal that was already blocked before this hold is passed over: restoring the mask
        // will not deliver it, so its line is not due yet.
        for (const auto& [s, name] : kStops)
            if (sigismember(&pending, s) == 1 && sigismember(&previous_, s) == 0 && !ignored(s)) {
                std::fprintf(stderr, "vx3260: stopped by %s: %s\n", name, done_.c_str());
                std::signal(s, SIG_DFL); // this line, not note_stops' one
                break;
            }
    }
    // A pending signal that the old mask lets through is delivered here, before the call returns,
    // so the line above has to be out by now.
    sigprocmask(SIG_SETMASK, &previous_, nullptr);
}

} // namespace vx3260::cli
