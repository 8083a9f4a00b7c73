/*
 * Saves a panel picture as PNG or PGM by way of a temporary file next to the target. The name and
 * the pixels are checked before anything is created; after that the first failure is kept as text,
 * and a single exit removes the temporary file and reports it. The target name is touched only by
 * the final rename.
 */
#include "vx3260/picture/preview.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "pgm_file.h"
#include "vx3260/graypng.h"
#include "text.h"

namespace vx3260::picture {

namespace {

// The size test comes first because the subtraction would wrap for a shorter name.
bool ends_with_ignoring_case(const std::string& s, std::string_view end) {
    return s.size() >= end.size() &&
           equal_ignoring_case(std::string_view(s).substr(s.size() - end.size()), end);
}

} // namespace

Result<void> write_preview(const std::string& path, const PanelPicture& p) {
    const bool png = ends_with_ignoring_case(path, ".png");
    if (!png && !ends_with_ignoring_case(path, ".pgm"))
        return Error{path + ": a preview is a .png or .pgm file"};
    if (p.bytes.empty())
        return Error{path + ": no picture to write"};

    // Beside the final name (rename stays on one file system), created new
    // with the usual permissions (umask applies, unlike mkstemp's 0600).
    static std::atomic<unsigned> counter{0};
    std::string tmp;
    int fd = -1;
    // Only a name already taken is worth another try; other errors end the loop with errno intact
    // for the message.
    for (int attempt = 0; fd < 0 && attempt < 100; ++attempt) {
        tmp = path + ".tmp-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
        fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST)
            break;
    }
    if (fd < 0)
        return Error{path + ": " + std::strerror(errno)};
    FILE* f = fdopen(fd, "wb");
    if (!f) {
        // Saved because close and unlink may change errno. Once fdopen succeeds, fclose closes the
        // descriptor too.
        const int e = errno;
        close(fd);
        unlink(tmp.c_str());
        return Error{path + ": " + std::strerror(e)};
    }
    std::string failure;
    if (png) {
        if (auto e = graypng::write(f, p.bytes.pixels, p.bytes.width, p.bytes.height); !e)
            failure = e.error();
    } else {
        PGM_File pgm{};
        pgm.width = static_cast<int>(p.bytes.width);
        pgm.height = static_cast<int>(p.bytes.height);
        pgm.max_value = 255;
        // The writer only reads the pixels.
        pgm.raw_data = const_cast<unsigned char*>(p.bytes.pixels.data());
        write_pgm(f, &pgm);
    }
    // The flush must precede fsync, which sees only what has left the stdio buffer.
    if (failure.empty() && (std::fflush(f) != 0 || std::ferror(f) || fsync(fileno(f)) != 0))
        failure = std::strerror(errno);
    // The close stands first in the condition so that it runs even after a failure.
    if (std::fclose(f) != 0 && failure.empty())
        failure = std::strerror(errno);
    if (failure.empty() && std::rename(tmp.c_str(), path.c_str()) != 0)
        failure = std::strerror(errno);
    if (!failure.empty()) {
        unlink(tmp.c_str());
        return Error{path + ": " + failure};
    }
    return {};
}

} // namespace vx3260::picture
