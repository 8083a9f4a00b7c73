// The signage application: device discovery, the signage configuration reader
// and the slide show player.
#pragma once

#include "VX3260_USB.h"

// The signage configuration, as read from the signage file.
typedef struct _TDPY_IMGS_INFO_SIGNAGE_DATA {
    const char* epd_name; // copy of epd's name attribute, or null
    char* img_path;       // copy of image_path: the prefix of every picture name
    char* img_name;       // not filled, not used
    int dwell_time;       // seconds to wait after each picture
    int vcom;             // printed only
    int en_set_temp;      // not 0: print the temperature line per picture
    int temperature;      // the value of that line
    int waveform_mode;    // waveform mode of every refresh
    int en_slide_show;    // 0: one pass; other: loop for ever
    int enable_mirror;    // raw values; the orientation flags get 0 or 1
    int enable_flip;
    int enable_rotate;
} dpy_imgs_info_signage;

// Finds the controller's generic node in the first line of "lsscsi -g" (the
// name from column 64 to the first blank or the line end) and sets `path`,
// or leaves it null when the line is shorter than 64 characters.
void checkUSBdev();

// Copies n characters of src from position m into dst and NUL-terminates it;
// null (dst untouched) when m lies beyond the end of src. dst may be src.
char* mid(char* dst, char* src, int n, int m);

// 1 after printing "== FILE EXIST : <path> ==" when fpath exists, else 0.
int checkFileExist(const char* fpath);

// Reads the settings under the root's first epd element, prints them, sets
// en_mirror, en_flip and en_rotate, and returns the record; its two texts are
// copies the caller releases with release_signage_info.
dpy_imgs_info_signage parsing_xml_file_signage(char* xml_file);

// Frees the texts the reader copied into the record and clears them.
void release_signage_info(dpy_imgs_info_signage* info);

// Shows every picture of every image_name group under epd, once, or for ever
// when en_slide_show is not 0. Returns only in single-pass mode, or at once
// when there is nothing to show.
void slide_show_signage(char* xml_file, dpy_imgs_info_signage imgs_info_signage);
