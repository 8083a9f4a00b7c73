// Files and folders the launcher finds and writes.
#pragma once

#include <string>
#include <sys/types.h>

namespace vx3260emu::launcher {

bool readable(const std::string& p);

// `p` resolved when it exists, else made absolute from the working folder.
std::string absolute(const std::string& p);

// Writes `text` into `path`, made or emptied first. False with errno.
bool write_file(const std::string& path, const std::string& text, mode_t mode);

// The interposer installed beside the launcher (its real path), or an empty
// text when there is none.
std::string find_preload();

} // namespace vx3260emu::launcher
