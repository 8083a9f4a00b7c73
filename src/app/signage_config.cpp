// The signage configuration reader.
#include "signage.h"

#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bmp_gray.h"
#include "signage_internal.h"
#include "xmlt/xmlt.h"

namespace vx3260::app {

int setting_to_int(const char* text) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
    while (std::isspace(*p))
        ++p;
    bool negative = false;
    if (*p == '+' || *p == '-')
        negative = *p++ == '-';
    long long value = 0;
    for (; std::isdigit(*p); ++p) {
        value = value * 10 + (*p - '0');
        if (value > static_cast<long long>(INT_MAX) + 1)
            value = static_cast<long long>(INT_MAX) + 1;
    }
    if (negative)
        value = -value;
    if (value > INT_MAX)
        value = INT_MAX;
    return static_cast<int>(value);
}

} // namespace vx3260::app

namespace {

// Reads the settings of one epd element; a missing setting is named once and
// taken as empty text (its number as 0). The reader needs every setting, and
// the program should still run on what it has.
struct SettingReader {
    xmlt_t epd;

    const char* text(const char* tag, const char* fallback_note) const {
        if (!epd)
            return "";
        xmlt_t node = xmlt_child(epd, tag);
        if (!node) {
            printf("signage: <epd> has no <%s>, %s\n", tag, fallback_note);
            return "";
        }
        return node->txt;
    }

    int number(const char* tag) const { return vx3260::app::setting_to_int(text(tag, "using 0")); }
};

} // namespace

dpy_imgs_info_signage parsing_xml_file_signage(char* xml_file) {
    dpy_imgs_info_signage info{};
    xmlt_t doc = xmlt_parse_file(xml_file);
    // Parse errors do not stop the reader: it takes what the tree holds, and
    // says why settings may be missing.
    if (!doc)
        printf("signage: cannot open %s\n", xml_file);
    else if (*xmlt_error(doc) != '\0')
        printf("signage: %s: %s\n", xml_file, xmlt_error(doc));
    xmlt_t epd = xmlt_child(doc, "epd");
    if (doc && !epd)
        printf("signage: %s has no <epd> element\n", xml_file);

    const SettingReader read{epd};
    const char* epd_name = xmlt_attr(epd, "name");
    const char* img_path = read.text("image_path", "using empty text");
    info.dwell_time = read.number("dwell_time");
    info.vcom = read.number("vcom");
    info.en_set_temp = read.number("en_set_temperature");
    info.temperature = read.number("temperature");
    info.waveform_mode = read.number("waveform_mode");
    info.en_slide_show = read.number("en_slide_show");
    info.enable_mirror = read.number("enable_mirror");
    info.enable_flip = read.number("enable_flip");
    info.enable_rotate = read.number("enable_rotate");

    printf("parsing_xml_file_signage\n");
    en_mirror = info.enable_mirror != 0;
    en_flip = info.enable_flip != 0;
    en_rotate = info.enable_rotate != 0;

    // An absent name shows as "(null)", as the C library prints a null text.
    printf("epd name = %s\n", epd_name ? epd_name : "(null)");
    printf("image path = %s\n", img_path);
    printf("dwell time = %d\n", info.dwell_time);
    printf("VCOM       = %d\n", info.vcom);
    printf("en set temp    = %d\n", info.en_set_temp);
    printf("temperature    = %d\n", info.temperature);
    printf("waveform_mode  = %d\n", info.waveform_mode);
    printf("en slide show  = %d\n", info.en_slide_show);
    printf("enable_flip= %d\n", info.enable_flip);
    printf("enable_rotate= %d\n", info.enable_rotate);

    // The document goes now; the record keeps copies of both texts.
    info.epd_name = epd_name ? strdup(epd_name) : nullptr;
    info.img_path = strdup(img_path);
    info.img_name = nullptr;
    xmlt_free(doc);
    return info;
}

void release_signage_info(dpy_imgs_info_signage* info) {
    free(const_cast<char*>(info->epd_name));
    free(info->img_path);
    info->epd_name = nullptr;
    info->img_path = nullptr;
}
