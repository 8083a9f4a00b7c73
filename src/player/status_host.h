// The status page as the player runs it: started before the loop, stopped
// once the loop has ended. A build without the page says so and plays on.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "vx3260/player/log.h"
#include "vx3260/player/status.h"
#include "vx3260/player/status_server.h"

namespace vx3260::player {

class StatusPageHost {
  public:
    using Log = std::function<void(Level, const std::string&)>;

    // Serves `board` on `listen` ("ADDR:PORT") and logs where. When it
    // cannot, a warning says why and there is no page.
    void start(StatusBoard& board, const std::string& listen, const Log& log);
    // 0 when no page is served.
    int port() const;
    void stop();

  private:
#ifdef VX_PLAYER_STATUS_PAGE
    std::unique_ptr<StatusServer> server_;
#endif
};

} // namespace vx3260::player
