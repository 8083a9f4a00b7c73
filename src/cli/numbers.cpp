/*
 * Turns words of the command line into numbers, areas and sizes, and addresses back into text.
 * Everything read goes through parse_number, which takes the whole text or nothing; the area and
 * size parsers first cut their text with split. The parsers answer nullopt for bad text, while
 * number_arg ends in a usage error.
 */
#include "numbers.h"

#include <cstdio>
#include <vector>

#include "cli.h"

namespace vx3260::cli {

namespace {

// Empty parts are kept, so "1,,2" gives three parts and an empty text gives one. parse_number then
// refuses the empty ones.
std::vector<std::string_view> split(std::string_view text, char sep) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t at = text.find(sep, start);
        parts.push_back(text.substr(start, at == std::string_view::npos ? at : at - start));
        if (at == std::string_view::npos)
            return parts;
        start = at + 1;
    }
}

} // namespace

std::optional<std::uint64_t> parse_number(std::string_view text, std::uint64_t max) {
    unsigned base = 10;
    // At least one character must follow the prefix. A bare "0x" is read as decimal and refused at
    // the x.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text.remove_prefix(2);
    }
    if (text.empty())
        return std::nullopt;
    std::uint64_t v = 0;
    for (const char c : text) {
        unsigned digit;
        if (c >= '0' && c <= '9')
            digit = static_cast<unsigned>(c - '0');
        else if (base == 16 && c >= 'a' && c <= 'f')
            digit = static_cast<unsigned>(c - 'a' + 10);
        else if (base == 16 && c >= 'A' && c <= 'F')
            digit = static_cast<unsigned>(c - 'A' + 10);
        else
            return std::nullopt;
        // Tests v * base + digit > max without computing it, as that could overflow. For max
        // 4294967295 and v 429496729, a digit 5 gives the bound 429496729 and passes; a 6 gives
        // 429496728 and is refused. `max` must not be smaller than a digit, or the subtraction
        // wraps.
        if (v > (max - digit) / base)
            return std::nullopt;
        v = v * base + digit;
    }
    return v;
}

std::uint32_t number_arg(const std::string& what, const std::string& text) {
    const auto v = parse_number(text);
    if (!v)
        fail(status::usage, what + ": '" + text +
                                "' is not a number from 0 to 0xFFFFFFFF (decimal, or hex with 0x)");
    // Loses nothing: the default maximum of parse_number is UINT32_MAX.
    return static_cast<std::uint32_t>(*v);
}

std::optional<device::Area> parse_area(std::string_view text) {
    const auto parts = split(text, ',');
    if (parts.size() != 4)
        return std::nullopt;
    std::uint32_t v[4];
    for (std::size_t i = 0; i < 4; ++i) {
        const auto n = parse_number(parts[i]);
        if (!n)
            return std::nullopt;
        v[i] = static_cast<std::uint32_t>(*n);
    }
    // X and Y may be 0. Whether the area fits a panel is not checked here.
    if (v[2] == 0 || v[3] == 0)
        return std::nullopt;
    return device::Area{v[0], v[1], v[2], v[3]};
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> parse_size(std::string_view text) {
    const auto parts = split(text, 'x');
    if (parts.size() != 2)
        return std::nullopt;
    const auto w = parse_number(parts[0]);
    const auto h = parse_number(parts[1]);
    if (!w || !h || *w == 0 || *h == 0)
        return std::nullopt;
    return std::pair{static_cast<std::uint32_t>(*w), static_cast<std::uint32_t>(*h)};
}

// Pads to eight digits but does not cut longer values; the longest, 16 digits with the prefix and
// the final zero, takes 19 of the 24 bytes.
std::string hex32(std::uint64_t v) {
    char buf[24];
    std::snprintf(buf, sizeof buf, "0x%08llX", static_cast<unsigned long long>(v));
    return buf;
}

} // namespace vx3260::cli
