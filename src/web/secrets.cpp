// The secrets file and telling a page's address from a picture's path.
//
// The file is text: `[name]` starts the entry `name`; inside one, lines
//     header = Name: value
//     cookie = name=value
// add a request header or a cookie to it; `#` starts a comment line, blank
// lines are skipped, spaces around `=` and at the line's ends are not part
// of anything. An error names the file, the line number and what is wrong
// with it, never what the line holds: the file is full of tokens.
#include <cctype>
#include <cstddef>
#include <string>
#include <string_view>

#include "vx3260/common/private_file.h"
#include "vx3260/web/browser.h"

namespace vx3260::web {

namespace {

std::string_view trimmed(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
        s.remove_suffix(1);
    return s;
}

bool good_name(std::string_view s) {
    if (s.empty())
        return false;
    for (const char c : s) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
        if (!ok)
            return false;
    }
    return true;
}

// A header's name: an HTTP token.
bool good_header_name(std::string_view s) {
    if (s.empty())
        return false;
    for (const char c : s) {
        const auto u = static_cast<unsigned char>(c);
        if (u <= 32 || u >= 127 ||
            std::string_view("()<>@,;:\\\"/[]?={}").find(c) != std::string_view::npos)
            return false;
    }
    return true;
}

bool has_control(std::string_view s) {
    for (const char c : s) {
        const auto u = static_cast<unsigned char>(c);
        if ((u < 32 && c != '\t') || u == 127)
            return true;
    }
    return false;
}

// What is wrong with one `key = value` line of an entry; empty when it is
// taken into `secret`.
std::string take_line(std::string_view key, std::string_view value, Secret& secret) {
    if (key == "header") {
        const auto colon = value.find(':');
        if (colon == std::string_view::npos || !good_header_name(trimmed(value.substr(0, colon))))
            return "a header is 'header = Name: value'";
        if (has_control(value))
            return "the header holds a control character";
        secret.headers.emplace_back(value);
        return {};
    }
    if (key == "cookie") {
        const auto eq = value.find('=');
        if (eq == std::string_view::npos || eq == 0 || value.find_first_of("; \t") < eq)
            return "a cookie is 'cookie = name=value'";
        if (has_control(value) || value.find(';') != std::string_view::npos)
            return "the cookie holds a control character or ';'";
        secret.cookies.emplace_back(value);
        return {};
    }
    std::string m = "'";
    m += key;
    m += "' is neither header nor cookie";
    return m;
}

} // namespace

Result<std::map<std::string, Secret>> read_secrets(const std::string& path) {
    auto text = read_private_file(path);
    if (!text)
        return fail(text.error());
    std::map<std::string, Secret> secrets;
    Secret* current = nullptr;
    std::size_t number = 0;
    std::string_view rest(*text);
    while (!rest.empty()) {
        const auto end = rest.find('\n');
        const std::string_view line = trimmed(rest.substr(0, end));
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
        ++number;
        if (line.empty() || line.front() == '#')
            continue;
        std::string problem;
        if (line.front() == '[') {
            const std::string_view name = line.size() >= 2 && line.back() == ']'
                                              ? trimmed(line.substr(1, line.size() - 2))
                                              : std::string_view();
            if (!good_name(name))
                problem = "a section is [name] (letters, digits, - _ .)";
            else if (secrets.count(std::string(name)) != 0)
                problem = "[" + std::string(name) + "] a second time";
            else
                current = &secrets[std::string(name)];
        } else if (const auto eq = line.find('='); eq == std::string_view::npos) {
            problem = "neither [name] nor 'key = value'";
        } else if (current == nullptr) {
            problem = "a 'key = value' line before any [name]";
        } else {
            problem =
                take_line(trimmed(line.substr(0, eq)), trimmed(line.substr(eq + 1)), *current);
        }
        if (!problem.empty()) {
            std::string m = path;
            m += ':';
            m += std::to_string(number);
            m += ": ";
            m += problem;
            return fail(m);
        }
    }
    return secrets;
}

bool is_page_address(const std::string& text) {
    auto lower = [](std::string_view s) {
        std::string l(s);
        for (char& c : l)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return l;
    };
    const std::string l = lower(text);
    for (const std::string_view start : {"http://", "https://", "file://"})
        if (l.size() > start.size() && l.compare(0, start.size(), start) == 0)
            return true;
    for (const std::string_view end : {".html", ".htm"})
        if (l.size() > end.size() && l.compare(l.size() - end.size(), end.size(), end) == 0)
            return true;
    return false;
}

} // namespace vx3260::web
