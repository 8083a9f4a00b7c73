// The <source> element of a local playlist file.
#include <algorithm>
#include <charconv>
#include <climits>
#include <cstring>
#include <optional>

#include "url.h"
#include "vx3260/player/file.h"
#include "vx3260/remote/source.h"
#include "xmlt/xmlt.hpp"

namespace vx3260::remote {

namespace {

// every="SECONDS": a whole number of seconds, at least one.
std::optional<int> every_seconds(const std::string& value) {
    int n = 0;
    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
    // std::from_chars stops at the first character that is not part of the number, so the
    // comparison with the end refuses "10s" and "1.5". Overflow arrives as an error code, an empty
    // value too, and n < 1 refuses "0" and "-5".
    if (ec != std::errc{} || end != value.data() + value.size() || n < 1)
        return std::nullopt;
    return n;
}

} // namespace

SourceRead read_source_element(const std::string& file) {
    SourceRead result;
    auto pristine = player::read_regular_file(file);
    if (!pristine) {
        result.error = pristine.error();
        return result;
    }
    // The parser works inside this copy, while the untouched text stays in pristine for counting
    // newlines. The buffer has to outlive doc and must not be resized, because line_of compares
    // name pointers with its range.
    std::string work = *pristine;
    const auto doc = xmlt_cpp::document::parse_in_place(work.data(), work.size());
    if (*doc.error() != '\0') {
        result.error = file + ": " + doc.error();
        return result;
    }
    const auto line_of = [&](const char* at) {
        if (!at || at < work.data() || at >= work.data() + work.size())
            return 0;
        const auto offset = at - work.data();
        return 1 +
               static_cast<int>(std::count(pristine->begin(), pristine->begin() + offset, '\n'));
    };
    // A playlist without the element is not an error: the result goes back with neither a source
    // nor a message.
    const xmlt_cpp::node node = doc.root().child("source");
    if (!node)
        return result;
    const int line = line_of(node.name());
    const std::string where = file + ":" + std::to_string(line) + ": <source>: ";
    const auto warn = [&](const std::string& message) { result.warnings.push_back(where + message); };
    if (const xmlt_cpp::node again = node.next_same_name())
        result.warnings.push_back(file + ":" + std::to_string(line_of(again.name())) +
                                  ": <source>: repeated; the first one counts");
    SourceElement s;
    s.line = line;
    bool have_url = false;
    for (const xmlt_cpp::attribute a : node.attributes()) {
        const std::string_view name = a.name;
        const std::string value = a.value;
        if (name == "url") {
            s.url = value;
            have_url = true;
        } else if (name == "every") {
            if (const auto n = every_seconds(value))
                s.every = std::chrono::seconds{*n};
            else
                warn("every=\"" + value + "\": not a number of seconds (1 or more); ignored");
        } else if (name == "ca") {
            s.ca_file = value;
        } else {
            warn("unknown attribute '" + std::string(name) + "'; ignored");
        }
    }
    // Checked after the loop because attributes may come in any order; url="" counts as missing.
    if (!have_url || s.url.empty()) {
        result.error = where + "no url attribute";
        return result;
    }
    // Only the verdict is used here. The element keeps the URL as written, not the normalised
    // form.
    if (const auto checked = detail::parse_source_url(s.url); !checked) {
        result.error = where + checked.error();
        return result;
    }
    result.source = std::move(s);
    return result;
}

} // namespace vx3260::remote
