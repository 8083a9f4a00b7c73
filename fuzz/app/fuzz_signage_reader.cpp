// Signage reader: any XML text in, the record and the orientation flags out.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <unistd.h>

#include "bmp_gray.h"
#include "scratch_file.h"
#include "signage.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    char* name = vx3260::fuzz::scratch_file("signage");
    FILE* f = std::fopen(name, "wb");
    if (!f || std::fwrite(data, 1, size, f) != size || std::fclose(f) != 0)
        std::abort();
    en_mirror = en_flip = en_rotate = 7;
    dpy_imgs_info_signage info = parsing_xml_file_signage(name);
    // Flags are 0 or 1 and follow the raw values; the texts are the record's own.
    if (en_mirror != (info.enable_mirror != 0) || en_flip != (info.enable_flip != 0) ||
        en_rotate != (info.enable_rotate != 0) || !info.img_path || info.img_name)
        std::abort();
    volatile std::size_t touch = std::strlen(info.img_path);
    if (info.epd_name)
        touch = touch + std::strlen(info.epd_name);
    (void)touch;
    release_signage_info(&info);
    return 0;
}
