// Reading a small text file without blocking or throwing.
#include "vx3260/player/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "vx3260/common/unique_fd.h"

namespace vx3260::player {

namespace {

// Callers pass strerror(errno) as an argument, so errno is read before the string work here could
// change it.
Error cannot_read(const std::string& file, const char* why) {
    std::string line = "cannot read ";
    line += file;
    line += ": ";
    line += why;
    return Error{std::move(line)};
}

} // namespace

Result<std::string> read_regular_file(const std::string& file) {
    // O_NOCTTY keeps a terminal at this path from becoming the controlling one.
    const unique_fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!fd)
        return cannot_read(file, std::strerror(errno));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0)
        return cannot_read(file, std::strerror(errno));
    // A directory opens read-only without an error, so its reason is supplied here. A link to a
    // regular file passes, as open follows it.
    if (!S_ISREG(st.st_mode))
        return cannot_read(file,
                           S_ISDIR(st.st_mode) ? std::strerror(EISDIR) : "not a regular file");
    std::string text;
    char buffer[65536];
    for (;;) {
        // Reads until end of file rather than trusting st_size, so short reads and a file that
        // grows meanwhile are handled.
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n == 0)
            return text;
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return cannot_read(file, std::strerror(errno));
        }
        text.append(buffer, static_cast<std::size_t>(n));
    }
}

} // namespace vx3260::player
