// read_bmp_file on any file: the first three input bytes choose the picture
// size (1..64 x 1..64) and the orientation, the rest is the file. A stand-in
// controller collects the memory writes; what lands must be the gray picture
// of the file's pixels (missing ones 0), worked out here independently.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <unistd.h>
#include <vector>

#include "bmp_gray.h"
#include "scratch_file.h"
#include "vx3260emu/inproc.h"

namespace {

std::vector<std::uint8_t> image; // what the memory writes put at the image buffer
constexpr DWord kBase = 0x00200000;

int handle(sg_io_hdr_t& h) {
    const auto* cdb = static_cast<const std::uint8_t*>(h.cmdp);
    if (cdb[0] == 0xFE && cdb[6] == 0xA5) {
        const DWord addr = static_cast<DWord>(cdb[2] << 24 | cdb[3] << 16 | cdb[4] << 8 | cdb[5]);
        const std::size_t len = static_cast<std::size_t>(cdb[7] << 8 | cdb[8]);
        if (len != h.dxfer_len || addr < kBase || addr - kBase + len > image.size())
            std::abort();
        std::memcpy(&image[addr - kBase], h.dxferp, len);
    }
    h.status = 0;
    h.masked_status = 0;
    h.sb_len_wr = 0;
    return 0;
}

std::uint8_t gray(unsigned r, unsigned g, unsigned b) {
    volatile double red = 0.3 * r;
    volatile double green = 0.587 * g;
    volatile double blue = 0.114 * b;
    volatile double partial = red + green;
    volatile double sum = partial + blue;
    return static_cast<std::uint8_t>(static_cast<int>(sum));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 3)
        return 0;
    const DWord w = 1 + data[0] % 64;
    const DWord h = 1 + data[1] % 64;
    en_mirror = data[2] & 1;
    en_flip = (data[2] >> 1) & 1;
    const std::uint8_t* file = data + 3;
    const std::size_t file_size = size - 3;

    char* name = vx3260::fuzz::scratch_file("bmp");
    FILE* f = std::fopen(name, "wb");
    if (!f || std::fwrite(file, 1, file_size, f) != file_size || std::fclose(f) != 0)
        std::abort();

    static const int dev = vx3260emu::attach(handle);
    fd = dev;
    if (!p_hdr)
        p_hdr = init_io_hdr();
    gulPanelW = w; // the program's case: the picture is as wide as the panel
    gulPanelH = h;
    SystemInfo info{};
    info.uiImageBufBase = kBase;
    image.assign(w * h, 0xAA);
    read_bmp_file(name, &info, w, h, 2);

    // The expected picture from the file's bytes.
    std::vector<std::uint8_t> pixels(3 * w * h, 0);
    if (file_size >= 14) {
        const std::size_t offset = static_cast<std::size_t>(file[10]) | file[11] << 8 |
                                   file[12] << 16 | static_cast<std::size_t>(file[13]) << 24;
        if (offset < file_size)
            std::memcpy(pixels.data(), file + offset, std::min(pixels.size(), file_size - offset));
    }
    for (DWord r = 0; r < h; ++r)
        for (DWord j = 0; j < w; ++j) {
            const std::uint8_t* p = &pixels[3 * (r * w + j)];
            std::uint8_t v = gray(p[2], p[1], p[0]);
            if (!en_mirror && !en_flip)
                v &= 0xF0;
            const DWord row = en_flip ? r : h - 1 - r;
            const DWord col = en_mirror ? w - 1 - j : j;
            if (image[row * w + col] != v)
                std::abort();
        }
    return 0;
}
