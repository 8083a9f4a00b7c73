// Reading a small text file (a playlist) without ever blocking or throwing.
#pragma once

#include <string>

#include "vx3260/common/result.h"

namespace vx3260::player {

// The whole of `file`. Only a regular file is read: the open never blocks (a
// FIFO put where the playlist was must not stall the player) and the type is
// checked on the open descriptor. On failure one line: "cannot read FILE: why".
Result<std::string> read_regular_file(const std::string& file);

} // namespace vx3260::player
