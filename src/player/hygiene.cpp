// Refresh hygiene decisions.
#include "vx3260/player/hygiene.h"

#include <algorithm>
#include <cstddef>

namespace vx3260::player {

const char* to_string(RefreshKind kind) {
    switch (kind) {
    case RefreshKind::skip:
        return "unchanged";
    case RefreshKind::full:
        return "full";
    case RefreshKind::partial:
        return "partial";
    case RefreshKind::clean:
        return "clean";
    }
    return "?";
}

Rect changed_area(const Frame& shown, const Frame& next) {
    const int w = next.size.width, h = next.size.height;
    // Starting values lie outside the frame, so the first changed row replaces them all; right
    // stays -1 when no row differs.
    int left = w, right = -1, top = h, bottom = -1;
    for (int y = 0; y < h; ++y) {
        const std::size_t row = static_cast<std::size_t>(y) * static_cast<std::size_t>(w);
        const auto* a = shown.pixels.data() + row;
        const auto* b = next.pixels.data() + row;
        // Rows that did not change cost one comparison.
        if (std::equal(a, a + w, b))
            continue;
        int first = 0;
        // Needs no bounds check, here or in the scan from the right: the row is known to differ
        // somewhere.
        while (a[first] == b[first])
            ++first;
        int last = w - 1;
        while (a[last] == b[last])
            --last;
        left = std::min(left, first);
        right = std::max(right, last);
        top = std::min(top, y);
        bottom = y;
    }
    if (right < 0)
        return {};
    // Both edges are inclusive, hence the + 1: columns 3 to 7 give a width of 5.
    return {left, top, right - left + 1, bottom - top + 1};
}

bool only_black_and_white(const Frame& frame, Rect area) {
    for (int y = area.y; y < area.y + area.height; ++y) {
        const std::size_t row =
            static_cast<std::size_t>(y) * static_cast<std::size_t>(frame.size.width);
        for (int x = area.x; x < area.x + area.width; ++x) {
            // Only the top four bits are judged: 0x0F counts as black and 0xF0 as white, while
            // 0x10 is level 1 and ends the search.
            const unsigned level = frame.pixels[row + static_cast<std::size_t>(x)] >> 4;
            if (level != 0 && level != 15)
                return false;
        }
    }
    return true;
}

RefreshPlan plan_refresh(const Frame* shown, const Frame& next, int mode,
                         const RefreshPolicy& policy, int sent_since_clean, bool clean_due) {
    const Rect whole{0, 0, next.size.width, next.size.height};
    if (clean_due)
        return {RefreshKind::clean, whole, mode};
    // Guards the null pointer and also changed_area, which walks both frames with the size of
    // `next`.
    const bool comparable =
        shown && shown->size == next.size && shown->pixels.size() == next.pixels.size();
    if (comparable && shown->pixels == next.pixels)
        return {RefreshKind::skip, {}, mode};
    // The + 1 counts the picture about to be sent: with clean_every 6 and 5 sent, this one is
    // clean. 0 turns the rule off.
    if (policy.clean_every > 0 && sent_since_clean + 1 >= policy.clean_every)
        return {RefreshKind::clean, whole, mode};
    if (comparable && policy.partial_percent > 0) {
        const Rect area = changed_area(*shown, next);
        const long long changed = static_cast<long long>(area.width) * area.height;
        const long long panel = static_cast<long long>(whole.width) * whole.height;
        // Cross-multiplied to avoid rounding: on an 800x600 panel with 10 percent, a 240x200 box
        // (48000 pixels) still goes alone, a 241x200 one does not.
        if (changed * 100 <= panel * policy.partial_percent)
            return {RefreshKind::partial, area,
                    only_black_and_white(next, area) ? policy.fast_mode : mode};
    }
    // Also the way for a first picture or one of another size, where there is nothing to compare
    // with.
    return {RefreshKind::full, whole, mode};
}

} // namespace vx3260::player
