// The <source> element of a local playlist file.
#include <algorithm>
#include <charconv>
#include <climits>
#include <cstring>
#include <memory>

#include "url.h"
#include "vx3260/player/file.h"
#include "vx3260/remote/source.h"
#include "xmlt/xmlt.h"

namespace vx3260::remote {

namespace {

struct DocumentFree {
    void operator()(xmlt_t doc) const { xmlt_free(doc); }
};

} // namespace

SourceRead read_source_element(const std::string& file) {
    SourceRead result;
    std::string pristine;
    if (!player::read_regular_file(file, pristine, result.error))
        return result;
    std::string work = pristine;
    std::unique_ptr<struct xmlt, DocumentFree> doc(xmlt_parse_str(work.data(), work.size()));
    if (*xmlt_error(doc.get()) != '\0') {
        result.error = file + ": " + xmlt_error(doc.get());
        return result;
    }
    const auto line_of = [&](const char* at) {
        if (!at || at < work.data() || at >= work.data() + work.size())
            return 0;
        const auto offset = at - work.data();
        return 1 + static_cast<int>(std::count(pristine.begin(), pristine.begin() + offset, '\n'));
    };
    xmlt_t node = xmlt_child(doc.get(), "source");
    if (!node)
        return result;
    const int line = line_of(node->name);
    const auto warn = [&](const std::string& message) {
        result.warnings.push_back(file + ":" + std::to_string(line) + ": <source>: " + message);
    };
    if (node->next)
        result.warnings.push_back(file + ":" + std::to_string(line_of(node->next->name)) +
                                  ": <source>: repeated; the first one counts");
    SourceElement s;
    s.line = line;
    bool have_url = false;
    for (char** a = node->attr; a && *a; a += 2) {
        const std::string_view name = a[0];
        const std::string value = a[1];
        if (name == "url") {
            s.url = value;
            have_url = true;
        } else if (name == "every") {
            int n = 0;
            const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
            if (ec != std::errc{} || end != value.data() + value.size() || n < 1)
                warn("every=\"" + value + "\": not a number of seconds (1 or more); ignored");
            else
                s.every = std::chrono::seconds{n};
        } else if (name == "ca") {
            s.ca_file = value;
        } else {
            warn("unknown attribute '" + std::string(name) + "'; ignored");
        }
    }
    if (!have_url || s.url.empty()) {
        result.error = file + ":" + std::to_string(line) + ": <source>: no url attribute";
        return result;
    }
    if (const auto checked = detail::parse_source_url(s.url); !checked) {
        result.error = file + ":" + std::to_string(line) + ": <source>: " + checked.error();
        return result;
    }
    result.source = std::move(s);
    return result;
}

} // namespace vx3260::remote
