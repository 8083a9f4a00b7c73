// Words of a command line as the launcher writes and reads them.
#pragma once

#include <string>
#include <vector>

namespace vx3260emu::launcher {

// `s` in single quotes for /bin/sh, its own single quotes escaped.
std::string shell_quote(const std::string& s);

// `s` split at blanks (spaces and tabs), empty words dropped.
std::vector<std::string> split_blanks(const std::string& s);

} // namespace vx3260emu::launcher
