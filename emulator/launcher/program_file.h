// What the launcher learns from a program's file before it runs it: where
// it is, whether the dynamic loader would ever load the interposer into it,
// and which machine a library is built for.
#pragma once

#include <string>

namespace vx3260emu::launcher {

// The file `name` runs as, searched on `path` like execvp does.
std::string resolve(const std::string& name, const std::string& path);

// Why the dynamic loader would never load a preload into `file` (a static
// executable, or a script run by one), or an empty text.
std::string unreachable(const std::string& file, int depth = 0);

// The multiarch folder name of the ELF library `file` ("aarch64-linux-gnu"),
// or an empty text when the machine is not one we know.
std::string multiarch_of(const std::string& file);

} // namespace vx3260emu::launcher
