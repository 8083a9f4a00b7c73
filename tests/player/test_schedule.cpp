// Schedules on local civil time: windows across midnight, summer time
// changes in a real zone (Europe/Berlin: 2026-03-29 02:00 CET -> 03:00 CEST
// at 01:00 UTC, 2026-10-25 03:00 CEST -> 02:00 CET at 01:00 UTC), dates,
// days of the week, and the text forms.
#include <gtest/gtest.h>

#include <optional>

#include "vx3260/player/schedule.h"
#include "zone.h"

namespace vx3260::player {
namespace {

using test::date;
using test::utc;

// gtest builds a fresh fixture for each test, so the zone object exists before the body runs and
// goes after it. The UTC values expected in these tests rest on it: CET is UTC+1 and CEST is
// UTC+2.
class Berlin : public ::testing::Test {
  protected:
    test::ZoneScope zone{"Europe/Berlin"};
};

// A parser's result as the cases read it: the value, or none and its line
// in `error`.
template <class T> std::optional<T> optional_of(Result<T> r, std::string& error) {
    // The result is taken by value so that its content can be moved out. On success `error` is
    // left as it was, so a caller that reuses the string has to clear it first.
    if (r)
        return std::move(r).value();
    error = r.error();
    return std::nullopt;
}

// A null argument leaves that condition at the default of Schedule. Text that does not parse makes
// `.value()` throw on the empty optional, so a mistyped schedule fails the test instead of running
// with a condition missing.
Schedule make(const char* days, const char* hours, const char* dates) {
    Schedule s;
    std::string error;
    if (days)
        s.weekdays = optional_of(parse_weekdays(days), error).value();
    if (hours)
        s.windows = optional_of(parse_windows(hours), error).value();
    if (dates)
        s.dates = optional_of(parse_dates(dates), error).value();
    EXPECT_EQ(error, "");
    return s;
}

TEST_F(Berlin, FromCivilTakesTheFirstOccurrenceAndTheEndOfAGap) {
    struct Case {
        Days day;
        // Wall-clock seconds since midnight, not elapsed ones: on 2026-03-29 the value 3 * 3600
        // means 03:00 CEST, although only two hours have passed since midnight. 86400 is accepted
        // as the end of the day.
        int second;
        TimePoint want;
        const char* what;
    } cases[] = {
        {date(2026, 1, 15), 12 * 3600, utc(2026, 1, 15, 11), "winter"},
        {date(2026, 7, 1), 12 * 3600, utc(2026, 7, 1, 10), "summer"},
        {date(2026, 7, 1), 86400, utc(2026, 7, 1, 22), "24:00 is the next midnight"},
        {date(2026, 3, 29), 1 * 3600 + 59 * 60, utc(2026, 3, 29, 0, 59), "just before the gap"},
        {date(2026, 3, 29), 2 * 3600 + 30 * 60, utc(2026, 3, 29, 1), "inside the gap: its end"},
        {date(2026, 3, 29), 3 * 3600, utc(2026, 3, 29, 1), "the end of the gap"},
        {date(2026, 10, 25), 2 * 3600 + 30 * 60, utc(2026, 10, 25, 0, 30), "repeated: the first"},
        {date(2026, 10, 25), 3 * 3600, utc(2026, 10, 25, 2), "after the repeat"},
    };
    // Two inputs may share one result: 02:30 and 03:00 on 2026-03-29 both give 01:00 UTC. In
    // October 02:30 occurs at 00:30 and 01:30 UTC, and the earlier one is wanted.
    for (const Case& c : cases)
        EXPECT_EQ(from_civil(c.day, c.second), c.want) << c.what;
}

TEST_F(Berlin, ToCivilReadsTheWallClock) {
    // 22:30 UTC plus two hours is 00:30, so the date has to move on together with the clock.
    const CivilTime summer = to_civil(utc(2026, 7, 1, 22, 30));
    EXPECT_EQ(summer.date, date(2026, 7, 2));
    EXPECT_EQ(summer.second, 30 * 60);
    // 00:15 UTC reads 02:15 as well, so a civil time alone does not tell which pass of the
    // repeated hour was meant.
    EXPECT_EQ(to_civil(utc(2026, 10, 25, 1, 15)).second,
              2 * 3600 + 15 * 60); // 02:15 CET, the second time
}

TEST_F(Berlin, WindowsAcrossMidnightSummerTimeDatesAndDays) {
    const Schedule night = make(nullptr, "22:00-06:00", nullptr);
    // The weekday is checked against the day on which the window starts, not against the day of
    // the moment asked about.
    const Schedule friday_night = make("fri", "22:00-02:00", nullptr);
    // The start at 02:30 falls into the gap and moves to 01:00 UTC; the end at 03:30 CEST is 01:30
    // UTC. The window lasts 30 minutes that day.
    const Schedule spring = make(nullptr, "02:30-03:30", "2026-03-29");
    // On the day of the gap both edges move to 01:00 UTC, which leaves a window without length.
    const Schedule gap_only = make(nullptr, "02:00-02:30", nullptr);
    // From 02:30 CEST (00:30 UTC) to 03:30 CET (02:30 UTC) is two hours. At 01:15 UTC the clock
    // reads 02:15, which is before the start as a number, so comparing clock readings alone would
    // switch the schedule off in between.
    const Schedule fall = make(nullptr, "02:30-03:30", "2026-10-25");
    // A yearly range may run over the new year, and its last day still counts.
    const Schedule christmas = make(nullptr, nullptr, "12-20..01-06");
    // All conditions must hold together: December 7 fails on the weekday, December 26 on the
    // range.
    const Schedule advent_weekends = make("sat,sun", nullptr, "2026-12-01..2026-12-24");
    const Schedule till_midnight = make(nullptr, "08:00-24:00", nullptr);
    struct Case {
        const Schedule& s;
        TimePoint t;
        bool on;
        const char* what;
    } cases[] = {
        {night, utc(2026, 1, 15, 22), true, "23:00"},
        {night, utc(2026, 1, 16, 4, 59), true, "05:59 next morning"},
        {night, utc(2026, 1, 16, 5), false, "06:00 ends it"},
        {night, utc(2026, 1, 15, 20, 59), false, "21:59"},
        {friday_night, utc(2026, 1, 17, 0), true, "Saturday 01:00 belongs to Friday's window"},
        {friday_night, utc(2026, 1, 16, 0), false, "Friday 01:00 would be Thursday's"},
        {friday_night, utc(2026, 1, 16, 21), true, "Friday 22:00"},
        {spring, utc(2026, 3, 29, 0, 59, 59), false, "01:59:59 CET"},
        {spring, utc(2026, 3, 29, 1), true, "03:00 CEST, the gap's end"},
        {spring, utc(2026, 3, 29, 1, 29), true, "03:29 CEST"},
        {spring, utc(2026, 3, 29, 1, 30), false, "03:30 CEST"},
        {gap_only, utc(2026, 3, 29, 1), false, "a window inside the gap does not happen"},
        {gap_only, utc(2026, 3, 29, 0, 59), false, "nor before it"},
        {gap_only, utc(2026, 3, 30, 0, 15), true, "but does the next day"},
        {fall, utc(2026, 10, 25, 0, 29), false, "02:29 CEST"},
        {fall, utc(2026, 10, 25, 0, 30), true, "the first 02:30"},
        {fall, utc(2026, 10, 25, 1, 15), true, "02:15 CET, the repeated hour, stays on"},
        {fall, utc(2026, 10, 25, 2, 29), true, "03:29 CET"},
        {fall, utc(2026, 10, 25, 2, 30), false, "03:30 CET"},
        {christmas, utc(2026, 12, 31, 12), true, "new year's eve"},
        {christmas, utc(2027, 1, 6, 12), true, "last day"},
        {christmas, utc(2027, 1, 7, 12), false, "day after"},
        {christmas, utc(2026, 6, 1, 12), false, "summer"},
        {advent_weekends, utc(2026, 12, 5, 12), true, "a Saturday in range"},
        {advent_weekends, utc(2026, 12, 7, 12), false, "a Monday in range"},
        {advent_weekends, utc(2026, 12, 26, 12), false, "a Saturday after it"},
        {till_midnight, utc(2026, 1, 15, 22, 59), true, "23:59"},
        {till_midnight, utc(2026, 1, 15, 23), false, "midnight"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(is_active(c.s, c.t), c.on) << c.what << " at " << format_local(c.t);
}

// The wanted time is the next flip in either direction, strictly after the moment asked about:
// `spring` asked at 01:00 UTC, its own start, gives its end.
TEST_F(Berlin, NextChangeIsTheNextWindowEdge) {
    const Schedule night = make(nullptr, "22:00-06:00", nullptr);
    const Schedule spring = make(nullptr, "02:30-03:30", nullptr);
    const Schedule gap_only = make(nullptr, "02:00-02:30", nullptr);
    // Without hours the edges are local midnights, which in winter are 23:00 UTC on the evening
    // before.
    const Schedule saturdays = make("sat", nullptr, nullptr);
    const Schedule past = make(nullptr, nullptr, "2020-01-01..2020-12-31");
    struct Case {
        const Schedule& s;
        TimePoint t;
        std::optional<TimePoint> want;
        const char* what;
    } cases[] = {
        {night, utc(2026, 1, 15, 11), utc(2026, 1, 15, 21), "noon: the start at 22:00"},
        {night, utc(2026, 1, 15, 22), utc(2026, 1, 16, 5), "23:00: the end at 06:00"},
        {spring, utc(2026, 3, 29, 0, 30), utc(2026, 3, 29, 1),
         "01:30 CET: starts at the gap's end"},
        {spring, utc(2026, 3, 29, 1), utc(2026, 3, 29, 1, 30), "on: ends 03:30 CEST"},
        {gap_only, utc(2026, 3, 29, 0, 30), utc(2026, 3, 30, 0), "skips the day of the gap"},
        {saturdays, utc(2026, 1, 15, 12), utc(2026, 1, 16, 23), "Thursday: Saturday's midnight"},
        {saturdays, utc(2026, 1, 17, 12), utc(2026, 1, 17, 23), "Saturday: Sunday's midnight"},
        {past, utc(2026, 1, 15, 12), std::nullopt, "a range in the past never changes"},
    };
    for (const Case& c : cases) {
        const auto got = next_change(c.s, c.t);
        // Must stop the test on a mismatch, since the comparison below dereferences `c.want`
        // whenever `got` has a value.
        ASSERT_EQ(got.has_value(), c.want.has_value()) << c.what;
        if (got) {
            EXPECT_EQ(format_local(*got), format_local(*c.want)) << c.what;
        }
    }
    // A schedule without conditions has no edge at which it could change.
    EXPECT_EQ(next_change(Schedule{}, utc(2026, 1, 15)), std::nullopt) << "always on";
}

TEST_F(Berlin, TimeOfDayInTheGapComesAtItsEnd) {
    // These times are minutes since midnight (03:30 is 210), unlike the seconds that from_civil
    // takes.
    const std::vector<int> at_0330{3 * 60 + 30}, at_0230{2 * 60 + 30};
    EXPECT_EQ(next_time_of_day(at_0330, utc(2026, 3, 29, 0)), utc(2026, 3, 29, 1, 30));
    EXPECT_EQ(next_time_of_day(at_0230, utc(2026, 3, 29, 0)), utc(2026, 3, 29, 1));
    // 01:00 UTC is the moment to which the missing 02:30 was moved. Asking from exactly there has
    // to give the next day's 02:30 CEST, or a caller that goes on from the last result would get
    // the same time again.
    EXPECT_EQ(next_time_of_day(at_0230, utc(2026, 3, 29, 1)), utc(2026, 3, 30, 0, 30))
        << "not twice";
}

TEST(Schedule, NeverMatchingCombinations) {
    // December 7 to 11, 2026 is a Monday to Friday, so no day meets both conditions and the search
    // has to end at its limit of 400 days.
    const Schedule saturday_in_weekdays = make("sat", nullptr, "2026-12-07..2026-12-11");
    EXPECT_EQ(first_matching_day(saturday_in_weekdays, date(2026, 12, 1), 400), std::nullopt);
    const Schedule ok = make("fri", nullptr, "2026-12-07..2026-12-11");
    EXPECT_EQ(first_matching_day(ok, date(2026, 12, 1), 400), date(2026, 12, 11));
    const Schedule leap = make(nullptr, nullptr, "02-29");
    // The leap day lies 789 days after the start (365 + 365 + 59), so 400 days would not reach it;
    // 4 * 366 does.
    EXPECT_EQ(first_matching_day(leap, date(2026, 1, 1), 4 * 366), date(2028, 2, 29));
}

TEST(Schedule, TextForms) {
    std::string error;
    // Bit 0 is Sunday and bit 6 Saturday. "mon-fri" sets bits 1 to 5, while "fri-mon" wraps and
    // sets 5, 6, 0 and 1.
    EXPECT_EQ(optional_of(parse_weekdays("mon-fri"), error), std::uint8_t{0b0111110});
    EXPECT_EQ(optional_of(parse_weekdays("fri-mon"), error), std::uint8_t{0b1100011});
    EXPECT_EQ(optional_of(parse_weekdays("Sunday, wed"), error), std::uint8_t{0b0001001});
    EXPECT_EQ(error, "");
    const auto windows = optional_of(parse_windows("08:00-12:00, 22:30-06:00,18:00-24:00"), error);
    ASSERT_TRUE(windows);
    // Windows are kept in minutes and in the order written. One across midnight keeps an end
    // smaller than its start: 22:30-06:00 is {1350, 360}.
    EXPECT_EQ(*windows, (std::vector<TimeWindow>{{480, 720}, {1350, 360}, {1080, 1440}}));
    const auto yearly = optional_of(parse_dates("12-20..01-06"), error);
    ASSERT_TRUE(yearly);
    EXPECT_TRUE(yearly->front().yearly);

    struct Bad {
        int kind; // 0 days, 1 windows, 2 dates, 3 time of day
        const char* text;
        // A part of the message is enough, as it is searched for in the whole error. In a list one
        // bad entry fails the whole text, even after a good one like 00:00-24:00.
        const char* message;
    } bad[] = {
        {0, "xyz", "not a day of the week"},
        {0, "mon-", "not a day of the week"},
        {1, "08:00-08:00", "empty time window"},
        {1, "00:00-24:00,25:00-26:00", "not a time window"},
        {1, "8-12", "not a time window"},
        {2, "2026-02-30", "not a date"},
        {2, "2026-12-24..2026-12-01", "ends before it starts"},
        {2, "2026-12-01..12-24", "not a date"},
        {3, "24:00", "not a time of day"},
    };
    for (const Bad& b : bad) {
        // Without this, the message of an earlier case could stay in place and satisfy the check
        // for this one.
        error.clear();
        bool parsed = false;
        switch (b.kind) {
        case 0:
            parsed = optional_of(parse_weekdays(b.text), error).has_value();
            break;
        case 1:
            parsed = optional_of(parse_windows(b.text), error).has_value();
            break;
        case 2:
            parsed = optional_of(parse_dates(b.text), error).has_value();
            break;
        // Kind 3. 24:00 is refused here although a window may end at it.
        default:
            parsed = optional_of(parse_time_of_day(b.text), error).has_value();
        }
        EXPECT_FALSE(parsed) << b.text;
        EXPECT_NE(error.find(b.message), std::string::npos) << b.text << ": " << error;
    }
}

} // namespace
} // namespace vx3260::player
