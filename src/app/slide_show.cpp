// The slide show player.
#include "signage.h"

#include <algorithm>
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

// Longest wait between passes that showed nothing.
constexpr unsigned kMaxBackOffSeconds = 60;

enum class Outcome : std::uint8_t {
    skipped,   // its path cannot be formed: it can never be shown
    not_shown, // missing, not a regular file, no panel, refused by the controller
    shown,
};

// Shows one picture block.
Outcome show_picture(const dpy_imgs_info_signage& info, const char* name) {
    if (info.en_set_temp != 0)
        printf("Set Temp = %d\n", info.temperature);
    const char* prefix = info.img_path ? info.img_path : "";
    char pic[kPathBuffer];
    const int length = snprintf(pic, sizeof pic, "%s%s", prefix, name);
    if (length < 0 || static_cast<std::size_t>(length) >= sizeof pic) {
        // Cut short it would name another file: skip it and go on.
        printf("picture path longer than %zu characters, skipped: %s%s\n", kPathBuffer - 1, prefix,
               name);
        return Outcome::skipped;
    }
    printf("Display : %s \n", pic);
    bool shown = false;
    if (!vx3260::system_info_read()) {
        // The record holds whatever the failed transfer left, not a panel size.
        printf("Picture not shown: no panel size, the system information could not be read\n");
    } else {
        shown = vx3260::image::show_bmp_file(pic, *Sys_info, Sys_info->uiWidth, Sys_info->uiHeight,
                                             info.waveform_mode);
    }
    printf("Slide Period %d sec\n\n", info.dwell_time);
    // In 64 bits: dwell times above 4294 s do not fit a 32-bit microsecond count.
    if (info.dwell_time > 0)
        pause_function(static_cast<std::uint64_t>(info.dwell_time) * 1000000u);
    return shown ? Outcome::shown : Outcome::not_shown;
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
    unsigned back_off = 0;
    for (;;) {
        bool listed = false;
        bool shown = false;
        for (xmlt_t group = groups; group; group = group->next) {
            printf("\nFull update:\n");
            for (xmlt_t img = xmlt_child(group, "img"); img; img = img->next) {
                const Outcome o = show_picture(info, img->txt);
                listed = listed || o != Outcome::skipped;
                shown = shown || o == Outcome::shown;
            }
            if (info.en_slide_show == 0)
                printf("Slide Show finished\n");
        }
        if (info.en_slide_show == 0)
            break;
        if (!listed) {
            // The list is read once: nothing in it can ever be shown.
            printf("signage: no picture to show, slide show stopped\n");
            break;
        }
        if (shown) {
            back_off = 0;
            continue;
        }
        // Pictures are listed but none could be shown (a folder not mounted
        // yet, no panel): try again later instead of spinning, waiting 1, 2,
        // 4 ... up to 60 seconds.
        back_off = back_off == 0 ? 1 : std::min(2 * back_off, kMaxBackOffSeconds);
        printf("signage: no picture could be shown in this pass, next pass in %u s\n", back_off);
        pause_function(std::uint64_t{back_off} * 1000000u);
    }
    xmlt_free(doc);
}
