// What the MQTT client is given: its URL, the board's name, topic levels,
// and the <mqtt> element of a playlist. Built with or without the client,
// so that the tool checks its options the same either way.
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdint>

#include "vx3260/player/file.h"
#include "vx3260/player/mqtt.h"
#include "xmlt/xmlt.hpp"

namespace vx3260::player {

namespace {

// The length of the UTF-8 sequence starting with `lead` and the smallest
// code point it may carry; 0 for a byte that starts none.
int sequence_length(unsigned char lead, std::uint32_t& smallest) {
    if (lead < 0x80) {
        smallest = 0;
        return 1;
    }
    if ((lead & 0xE0) == 0xC0) {
        smallest = 0x80;
        return 2;
    }
    if ((lead & 0xF0) == 0xE0) {
        smallest = 0x800;
        return 3;
    }
    if ((lead & 0xF8) == 0xF0) {
        smallest = 0x10000;
        return 4;
    }
    // Continuation bytes (0x80 to 0xBF) and bytes from 0xF8 up end here.
    return 0;
}

} // namespace

// Decodes each sequence and refuses control characters as well as malformed UTF-8, so a line feed
// or NUL fails; empty text passes.
bool valid_utf8(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        std::uint32_t smallest = 0;
        const int n = sequence_length(lead, smallest);
        // A sequence cut off by the end of the text is refused here, before its missing bytes
        // could be read.
        if (n == 0 || i + static_cast<std::size_t>(n) > text.size())
            return false;
        // The shift leaves the lead byte's payload bits: 0x1F for two bytes, 0x0F for three, 0x07
        // for four. 0xC3 0xA9 gives 3, then (3 << 6) | 0x29 = 0xE9.
        std::uint32_t cp = n == 1 ? lead : lead & (0x7Fu >> n);
        for (int k = 1; k < n; ++k) {
            const auto c = static_cast<unsigned char>(text[i + static_cast<std::size_t>(k)]);
            if ((c & 0xC0) != 0x80)
                return false;
            cp = (cp << 6) | (c & 0x3Fu);
        }
        // A value below `smallest` was encoded too long: 0xC0 0xAF decodes to 0x2F, under 0x80.
        // Surrogates and values past 0x10FFFF are no characters either.
        if (cp < smallest || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF) || cp < 0x20 ||
            (cp >= 0x7F && cp <= 0x9F))
            return false;
        i += static_cast<std::size_t>(n);
    }
    return true;
}

// Takes the URL apart from the left and writes to `o` only once every part has passed, so a
// refused URL leaves the options as they were.
Result<void> parse_mqtt_url(const std::string& url, MqttOptions& o) {
    const auto bad = [&](const std::string& why) { return fail("--mqtt: '" + url + "': " + why); };
    const bool tls = url.rfind("mqtts://", 0) == 0;
    if (!tls && url.rfind("mqtt://", 0) != 0)
        return bad("not mqtt://[USER@]HOST[:PORT] or mqtts://...");
    std::string rest = url.substr(tls ? 8 : 7);
    // Just one closing slash is forgiven; a second stays in the host or port and is refused there.
    if (!rest.empty() && rest.back() == '/')
        rest.pop_back();
    std::string user;
    // The last '@' separates user and host, so a user name may itself contain one: "a@b@host"
    // gives user "a@b".
    if (const auto at = rest.rfind('@'); at != std::string::npos) {
        user = rest.substr(0, at);
        // This uses fail() rather than bad(), which would quote the URL and the password with it.
        if (user.find(':') != std::string::npos)
            return fail("--mqtt: a password does not go in the URL, where the process list shows "
                        "it; put it in a file named by --mqtt-secrets");
        if (user.empty())
            return bad("an empty user name");
        rest = rest.substr(at + 1);
    }
    std::string host = rest, port_text;
    bool has_port = false;
    // Brackets keep an IPv6 address's colons apart from the port's: "[::1]:1884" gives host "::1"
    // and port text "1884". Without them the first colon ends the host.
    if (!rest.empty() && rest.front() == '[') {
        const auto close = rest.find(']');
        if (close == std::string::npos || (close + 1 < rest.size() && rest[close + 1] != ':'))
            return bad("not mqtt://[USER@]HOST[:PORT]");
        host = rest.substr(1, close - 1);
        has_port = close + 1 < rest.size();
        port_text = has_port ? rest.substr(close + 2) : "";
    } else if (const auto colon = rest.find(':'); colon != std::string::npos) {
        host = rest.substr(0, colon);
        has_port = true;
        port_text = rest.substr(colon + 1);
    }
    if (host.empty() || host.find_first_of("/?#@ []") != std::string::npos)
        return bad("no host, or more than [USER@]HOST[:PORT]");
    int port = tls ? 8883 : 1883;
    // `has_port` tells "host:" from "host": the first has an empty port text and is refused, the
    // second keeps the default. Requiring `stop` to reach the end refuses "1883x".
    if (has_port) {
        const char* end = port_text.data() + port_text.size();
        const auto [stop, ec] = std::from_chars(port_text.data(), end, port);
        if (ec != std::errc{} || stop != end || port < 1 || port > 65535)
            return bad("the port is not a number from 1 to 65535");
    }
    o.url = url;
    o.tls = tls;
    o.user = user;
    o.host = host;
    o.port = port;
    return {};
}

// Keeps only characters that pass valid_topic_level() and cuts at its 64-byte limit, so the result
// can serve as a topic level. "Board-1.lan" becomes "board-1lan".
std::string default_board_name() {
    char host[256] = {};
    // The last byte is held back and stays zero, so a truncated host name still ends.
    if (gethostname(host, sizeof host - 1) != 0)
        host[0] = '\0';
    std::string name;
    for (const char* p = host; *p; ++p) {
        const char c = *p >= 'A' && *p <= 'Z' ? static_cast<char>(*p - 'A' + 'a') : *p;
        if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-')
            name += c;
    }
    return name.empty() ? "board" : name.substr(0, 64);
}

// The limit is 64 bytes, not characters. '+' and '#' are MQTT's wildcards. With `allow_slash`,
// "home/hall" passes, but "/hall" and "home//hall" would make empty levels and fail.
bool valid_topic_level(const std::string& text, bool allow_slash) {
    if (text.empty() || text.size() > 64 || !valid_utf8(text))
        return false;
    for (const char c : text)
        if (c == '+' || c == '#' || (c == '/' && !allow_slash))
            return false;
    return text.front() != '/' && text.back() != '/' && text.find("//") == std::string::npos;
}

// An unreadable file, a parse error or a missing element all return the result with nothing filled
// in and no warning. Attribute values are passed on unchecked.
MqttElementRead read_mqtt_element(const std::string& file) {
    MqttElementRead result;
    auto pristine = read_regular_file(file);
    if (!pristine)
        return result; // the player names an unreadable playlist itself
    // The parser works in this copy, while line feeds are counted in the untouched text; both have
    // the same length, so an offset fits either.
    std::string work = *pristine;
    const auto doc = xmlt_cpp::document::parse_in_place(work.data(), work.size());
    if (*doc.error() != '\0')
        return result;
    const xmlt_cpp::node node = doc.root().child("mqtt");
    if (!node)
        return result;
    const char* at = node.name();
    const auto offset = at && at >= work.data() && at < work.data() + work.size()
                            ? static_cast<std::size_t>(at - work.data())
                            : 0;
    const int line =
        1 + static_cast<int>(std::count(
                pristine->begin(), pristine->begin() + static_cast<std::ptrdiff_t>(offset), '\n'));
    const std::string where = file + ":" + std::to_string(line) + ": <mqtt>: ";
    result.element.present = true;
    for (const xmlt_cpp::attribute a : node.attributes()) {
        const std::string_view name = a.name;
        if (name == "url")
            result.element.url = a.value;
        else if (name == "name")
            result.element.name = a.value;
        else if (name == "prefix")
            result.element.prefix = a.value;
        else
            result.warnings.push_back(where + "unknown attribute '" + std::string(name) +
                                      "'; ignored");
    }
    return result;
}

} // namespace vx3260::player
