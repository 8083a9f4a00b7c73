// The BMP converter: one 24-bit BMP picture in, the oriented gray picture
// loaded into the controller's image buffer and refreshed on the panel.
#pragma once

#include "VX3260_USB.h"

// Orientation flags, 0 or 1, set by the signage configuration reader.
extern int en_mirror;
extern int en_flip;
// Kept with the other two; no step of the program reads it.
extern int en_rotate;

// Reads `bmp_file_name` (pixel offset at byte 10, then dwWidth x dwHeight
// pixels of blue, green, red, bottom row first, rows without padding),
// converts it to gray in the orientation of en_mirror and en_flip, loads it at
// sInfo->uiImageBufBase and refreshes the dwWidth x dwHeight area at (0, 0)
// with waveform mode wf_mode. Reports on standard output; always returns 0.
// Shows nothing, with one line, for a panel size that no controller of the
// family drives (vx3260::device::panel_drivable) and for a path that is not a
// regular file (a directory, a device, a FIFO: opened without blocking).
int read_bmp_file(char* bmp_file_name, SystemInfo* sInfo, DWord dwWidth, DWord dwHeight,
                  int wf_mode);

namespace vx3260::image {
// read_bmp_file that tells whether the panel was refreshed with the picture
// (the refresh completed with GOOD status).
bool show_bmp_file(const char* bmp_file_name, const SystemInfo& info, DWord dwWidth, DWord dwHeight,
                   int wf_mode);
} // namespace vx3260::image
