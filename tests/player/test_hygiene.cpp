// Refresh hygiene decisions.
#include <gtest/gtest.h>

#include "vx3260/player/hygiene.h"

namespace vx3260::player {
namespace {

// Checks the refresh planner on small hand-made frames: the two builders make flat frames and
// frames with a filled rectangle, and the tests compare changed_area, plan_refresh and
// only_black_and_white with exact results. A frame holds one byte per pixel, row by row without
// padding, so pixel (x, y) is at y * width + x; the tests index by hand on that basis.
Frame filled(int w, int h, std::uint8_t value) {
    Frame f;
    f.size = {w, h};
    f.pixels.assign(static_cast<std::size_t>(w * h), value);
    return f;
}

// Takes the frame by value, so one white frame can be the base of several variants and stays white
// itself. Nothing is clipped: the rectangle must lie inside the frame.
Frame with_box(Frame f, Rect r, std::uint8_t value) {
    for (int y = r.y; y < r.y + r.height; ++y)
        for (int x = r.x; x < r.x + r.width; ++x)
            f.pixels[static_cast<std::size_t>(y * f.size.width + x)] = value;
    return f;
}

TEST(Hygiene, ChangedAreaIsTheBoundingBox) {
    const Frame white = filled(40, 30, 0xff);
    EXPECT_TRUE(changed_area(white, white).empty());
    Frame two = white;
    two.pixels[3 * 40 + 5] = 0x00;   // (5, 3)
    two.pixels[20 * 40 + 17] = 0x80; // (17, 20)
    // Columns 5 to 17 and rows 3 to 20, both ends included, make a box of 13 by 18.
    EXPECT_EQ(changed_area(white, two), (Rect{5, 3, 13, 18}));
    Frame corner = white;
    corner.pixels.back() = 0;
    EXPECT_EQ(changed_area(white, corner), (Rect{39, 29, 1, 1}));
}

TEST(Hygiene, Decisions) {
    const Frame white = filled(100, 100, 0xff);
    const Frame gray = filled(100, 100, 0x80);
    const Frame small_text = with_box(white, {10, 10, 20, 10}, 0x00); // 2% of the panel, black
    const Frame small_gray = with_box(white, {10, 10, 20, 10}, 0x70);
    // 60 * 60 of 10,000 pixels, above the 25 percent limit set below, so a full refresh is
    // expected although the change is pure black.
    const Frame big_text = with_box(white, {0, 0, 60, 60}, 0x00); // 36%

    RefreshPolicy plain;
    RefreshPolicy partial;
    partial.partial_percent = 25;
    RefreshPolicy every3;
    // With 2 pictures sent since the last clean refresh the next is the third and is expected
    // clean; with 1 it is an ordinary full one.
    every3.clean_every = 3;

    struct Case {
        const char* what;
        const Frame* shown;
        const Frame& next;
        const RefreshPolicy& policy;
        int sent_since_clean;
        bool clean_due;
        RefreshPlan want;
    } cases[] = {
        {"panel unknown: full",
         nullptr,
         white,
         plain,
         0,
         false,
         {RefreshKind::full, {0, 0, 100, 100}, 2}},
        {"identical: skip", &white, white, plain, 0, false, {RefreshKind::skip, {}, 2}},
        {"identical but clean due by time",
         &white,
         white,
         plain,
         0,
         true,
         {RefreshKind::clean, {0, 0, 100, 100}, 2}},
        {"different: full",
         &white,
         gray,
         plain,
         5,
         false,
         {RefreshKind::full, {0, 0, 100, 100}, 2}},
        {"every 3rd sent is clean",
         &white,
         gray,
         every3,
         2,
         false,
         {RefreshKind::clean, {0, 0, 100, 100}, 2}},
        {"before the 3rd: full",
         &white,
         gray,
         every3,
         1,
         false,
         {RefreshKind::full, {0, 0, 100, 100}, 2}},
        {"identical is not counted", &white, white, every3, 2, false, {RefreshKind::skip, {}, 2}},
        {"small black change: DU on the box",
         &white,
         small_text,
         partial,
         0,
         false,
         {RefreshKind::partial, {10, 10, 20, 10}, 1}},
        {"small gray change: picture's mode on the box",
         &white,
         small_gray,
         partial,
         0,
         false,
         {RefreshKind::partial, {10, 10, 20, 10}, 2}},
        {"large change: full",
         &white,
         big_text,
         partial,
         0,
         false,
         {RefreshKind::full, {0, 0, 100, 100}, 2}},
        {"partial off: full",
         &white,
         small_text,
         plain,
         0,
         false,
         {RefreshKind::full, {0, 0, 100, 100}, 2}},
    };
    // The argument 2 is the picture's own waveform mode. It comes back in every expected plan but
    // the partial one for a purely black change, which has mode 1.
    for (const Case& c : cases)
        EXPECT_EQ(plan_refresh(c.shown, c.next, 2, c.policy, c.sent_since_clean, c.clean_due),
                  c.want)
            << c.what;
}

TEST(Hygiene, BlackAndWhiteIsLevelZeroOrFifteen) {
    Frame f = filled(4, 1, 0x0f); // level 0
    f.pixels[1] = 0xf0;           // level 15
    EXPECT_TRUE(only_black_and_white(f, {0, 0, 4, 1}));
    f.pixels[2] = 0x10; // level 1
    EXPECT_FALSE(only_black_and_white(f, {0, 0, 4, 1}));
    // The level 1 pixel is at x = 2, outside this two-pixel rectangle, so it must not count.
    EXPECT_TRUE(only_black_and_white(f, {0, 0, 2, 1}));
}

} // namespace
} // namespace vx3260::player
