// The DevTools protocol on Chromium's debugging pipe: JSON messages ended by
// a NUL byte, commands one way, replies and events the other. We hand
// Chromium one end of a socket pair as both its fd 3 (commands) and fd 4
// (replies): a socket, unlike a pipe, is written with MSG_NOSIGNAL, so a
// browser that dies mid-command is an error here, not a SIGPIPE.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "vx3260/common/result.h"
#include "vx3260/common/unique_fd.h"

namespace vx3260::web {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

// How a wait ended.
enum class Ended { message, timeout, closed };

class DevTools {
  public:
    explicit DevTools(unique_fd socket) : socket_(std::move(socket)) {}

    // Every event (a message with a "method" and no "id") as it is read,
    // whatever is being waited for. It may send() but not call().
    std::function<void(const json&)> on_event;
    // Checked after each event: when it holds, call() gives up waiting for
    // its reply (the page it asked about has gone). Its reply is dropped
    // when it comes.
    std::function<bool()> give_up;

    // Sends a command without waiting for its reply (a reply to it is
    // dropped when it comes). Returns its id, or 0 when the browser is gone.
    int send(const std::string& method, json params = json::object(),
             const std::string& session = {});
    // Sends a command and waits for its reply until `deadline` or give_up.
    // A reply with an "error" is a failure with the browser's message.
    Result<json> call(const std::string& method, json params, const std::string& session,
                      Clock::time_point deadline);
    // Reads and dispatches messages until `done()` holds or the deadline.
    Ended wait_until(const std::function<bool()>& done, Clock::time_point deadline);

    // How the last call() or wait_until() ended.
    Ended last_end() const { return last_end_; }
    bool closed() const { return closed_; }
    // The bytes written and read so far (for the benchmark's curiosity).
    std::size_t bytes_read() const { return bytes_read_; }

  private:
    // The next whole message, or how the wait ended.
    Ended next(json& message, Clock::time_point deadline);
    bool fill(Clock::time_point deadline, Ended& end);

    unique_fd socket_;
    std::string in_;
    std::size_t scanned_ = 0; // bytes of in_ known to hold no NUL
    int next_id_ = 1;
    bool closed_ = false;
    Ended last_end_ = Ended::message;
    std::size_t bytes_read_ = 0;
};

} // namespace vx3260::web
