// Input and output of the data commands: whole files or standard input in,
// dumps out to standard output or atomically to a file; and the stretch in
// which a stop signal waits until the controller has what it was sent.
#pragma once

#include <csignal>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace vx3260::cli {

// All of `path` ("-": standard input), at most `limit` bytes. Stops with
// status 1 and a line naming the input when it cannot be read, is not a
// regular file or pipe, or holds more.
std::vector<std::uint8_t> read_input(const std::string& path, std::uint64_t limit);

// Refuses (status 2) standard output as the place for bytes when it is a
// terminal: `path` empty or "-". Called before anything is transferred.
void check_output(const std::string& path);

// `data` to standard output (refused with status 2 when it is a terminal),
// or to `path`: written beside it, flushed to disk, renamed over it; whole or
// not at all.
void write_output(const std::string& path, std::span<const std::uint8_t> data);

// From now on a stop signal (SIGINT, SIGTERM, SIGHUP, SIGQUIT) that is not
// ignored leaves the line "stopped by SIGTERM: <what>" on standard error, then
// ends the tool as it would have. Set once, before the work it speaks of.
void note_stops(const std::string& what);

// Holds SIGINT, SIGTERM, SIGHUP and SIGQUIT while alive: a stop asked for
// during a transfer takes effect when the controller has had everything (the
// picture loaded and refreshed, the flash written and verified). When a stop
// came meanwhile, the line set with done() goes to standard error before the
// signal ends the tool ("stopped by SIGTERM: <what was done>").
class HoldStopSignals {
  public:
    HoldStopSignals();
    ~HoldStopSignals();
    HoldStopSignals(const HoldStopSignals&) = delete;
    HoldStopSignals& operator=(const HoldStopSignals&) = delete;

    // What the controller has had so far.
    void done(std::string what) { done_ = std::move(what); }

  private:
    sigset_t previous_;
    std::string done_;
};

} // namespace vx3260::cli
