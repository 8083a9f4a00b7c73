// URLs of the remote source: which are accepted, how picture names map to
// URLs and to files in the cache.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "vx3260/common/result.h"

namespace vx3260::remote::detail {

// A checked playlist URL and what is derived from it.
struct SourceUrl {
    std::string url;      // as given, normalised by the URL parser
    std::string redacted; // without user name and password: for logs and status
    std::string scheme;   // "http" or "https"
    std::string origin;   // scheme://host:port, the only server pictures come from
    std::string folder;   // path up to and including the last '/'
    std::string site;     // the cache's folder name for this source
};

// Refuses anything but http and https, a missing host, and a user name or
// password sent over plain http.
Result<SourceUrl> parse_source_url(const std::string& url);

// A picture reference (image_path + img text, as the player joins them)
// checked for staying in the cache folder: relative, no empty, '.' or '..'
// segments, no hidden names (the cache keeps its own files under '.'), no
// control characters or backslashes, no percent escapes, not the mirror's
// own playlist name. Returns the reason it is refused, or nothing.
std::optional<std::string> unsafe_name(std::string_view ref);

// The URL of a safe reference, resolved against the playlist's URL, and
// checked to stay on the same server under the playlist's folder and to
// name the same file.
// The error is why the name is refused.
Result<std::string> picture_url(const SourceUrl& base, std::string_view ref);

} // namespace vx3260::remote::detail
