// The slide show player.
#include "signage.h"

#include <cerrno>
#include <cstdio>
#include <ctime>

#include "bmp_gray.h"
#include "signage_internal.h"
#include "xmlt/xmlt.h"

namespace {

// The picture path buffer: at most 255 characters and the NUL.
constexpr std::size_t kPathBuffer = 256;

void sleep_microseconds(std::uint64_t us) {
    timespec left{static_cast<time_t>(us / 1000000), static_cast<long>(us % 1000000) * 1000};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

void (*pause_function)(std::uint64_t) = sleep_microseconds;

// Shows one picture block. False when the picture was skipped.
bool show_picture(const dpy_imgs_info_signage& info, const char* name) {
    if (info.en_set_temp != 0)
        printf("Set Temp = %d\n", info.temperature);
    const char* prefix = info.img_path ? info.img_path : "";
    char pic[kPathBuffer];
    const int length = snprintf(pic, sizeof pic, "%s%s", prefix, name);
    if (length < 0 || static_cast<std::size_t>(length) >= sizeof pic) {
        // Cut short it would name another file: skip it and go on.
        printf("picture path longer than %zu characters, skipped: %s%s\n", kPathBuffer - 1, prefix,
               name);
        return false;
    }
    printf("Display : %s \n", pic);
    if (!vx3260::system_info_read()) {
        // The record holds whatever the failed transfer left, not a panel size.
        printf("Picture not shown: no panel size, the system information could not be read\n");
    } else {
        read_bmp_file(pic, Sys_info, Sys_info->uiWidth, Sys_info->uiHeight, info.waveform_mode);
    }
    printf("Slide Period %d sec\n\n", info.dwell_time);
    // In 64 bits: dwell times above 4294 s do not fit a 32-bit microsecond count.
    if (info.dwell_time > 0)
        pause_function(static_cast<std::uint64_t>(info.dwell_time) * 1000000u);
    return true;
}

} // namespace

namespace vx3260::app {

void set_pause_function(void (*pause)(std::uint64_t microseconds)) {
    pause_function = pause ? pause : sleep_microseconds;
}

} // namespace vx3260::app

void slide_show_signage(char* xml_file, dpy_imgs_info_signage imgs_info_signage) {
    const dpy_imgs_info_signage& info = imgs_info_signage;
    xmlt_t doc = xmlt_parse_file(xml_file);
    xmlt_t epd = xmlt_child(doc, "epd");
    xmlt_t groups = xmlt_child(epd, "image_name");
    // The reader has already named a missing file or epd; say only what is
    // left to say, and never spin on an empty list.
    if (!groups) {
        if (epd)
            printf("signage: <epd> has no <image_name>, nothing to show\n");
        xmlt_free(doc);
        return;
    }
    for (;;) {
        bool shown = false;
        for (xmlt_t group = groups; group; group = group->next) {
            printf("\nFull update:\n");
            for (xmlt_t img = xmlt_child(group, "img"); img; img = img->next)
                shown = show_picture(info, img->txt) || shown;
            if (info.en_slide_show == 0)
                printf("Slide Show finished\n");
        }
        if (info.en_slide_show == 0)
            break;
        if (!shown) {
            // Looping over nothing would only spin.
            printf("signage: no picture to show, slide show stopped\n");
            break;
        }
    }
    xmlt_free(doc);
}
