// One HTTP(S) client for the remote source: conditional GETs into a file
// descriptor, with the limits of SourceOptions, cut off within a second
// when asked to stop.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "vx3260/common/result.h"
#include "vx3260/remote/source.h"

namespace vx3260::remote::detail {

// What the server said a copy is, to ask whether it changed.
struct Validators {
    std::string etag;
    std::string last_modified;
    bool empty() const { return etag.empty() && last_modified.empty(); }
    bool operator==(const Validators&) const = default;
};

// A response the server gave in full: a fresh body, or "not modified".
struct Fetched {
    bool not_modified = false; // a 304: the copy we have is current
    long http = 0;             // status of the last response
    Validators validators;     // of a fresh body
    std::uint64_t bytes = 0;
};

class Http {
  public:
    Http(const SourceOptions& options, const std::string& scheme, const std::atomic<bool>& stop);
    ~Http();
    Http(const Http&) = delete;
    Http& operator=(const Http&) = delete;

    // GETs `url`, conditional on `have` when given; a fresh body is
    // written to `fd` (which must be empty) and must be complete: its
    // length as announced, at most `max_bytes`. The error is one line.
    Result<Fetched> get(const std::string& url, const Validators& have, std::size_t max_bytes,
                        std::chrono::milliseconds total_timeout, int fd);

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace vx3260::remote::detail
