// The playlist reader.
#include "vx3260/player/playlist.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <sstream>

#include "vx3260/common/result.h"
#include "vx3260/player/file.h"
#include "xmlt/xmlt.h"
#include "xmlt/xmlt.hpp"

namespace vx3260::player {

// These names are also input words: parse_fit compares a playlist's text with them, so a changed
// string here changes what a playlist may say.
const char* to_string(Fit fit) {
    switch (fit) {
    case Fit::contain:
        return "contain";
    case Fit::cover:
        return "cover";
    case Fit::stretch:
        return "stretch";
    case Fit::none:
        return "none";
    }
    // Reached only by a value that is no enumerator. With no default label above, a compiler that
    // warns about switches can name a forgotten enumerator.
    return "?";
}

// Read back by parse_dither in the same way, so these strings are part of the playlist format too.
const char* to_string(Dither dither) {
    switch (dither) {
    case Dither::none:
        return "none";
    case Dither::ordered:
        return "ordered";
    case Dither::fs:
        return "fs";
    case Dither::atkinson:
        return "atkinson";
    }
    return "?";
}

namespace {

// A schedule is checked this far ahead for a day it can match on.
constexpr int kNeverHorizonDays = 8 * 366;

using xmlt_cpp::node;

// 'text' and then rest, built by appending: g++ 12 at -O2 misreads chains of
// operator+ on literals (a false -Wrestrict).
std::string quoted(std::string_view text, const char* rest) {
    // Only the opening quote is added here; `rest` has to begin with the closing one, as in
    // quoted("7x", "' is not a whole number, read as ").
    std::string s = "'";
    s.append(text);
    s.append(rest);
    return s;
}

std::string_view trim(std::string_view s) {
    // The cast matters: isspace is undefined for a negative char, and bytes of UTF-8 text from
    // 0x80 up are negative where char is signed.
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front())))
        s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back())))
        s.remove_suffix(1);
    // The view still points into the caller's text, so that text must outlive it. Text made of
    // blanks alone gives an empty view.
    return s;
}

std::string lower(std::string_view s) {
    // Trims as well as folds case, so the keyword parsers below take " Cover " for "cover".
    std::string out(trim(s));
    for (auto& c : out)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// vx3260-signage's reading of a number: blanks, a sign, digits up to the
// first other character, clamped to int; `clean` is false when anything
// else than blanks surrounds the digits or there are none.
int signage_int(std::string_view text, bool& clean) {
    // "12abc" gives 12 and an empty text gives 0, both with `clean` false; " -5 " gives -5 with
    // `clean` true.
    std::string_view s = trim(text);
    std::size_t i = 0;
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-'))
        negative = s[i++] == '-';
    const std::size_t digits_from = i;
    long long value = 0;
    // Capping at every step keeps a long run of digits from overflowing. The cap is one above
    // INT_MAX so that "-2147483648" still comes out exactly.
    for (; i < s.size() && std::isdigit(static_cast<unsigned char>(s[i])); ++i)
        value = std::min(value * 10 + (s[i] - '0'), static_cast<long long>(INT_MAX) + 1);
    // The first test catches a text without digits, such as "-", and the second catches anything
    // left after them.
    clean = i > digits_from && i == s.size();
    if (negative)
        value = -value;
    // A positive value at the cap, 2147483648, becomes INT_MAX here. Clamping does not touch
    // `clean`, so no warning follows from it.
    return static_cast<int>(
        std::clamp(value, static_cast<long long>(INT_MIN), static_cast<long long>(INT_MAX)));
}

// The strict counterpart of signage_int: the whole trimmed text must be one number from min to
// max, both included, otherwise there is no value.
std::optional<int> plain_int(std::string_view text, int min, int max) {
    const std::string_view s = trim(text);
    int value = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    // from_chars takes no leading '+', so "+5" is refused. A number too large for int sets `ec`,
    // and "12abc" stops before the end of the text.
    if (s.empty() || ec != std::errc{} || end != s.data() + s.size() || value < min || value > max)
        return std::nullopt;
    return value;
}

// The controller's waveform modes. 0 (INIT) clears the panel to white and
// ignores the image buffer, so it is no mode to show a picture in.
constexpr int kInitMode = 0;
// Must agree with the highest number in the name table of parse_mode and with kModeList, which the
// warnings print.
constexpr int kLastMode = 5;
constexpr int kDefaultMode = 2;
// Leaves out 0, since the callers refuse INIT with a message of its own.
constexpr const char* kModeList = "1 DU, 2 GC16, 3 GL16, 4 A2, 5 DU4";
constexpr const char* kInitIgnoresThePicture = "INIT clears the panel and ignores the picture";

// Waveform modes by number or by the controller's names; none for a text
// that names no mode of the controller.
std::optional<int> parse_mode(std::string_view text) {
    // INIT is listed although no caller accepts it: returning 0 instead of nothing lets them tell
    // "init" from an unknown word and explain why it is refused.
    static constexpr std::pair<std::string_view, int> names[] = {
        {"init", 0}, {"du", 1}, {"gc16", 2}, {"gl16", 3}, {"a2", 4}, {"du4", 5}};
    const std::string l = lower(text);
    for (const auto& [name, mode] : names)
        if (l == name)
            return mode;
    // A text that is no name may still be a number: "3" gives 3, while "7" gives nothing.
    return plain_int(text, kInitMode, kLastMode);
}

std::optional<Fit> parse_fit(std::string_view text) {
    const std::string l = lower(text);
    // A new Fit enumerator has to be added to this list as well as to to_string, or its name will
    // not be recognised.
    for (Fit f : {Fit::contain, Fit::cover, Fit::stretch, Fit::none})
        if (l == to_string(f))
            return f;
    // A second word for Fit::none, accepted but left out of the warnings' list of choices.
    if (l == "center")
        return Fit::none;
    return std::nullopt;
}

std::optional<Dither> parse_dither(std::string_view text) {
    const std::string l = lower(text);
    for (Dither d : {Dither::none, Dither::ordered, Dither::fs, Dither::atkinson})
        if (l == to_string(d))
            return d;
    // A second word for Dither::fs, likewise not named in the warnings.
    if (l == "diffusion")
        return Dither::fs;
    return std::nullopt;
}

std::string folder_of(const std::string& file) {
    // "lists/a.xml" gives "lists" and "a.xml" gives ".". For "/a.xml" the part before the slash is
    // empty, so the root is returned explicitly.
    const auto slash = file.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : file.substr(0, slash);
}

// Reads one playlist, once: read() moves the list and the warnings out at the end. A failure of
// the whole file ends in an error text, while a fault in one setting or item becomes a warning and
// reading goes on.
class Reader {
  public:
    Reader(std::string file, std::string picture_dir, Days today)
        : file_(std::move(file)), picture_dir_(std::move(picture_dir)), today_(today) {}

    PlaylistRead read();

  private:
    std::string file_;
    // May be empty at first; read() then puts the playlist's own folder here before any path is
    // resolved.
    std::string picture_dir_;
    // The first day check_can_match tries.
    Days today_;
    std::string pristine_; // the text as read (UTF-8), for line numbers
    std::string work_;     // the copy the parser cuts up
    std::vector<std::string> warnings_;
    Playlist list_;

    int line_of(const char* at) const {
        if (!at || at < work_.data() || at >= work_.data() + work_.size())
            return 0;
        const auto offset = static_cast<std::size_t>(at - work_.data());
        return 1 + static_cast<int>(std::count(
                       pristine_.begin(), pristine_.begin() + static_cast<long>(offset), '\n'));
    }

    // `at` must be a name or other text inside the parsed buffer for the warning to carry a real
    // line number.
    void warn(const char* at, std::string_view element, const std::string& message) {
        std::ostringstream line;
        line << file_ << ':' << line_of(at) << ": <" << element << ">: " << message;
        warnings_.push_back(line.str());
    }
    // The element's name serves as its position, since the in-place parser leaves names inside
    // work_.
    void warn(node n, const std::string& message) { warn(n.name(), n.name(), message); }

    // The two parts are joined as they are, so a separating slash has to come from image_path.
    // With picture_dir "/media", "pics/" and "a.png" give "/media/pics/a.png"; with image_path
    // "/sd/" the result is "/sd/a.png" and picture_dir plays no part. Needs image_path to have
    // been read.
    std::string resolve(const std::string& name) const {
        std::string path = list_.image_path + name;
        if (!path.empty() && path.front() != '/')
            path = picture_dir_ + "/" + path;
        return path;
    }

    // The first child of each setting name counts; later ones are named.
    node setting(node epd, const char* tag) {
        // When the tag is absent the returned node tests false, and the callers check for that.
        const node first = epd.child(tag);
        for (node extra = first.next_same_name(); extra; extra = extra.next_same_name())
            warn(extra, "repeated; the first one counts");
        return first;
    }

    // A missing setting counts as 0 and is reported only if required. A badly written one keeps
    // the digits that could be read: "12s" gives 12 and a warning.
    int number(node epd, const char* tag, bool required) {
        const node n = setting(epd, tag);
        if (!n) {
            if (required)
                warn(epd, std::string("has no <") + tag + ">, using 0");
            return 0;
        }
        bool clean = false;
        const int value = signage_int(n.text(), clean);
        if (!clean)
            warn(n, quoted(n.text(), "' is not a whole number, read as ") + std::to_string(value));
        return value;
    }

    // Where attribute `name` of `n` is written, for its line number.
    static const char* attribute_at(node n, std::string_view name) {
        const char* at = nullptr;
        for (const xmlt_cpp::attribute a : n.attributes())
            if (name == a.name)
                at = a.name;
        return at;
    }
    void warn_unknown_attribute(node n, const xmlt_cpp::attribute& a) {
        warn(a.name, n.name(), "unknown attribute '" + std::string(a.name) + "'; ignored");
    }
    // For elements that take no child elements; every child gets its own warning.
    void warn_children(node n, const std::string& message) {
        for (const node c : n.children())
            warn(c, message);
    }

    // fit, dither, mode, dwell given as attributes.
    bool option_attribute(node n, std::string_view name, const char* value,
                          PictureOptions& options);
    // days, hours, dates given as attributes.
    bool schedule_attribute(node n, std::string_view name, const char* value,
                            Schedule& schedule);
    // Warns and no more; the callers keep the item either way.
    void check_can_match(node n, std::span<const Schedule> schedules);
    void read_waveform_mode(node epd);
    void read_clean_at(const xmlt_cpp::attribute& a, node n);
    void read_refresh(node n);
    void read_quiet(node n);
    // `index` numbers the group the picture stands in and ends up in the entry.
    void read_image(node img, const PictureOptions& group_options, const Schedule& group_when,
                    int index);
    void read_group(node group, int index);
    // <page>URL</page> beside <img>: the same attributes, and the page's own.
    bool page_attribute(node n, std::string_view name, const char* value, PageSettings& page);
    void read_page(node page, const PictureOptions& group_options, const Schedule& group_when,
                   int index);
    // The text of the file, UTF-8, in pristine_ and work_.
    vx3260::Result<void> load();
    void read_settings(node epd);
    // Has to run after read_settings, because groups and quiet hours copy list_.defaults and paths
    // use image_path.
    void read_body(node epd);
};

// The result says whether the name is known, not whether the value was good. A bad value is warned
// about, leaves `options` as it was and still returns true, so the caller does not also call the
// attribute unknown.
bool Reader::option_attribute(node n, std::string_view name, const char* value,
                              PictureOptions& options) {
    const char* attr_at = attribute_at(n, name);
    auto bad = [&](const std::string& what) {
        warn(attr_at, n.name(), std::string(name) + "=\"" + value + "\": " + what + "; ignored");
    };
    if (name == "fit") {
        if (const auto f = parse_fit(value))
            options.fit = *f;
        else
            bad("not one of contain, cover, stretch, none");
    } else if (name == "dither") {
        if (const auto d = parse_dither(value))
            options.dither = *d;
        else
            bad("not one of fs, atkinson, ordered, none");
    } else if (name == "mode") {
        // Two refusals with different texts: no such mode, and INIT, which parse_mode returns as
        // 0.
        const auto m = parse_mode(value);
        if (!m)
            bad(std::string("not a waveform mode of the controller (") + kModeList + ")");
        else if (*m == kInitMode)
            bad(kInitIgnoresThePicture);
        else
            options.mode = *m;
    } else if (name == "dwell") {
        // 0 is accepted; a negative number or one beyond int is not.
        if (const auto d = plain_int(value, 0, INT_MAX))
            options.dwell = std::chrono::seconds{*d};
        else
            bad("not a number of seconds");
    } else {
        // Nothing has been warned about yet, so the caller can offer the name to the next reader.
        return false;
    }
    return true;
}

// Same contract as option_attribute: true for a known name even when its value is refused.
bool Reader::schedule_attribute(node n, std::string_view name, const char* value,
                                Schedule& schedule) {
    const char* attr_at = attribute_at(n, name);
    std::string error;
    if (name == "days") {
        if (const auto d = parse_weekdays(value))
            schedule.weekdays = *d;
        else
            error = d.error();
    } else if (name == "hours") {
        if (const auto w = parse_windows(value))
            schedule.windows = *w;
        else
            error = w.error();
    } else if (name == "dates") {
        if (const auto d = parse_dates(value))
            schedule.dates = *d;
        else
            error = d.error();
    } else {
        return false;
    }
    // A non-empty text is the sign that parsing failed; the field of `schedule` concerned has then
    // not been touched.
    if (!error.empty())
        warn(attr_at, n.name(), std::string(name) + ": " + error + "; ignored");
    return true;
}

// Looks for one day on which all the given schedules match together, trying each day from today_
// on and stopping at the first that fits.
void Reader::check_can_match(node n, std::span<const Schedule> schedules) {
    // Also true for an empty span, so an item without schedules returns here and skips the day
    // search.
    if (std::all_of(schedules.begin(), schedules.end(),
                    [](const Schedule& s) { return s.always(); }))
        return;
    for (int i = 0; i < kNeverHorizonDays; ++i) {
        const Days d = today_ + std::chrono::days{i};
        // The search length of 1 ties every schedule to the same day d. A group limited to Mondays
        // holding a picture limited to Tuesdays therefore fails on every day tried, though each
        // would match alone.
        if (std::all_of(schedules.begin(), schedules.end(),
                        [&](const Schedule& s) { return first_matching_day(s, d, 1).has_value(); }))
            return;
    }
    warn(n, "its schedule can never match (no day from today on); never shown");
}

// The file-wide mode, read as vx3260-signage reads it; a mode the
// controller has not, or INIT, would leave every picture unshown, so the
// default takes its place with one line.
void Reader::read_waveform_mode(node epd) {
    const std::string fallback = "; using " + std::to_string(kDefaultMode) + " (GC16)";
    // Set before anything is checked, so every path that refuses the file's value leaves a usable
    // mode behind.
    list_.defaults.mode = kDefaultMode;
    const node n = setting(epd, "waveform_mode");
    if (!n) {
        warn(epd, "has no <waveform_mode>" + fallback);
        return;
    }
    bool clean = false;
    const int value = signage_int(n.text(), clean);
    // `clean` separates a written "0" from a text such as "abc", which also reads as 0 but belongs
    // to the next branch.
    if (value == kInitMode && clean)
        warn(n, std::string("0: ") + kInitIgnoresThePicture + fallback);
    else if (value <= kInitMode || value > kLastMode)
        warn(n, quoted(n.text(), "' is not a waveform mode of the controller (") + kModeList +
                    ")" + fallback);
    else if (!clean)
        warn(n, quoted(n.text(), "' is not a whole number, read as ") + std::to_string(value));
    // A value in range is used even if it was not clean: "3x" gives mode 3 with a warning, while
    // "9" keeps the default.
    if (value > kInitMode && value <= kLastMode)
        list_.defaults.mode = value;
}

// clean_at="HH:MM,HH:MM,...": all of the times, or none of them.
void Reader::read_clean_at(const xmlt_cpp::attribute& a, node n) {
    // Collected aside and stored only when the whole list has parsed, so one bad time leaves the
    // policy's earlier value in place.
    std::vector<int> times;
    std::string error;
    bool good = true;
    std::string_view rest = a.value;
    while (good) {
        // Without a comma this is npos, and substr then takes all that is left. After a trailing
        // comma the last piece is empty and is still handed to the time parser.
        const auto comma = rest.find(',');
        const auto m = parse_time_of_day(rest.substr(0, comma));
        // The first bad time ends the loop, and its error is the one reported.
        good = m.ok();
        if (m)
            times.push_back(*m);
        else
            error = m.error();
        if (comma == std::string_view::npos)
            break;
        rest.remove_prefix(comma + 1);
    }
    if (good)
        list_.refresh.clean_at = times;
    else
        warn(a.name, n.name(), std::string(a.name) + "=\"" + a.value + "\": " + error + "; ignored");
}

// Writes straight into list_.refresh, one attribute at a time, so a refused value does not undo
// the others.
void Reader::read_refresh(node n) {
    RefreshPolicy& r = list_.refresh;
    for (const xmlt_cpp::attribute a : n.attributes()) {
        const std::string_view name = a.name;
        auto bad = [&](const std::string& what) {
            warn(a.name, n.name(), std::string(name) + "=\"" + a.value + "\": " + what + "; ignored");
        };
        if (name == "clean_every") {
            if (const auto count = plain_int(a.value, 0, INT_MAX))
                r.clean_every = *count;
            else
                bad("not a count of pictures");
        } else if (name == "clean_at") {
            read_clean_at(a, n);
        } else if (name == "partial") {
            // One '%' may follow the number. "20%" and "20 %" both give 20, since plain_int trims
            // what remains.
            std::string_view v = trim(a.value);
            if (!v.empty() && v.back() == '%')
                v.remove_suffix(1);
            if (const auto p = plain_int(v, 0, 100))
                r.partial_percent = *p;
            else
                bad("not a percentage of the panel (0 to 100)");
        } else if (name == "fast_mode") {
            const auto m = parse_mode(a.value);
            if (!m)
                bad(std::string("not a waveform mode of the controller (") + kModeList + ")");
            else if (*m == kInitMode)
                bad(kInitIgnoresThePicture);
            else
                r.fast_mode = *m;
        } else {
            warn_unknown_attribute(n, a);
        }
    }
    warn_children(n, std::string("unknown element inside <") + n.name() + ">; ignored");
}

// Quiet hours start from the file-wide defaults and may override fit, dither and mode, but not
// dwell.
void Reader::read_quiet(node n) {
    Quiet q;
    q.line = line_of(n.name());
    q.options = list_.defaults;
    for (const xmlt_cpp::attribute a : n.attributes()) {
        const std::string_view name = a.name;
        if (name == "show") {
            q.name = a.value;
            // An empty name must not reach resolve, which would return a folder path instead of an
            // empty one.
            q.path = q.name.empty() ? std::string() : resolve(q.name);
        } else if (name == "dwell" || !(option_attribute(n, name, a.value, q.options) ||
                                        schedule_attribute(n, name, a.value, q.when))) {
            warn_unknown_attribute(n, a);
        }
    }
    warn_children(n, "unknown element inside <quiet>; ignored");
    // Worth a warning but not an error: the entry is still stored below.
    if (q.when.always()) {
        warn(n, "no days, hours or dates: quiet all the time");
    }
    check_can_match(n, std::span<const Schedule>(&q.when, 1));
    // q.when is moved away here, so the check that looks at it through a span has to come first.
    list_.quiet.push_back(std::move(q));
}

// The picture's options begin as a copy of the group's and its own attributes override them.
// Schedules are not merged: both are kept, and both have to match.
void Reader::read_image(node img, const PictureOptions& group_options,
                        const Schedule& group_when, int index) {
    Entry e;
    // Taken untrimmed, as blanks may belong to a file name; a warning below points them out.
    e.name = img.text();
    e.line = line_of(img.name());
    e.group = index;
    e.options = group_options;
    Schedule own;
    for (const xmlt_cpp::attribute a : img.attributes())
        if (!option_attribute(img, a.name, a.value, e.options) &&
            !schedule_attribute(img, a.name, a.value, own))
            warn_unknown_attribute(img, a);
    warn_children(img, "unknown element inside <img>; ignored");
    // Tested after the attributes, so their warnings appear even for an entry that is dropped.
    if (e.name.empty()) {
        warn(img, "no picture name; ignored");
        return;
    }
    if (trim(e.name).size() != e.name.size())
        warn(img, quoted(e.name, "' has blanks around it; they are part of the name"));
    // Schedules that always hold are left out, so an empty `when` means no limit.
    if (!group_when.always())
        e.when.push_back(group_when);
    if (!own.always())
        e.when.push_back(own);
    check_can_match(img, e.when);
    e.path = resolve(e.name);
    list_.entries.push_back(std::move(e));
}

void Reader::read_group(node group, int index) {
    // A copy, so one group's attributes do not carry over to the next.
    PictureOptions group_options = list_.defaults;
    Schedule group_when;
    // All attributes are read before the children, which inherit the finished options and
    // schedule.
    for (const xmlt_cpp::attribute a : group.attributes())
        if (!option_attribute(group, a.name, a.value, group_options) &&
            !schedule_attribute(group, a.name, a.value, group_when))
            warn_unknown_attribute(group, a);
    // Pictures and pages go into one list in document order.
    for (const node c : group.children()) {
        if (std::strcmp(c.name(), "page") == 0)
            read_page(c, group_options, group_when, index);
        else if (std::strcmp(c.name(), "img") != 0)
            warn(c, "unknown element inside <image_name>; ignored");
        else
            read_image(c, group_options, group_when, index);
    }
}

// Tried last in read_page's chain, with the same meaning of true and false as the other attribute
// readers.
bool Reader::page_attribute(node n, std::string_view name, const char* value,
                            PageSettings& page) {
    const char* attr_at = attribute_at(n, name);
    auto bad = [&](const std::string& what) {
        warn(attr_at, n.name(), std::string(name) + "=\"" + value + "\": " + what + "; ignored");
    };
    if (name == "every" || name == "timeout") {
        // every="0" is accepted, but timeout="0" is refused.
        const int least = name == "every" ? 0 : 1;
        if (const auto v = plain_int(value, least, 86400))
            (name == "every" ? page.every : page.timeout) = std::chrono::seconds{*v};
        else
            bad(least == 0 ? "not a number of seconds from 0 to 86400"
                           : "not a number of seconds from 1 to 86400");
    } else if (name == "delay") {
        if (const auto v = plain_int(value, 0, 600000))
            page.delay = std::chrono::milliseconds{*v};
        else
            bad("not a number of milliseconds from 0 to 600000");
    } else if (name == "zoom") {
        const std::string_view text = trim(value);
        double zoom = 0;
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), zoom);
        // Beyond the range, the whole text must be consumed, so "1,5" and "2x" are refused. "nan"
        // parses but fails both comparisons.
        if (!text.empty() && ec == std::errc{} && end == text.data() + text.size() &&
            zoom >= 0.25 && zoom <= 4)
            page.zoom = zoom;
        else
            bad("not a factor from 0.25 to 4");
    } else if (name == "wait_for" || name == "secret") {
        // Blanks alone count as empty, but an accepted value is stored untrimmed. The warning
        // repeats the value, which at this point holds nothing but blanks.
        if (trim(value).empty())
            bad("empty");
        else
            (name == "wait_for" ? page.wait_for : page.secret) = value;
    } else {
        return false;
    }
    return true;
}

// A page is an address (http://, https://, file://) or a .html file, which
// resolves as a picture does.
void Reader::read_page(node n, const PictureOptions& group_options, const Schedule& group_when,
                       int index) {
    Entry e;
    // Trimmed, unlike a picture's name, so an address may stand on a line of its own inside the
    // element.
    const std::string address(trim(n.text()));
    e.line = line_of(n.name());
    e.group = index;
    e.options = group_options;
    PageSettings page;
    Schedule own;
    // The three readers are tried in turn and the first that knows the name ends the chain; the
    // warning is for names none of them knows.
    for (const xmlt_cpp::attribute a : n.attributes())
        if (!option_attribute(n, a.name, a.value, e.options) &&
            !schedule_attribute(n, a.name, a.value, own) &&
            !page_attribute(n, a.name, a.value, page))
            warn_unknown_attribute(n, a);
    warn_children(n, "unknown element inside <page>; ignored");
    // Used for the tests alone. The stored path keeps the original spelling, since upper and lower
    // case can matter in paths.
    const std::string low = lower(address);
    const bool file = low.ends_with(".html") || low.ends_with(".htm");
    // Blanks inside are refused for local .html files as well as for web addresses.
    if (address.empty() || (!is_web_address(low) && !file) ||
        address.find_first_of(" \t\r\n") != std::string::npos) {
        warn(n, quoted(page_display_name(address), "' is not an http://, https:// or file:// address or a .html "
                                "file; ignored"));
        return;
    }
    if (!group_when.always())
        e.when.push_back(group_when);
    if (!own.always())
        e.when.push_back(own);
    check_can_match(n, e.when);
    e.path = is_web_address(low) ? address : resolve(address);
    e.name = page_display_name(address);
    e.page = page;
    list_.entries.push_back(std::move(e));
}

// Must leave pristine_ and work_ byte for byte equal, because line_of carries offsets from one to
// the other.
vx3260::Result<void> Reader::load() {
    auto contents = read_regular_file(file_);
    if (!contents)
        return vx3260::fail(contents.error());
    pristine_ = std::move(*contents);
    // FF FE and FE FF are the byte order marks of UTF-16, little and big endian. Other text is
    // taken as it is.
    if (pristine_.size() >= 2 && ((pristine_[0] == '\xff' && pristine_[1] == '\xfe') ||
                                  (pristine_[0] == '\xfe' && pristine_[1] == '\xff'))) {
        // Line numbers count in the UTF-8 text, so convert before parsing.
        std::string copy = pristine_;
        // The conversion gets the address of both variables and may change them, so it works on a
        // copy. If it returns null, pristine_ still holds the text as read.
        char* text = copy.data();
        std::size_t len = copy.size();
        if (char* utf8 = xmlt_str2utf8(&text, &len)) {
            pristine_.assign(utf8, len);
            std::free(utf8);
        }
    }
    // Comes after the conversion; copying earlier would leave the two buffers different.
    work_ = pristine_;
    return {};
}

// The settings of <epd>: each read as vx3260-signage reads it, plus fit and
// dither.
void Reader::read_settings(node epd) {
    // A missing name is no fault and draws no warning.
    if (const char* name = epd.attr("name"))
        list_.epd_name = name;
    for (const xmlt_cpp::attribute a : epd.attributes())
        if (std::string_view(a.name) != "name")
            warn(a.name, "epd", "unknown attribute '" + std::string(a.name) + "'; ignored");

    // Everything resolve builds later starts with this text, so it is read before the body.
    if (const node p = setting(epd, "image_path"))
        list_.image_path = p.text();
    else
        warn(epd, "has no <image_path>, using empty text");
    const int dwell = number(epd, "dwell_time", true);
    // A negative time becomes 0.
    list_.defaults.dwell = std::chrono::seconds{std::max(dwell, 0)};
    read_waveform_mode(epd);
    // Any number but 0 turns looping on; a missing element counts as 0, so the list does not loop.
    list_.loop = number(epd, "en_slide_show", true) != 0;
    list_.defaults.mirror = number(epd, "enable_mirror", false) != 0;
    list_.defaults.flip = number(epd, "enable_flip", false) != 0;
    list_.enable_rotate = number(epd, "enable_rotate", false);
    list_.vcom = number(epd, "vcom", false);
    // These two values are not kept. The calls still report repeated or badly written elements.
    number(epd, "en_set_temperature", false);
    number(epd, "temperature", false);
    if (const node f = setting(epd, "fit")) {
        if (const auto fit = parse_fit(f.text()))
            list_.defaults.fit = *fit;
        else
            warn(f, quoted(f.text(), "' is not one of contain, cover, stretch, none; ignored"));
    }
    if (const node d = setting(epd, "dither")) {
        if (const auto dither = parse_dither(d.text()))
            list_.defaults.dither = *dither;
        else
            warn(d, quoted(d.text(), "' is not one of fs, atkinson, ordered, none; ignored"));
    }
}

// Groups and quiet hours, read in document order after the settings they
// inherit.
void Reader::read_body(node epd) {
    // Keeps read_body from calling the elements of read_settings unknown. A new setting has to be
    // added to both places.
    static const std::set<std::string_view> settings{
        "image_path",  "dwell_time",    "vcom",          "en_set_temperature",
        "temperature", "waveform_mode", "en_slide_show", "enable_mirror",
        "enable_flip", "enable_rotate", "fit",           "dither"};
    // Counts <image_name> elements from 0, including those that yield no entries.
    int group_index = 0;
    bool refresh_seen = false;
    for (const node c : epd.children()) {
        const std::string_view name = c.name();
        if (name == "image_name") {
            read_group(c, group_index++);
        } else if (name == "quiet") {
            read_quiet(c);
        } else if (name == "refresh") {
            // The flag is set by the first <refresh> even if all its attributes were refused, so a
            // second one never fills the gaps.
            if (refresh_seen)
                warn(c, "repeated; the first one counts");
            else
                read_refresh(c);
            refresh_seen = true;
        } else if (!settings.contains(name)) {
            warn(c, "unknown element; ignored");
        }
    }
}

// Loads, parses, finds <epd>, then reads settings and body. On an early return only `error` is
// set; the playlist and the warnings stay as they were constructed.
PlaylistRead Reader::read() {
    PlaylistRead result;
    if (const auto loaded = load(); !loaded) {
        result.error = loaded.error();
        return result;
    }
    // The parser writes into work_ and its nodes point there, so work_ must not be changed or
    // reallocated while nodes are in use or warnings still need line numbers.
    const xmlt_cpp::document doc = xmlt_cpp::document::parse_in_place(work_.data(), work_.size());
    // An empty error text means that parsing succeeded.
    if (*doc.error() != '\0') {
        result.error = file_ + ": " + doc.error();
        return result;
    }
    const node root = doc.root();
    const node epd = root.child("epd");
    if (!epd) {
        result.error = file_ + ": no <epd> element";
        return result;
    }
    // <mqtt> is the tool's (the broker the player reports to).
    for (const node c : root.children())
        if (c != epd && c.name() != std::string_view("mqtt"))
            warn(c, c.name() == std::string_view("epd") ? "only the first <epd> counts; ignored"
                                                        : "unknown element; ignored");

    list_.file = file_;
    // Has to precede read_body, where resolve puts this folder before relative paths.
    if (picture_dir_.empty())
        picture_dir_ = folder_of(file_);
    list_.picture_dir = picture_dir_;
    read_settings(epd);
    read_body(epd);
    // Moved last, after everything that reads list_ or adds warnings; the Reader is spent from
    // here on.
    result.playlist = std::move(list_);
    result.warnings = std::move(warnings_);
    return result;
}

} // namespace

PlaylistRead read_playlist(const std::string& file, const std::string& picture_dir, Days today) {
    // A fresh Reader for each call, so no state passes from one playlist to the next.
    return Reader(file, picture_dir, today).read();
}

} // namespace vx3260::player
