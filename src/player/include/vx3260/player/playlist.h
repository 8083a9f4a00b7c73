// The playlist: the signage file format of vx3260-signage, read unchanged,
// plus optional per-picture settings, schedules, quiet hours and refresh
// hygiene (src/player/README.md describes the format).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "vx3260/picture/fit.h"
#include "vx3260/player/page.h"
#include "vx3260/player/schedule.h"

namespace vx3260::player {

// How a picture is fitted to the panel (the picture pipeline's own Fit), and
// how its grays are reduced to the panel's levels; the picture pipeline
// carries these out. The words are those of `vx3260 show` (--fit, --dither);
// "center" and "diffusion" are read as "none" and "fs".
using Fit = picture::Fit;
enum class Dither { none, ordered, fs, atkinson };

const char* to_string(Fit fit);
const char* to_string(Dither dither);

// Everything the picture source and the panel need for one picture: the
// file-wide settings with the group's and the picture's overrides applied.
struct PictureOptions {
    Fit fit = Fit::contain;
    Dither dither = Dither::fs;
    int mode = 2; // waveform mode of a full refresh
    std::chrono::seconds dwell{0};
    bool mirror = false;
    bool flip = false;
    bool operator==(const PictureOptions&) const = default;
};

// One picture of the list.
struct Entry {
    std::string name; // the img text, verbatim
    std::string path; // image_path + name, resolved against the picture folder
    int line = 0;     // of its img element
    int group = 0;    // index of its image_name group
    PictureOptions options;
    std::vector<Schedule> when; // the group's and the picture's; all must be on
    // A <page>: `path` is its address (a .html path resolved as a picture's),
    // `name` the address as page_display_name shows it.
    std::optional<PageSettings> page;
    bool operator==(const Entry&) const = default;
};

// Quiet hours: the panel shows one picture (or is cleared) and rests.
struct Quiet {
    Schedule when;
    std::string path; // picture to show, resolved; empty: clear the panel
    std::string name; // as written
    PictureOptions options;
    int line = 0;
    bool operator==(const Quiet&) const = default;
};

// Refresh hygiene.
struct RefreshPolicy {
    int clean_every = 0;       // INIT before every Nth picture sent; 0: never
    std::vector<int> clean_at; // minutes of the day for a clean refresh
    int partial_percent = 0;   // largest changed area sent alone, % of the panel; 0: off
    int fast_mode = 1;         // mode of a small change that is only black and white (DU)
    bool operator==(const RefreshPolicy&) const = default;
};

struct Playlist {
    std::string file;        // as given to the reader
    std::string picture_dir; // folder relative picture paths resolve against
    std::string epd_name;    // epd's name attribute; empty when absent
    std::string image_path;  // as written
    PictureOptions defaults; // file-wide settings
    bool loop = false;       // en_slide_show not 0
    int vcom = 0;            // read, not used
    int enable_rotate = 0;   // read, not used
    std::vector<Entry> entries;
    std::vector<Quiet> quiet;
    RefreshPolicy refresh;
    bool operator==(const Playlist&) const = default;
};

struct PlaylistRead {
    std::optional<Playlist> playlist;  // none: the file is unusable (see error)
    std::string error;                 // one line: why it is unusable
    std::vector<std::string> warnings; // "FILE:LINE: <element>: message", one per problem
};

// Reads a playlist file. Relative picture paths (image_path + img) resolve
// against picture_dir (empty: the playlist's own folder). A file that cannot
// be read or parsed, or has no epd element, is unusable; anything else plays,
// with a warning per unknown element or attribute, bad value, or schedule
// that can never match from `today` on.
PlaylistRead read_playlist(const std::string& file, const std::string& picture_dir, Days today);

} // namespace vx3260::player
