// The numbers and rectangles of the command line: decimal or 0x hexadecimal.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vx3260/device/command.h"

namespace vx3260::cli {

// A value of at most `max`, written in decimal ("4096") or hexadecimal with
// 0x ("0x1000"); no sign, no blanks, nothing after the digits.
std::optional<std::uint64_t> parse_number(std::string_view text, std::uint64_t max = UINT32_MAX);

// The same, or a usage error that names `what` ("ADDR: '12z' is not a ...").
std::uint32_t number_arg(const std::string& what, const std::string& text);

// "X,Y,W,H" with W and H at least 1.
std::optional<device::Area> parse_area(std::string_view text);
// "WxH", each side at least 1.
std::optional<std::pair<std::uint32_t, std::uint32_t>> parse_size(std::string_view text);

// 0x0002A000, as addresses are shown.
std::string hex32(std::uint64_t v);

} // namespace vx3260::cli
