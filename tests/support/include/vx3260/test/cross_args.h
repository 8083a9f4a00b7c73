// What the end-to-end tests add to the launcher's options in a cross build.
// The test's target defines VX_EMU_WRAPPER (the cross-compiling emulator, empty
// in a native build) and VX_EMU_PRELOAD (the target interposer).
#pragma once

#include <cstring>
#include <string>
#include <vector>

#if !defined(VX_EMU_WRAPPER) || !defined(VX_EMU_PRELOAD)
#error "the test's target defines VX_EMU_WRAPPER and VX_EMU_PRELOAD"
#endif

namespace vx3260::test {

// Launcher options of a cross build: the target program runs through the
// cross-compiling emulator with the target interposer. None in a native build.
inline std::vector<std::string> cross_args() {
    if (std::strlen(VX_EMU_WRAPPER) == 0)
        return {};
    return {"--exec-wrapper", VX_EMU_WRAPPER, "--preload", VX_EMU_PRELOAD};
}

} // namespace vx3260::test
