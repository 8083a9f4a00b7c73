// How the program is started under the emulator: its environment, how the
// interposer is preloaded into it, and the check that it will be.
#pragma once

#include <string>

#include "child.h"
#include "options.h"
#include "private_folder.h"

namespace vx3260emu::launcher {

// The program's environment: PATH with the stand-in first, the settings for
// the interposer, and what sanitizer runtimes need to accept the preload.
Run environment(const Options& o, const std::string& folder);

// The command line, and how the preload reaches the program: LD_PRELOAD
// directly, or through the exec wrapper's -E. 0, or the launcher's exit
// status after a line on standard error.
int preload_links(const Options& o, PrivateFolder& folder, Run& run);

// The interposer must be in the program before anything of it runs: the
// dynamic loader lists what it would load, without running the program.
// 0, or the launcher's exit status after a line on standard error.
int load_check(const Options& o, const Run& run, PrivateFolder& folder);

} // namespace vx3260emu::launcher
