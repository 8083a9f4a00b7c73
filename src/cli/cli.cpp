#include "cli.h"

#include <cstdio>

namespace vx3260::cli {

void note(const std::string& line) {
    std::fprintf(stderr, "vx3260: %s\n", line.c_str());
}

} // namespace vx3260::cli
