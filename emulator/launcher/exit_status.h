// The launcher's own exit statuses; otherwise it exits with the program's.
#pragma once

namespace vx3260emu::launcher {

inline constexpr int kUsage = 2;
inline constexpr int kSetup = 125; // the launcher could not set the run up
inline constexpr int kNoProgram = 127;

} // namespace vx3260emu::launcher
