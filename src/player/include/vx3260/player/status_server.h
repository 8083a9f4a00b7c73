// The read-only status page over HTTP, on threads of its own so that a slow
// reader never holds up the panel.
#pragma once

#include <memory>
#include <string>

#include "vx3260/common/result.h"
#include "vx3260/player/status.h"

namespace vx3260::player {

class StatusServer {
  public:
    explicit StatusServer(StatusBoard& board);
    ~StatusServer();
    StatusServer(const StatusServer&) = delete;
    StatusServer& operator=(const StatusServer&) = delete;

    // Listens on "ADDR:PORT", "PORT" (127.0.0.1), or "[V6ADDR]:PORT"; port
    // 0 takes a free one.
    Result<void> start(const std::string& listen);
    int port() const;
    void stop();

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Splits "ADDR:PORT" as above; false for a bad text.
bool parse_listen(const std::string& text, std::string& host, int& port);

} // namespace vx3260::player
