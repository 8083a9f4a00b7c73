// Files that hold secrets (a bearer token, a broker password): read only
// when nobody but their owner can read them.
#pragma once

#include <cerrno>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "vx3260/common/result.h"
#include "vx3260/common/unique_fd.h"

namespace vx3260 {

// The whole of a regular file that belongs to root or to the user running
// the program and that its group and others can neither read nor write
// (mode 0600 or 0400). Anything else is refused with one line naming the
// file, before a byte of it is read. Files over `limit` bytes are refused:
// a secrets file is small.
inline Result<std::string> read_private_file(const std::string& path, std::size_t limit = 1 << 20) {
    unique_fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!fd)
        return fail(path + ": " + std::strerror(errno));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0)
        return fail(path + ": " + std::strerror(errno));
    if (!S_ISREG(st.st_mode))
        return fail(path + ": not a regular file");
    if (st.st_uid != 0 && st.st_uid != ::geteuid())
        return fail(path + ": belongs to another user (it must be root's or this user's)");
    if ((st.st_mode & 077) != 0)
        return fail(path + ": group or others have access to it (chmod 600 " + path + ")");
    if (static_cast<std::size_t>(st.st_size) > limit)
        return fail(path + ": too large for a secrets file");
    std::string text;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return fail(path + ": " + std::strerror(errno));
        if (n == 0)
            break;
        text.append(buf, static_cast<std::size_t>(n));
        if (text.size() > limit)
            return fail(path + ": too large for a secrets file");
    }
    return text;
}

} // namespace vx3260
