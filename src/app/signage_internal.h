// Pieces of the signage application that its tests reach directly.
#pragma once

#include <cstdint>

namespace vx3260::app {

// The decimal conversion of a setting's text: leading white space, an optional
// sign, digits up to the first other character; no digits gives 0. Values
// beyond the int range are clamped to it.
int setting_to_int(const char* text);

// Replaces the dwell-time pause of the slide show (microseconds); null puts the
// real sleep back. For tests, which must not wait.
void set_pause_function(void (*pause)(std::uint64_t microseconds));

} // namespace vx3260::app
