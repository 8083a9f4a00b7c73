/*
 * Takes a web page from command-line options to a panel picture. add_page_options() binds the
 * options, check_page_options() tests them, and PageSource turns them into one request that
 * render_into() completes with a size. The check has to come before PageSource is made, because
 * the constructor converts the numbers without testing their ranges. fail() is relied on not to
 * return: the code after it uses the value just tested.
 */
#include "show_page.h"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <sys/stat.h>
#include <sstream>

#include "cli.h"

namespace vx3260::cli {

namespace {

// The secrets file when none is named.
const char* const kSecrets = "/etc/vx3260/secrets";

// A stream prints 0.1 as "0.1", where std::to_string would give "0.100000".
std::string number_text(double v) {
    std::ostringstream s;
    s << v;
    return s.str();
}

// The first page option given, by its name; empty when none was.
std::string first_page_option(const PageOptions& o) {
    // Presence counts, not the value, so "--delay 0" is reported too. The order is that of these
    // tests, not of the command line.
    if (o.wait_for)
        return "--wait-for";
    if (o.delay_ms)
        return "--delay";
    if (o.timeout_s)
        return "--timeout";
    if (!o.headers.empty())
        return "--header";
    if (o.zoom)
        return "--zoom";
    if (o.secret)
        return "--secret";
    if (o.secrets)
        return "--secrets";
    return {};
}

} // namespace

void add_page_options(CLI::App& show, PageOptions& o) {
    show.add_option("--wait-for", o.wait_for,
                    "Page: wait until this CSS selector matches before taking the picture");
    show.add_option("--delay", o.delay_ms, "Page: milliseconds to wait after that (default 0)");
    show.add_option("--timeout", o.timeout_s,
                    "Page: seconds for the load, the wait and the delay (default 30)");
    show.add_option("--header", o.headers,
                    "Page: an extra request header 'Name: value' (repeatable)");
    show.add_option("--zoom", o.zoom, "Page: zoom, 0.25 to 4 (default 1)");
    auto* secret = show.add_option(
        "--secret", o.secret, "Page: the headers and cookies of this entry of the secrets file");
    // CLI11 refuses --secrets without --secret, since the file is read only to look up an entry.
    show.add_option("--secrets", o.secrets,
                    std::string("Page: the secrets file (default ") + kSecrets + ")")
        ->needs(secret);
}

void check_page_options(const PageOptions& o, const std::string& file) {
    if (!web::is_page_address(file)) {
        if (const std::string name = first_page_option(o); !name.empty())
            fail(status::usage, name +
                                    ": only for a web page (http://, https://, file:// or a "
                                    ".html file), not for the picture " +
                                    file);
        return;
    }
    // Written as a negated range so that NaN is refused: its comparisons are false. The timeout
    // below is tested the same way.
    if (o.zoom && !(*o.zoom >= 0.25 && *o.zoom <= 4))
        fail(status::usage, "--zoom: " + number_text(*o.zoom) + " is not from 0.25 to 4");
    if (o.timeout_s && !(*o.timeout_s > 0 && *o.timeout_s <= 3600))
        fail(status::usage,
             "--timeout: " + number_text(*o.timeout_s) + " is not more than 0 and at most 3600 s");
    if (o.delay_ms && (*o.delay_ms < 0 || *o.delay_ms > 3600000))
        fail(status::usage,
             "--delay: " + std::to_string(*o.delay_ms) + " is not from 0 to 3600000 ms");
    for (const auto& h : o.headers) {
        const auto colon = h.find(':');
        // The name must be non-empty and free of blanks up to the colon. "X-A: b" passes, with the
        // colon at 3 and the first blank at 4; "X A: b" fails, with a blank at 1. A line break
        // anywhere is refused, as it would end the header early.
        if (colon == std::string::npos || colon == 0 || h.find_first_of(" \t") < colon ||
            h.find_first_of("\r\n") != std::string::npos)
            fail(status::usage, "--header: a header is 'Name: value'"); // no value: a token
    }
}

PageSource::PageSource(const PageOptions& o, const std::string& url) {
    if (url.find("://") == std::string::npos) {
        // A local page is named as a picture file would be, before any
        // browser is started.
        struct stat st {};
        // stat() follows symbolic links, so a link to a regular file is accepted.
        if (::stat(url.c_str(), &st) != 0)
            fail(status::failed, url + ": " + std::strerror(errno));
        if (S_ISDIR(st.st_mode))
            fail(status::failed, url + ": is a directory");
        if (!S_ISREG(st.st_mode))
            fail(status::failed, url + ": not a regular file");
    }
    request_.url = url;
    request_.zoom = o.zoom.value_or(1.0);
    request_.wait_for = o.wait_for.value_or("");
    request_.delay = std::chrono::milliseconds(o.delay_ms.value_or(0));
    // Rounded to whole milliseconds: 1.5 s becomes 1500. The range check keeps the result at
    // 3600000 or less.
    request_.timeout = std::chrono::milliseconds(std::llround(o.timeout_s.value_or(30.0) * 1000.0));
    // Without --secret the secrets file is not opened, so it need not exist.
    if (o.secret) {
        const std::string path = o.secrets.value_or(kSecrets);
        auto all = web::read_secrets(path);
        if (!all)
            fail(status::failed, all.error());
        const auto found = all->find(*o.secret);
        if (found == all->end())
            fail(status::failed, "--secret: no [" + *o.secret + "] in " + path);
        request_.secret = found->second;
    }
    // Appended after the entry is copied in; the other way round, the assignment would discard the
    // headers from the command line.
    for (const auto& h : o.headers)
        request_.secret.headers.push_back(h);
    // Started last, so that a missing page file or an unknown secret is reported without launching
    // a browser.
    auto b = web::Browser::start({});
    if (!b)
        fail(status::failed, b.error());
    browser_ = std::move(b).value();
}

picture::PanelPicture PageSource::render_into(std::uint32_t width, std::uint32_t height,
                                              picture::RenderOptions& ro) {
    // Writes the box size into the caller's options. They are checked before the browser is asked
    // for anything, so wrong ones cost no page load.
    ro.width = width;
    ro.height = height;
    if (auto r = picture::check(ro); !r)
        fail(status::usage, r.error());
    // A quarter turn: the page is rendered at the turned size, so that it
    // fills the box once turned.
    const auto turn = picture::orientation_of(ro.transform);
    // For a box of 800 x 600 and a quarter turn, the page is rendered at 600 x 800 and becomes 800
    // x 600 once turned. ro keeps the size of the box.
    const bool swap = turn.ok() && picture::swaps_sides(*turn);
    request_.width = swap ? height : width;
    request_.height = swap ? width : height;
    // Both sides of the request are set anew on each call, so one browser can serve boxes of
    // different sizes.
    auto page = browser_->render(request_);
    if (!page)
        fail(status::failed, page.error());
    auto p = picture::render(*page, ro);
    if (!p)
        fail(status::failed, request_.url + ": " + p.error());
    return std::move(p).value();
}

} // namespace vx3260::cli
