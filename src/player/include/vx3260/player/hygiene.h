// Refresh hygiene: how the next picture goes to the panel, given what the
// panel shows now.
#pragma once

#include "vx3260/player/frame.h"
#include "vx3260/player/playlist.h"

namespace vx3260::player {

enum class RefreshKind {
    skip,    // identical to what the panel shows: nothing is sent
    full,    // the whole picture, refreshed with the picture's mode
    partial, // only `area`, with `mode`
    clean,   // INIT (clear to white), then the whole picture with the picture's mode
};

struct RefreshPlan {
    RefreshKind kind = RefreshKind::full;
    Rect area;
    int mode = 0;
    bool operator==(const RefreshPlan&) const = default;
};

const char* to_string(RefreshKind kind);

// The bounding box of the pixels that differ; empty when none do. Both
// frames must have the same size.
Rect changed_area(const Frame& shown, const Frame& next);

// Whether every pixel of `area` is black or white (level 0 or 15 of 16).
bool only_black_and_white(const Frame& frame, Rect area);

// Decides how to send `next`. `shown` is what the panel shows (null when
// unknown, as at start); `sent_since_clean` counts pictures sent since the
// last clean refresh; `clean_due` is set when a clean refresh is due by the
// time of day. Order: a due clean refresh wins; then an identical picture
// is skipped; every clean_every-th picture sent is a clean one; a change
// whose bounding box covers at most partial_percent of the panel goes alone,
// in fast_mode when the box holds only black and white, else in `mode`;
// anything else is a full refresh in `mode`.
RefreshPlan plan_refresh(const Frame* shown, const Frame& next, int mode,
                         const RefreshPolicy& policy, int sent_since_clean, bool clean_due);

} // namespace vx3260::player
