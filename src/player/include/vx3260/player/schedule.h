// Time windows on the board's local civil time, and the clock they read.
//
// Local time is the process's time zone (TZ, else /etc/localtime), as the C
// library's localtime_r sees it; call tzset() after changing TZ. A wall-clock
// time is turned into an instant by from_civil: a time that occurs twice (the
// hour repeated when summer time ends) means its first occurrence, a time that
// does not occur (the hour skipped when it starts) means the first instant
// after the gap. So a window 02:30-03:30 on the spring-forward day runs from
// 03:00 to 03:30, one wholly inside the gap does not happen that day, and a
// window on the fall-back day runs from the first 02:30 to the one 03:30.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vx3260/common/result.h"

namespace vx3260::player {

using TimePoint = std::chrono::system_clock::time_point;
using Days = std::chrono::sys_days;

// Where the player takes the time from; tests give their own.
class Clock {
  public:
    virtual ~Clock() = default;
    virtual TimePoint now() const = 0;
};

class SystemClock final : public Clock {
  public:
    TimePoint now() const override { return std::chrono::system_clock::now(); }
};

// What the local wall clock shows at an instant.
struct CivilTime {
    Days date;
    int second = 0; // since local midnight
};
CivilTime to_civil(TimePoint t);

// The first instant at which the local wall clock shows `second` (0..86400)
// of `date`, or later (see the top of this file).
TimePoint from_civil(Days date, int second);

// [start, end) in minutes since midnight, 0..1440. end < start runs past
// midnight into the next day; start == end is empty.
struct TimeWindow {
    int start = 0;
    int end = 1440;
    bool operator==(const TimeWindow&) const = default;
};

// A range of dates, both ends included. A yearly range ignores the years
// and may run across new year (12-20..01-06).
struct DateRange {
    bool yearly = false;
    std::chrono::year_month_day from;
    std::chrono::year_month_day to;
    bool operator==(const DateRange&) const = default;
};

// When something is on: on the listed weekdays and dates, in the listed time
// windows. A window belongs to the day it starts on, so "fri 22:00-02:00"
// runs into Saturday morning.
struct Schedule {
    std::uint8_t weekdays = 0x7f;    // bit n: weekday n, Sunday = 0
    std::vector<TimeWindow> windows; // empty: the whole day
    std::vector<DateRange> dates;    // empty: every date
    bool always() const { return weekdays == 0x7f && windows.empty() && dates.empty(); }
    bool operator==(const Schedule&) const = default;
};

// Whether the schedule lets a window start on that day.
bool day_matches(const Schedule& schedule, Days day);

bool is_active(const Schedule& schedule, TimePoint t);

// The first instant after t at which the schedule may switch on or off
// (a window's start or end), looking up to about 400 days ahead; none for a
// schedule that is always on or never switches in that time.
std::optional<TimePoint> next_change(const Schedule& schedule, TimePoint t);

// All of several schedules (a picture's own and its group's).
bool all_active(std::span<const Schedule> schedules, TimePoint t);
std::optional<TimePoint> next_change(std::span<const Schedule> schedules, TimePoint t);

// The first day from `from` on, within `limit` days, on which one of the
// schedule's windows can start; none when there is no such day.
std::optional<Days> first_matching_day(const Schedule& schedule, Days from, int limit);

// The next instant after t at which the wall clock shows one of the given
// minutes of the day.
std::optional<TimePoint> next_time_of_day(std::span<const int> minutes, TimePoint t);

// Text forms, as the playlist writes them. A bad text gives one line saying
// what is wrong with it.
//   weekdays: "mon-fri,sun" (names of three letters, ranges may wrap: "fri-mon")
//   windows:  "08:00-12:00,22:30-06:00" ("24:00" ends a day)
//   dates:    "2026-12-01..2026-12-24,12-31,01-01", a single date or a range;
//             MM-DD forms are yearly
//   time:     "03:30"
Result<std::uint8_t> parse_weekdays(std::string_view text);
Result<std::vector<TimeWindow>> parse_windows(std::string_view text);
Result<std::vector<DateRange>> parse_dates(std::string_view text);
Result<int> parse_time_of_day(std::string_view text);

// "HH:MM" of a minute count; ISO-like local "YYYY-MM-DD HH:MM:SS" of an instant.
std::string format_minutes(int minutes);
std::string format_local(TimePoint t);

} // namespace vx3260::player
