// Reading a small text file (a playlist) without ever blocking or throwing.
#pragma once

#include <string>

namespace vx3260::player {

// Reads the whole of `file` into `text`. Only a regular file is read: the
// open never blocks (a FIFO put where the playlist was must not stall the
// player) and the type is checked on the open descriptor. On failure false
// and one line in `error`: "cannot read FILE: why".
bool read_regular_file(const std::string& file, std::string& text, std::string& error);

} // namespace vx3260::player
