// Web pages as items of the show: what a <page> element says beside the
// picture options, and what the player needs from a page renderer.
#pragma once

#include <atomic>
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "vx3260/common/result.h"
#include "vx3260/player/frame.h"
#include "vx3260/player/log.h"

namespace vx3260::player {

struct PictureOptions;

struct PageSettings {
    std::chrono::seconds every{0};         // rendered again while shown; 0: once per showing
    std::string wait_for;                  // CSS selector to wait for; empty: the load event
    std::chrono::milliseconds delay{0};    // settle time after that
    std::chrono::seconds timeout{30};      // for the whole render
    double zoom = 1.0;                     // device scale factor
    std::string secret;                    // name in the secrets file; empty: none
    bool operator==(const PageSettings&) const = default;
};

// A frame made off the loop (a page rendered, a picture decoded ahead), and
// the lines its maker has to say (a browser started again, say): the
// player writes those lines.
struct Made {
    Result<Frame> frame = fail("not rendered");
    std::vector<std::pair<Level, std::string>> notes;
    // No browser can be started at all: the player says so once, not once
    // per page and pass, and skips the pages.
    bool no_browser = false;
};

// Renders pages for the player. render() and idle() run on the player's
// worker thread only, one call at a time; interrupt() may be called from
// any thread.
class PageSource {
  public:
    virtual ~PageSource() = default;
    // The page at `address` (http(s)://, file:// or a .html path) at the
    // panel's size, through the picture options (fit, dither, mode), as a
    // frame of exactly `panel` size. Never throws; the error is one line,
    // which never holds a secret's value. Checks `stopping` between phases.
    virtual Made render(const std::string& address, const PageSettings& page,
                              const PictureOptions& options, Size panel,
                              const std::atomic<bool>& stopping) = 0;
    // No page is left to show: resources kept warm (a browser) can go.
    virtual void idle() = 0;
    // The player stops: a render in work ends as soon as it can.
    virtual void interrupt() = 0;
};

// What the status page and the log call a page: its address without what
// may hold a token (the user and password, the query, the fragment).
std::string page_display_name(const std::string& address);

// http://, https:// or file://.
bool is_web_address(const std::string& address);

} // namespace vx3260::player
