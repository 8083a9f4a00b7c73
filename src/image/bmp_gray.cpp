#include "bmp_gray.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

#include "gray_convert.h"
#include "vx3260/device/system_info.h"

int en_mirror;
int en_flip;
int en_rotate;

namespace {

struct FileCloser {
    void operator()(FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<FILE, FileCloser>;

struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};
using Buffer = std::unique_ptr<Byte, FreeDeleter>;

// The pixel-data offset: unsigned 32-bit little-endian at byte 10, read byte
// by byte so the host's byte order does not matter. False when the file is too
// short to hold it.
bool read_pixel_offset(FILE* f, unsigned long& offset) {
    unsigned char b[4];
    if (std::fseek(f, 10, SEEK_SET) != 0 || std::fread(b, 1, sizeof b, f) != sizeof b)
        return false;
    offset = static_cast<unsigned long>(b[0]) | static_cast<unsigned long>(b[1]) << 8 |
             static_cast<unsigned long>(b[2]) << 16 | static_cast<unsigned long>(b[3]) << 24;
    return true;
}

// a * b, or false when it does not fit a size_t.
bool checked_mul(std::size_t a, std::size_t b, std::size_t& out) {
    return !__builtin_mul_overflow(a, b, &out);
}

const char* kind_of(mode_t mode) {
    if (S_ISDIR(mode))
        return "a directory";
    if (S_ISFIFO(mode))
        return "a FIFO";
    if (S_ISCHR(mode))
        return "a character device";
    if (S_ISBLK(mode))
        return "a block device";
    if (S_ISSOCK(mode))
        return "a socket";
    return "something else";
}

// Opens a picture for reading. Only a regular file is a picture, checked on
// the open descriptor; the open does not block, so a FIFO cannot stall the
// show. Prints the line for anything else and gives null.
File open_picture(const char* path) {
    const int d = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (d < 0) {
        printf("fopen fp error:%s\n", path);
        return nullptr;
    }
    struct stat st;
    if (fstat(d, &st) != 0) {
        close(d);
        printf("fopen fp error:%s\n", path);
        return nullptr;
    }
    if (!S_ISREG(st.st_mode)) {
        close(d);
        printf("Picture not shown: %s is %s, not a regular file\n", path, kind_of(st.st_mode));
        return nullptr;
    }
    // Regular files never block; the flag only served the open.
    const int flags = fcntl(d, F_GETFL);
    if (flags >= 0)
        fcntl(d, F_SETFL, flags & ~O_NONBLOCK);
    File file(fdopen(d, "rb"));
    if (!file) {
        close(d);
        printf("fopen fp error:%s\n", path);
    }
    return file;
}

const char* orientation_line(bool mirror, bool flip) {
    if (flip)
        return mirror ? "rotate 180 BW image..." : "Flip BW image...";
    return mirror ? "Mirror BW image..." : "Normal BW image...";
}

} // namespace

bool vx3260::image::show_bmp_file(const char* bmp_file_name, const SystemInfo& info, DWord dwWidth,
                                  DWord dwHeight, int wf_mode) {
    printf("Start reading image...: %s\n", bmp_file_name);
    // Before anything is read or allocated: a faulty reply of 65535 x 65535
    // would have the buffers below touch 17 GB.
    if (!vx3260::device::panel_drivable(dwWidth, dwHeight)) {
        printf("Picture not shown: panel size %u x %u is outside 1..%u pixels per side\n", dwWidth,
               dwHeight, vx3260::device::kMaxPanelSide);
        return false;
    }
    File file = open_picture(bmp_file_name);
    if (!file)
        return false;
    unsigned long offset = 0;
    const bool have_offset = read_pixel_offset(file.get(), offset);

    std::size_t pixels = 0;
    std::size_t bgr_bytes = 0;
    const bool fits = checked_mul(dwWidth, dwHeight, pixels) && checked_mul(pixels, 3, bgr_bytes);
    Buffer p_bmp8(fits ? static_cast<Byte*>(std::malloc(bgr_bytes)) : nullptr);
    if (!p_bmp8) {
        // No message of its own exists; this one follows the gray buffer's.
        printf("malloc() p_bmp8 error\n");
        return false;
    }
    printf("Width: %d, Height: %d\n", static_cast<int>(dwWidth), static_cast<int>(dwHeight));
    std::size_t got = 0;
    // A short file, or one whose offset cannot be read or reached, leaves the
    // missing pixels 0 (black).
    if (have_offset && std::fseek(file.get(), static_cast<long>(offset), SEEK_SET) == 0)
        got = std::fread(p_bmp8.get(), 1, bgr_bytes, file.get());
    std::memset(p_bmp8.get() + got, 0, bgr_bytes - got);
    file.reset();

    const bool mirror = en_mirror != 0;
    const bool flip = en_flip != 0;
    printf("%s\n", orientation_line(mirror, flip));

    Buffer Y8(static_cast<Byte*>(std::malloc(pixels)));
    if (!Y8) {
        printf("malloc() Y8 error\n");
        return false;
    }
    vx3260::image::bgr_to_gray(p_bmp8.get(), Y8.get(), dwWidth, dwHeight, mirror, flip);

    // The area is the picture itself: 1600 x 1200 on the panel this program was
    // made for, W x H at (0, 0) on any other.
    VX3260_LoadImageArea_API(Y8.get(), info.uiImageBufBase, 0, 0, dwWidth, dwHeight);
    VX3260_DisplayArea_API(0, 0, dwWidth, dwHeight, static_cast<DWord>(wf_mode),
                           info.uiImageBufBase, 1);
    return status == 0;
}

int read_bmp_file(char* bmp_file_name, SystemInfo* sInfo, DWord dwWidth, DWord dwHeight,
                  int wf_mode) {
    vx3260::image::show_bmp_file(bmp_file_name, *sInfo, dwWidth, dwHeight, wf_mode);
    return 0;
}
