// One line per event: "LEVEL: message".
#pragma once

#include <string_view>

namespace vx3260::player {

enum class Level { error, warning, info };

const char* to_string(Level level); // "ERROR", "WARN", "INFO"

class LogSink {
  public:
    virtual ~LogSink() = default;
    virtual void write(Level level, std::string_view message) = 0;
};

// Standard output, one whole line per write, flushed at once (the journal).
class StdoutLog final : public LogSink {
  public:
    void write(Level level, std::string_view message) override;
};

} // namespace vx3260::player
