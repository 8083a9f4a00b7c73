// Log lines on standard output.
#include "vx3260/player/log.h"

#include <cstdio>
#include <string>

namespace vx3260::player {

const char* to_string(Level level) {
    switch (level) {
    case Level::error:
        return "ERROR";
    case Level::warning:
        return "WARN";
    case Level::info:
        return "INFO";
    }
    return "?";
}

void StdoutLog::write(Level level, std::string_view message) {
    // One write per line, so lines of other writers never cut into it.
    std::string line = std::string(to_string(level)) + ": ";
    line.append(message);
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

} // namespace vx3260::player
