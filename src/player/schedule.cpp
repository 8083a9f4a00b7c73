// Schedules on local civil time.
#include "vx3260/player/schedule.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <ctime>

namespace vx3260::player {

namespace {

using namespace std::chrono;

// Decides whether a schedule holds at an instant and when that may next change, reading weekdays,
// dates and minutes in the local time zone. is_active() and next_change() walk over candidate
// days, filter them with day_matches() and turn each window into two instants through
// occurrence(), which leaves clock changes to from_civil(). Both start with the day before t,
// because a window can run past midnight. The parse functions turn text into the weekday bits,
// windows and date ranges used here, or into an error that quotes the rejected text.
constexpr int kSecondsPerDay = 86400;
// How far next_change looks ahead.
constexpr int kLookAheadDays = 400;

// Seconds east of UTC in force at t, daylight saving included: a zone two hours ahead gives 7200.
// The value belongs to that instant only and may differ a day later.
long utc_offset(std::time_t t) {
    std::tm tm{};
    localtime_r(&t, &tm);
    return tm.tm_gmtoff;
}

// The wall-clock reading of t, as seconds since 1970 counted as if it were UTC.
std::time_t wall(std::time_t t) {
    return t + utc_offset(t);
}

std::time_t days_to_time(Days d) {
    return static_cast<std::time_t>(d.time_since_epoch().count()) * kSecondsPerDay;
}

bool in_range(const DateRange& r, Days day) {
    const year_month_day ymd{day};
    if (!r.yearly)
        return Days{r.from} <= day && day <= Days{r.to};
    auto md = [](const year_month_day& d) {
        return static_cast<unsigned>(d.month()) * 100 + static_cast<unsigned>(d.day());
    };
    // Month and day become one sortable number. The range 12-20..01-05 gives from 1220 and to 105,
    // so it wraps over the new year: 1225 passes as at >= from, 103 passes as at <= to, and 601
    // fails both.
    const unsigned from = md(r.from), to = md(r.to), at = md(ymd);
    return from <= to ? (from <= at && at <= to) : (at >= from || at <= to);
}

constexpr std::array<TimeWindow, 1> kWholeDay{TimeWindow{0, 1440}};

// No windows means the whole day, 0 to 1440 minutes. Otherwise the span looks into the schedule's
// own list, so the schedule must outlive it.
std::span<const TimeWindow> windows_of(const Schedule& s) {
    return s.windows.empty() ? std::span<const TimeWindow>(kWholeDay) : s.windows;
}

// The instants [start, end) of the window's occurrence that starts on day.
std::pair<TimePoint, TimePoint> occurrence(Days day, const TimeWindow& w) {
    const TimePoint start = from_civil(day, w.start * 60);
    // An end that is not later than the start falls on the next day: 22:00-06:00 is 1320 and 360,
    // so it closes at 06:00 tomorrow. An end of 1440 is later than the start and stays with this
    // date, where 86400 seconds reach the following midnight.
    const TimePoint end =
        w.end > w.start ? from_civil(day, w.end * 60) : from_civil(day + days{1}, w.end * 60);
    return {start, end};
}

// 'text' and then rest, built by appending: g++ 12 at -O2 misreads chains of
// operator+ on literals (a false -Wrestrict).
std::string quoted(std::string_view text, const char* rest) {
    std::string s = "'";
    s.append(text);
    s.append(rest);
    return s;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front())))
        s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back())))
        s.remove_suffix(1);
    return s;
}

std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> parts;
    for (;;) {
        const auto at = s.find(sep);
        // Without a separator, at is npos and substr takes all that is left. An empty text or a
        // trailing comma therefore yields an empty part, which the parsers below reject instead of
        // skipping.
        parts.push_back(trim(s.substr(0, at)));
        if (at == std::string_view::npos)
            return parts;
        s.remove_prefix(at + 1);
    }
}

// Exactly `digits` decimal digits.
std::optional<int> number(std::string_view s, std::size_t digits) {
    if (s.size() != digits)
        return std::nullopt;
    int value = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (ec != std::errc{} || end != s.data() + s.size())
        return std::nullopt;
    return value;
}

// "HH:MM"; 24:00 only when allow_end.
std::optional<int> minutes_of(std::string_view s, bool allow_end) {
    const auto colon = s.find(':');
    if (colon == std::string_view::npos)
        return std::nullopt;
    const auto h = number(s.substr(0, colon), 2), m = number(s.substr(colon + 1), 2);
    if (!h || !m || *m > 59)
        return std::nullopt;
    const int total = *h * 60 + *m;
    // 23:59 makes 1439 and passes. 24:00 makes 1440 and passes only as the end of a window, while
    // 24:01 makes 1441 and fails in both cases.
    if (total < 1440 || (allow_end && total == 1440))
        return total;
    return std::nullopt;
}

std::optional<int> weekday_of(std::string_view s) {
    static constexpr std::array<std::string_view, 7> names{
        "sunday", "monday", "tuesday", "wednesday", "thursday", "friday", "saturday"};
    std::string lower(s);
    for (auto& c : lower)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Takes the full name or its first three letters: "Tue" gives 2, "tues" gives nothing. The
    // index counts from Sunday as 0, which must agree with c_encoding() in day_matches().
    for (std::size_t i = 0; i < names.size(); ++i)
        if (lower == names[i] || lower == names[i].substr(0, 3))
            return static_cast<int>(i);
    return std::nullopt;
}

// "YYYY-MM-DD" or "MM-DD" (yearly; checked against a leap year).
std::optional<std::pair<bool, year_month_day>> date_of(std::string_view s) {
    const auto parts = split(s, '-');
    if (parts.size() == 3) {
        const auto y = number(parts[0], 4), m = number(parts[1], 2), d = number(parts[2], 2);
        if (!y || !m || !d)
            return std::nullopt;
        const year_month_day ymd{year{*y}, month{static_cast<unsigned>(*m)},
                                 day{static_cast<unsigned>(*d)}};
        if (!ymd.ok())
            return std::nullopt;
        return std::pair{false, ymd};
    }
    if (parts.size() == 2) {
        const auto m = number(parts[0], 2), d = number(parts[1], 2);
        if (!m || !d)
            return std::nullopt;
        // The year 2000 lets 02-29 through. in_range() compares only month and day, so a yearly
        // range of just that date matches no day in a common year.
        const year_month_day ymd{year{2000}, month{static_cast<unsigned>(*m)},
                                 day{static_cast<unsigned>(*d)}};
        if (!ymd.ok())
            return std::nullopt;
        return std::pair{true, ymd};
    }
    return std::nullopt;
}

} // namespace

CivilTime to_civil(TimePoint t) {
    const std::time_t tt = system_clock::to_time_t(t);
    std::tm tm{};
    localtime_r(&tt, &tm);
    const year_month_day ymd{year{tm.tm_year + 1900}, month{static_cast<unsigned>(tm.tm_mon + 1)},
                             day{static_cast<unsigned>(tm.tm_mday)}};
    // A leap second reads as 60 and is held at 59, which keeps the second of the day below 86400.
    return {Days{ymd}, tm.tm_hour * 3600 + tm.tm_min * 60 + std::min(tm.tm_sec, 59)};
}

TimePoint from_civil(Days date, int second) {
    // The wanted reading, as if it were UTC; the answer is g minus one of
    // the zone's offsets in force around it.
    const std::time_t g = days_to_time(date) + second;
    std::vector<long> offsets;
    // Zone offsets stay within about 14 hours of UTC, so the wanted instant lies near g. Five
    // samples, from 26 hours before to 26 hours after, find the offsets on both sides of a nearby
    // clock change.
    for (int k = -2; k <= 2; ++k) {
        const long o = utc_offset(g + k * 13 * 3600);
        if (std::find(offsets.begin(), offsets.end(), o) == offsets.end())
            offsets.push_back(o);
    }
    std::optional<std::time_t> exact, below, above;
    for (const long o : offsets) {
        // Each offset proposes one instant, which is then read back: an offset not in force at
        // that instant gives a reading other than g.
        const std::time_t c = g - o;
        const std::time_t w = wall(c);
        // When clocks go back, 02:30 can happen twice and two candidates match. The minimum picks
        // the first of them.
        if (w == g)
            exact = exact ? std::min(*exact, c) : c;
        else if (w < g)
            below = below ? std::max(*below, c) : c;
        else
            above = above ? std::min(*above, c) : c;
    }
    if (exact)
        return system_clock::from_time_t(*exact);
    if (below && above && *below < *above) {
        // In a gap: the first second whose reading is at or past g.
        std::time_t lo = *below, hi = *above;
        // lo reads before g and hi at or past it, until they are one second apart. Say clocks jump
        // from 02:00 to 03:00 at 01:00 UTC and 02:30 is wanted: the candidates are 00:30 UTC
        // (reads 01:30) and 01:30 UTC (reads 03:30), and the search ends at 01:00 UTC, which reads
        // 03:00.
        while (hi - lo > 1) {
            const std::time_t mid = lo + (hi - lo) / 2;
            (wall(mid) >= g ? hi : lo) = mid;
        }
        return system_clock::from_time_t(hi);
    }
    return system_clock::from_time_t(g - utc_offset(g));
}

bool day_matches(const Schedule& s, Days day) {
    // Bit 0 is Sunday and bit 6 Saturday, so Monday to Friday is 2+4+8+16+32 = 62. A schedule with
    // no bit set matches no day.
    const unsigned wd = weekday{day}.c_encoding();
    if ((s.weekdays & (1u << wd)) == 0)
        return false;
    // Without dates the weekday alone decides; with dates, one matching range is enough.
    if (s.dates.empty())
        return true;
    return std::any_of(s.dates.begin(), s.dates.end(),
                       [&](const DateRange& r) { return in_range(r, day); });
}

bool is_active(const Schedule& s, TimePoint t) {
    if (s.always())
        return true;
    const Days today = to_civil(t).date;
    for (Days d = today - days{1}; d <= today; d += days{1}) {
        if (!day_matches(s, d))
            continue;
        for (const TimeWindow& w : windows_of(s)) {
            if (w.start == w.end)
                continue;
            const auto [start, end] = occurrence(d, w);
            // The end is exclusive: a window to 12:00 is already closed at 12:00:00, so windows
            // that touch do not overlap.
            if (start <= t && t < end)
                return true;
        }
    }
    return false;
}

std::optional<TimePoint> next_change(const Schedule& s, TimePoint t) {
    if (s.always())
        return std::nullopt;
    const Days today = to_civil(t).date;
    std::optional<TimePoint> best;
    // An edge of a window that starts more than 400 days ahead is not found, and the result is
    // then empty.
    for (Days d = today - days{1}; d <= today + days{kLookAheadDays}; d += days{1}) {
        if (day_matches(s, d)) {
            for (const TimeWindow& w : windows_of(s)) {
                if (w.start == w.end)
                    continue;
                const auto [start, end] = occurrence(d, w);
                if (start >= end)
                    continue; // wholly inside a skipped hour: not that day
                // Both edges are candidates and the earliest one after t wins. Windows that touch
                // still report their shared edge, so the caller has to ask is_active() again at
                // that instant and not assume a flip.
                for (const TimePoint at : {start, end})
                    if (at > t && (!best || at < *best))
                        best = at;
            }
        }
        // Every later occurrence starts after the next midnight.
        if (best && *best <= from_civil(d + days{1}, 0))
            break;
    }
    return best;
}

bool all_active(std::span<const Schedule> schedules, TimePoint t) {
    // True for an empty list: no schedule means no restriction.
    return std::all_of(schedules.begin(), schedules.end(),
                       [&](const Schedule& s) { return is_active(s, t); });
}

std::optional<TimePoint> next_change(std::span<const Schedule> schedules, TimePoint t) {
    std::optional<TimePoint> best;
    // The earliest change of a single schedule, which need not change the answer of all_active().
    // Empty when none of them has a change coming.
    for (const Schedule& s : schedules)
        if (const auto at = next_change(s, t); at && (!best || *at < *best))
            best = at;
    return best;
}

std::optional<Days> first_matching_day(const Schedule& s, Days from, int limit) {
    const auto windows = windows_of(s);
    // A window with equal start and end never opens, so a schedule made only of such windows has
    // no day to offer. An empty list does not end here, because windows_of() turns it into the
    // whole day.
    if (std::all_of(windows.begin(), windows.end(),
                    [](const TimeWindow& w) { return w.start == w.end; }))
        return std::nullopt;
    // Tries from itself up to from + limit - 1; a limit of 0 finds nothing.
    for (int i = 0; i < limit; ++i)
        if (const Days d = from + days{i}; day_matches(s, d))
            return d;
    return std::nullopt;
}

std::optional<TimePoint> next_time_of_day(std::span<const int> minutes, TimePoint t) {
    std::optional<TimePoint> best;
    const Days today = to_civil(t).date;
    // Stops at the first day with a time still ahead. At 23:00 a list holding only 420 (07:00) has
    // nothing left today and gives 07:00 tomorrow. An empty list gives no result.
    for (Days d = today; d <= today + days{2} && !best; d += days{1})
        for (const int m : minutes)
            if (const TimePoint at = from_civil(d, m * 60); at > t && (!best || at < *best))
                best = at;
    return best;
}

Result<std::uint8_t> parse_weekdays(std::string_view text) {
    unsigned bits = 0;
    for (const std::string_view item : split(text, ',')) {
        const auto dash = item.find('-');
        const auto first = weekday_of(trim(item.substr(0, dash)));
        const auto last =
            dash == std::string_view::npos ? first : weekday_of(trim(item.substr(dash + 1)));
        if (!first || !last)
            return fail(quoted(item, "' is not a day of the week or a range of them (mon-fri)"));
        // Steps round the week, so a range may cross its end: sat-mon visits 6, 0 and 1 and sets
        // 64+1+2 = 67. The test sits after the bit is set, so a single day, where last equals
        // first, sets exactly one.
        for (int d = *first;; d = (d + 1) % 7) {
            bits |= 1u << d;
            if (d == *last)
                break;
        }
    }
    return static_cast<std::uint8_t>(bits);
}

Result<std::vector<TimeWindow>> parse_windows(std::string_view text) {
    std::vector<TimeWindow> windows;
    for (const std::string_view item : split(text, ',')) {
        const auto dash = item.find('-');
        // 24:00 is refused as a start but allowed as an end, so a whole day is written
        // 00:00-24:00.
        const auto start = minutes_of(trim(item.substr(0, dash)), false);
        const auto end = dash == std::string_view::npos
                             ? std::nullopt
                             : minutes_of(trim(item.substr(dash + 1)), true);
        if (!start || !end)
            return fail(quoted(item, "' is not a time window (HH:MM-HH:MM)"));
        // Equal ends are an error, but an end before the start is not: 22:00-06:00 runs past
        // midnight in occurrence().
        if (*start == *end)
            return fail(quoted(item, "' is an empty time window"));
        windows.push_back({*start, *end});
    }
    return windows;
}

Result<std::vector<DateRange>> parse_dates(std::string_view text) {
    std::vector<DateRange> ranges;
    for (const std::string_view item : split(text, ',')) {
        const auto dots = item.find("..");
        const auto from = date_of(trim(item.substr(0, dots)));
        const auto to =
            dots == std::string_view::npos ? from : date_of(trim(item.substr(dots + 2)));
        // Both ends must have the same form; a full date cannot be paired with a yearly one.
        if (!from || !to || from->first != to->first)
            return fail(quoted(item, "' is not a date or a range of dates (YYYY-MM-DD..YYYY-MM-DD, "
                                     "or MM-DD..MM-DD every year)"));
        // Only full dates must run forwards. A yearly range such as 12-20..01-05 wraps in
        // in_range().
        if (!from->first && Days{to->second} < Days{from->second})
            return fail(quoted(item, "' ends before it starts"));
        ranges.push_back({from->first, from->second, to->second});
    }
    return ranges;
}

Result<int> parse_time_of_day(std::string_view text) {
    if (const auto m = minutes_of(trim(text), false))
        return *m;
    return fail(quoted(text, "' is not a time of day (HH:MM)"));
}

std::string format_minutes(int minutes) {
    char text[8];
    // 90 gives 01:30 and 1440 gives 24:00. The remainder by 100 holds the hours to two digits, so
    // the text fits the buffer.
    std::snprintf(text, sizeof text, "%02d:%02d", (minutes / 60) % 100, minutes % 60);
    return text;
}

std::string format_local(TimePoint t) {
    const std::time_t tt = system_clock::to_time_t(t);
    std::tm tm{};
    localtime_r(&tt, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
    return text;
}

} // namespace vx3260::player
