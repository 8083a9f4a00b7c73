// Web pages as pictures: a headless Chromium driven over its DevTools
// protocol on a pair of pipes (--remote-debugging-pipe), one page at a time.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "vx3260/common/result.h"
#include "vx3260/picture/plane.h"

namespace vx3260::web {

// What a page needs besides its address: extra request headers and cookies
// (a dashboard's bearer token). Never logged, never shown.
struct Secret {
    std::vector<std::string> headers; // "Name: value"
    std::vector<std::string> cookies; // "name=value"
};

// The secrets file (/etc/vx3260/secrets by default): refused when group or
// others have access to it. Entries are looked up by name.
Result<std::map<std::string, Secret>> read_secrets(const std::string& path);

// True when the text is a page rather than a picture file: http://,
// https://, file://, or a path ending in .html / .htm.
bool is_page_address(const std::string& text);

struct PageRequest {
    std::string url;           // http(s)://, file://, or a local .html path
    std::uint32_t width = 0;   // the picture's size in device pixels
    std::uint32_t height = 0;
    double zoom = 1.0;         // device scale factor (CSS pixels = size / zoom)
    std::string wait_for;      // CSS selector to wait for; empty: the load event
    std::chrono::milliseconds delay{0};       // settle time after that
    std::chrono::milliseconds timeout{30000}; // for all of it
    Secret secret;             // extra headers and cookies
};

struct BrowserOptions {
    std::string executable;  // empty: "chromium" on PATH
    // A private folder for the profile (created, mode 0700; one of another
    // user is refused). Empty: a temporary one under $TMPDIR (or /tmp),
    // removed when the browser ends.
    std::string profile_dir;
    // Restart the browser before a render when its processes hold more
    // memory than this (resident_bytes()); 0: no limit. A browser rendering
    // a 1600 x 1200 dashboard again and again holds some 250 to 400 MiB;
    // one that grows past 600 MiB has a page that leaks.
    std::size_t memory_limit = std::size_t{600} << 20;
};

// One browser process tree. Not thread-safe: use it from one thread.
class Browser {
  public:
    // Starts Chromium. Without it installed: one line naming the package.
    static Result<std::unique_ptr<Browser>> start(const BrowserOptions& options);
    ~Browser(); // ends the browser and its children
    Browser(const Browser&) = delete;
    Browser& operator=(const Browser&) = delete;

    // Loads the page at the request's size and returns what it shows, as
    // gray, exactly width x height. Blocks until done, or the timeout, a load
    // failure (an HTTP status of 400 or more names the code) or the
    // browser's end. One tab serves every render, navigated from page to
    // page (a warm render is a navigation and a screenshot); a page that
    // times out or crashes its tab gets the tab closed, and the next render
    // a new one. Dialogs are dismissed. A page that navigates elsewhere or
    // never settles ends with one line; the browser stays usable. A browser
    // that has ended, or that holds more than memory_limit, is started again
    // (same options) before the render.
    Result<picture::GrayPicture> render(const PageRequest& request);

    // False once the browser's main process has ended or its pipe closed.
    bool alive() const;
    // The browser's main process, also its process group.
    int pid() const;
    // Memory of the browser and every process below it, in bytes: the
    // proportional set size (Pss of /proc/PID/smaps_rollup, shared pages
    // split among their sharers), VmRSS where the kernel lacks it.
    std::size_t resident_bytes() const;

    struct Impl;

  private:
    explicit Browser(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

} // namespace vx3260::web
