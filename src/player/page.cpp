// Page addresses as the player names them.
#include "vx3260/player/page.h"

namespace vx3260::player {

bool is_web_address(const std::string& address) {
    return address.starts_with("http://") || address.starts_with("https://") ||
           address.starts_with("file://");
}

std::string page_display_name(const std::string& address) {
    std::string name = address.substr(0, address.find_first_of("?#"));
    // user:password@ before the host
    const auto scheme = name.find("://");
    if (scheme != std::string::npos) {
        const auto host = scheme + 3;
        const auto path = name.find('/', host);
        // The search starts at the path's slash and runs backwards, so an '@' within the path
        // stays.
        const auto at = name.rfind('@', path == std::string::npos ? name.size() : path);
        if (at != std::string::npos && at >= host)
            name.erase(host, at + 1 - host);
    }
    return name;
}

} // namespace vx3260::player
