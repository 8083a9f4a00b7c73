// The status as JSON, as a page, and the panel as PNG.
#include "vx3260/player/status.h"

#include "vx3260/graypng.h"

#include <ctime>
#include <nlohmann/json.hpp>

namespace vx3260::player {

namespace {

// Turns a status snapshot into JSON and into a complete HTML page, and a frame into PNG bytes.
// render_html() writes the first state into the page; the script there then keeps requesting
// /status.json with the frame number it has, and fill() rewrites the same elements by id. The ids,
// the JSON keys and the wording are therefore shared between render_html(), render_json() and the
// script, and a change to one has to be made in the others. Snapshot text goes through escape() in
// the HTML and is set as plain text by the script.
std::string local_time(std::int64_t unix_seconds) {
    // Zero stands for "no time" and gives an empty text instead of a date in 1970. The script's
    // timed() relies on this to leave out the time element.
    if (unix_seconds == 0)
        return "";
    const std::time_t t = static_cast<std::time_t>(unix_seconds);
    std::tm tm{};
    localtime_r(&t, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
    return text;
}

std::string duration_text(std::int64_t seconds) {
    // 93784 seconds split into 1 day, 2 hours, 3 minutes and 4 seconds and print as "1d 02:03:04".
    // Below one day the day part is left out, so 7384 prints as "02:03:04".
    const std::int64_t d = seconds / 86400, h = seconds / 3600 % 24, m = seconds / 60 % 60,
                       s = seconds % 60;
    char text[64];
    if (d > 0)
        std::snprintf(text, sizeof text, "%lldd %02lld:%02lld:%02lld", static_cast<long long>(d),
                      static_cast<long long>(h), static_cast<long long>(m),
                      static_cast<long long>(s));
    else
        std::snprintf(text, sizeof text, "%02lld:%02lld:%02lld", static_cast<long long>(h),
                      static_cast<long long>(m), static_cast<long long>(s));
    return text;
}

std::string escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    // One pass over the source characters, so the ampersands it inserts are not escaped a second
    // time. Both kinds of quote are covered, which makes the result fit for quoted attributes as
    // well as for element text.
    for (const char c : text) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\'':
            out += "&#39;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

// Readable names of the fields other parts report (StatusSnapshot::extra);
// an unknown key is shown with its underscores as spaces.
std::string label_of(std::string_view key) {
    static constexpr std::pair<std::string_view, std::string_view> labels[] = {
        {"source", "Remote playlist"},    {"last_check", "Last check"},
        {"last_success", "Last success"}, {"last_change", "Last new content"},
        {"next_check", "Next check"},     {"last_error", "Last error"}};
    for (const auto& [k, label] : labels)
        if (k == key)
            return std::string(label);
    std::string out(key);
    // "signal_level" becomes "Signal level". Only a first letter from a to z is raised, so a key
    // that starts with a digit or a non-ASCII byte keeps its start.
    for (auto& c : out)
        if (c == '_')
            c = ' ';
    if (!out.empty() && out[0] >= 'a' && out[0] <= 'z')
        out[0] = static_cast<char>(out[0] - 'a' + 'A');
    return out;
}

// The page: the line saying what is shown and the panel's picture first,
// scaled to fit the window, the facts beside it (or below it on a narrow
// screen).
constexpr const char* kStyle =
    "*{box-sizing:border-box}"
    "html,body{margin:0}"
    "body{font-family:sans-serif;padding:.5em 1em;line-height:1.3}"
    "h1{font-size:1.1em;margin:0}"
    "h2{font-size:1em;margin:1em 0 .3em}"
    "#showing{margin:.2em 0 .5em}"
    "main{display:flex;flex-wrap:wrap;gap:1em;align-items:flex-start}"
    "#panel{margin:0;flex:3 1 24em;min-width:0}"
    "#frame{display:block;max-width:100%;max-height:calc(100vh - 5.5em);width:auto;height:auto;"
    "border:1px solid #888;background:#fff}"
    "#facts{flex:1 1 18em;min-width:0;overflow-wrap:anywhere}"
    "#facts p,#facts ul{margin:.2em 0}"
    "ul{padding-left:1.2em}"
    "dl{display:grid;grid-template-columns:max-content 1fr;gap:.1em .8em;margin:.2em 0}"
    "dt{color:#555}dd{margin:0}"
    "td{padding:0 1em 0 0;vertical-align:top}th{text-align:left}"
    "time{color:#555;font-variant-numeric:tabular-nums}";

// The page's script: waits for the next frame and fills the page from the JSON.
constexpr const char* kScript = R"JS(
(function () {
  var seq = Number(document.body.dataset.seq);
  var img = document.getElementById('frame');
  img.addEventListener('load', function () { img.dataset.shown = img.dataset.seq; });
  // The first picture may have loaded before this script ran.
  if (img.complete && img.naturalWidth) img.dataset.shown = img.dataset.seq;
  function text(id, value) { document.getElementById(id).textContent = value; }
  function list(id, items, fn) {
    var el = document.getElementById(id);
    while (el.firstChild) el.removeChild(el.firstChild);
    items.forEach(function (item) { el.appendChild(fn(item)); });
  }
  function li(value) { var e = document.createElement('li'); e.textContent = value; return e; }
  function timed(at, value) {
    var e = document.createElement('li');
    if (at) {
      var t = document.createElement('time'); t.textContent = at; e.appendChild(t);
      e.appendChild(document.createTextNode(' '));
    }
    e.appendChild(document.createTextNode(value));
    return e;
  }
  function fill(s) {
    text('state', s.state);
    text('current', s.current || '(nothing)');
    text('shown-at', s.shown_at_local);
    text('temperature', s.temperature === null ? 'not read yet' : s.temperature + ' \u00b0C at ' + s.temperature_at_local);
    text('uptime', s.uptime_text);
    text('mqtt', s.mqtt || 'not used');
    list('next', s.next, function (c) { return timed(c.at_local, c.what); });
    list('warnings', s.warning_list, function (w) { return timed(w.at_local, w.line); });
    var extra = document.getElementById('extra');
    while (extra.firstChild) extra.removeChild(extra.firstChild);
    s.extra_list.forEach(function (f) {
      var dt = document.createElement('dt'); dt.textContent = f.label; extra.appendChild(dt);
      var dd = document.createElement('dd'); dd.textContent = f.value; extra.appendChild(dd);
    });
    list('playlist', s.playlist, function (p) {
      var row = document.createElement('tr');
      [p.name, p.when || 'always', p.on ? 'on' : 'off'].forEach(function (v) {
        var cell = document.createElement('td'); cell.textContent = v; row.appendChild(cell);
      });
      return row;
    });
    if (s.frame_seq !== seq) {
      seq = s.frame_seq;
      document.body.dataset.seq = seq;
      if (s.frame_width) { img.width = s.frame_width; img.height = s.frame_height; }
      img.dataset.seq = seq;
      img.src = '/frame.png?seq=' + seq;
    }
  }
  function follow() {
    fetch('/status.json?after=' + seq, { cache: 'no-store' })
      .then(function (r) { return r.json(); })
      .then(function (s) { fill(s); follow(); })
      .catch(function () { setTimeout(follow, 5000); });
  }
  follow();
})();
)JS";

} // namespace

// Builds the object that fill() in the page's script reads. Times meant for display come twice, as
// seconds since 1970 and as text under a key ending in _local, so the browser shows the player's
// time zone and not its own. The ordered JSON type keeps the keys in the order they are added
// here.
std::string render_json(const StatusSnapshot& s, std::int64_t now) {
    nlohmann::ordered_json j;
    j["state"] = s.state;
    j["current"] = s.current;
    j["paused"] = s.paused;
    j["quiet"] = s.quiet;
    j["last_error"] = s.last_error;
    j["version"] = s.version;
    j["mqtt"] = s.mqtt;
    j["shown_at"] = s.shown_at;
    j["shown_at_local"] = local_time(s.shown_at);
    j["frame_seq"] = s.frame_seq;
    // The number in the address differs for each frame number, so a browser does not reuse a
    // cached older picture. The script puts together the same address itself and has to stay in
    // step.
    j["frame_url"] = "/frame.png?seq=" + std::to_string(s.frame_seq);
    // Without a frame both size keys are missing, not zero. The script tests frame_width before it
    // touches the size of the picture.
    if (s.frame) {
        j["frame_width"] = s.frame->size.width;
        j["frame_height"] = s.frame->size.height;
    }
    j["playlist_file"] = s.playlist_file;
    j["picture_dir"] = s.picture_dir;
    // Set to an array first, so an empty playlist comes out as [] and the script can always loop
    // over it; a value left unset would come out as null.
    auto& playlist = j["playlist"] = nlohmann::ordered_json::array();
    for (const auto& item : s.playlist)
        playlist.push_back({{"name", item.name}, {"when", item.when}, {"on", item.on}});
    auto& next = j["next"] = nlohmann::ordered_json::array();
    for (const auto& change : s.next)
        next.push_back(
            {{"at", change.at}, {"at_local", local_time(change.at)}, {"what", change.what}});
    // null says that no temperature has been read yet, and the script compares with null exactly,
    // so a reading of 0 is still shown as a temperature. Both branches are wrapped to give the
    // conditional one common type.
    j["temperature"] =
        s.temperature ? nlohmann::ordered_json(*s.temperature) : nlohmann::ordered_json(nullptr);
    j["temperature_at"] = s.temperature_at;
    j["temperature_at_local"] = local_time(s.temperature_at);
    j["started_at"] = s.started_at;
    // now comes from the caller, so the number and the text describe the same moment. Both are in
    // seconds and count from started_at.
    j["uptime"] = now - s.started_at;
    j["uptime_text"] = duration_text(now - s.started_at);
    auto& warnings = j["warnings"] = nlohmann::ordered_json::array();
    auto& warning_list = j["warning_list"] = nlohmann::ordered_json::array();
    for (const auto& w : s.warnings) {
        warnings.push_back(w.line);
        warning_list.push_back({{"at", w.at}, {"at_local", local_time(w.at)}, {"line", w.line}});
    }
    auto& extra = j["extra"] = nlohmann::ordered_json::object();
    auto& extra_list = j["extra_list"] = nlohmann::ordered_json::array();
    for (const auto& [key, value] : s.extra) {
        extra[key] = value;
        extra_list.push_back({{"key", key}, {"label", label_of(key)}, {"value", value}});
    }
    // Bytes that are not UTF-8 (a picture name in another encoding) are
    // replaced rather than failing the whole page.
    return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// Writes the page complete with its current values, so it can be read before the script has run or
// where scripts are off. Each element that fill() updates carries the id the script looks up;
// renaming an id here without the script makes its update fail.
std::string render_html(const StatusSnapshot& s, std::int64_t now) {
    std::string h;
    h += "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
         "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
         "<title>vx3260 player</title><style>";
    // Goes in as it stands, without escape(), which would turn the quotes and brackets CSS may
    // need into entities.
    h += kStyle;
    h += "</style></head>\n";
    // The script takes its starting number from this attribute. A frame that arrives after the
    // page was built has another number, so fill() sees the difference and loads the new picture.
    h += "<body data-seq=\"" + std::to_string(s.frame_seq) + "\">\n<h1>vx3260 player</h1>\n";
    h += "<p id=\"showing\">State: <b id=\"state\">" + escape(s.state) +
         "</b>. On the panel: <b id=\"current\">" +
         escape(s.current.empty() ? "(nothing)" : s.current) + "</b> since <span id=\"shown-at\">" +
         escape(local_time(s.shown_at)) + "</span>.</p>\n<main>\n";
    // With width and height given, the browser can reserve the picture's space before it has
    // loaded, and the facts do not jump. Without a frame the attributes are left out.
    std::string size_attrs;
    if (s.frame)
        size_attrs = " width=\"" + std::to_string(s.frame->size.width) + "\" height=\"" +
                     std::to_string(s.frame->size.height) + "\"";
    // data-seq records which frame the picture's address asks for; the script copies it to
    // data-shown once that picture has loaded.
    h += "<figure id=\"panel\"><img id=\"frame\" alt=\"what the panel shows\" data-seq=\"" +
         std::to_string(s.frame_seq) + "\" src=\"/frame.png?seq=" + std::to_string(s.frame_seq) +
         "\"" + size_attrs + "></figure>\n<section id=\"facts\">\n";
    // The wording has to match what fill() puts into the same elements, "not read yet" and "not
    // used" included, or the text would change at the first update.
    h += "<p>Temperature: <span id=\"temperature\">" +
         (s.temperature ? std::to_string(*s.temperature) + " \u00b0C at " +
                              escape(local_time(s.temperature_at))
                        : std::string("not read yet")) +
         "</span>. Up for <span id=\"uptime\">" + duration_text(now - s.started_at) +
         "</span>. MQTT: <span id=\"mqtt\">" + escape(s.mqtt.empty() ? "not used" : s.mqtt) +
         "</span>.</p>\n";
    // These two have no id and fill() does not touch them, so a new playlist file or picture
    // folder shows in an open page only after a reload.
    h += "<p>Playlist: " + escape(s.playlist_file) + " (pictures in " + escape(s.picture_dir) +
         ")</p>\n<dl id=\"extra\">";
    // Pairs of dt and dd, as the script rebuilds them. The label comes from label_of() here and in
    // the JSON, so both show the same name for a key.
    for (const auto& [key, value] : s.extra)
        h += "<dt>" + escape(label_of(key)) + "</dt><dd>" + escape(value) + "</dd>";
    h += "</dl>\n<h2>Next</h2>\n<ul id=\"next\">";
    // The same shape as the script's timed(): the time element, a space, then the text.
    for (const auto& change : s.next)
        h += "<li><time>" + escape(local_time(change.at)) + "</time> " + escape(change.what) +
             "</li>";
    h += "</ul>\n<h2>Last warnings</h2>\n<ul id=\"warnings\">";
    for (const auto& w : s.warnings) {
        h += "<li>";
        // A warning without a time gets no time element, just as timed() leaves it out when
        // at_local is empty.
        if (w.at != 0)
            h += "<time>" + escape(local_time(w.at)) + "</time> ";
        h += escape(w.line) + "</li>";
    }
    h += "</ul>\n<h2>Playlist</h2>\n<table><thead><tr><th>Picture</th><th>When</th><th>Now</th></"
         "tr></thead>"
         "<tbody id=\"playlist\">";
    // An empty "when" reads as "always". The script repeats this rule and the on and off texts
    // when it rebuilds the rows.
    for (const auto& item : s.playlist)
        h += "<tr><td>" + escape(item.name) + "</td><td>" +
             escape(item.when.empty() ? "always" : item.when) + "</td><td>" +
             (item.on ? "on" : "off") + "</td></tr>";
    h += "</tbody></table>\n</section>\n</main>\n<script>";
    // Placed after the elements, because the script looks them up as soon as it runs. It is
    // inserted unescaped, so its text must not contain a closing script tag.
    h += kScript;
    h += "</script>\n</body></html>\n";
    return h;
}

std::string encode_png(const Frame& frame) {
    const int w = frame.size.width, hgt = frame.size.height;
    // The pixel count must equal width times height exactly: 800 by 600 needs 480000 entries. Both
    // sides are widened before the multiplication, so a large size cannot overflow int. An empty
    // result means that there is no picture to send.
    if (w <= 0 || hgt <= 0 ||
        frame.pixels.size() != static_cast<std::size_t>(w) * static_cast<std::size_t>(hgt))
        return {};
    // The same writer as the tool's preview: fast, and 4 bits a pixel for a
    // 16-level frame.
    std::string out;
    // If encoding fails, whatever has reached out is dropped, so the caller gets either a finished
    // picture or an empty string.
    if (!vx3260::graypng::encode(frame.pixels, static_cast<std::uint32_t>(w),
                                 static_cast<std::uint32_t>(hgt), out))
        return {};
    return out;
}

} // namespace vx3260::player
