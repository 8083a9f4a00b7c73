#include "vx3260/picture/preview.h"

#include <atomic>
#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include <png.h>

#include "pgm_file.h"
#include "text.h"

namespace vx3260::picture {

namespace {

bool ends_with_ignoring_case(const std::string& s, std::string_view end) {
    return s.size() >= end.size() &&
           equal_ignoring_case(std::string_view(s).substr(s.size() - end.size()), end);
}

struct PngWrite {
    png_structp png = nullptr;
    png_infop info = nullptr;
    FILE* f = nullptr;
    const GrayPicture* p = nullptr;
    std::string message;
};

[[noreturn]] void on_png_error(png_structp png, png_const_charp msg) {
    auto& w = *static_cast<PngWrite*>(png_get_error_ptr(png));
    if (w.message.empty())
        w.message = msg;
    png_longjmp(png, 1);
}

void on_png_warning(png_structp, png_const_charp) {}

// Everything that may end in longjmp; no local with a destructor lives here.
bool run_png(PngWrite& w) {
    if (setjmp(png_jmpbuf(w.png)))
        return false;
    png_init_io(w.png, w.f);
    png_set_IHDR(w.png, w.info, w.p->width, w.p->height, 8, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(w.png, w.info);
    for (std::uint32_t y = 0; y < w.p->height; ++y)
        png_write_row(w.png, &w.p->pixels[std::size_t{y} * w.p->width]);
    png_write_end(w.png, nullptr);
    return true;
}

Result<void> write_png(FILE* f, const GrayPicture& p) {
    PngWrite w;
    w.f = f;
    w.p = &p;
    w.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &w, on_png_error, on_png_warning);
    if (w.png)
        w.info = png_create_info_struct(w.png);
    if (!w.png || !w.info) {
        png_destroy_write_struct(w.png ? &w.png : nullptr, nullptr);
        return Error{"out of memory"};
    }
    const bool ok = run_png(w);
    png_destroy_write_struct(&w.png, &w.info);
    if (!ok)
        return Error{w.message};
    return {};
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
        const int e = errno;
        close(fd);
        unlink(tmp.c_str());
        return Error{path + ": " + std::strerror(e)};
    }
    std::string failure;
    if (png) {
        if (auto r = write_png(f, p.bytes); !r)
            failure = r.error();
    } else {
        PGM_File pgm{};
        pgm.width = static_cast<int>(p.bytes.width);
        pgm.height = static_cast<int>(p.bytes.height);
        pgm.max_value = 255;
        // The writer only reads the pixels.
        pgm.raw_data = const_cast<unsigned char*>(p.bytes.pixels.data());
        write_pgm(f, &pgm);
    }
    if (failure.empty() && (std::fflush(f) != 0 || std::ferror(f) || fsync(fileno(f)) != 0))
        failure = std::strerror(errno);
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
