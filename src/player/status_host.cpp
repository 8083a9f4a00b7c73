// Starting and stopping the status page around the player's loop.
#include "status_host.h"

namespace vx3260::player {

#ifdef VX_PLAYER_STATUS_PAGE

namespace {

// http://HOST:PORT/ with an IPv6 address in brackets.
std::string page_url(const std::string& listen, int port) {
    std::string host;
    int ignored = 0;
    parse_listen(listen, host, ignored);
    // parse_listen() takes the brackets off an IPv6 address, so a colon in the host means they
    // must go back on before a port can follow. The port in the listen text is dropped in favour
    // of the caller's.
    if (host.find(':') != std::string::npos) {
        host.insert(0, 1, '[');
        host.push_back(']');
    }
    return "http://" + host + ":" + std::to_string(port) + "/";
}

} // namespace

void StatusPageHost::start(StatusBoard& board, const std::string& listen, const Log& log) {
    server_ = std::make_unique<StatusServer>(board);
    if (const Result<void> started = server_->start(listen); !started) {
        log(Level::warning, started.error() + "; no status page");
        // Without the server object, port() answers 0 and stop() does nothing.
        server_.reset();
        return;
    }
    log(Level::info, "status: page on " + page_url(listen, server_->port()));
}

int StatusPageHost::port() const {
    return server_ ? server_->port() : 0;
}

void StatusPageHost::stop() {
    // The object is kept after stopping, so port() still asks the server and does not fall back to
    // 0.
    if (server_)
        server_->stop();
}

#else

void StatusPageHost::start(StatusBoard&, const std::string&, const Log& log) {
    log(Level::warning, "status: this build has no status page");
}

int StatusPageHost::port() const {
    return 0;
}

void StatusPageHost::stop() {}

#endif

} // namespace vx3260::player
