// The browser: one Chromium, one tab, navigated from page to page.
//
// A render is a sequence of DevTools commands on that tab's session, each
// waited for with poll() on the debugging pipe until the request's deadline:
// the viewport (Emulation.setDeviceMetricsOverride: the picture's size in CSS
// pixels, the zoom as the device scale factor), the secret's headers and
// cookies, Page.navigate, then the events that say how the load went:
//   - Network.responseReceived for the main frame's document: its status
//     (400 and up fails with the code);
//   - Page.lifecycleEvent "load" of that document: the page has loaded;
//   - Page.frameNavigated of the main frame to another document: the page
//     went elsewhere (a script, a refresh): fails with the address;
//   - Page.javascriptDialogOpening: dismissed at once, whatever is waited for.
// Then the wait for a CSS selector (a promise settled by a MutationObserver,
// so nothing polls), the delay, and Page.captureScreenshot as PNG, decoded
// to gray at exactly the asked size.
//
// The tab is kept between renders: a warm render is a navigation and a
// screenshot. A render that times out or whose renderer dies closes the tab
// (a hung script cannot hold the next one); the next render opens a new one.
// A browser that has ended, or that holds more than the memory limit, is
// started again before the next render.
#include "vx3260/web/browser.h"

#include <algorithm>
#include <cerrno>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "devtools.h"
#include "process.h"
#include "vx3260/picture/decode.h"

namespace vx3260::web {

namespace {

namespace fs = std::filesystem;

// Enough for a Chromium to come up on a slow board with a cold disk cache.
constexpr std::chrono::seconds kStartTime{60};
// What a tab or the browser gets to close before it is killed.
constexpr std::chrono::seconds kCloseTime{5};

std::vector<std::string> browser_args(const std::string& profile) {
    std::vector<std::string> a = {
        "--headless=new", "--remote-debugging-pipe", "--user-data-dir=" + profile, "--no-first-run",
        "--no-default-browser-check", "--disable-gpu", "--hide-scrollbars", "--mute-audio",
        "--disable-extensions", "--disable-background-networking", "--disable-sync",
        "--disable-dev-shm-usage", "--disable-component-update", "--disable-default-apps",
        "--disable-domain-reliability", "--no-pings", "--disable-client-side-phishing-detection",
        "--disable-breakpad", "--disable-crash-reporter", "--disable-hang-monitor",
        // A hidden headless tab must not be throttled: timers and frames run
        // as on a visible one.
        "--disable-background-timer-throttling", "--disable-renderer-backgrounding",
        "--disable-backgrounding-occluded-windows",
        // Colours as the page says them: white stays 255, black 0.
        "--force-color-profile=srgb", "--password-store=basic", "--deny-permission-prompts",
        // Pages left behind are not kept alive for going back: memory stays
        // flat over thousands of renders.
        "--disable-features=BackForwardCache,Translate,MediaRouter,OptimizationHints",
        "--log-level=3", "about:blank"};
    // Chromium will not sandbox its renderers as root. Running as a user of
    // its own keeps the sandbox.
    if (::geteuid() == 0)
        a.insert(a.begin() + 1, "--no-sandbox");
    return a;
}

std::string seconds_text(std::chrono::milliseconds ms) {
    const long long v = ms.count();
    std::string s = std::to_string(v / 1000);
    if (v % 1000 != 0) {
        std::string frac = std::to_string(1000 + v % 1000).substr(1);
        while (frac.back() == '0')
            frac.pop_back();
        s += '.';
        s += frac;
    }
    s += " s";
    return s;
}

// A local path as a file:// address, its bytes percent-encoded but for the
// unreserved ones and '/'.
std::string address_of(const std::string& text) {
    if (text.find("://") != std::string::npos)
        return text;
    std::error_code ec;
    const std::string path = fs::absolute(text, ec).lexically_normal().string();
    std::string url = "file://";
    const char* hex = "0123456789ABCDEF";
    for (const char c : path) {
        const auto u = static_cast<unsigned char>(c);
        if (std::isalnum(u) != 0 || c == '/' || c == '-' || c == '.' || c == '_' || c == '~') {
            url += c;
        } else {
            url += '%';
            url += hex[u >> 4];
            url += hex[u & 15];
        }
    }
    return url;
}

Result<std::vector<std::uint8_t>> from_base64(const std::string& text) {
    if (text.size() % 4 != 0 || text.size() > (std::size_t{1} << 30))
        return fail("the screenshot is not base64");
    std::vector<std::uint8_t> bytes(text.size() / 4 * 3);
    const int n = EVP_DecodeBlock(bytes.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                  static_cast<int>(text.size()));
    if (n < 0)
        return fail("the screenshot is not base64");
    std::size_t size = static_cast<std::size_t>(n);
    for (std::size_t i = text.size(); i > 0 && text[i - 1] == '=' && size > 0; --i)
        --size; // EVP_DecodeBlock counts the padding as bytes
    bytes.resize(size);
    return bytes;
}

// `p` cut or padded with white to exactly w x h.
picture::GrayPicture exactly(const picture::GrayPicture& p, std::uint32_t w, std::uint32_t h) {
    if (p.width == w && p.height == h)
        return p;
    picture::GrayPicture out(w, h, 255);
    const std::uint32_t cw = std::min(w, p.width);
    for (std::uint32_t y = 0; y < std::min(h, p.height); ++y)
        std::copy_n(&p.pixels[std::size_t{y} * p.width], cw, &out.pixels[std::size_t{y} * w]);
    return out;
}

// The private profile folder: made 0700 when missing; one that exists must
// be a folder of this user, and is made 0700.
Result<void> make_profile(const std::string& dir) {
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        return fail(dir + ": " + std::strerror(errno));
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0)
        return fail(dir + ": " + std::strerror(errno));
    if (!S_ISDIR(st.st_mode))
        return fail(dir + ": not a folder (the browser's profile)");
    if (st.st_uid != ::geteuid())
        return fail(dir + ": belongs to another user (the browser's profile)");
    if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0)
        return fail(dir + ": " + std::strerror(errno));
    return {};
}

Result<std::string> temporary_profile() {
    const char* tmp = std::getenv("TMPDIR");
    std::string templ = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
    templ += "/vx3260-browser-XXXXXX";
    if (::mkdtemp(templ.data()) == nullptr)
        return fail(templ.substr(0, templ.size() - 6) + "...: " + std::strerror(errno));
    return templ;
}

} // namespace

// What the events of one render have told so far.
// Events can come before the reply to Page.navigate that names the
// document's loader: what they say is kept by loader.
struct PageState {
    std::string loader; // the main document's loader, once navigate answers
    std::vector<std::pair<std::string, int>> statuses; // loader, HTTP status
    std::vector<std::string> loads;                    // loaders whose load fired
    std::string away;                                  // where the main frame went instead
    bool crashed = false;

    int status() const {
        for (const auto& [l, s] : statuses)
            if (l == loader)
                return s;
        return 0;
    }
    bool loaded() const { return std::find(loads.begin(), loads.end(), loader) != loads.end(); }
};

struct Browser::Impl {
    BrowserOptions options;
    std::string program;
    std::string profile;
    bool own_profile = false;
    BrowserProcess process;
    std::unique_ptr<DevTools> dt;
    std::string session;   // the tab's; empty: no tab
    bool first_tab = true; // the one Chromium opens as it starts is ours
    json tab_viewport;     // what the tab's viewport was set to
    std::string main_frame;
    PageState page;

    ~Impl();
    Result<void> launch();
    void stop();
    Result<void> open_tab(Clock::time_point deadline);
    void close_tab();
    void on_event(const json& m);
    Result<void> ready(const PageRequest& r);
    Result<void> prepare(const PageRequest& r, Clock::time_point deadline);
    Result<void> navigate(const std::string& url, Clock::time_point deadline);
    Result<void> wait_for_selector(const std::string& selector, Clock::time_point deadline);
    Result<void> settle(const PageRequest& r, const std::string& url, Clock::time_point deadline);
    // The page went elsewhere or its renderer died: nothing more to wait for.
    bool broken() const { return page.crashed || !page.away.empty(); }
    Result<picture::GrayPicture> capture(const PageRequest& r, Clock::time_point deadline);
    Result<picture::GrayPicture> load(const PageRequest& r, const std::string& url);
    bool alive() const { return process.running() && dt && !dt->closed(); }
    Result<json> call(const std::string& method, json params, Clock::time_point deadline) {
        return dt->call(method, std::move(params), session, deadline);
    }
};

Browser::Impl::~Impl() {
    stop();
    if (own_profile && !profile.empty()) {
        std::error_code ec;
        fs::remove_all(profile, ec);
    }
}

Result<void> Browser::Impl::launch() {
    int pair[2] = {-1, -1};
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
        return fail(std::string("browser: ") + std::strerror(errno));
    unique_fd ours(pair[0]);
    unique_fd theirs(pair[1]);
    // Chromium keeps its crash database and its disk cache under the XDG
    // folders rather than the profile, and its shared memory in TMPDIR
    // (--disable-dev-shm-usage): pointed into the profile, nothing of it
    // lands in the user's home or is left in /tmp.
    ::mkdir((profile + "/tmp").c_str(), 0700);
    auto p = BrowserProcess::spawn(program, browser_args(profile),
                                   {"XDG_CONFIG_HOME=" + profile + "/config",
                                    "XDG_CACHE_HOME=" + profile + "/cache",
                                    "TMPDIR=" + profile + "/tmp"},
                                   theirs.get());
    if (!p)
        return fail(p.error());
    theirs.reset();
    process = std::move(p).value();
    dt = std::make_unique<DevTools>(std::move(ours));
    dt->on_event = [this](const json& m) { on_event(m); };
    dt->give_up = [this] { return page.crashed || !page.away.empty(); };
    const auto deadline = Clock::now() + kStartTime;
    if (auto v = dt->call("Browser.getVersion", json::object(), {}, deadline); !v) {
        const bool slow = dt->last_end() == Ended::timeout;
        stop();
        return fail(program +
                    (slow ? " did not answer in " + std::to_string(kStartTime.count()) + " s"
                          : std::string(" ended as it started")) +
                    " (try it by hand: " + program + " --headless=new --dump-dom about:blank)");
    }
    if (auto t = open_tab(deadline); !t) {
        stop();
        return t;
    }
    return {};
}

// A profile that stays is closed by the browser itself (it saves its
// state); a temporary one is about to be removed, so the browser is killed
// outright, which is much quicker.
void Browser::Impl::stop() {
    if (!own_profile && dt && !dt->closed() && process.running()) {
        dt->send("Browser.close");
        process.wait_exit(Clock::now() + kCloseTime);
    }
    process.kill_and_reap();
    dt.reset();
    session.clear();
    first_tab = true;
}

Result<void> Browser::Impl::open_tab(Clock::time_point deadline) {
    auto targets = dt->call("Target.getTargets", json::object(), {}, deadline);
    if (!targets)
        return fail(targets.error());
    std::string target;
    for (const auto& t : targets->value("targetInfos", json::array()))
        if (t.value("type", "") == "page" && target.empty() && first_tab)
            target = t.value("targetId", "");
    first_tab = false;
    if (target.empty()) {
        auto made = dt->call("Target.createTarget", {{"url", "about:blank"}}, {}, deadline);
        if (!made)
            return fail(made.error());
        target = made->value("targetId", "");
    }
    auto attached =
        dt->call("Target.attachToTarget", {{"targetId", target}, {"flatten", true}}, {}, deadline);
    if (!attached)
        return fail(attached.error());
    session = attached->value("sessionId", "");
    tab_viewport = json();
    main_frame = target; // a page target's main frame has the target's id
    for (const auto& [method, params] :
         {std::pair<const char*, json>{"Page.enable", json::object()},
          {"Page.setLifecycleEventsEnabled", {{"enabled", true}}},
          {"Network.enable", json::object()}}) {
        if (auto r = call(method, params, deadline); !r) {
            session.clear();
            return fail(r.error());
        }
    }
    return {};
}

void Browser::Impl::close_tab() {
    if (session.empty() || !dt)
        return;
    const std::string target = main_frame;
    session.clear();
    if (!dt->call("Target.closeTarget", {{"targetId", target}}, {}, Clock::now() + kCloseTime))
        stop(); // a browser that cannot close a tab is no use
}

void Browser::Impl::on_event(const json& m) {
    const std::string method = m.value("method", "");
    const json& p = m.contains("params") ? m["params"] : json::object();
    if (method == "Target.detachedFromTarget" && p.value("sessionId", "") == session) {
        page.crashed = true;
        return;
    }
    if (session.empty() || m.value("sessionId", "") != session)
        return;
    if (method == "Page.javascriptDialogOpening") {
        dt->send("Page.handleJavaScriptDialog", {{"accept", false}}, session);
    } else if (method == "Inspector.targetCrashed" || method == "Inspector.detached") {
        page.crashed = true;
    } else if (method == "Page.lifecycleEvent") {
        if (p.value("name", "") == "load" && p.value("frameId", "") == main_frame)
            page.loads.push_back(p.value("loaderId", ""));
    } else if (method == "Network.responseReceived") {
        if (p.value("type", "") == "Document" && p.value("frameId", "") == main_frame &&
            p.contains("response"))
            page.statuses.emplace_back(p.value("loaderId", ""), p["response"].value("status", 0));
    } else if (method == "Page.frameNavigated") {
        const json& f = p.contains("frame") ? p["frame"] : json::object();
        if (!f.contains("parentId") && f.value("id", "") == main_frame && !page.loader.empty() &&
            f.value("loaderId", "") != page.loader)
            page.away = f.value("url", "");
    }
}

} // namespace vx3260::web

namespace vx3260::web {

// The browser to render with: started again when it has ended or grown
// over the memory limit.
Result<void> Browser::Impl::ready(const PageRequest& r) {
    if (r.width == 0 || r.height == 0 || r.width > 32768 || r.height > 32768)
        return fail("page size " + std::to_string(r.width) + "x" + std::to_string(r.height) +
                    ": each side 1 to 32768 pixels");
    if (!(r.zoom >= 0.25 && r.zoom <= 4))
        return fail("zoom " + std::to_string(r.zoom) + ": from 0.25 to 4");
    if (r.timeout.count() <= 0)
        return fail("page timeout: more than 0");
    const bool bloated = options.memory_limit != 0 && alive() &&
                         tree_resident_bytes(process.pid()) > options.memory_limit;
    if (alive() && !bloated)
        return {};
    stop();
    return launch();
}

// The tab set up for the request: its size and the secret's headers and
// cookies (the headers replace the previous request's).
Result<void> Browser::Impl::prepare(const PageRequest& r, Clock::time_point deadline) {
    if (session.empty())
        if (auto t = open_tab(deadline); !t)
            return t;
    // The tab keeps its viewport: set again only when it changes (each
    // change costs a layout and new compositor surfaces).
    const json viewport = {{"width", std::ceil(r.width / r.zoom)},
                           {"height", std::ceil(r.height / r.zoom)},
                           {"deviceScaleFactor", r.zoom},
                           {"mobile", false}};
    if (viewport != tab_viewport) {
        if (auto m = call("Emulation.setDeviceMetricsOverride", viewport, deadline); !m)
            return fail(m.error());
        tab_viewport = viewport;
    }
    json headers = json::object();
    for (const auto& h : r.secret.headers) {
        const auto colon = h.find(':');
        if (colon == std::string::npos)
            return fail("a header of the secret is not 'Name: value'");
        auto value = h.substr(colon + 1);
        value.erase(0, value.find_first_not_of(" \t"));
        headers[h.substr(0, colon)] = value;
    }
    if (auto e = call("Network.setExtraHTTPHeaders", {{"headers", headers}}, deadline); !e)
        return fail("the browser refused a header of the secret"); // never its value
    for (const auto& c : r.secret.cookies) {
        const auto eq = c.find('=');
        if (eq == std::string::npos || eq == 0)
            return fail("a cookie of the secret is not 'name=value'");
        auto set = call(
            "Network.setCookie",
            {{"name", c.substr(0, eq)}, {"value", c.substr(eq + 1)}, {"url", address_of(r.url)}},
            deadline);
        if (!set || !set->value("success", true))
            return fail("the browser refused the cookie " + c.substr(0, eq) + " of the secret");
    }
    return {};
}

// Page.navigate: the document's loader, or why there is none.
Result<void> Browser::Impl::navigate(const std::string& url, Clock::time_point deadline) {
    page = PageState{};
    auto nav = call("Page.navigate", {{"url", url}}, deadline);
    if (!nav)
        return fail(nav.error());
    page.loader = nav->value("loaderId", "");
    const std::string error = nav->value("errorText", "");
    if (!error.empty()) {
        if (page.status() >= 400)
            return fail("HTTP " + std::to_string(page.status()) + ": " + url);
        return fail("could not load " + url + ": " + error);
    }
    if (page.loader.empty()) {
        // Only the part after '#' differs from the page shown: that is no
        // load at all. Going by a blank page makes it one.
        if (auto b = call("Page.navigate", {{"url", "about:blank"}}, deadline); !b)
            return fail(b.error());
        return navigate(url, deadline);
    }
    return {};
}

// From the load to the moment of the screenshot: the load event, the
// selector, the delay.
// The selector matched, by a promise that a MutationObserver settles. A
// failure other than a bad selector means the document is being replaced:
// its replacement is waited for, to be named.
Result<void> Browser::Impl::wait_for_selector(const std::string& selector,
                                              Clock::time_point deadline) {
    const std::string sel = json(selector).dump();
    const std::string script =
        "new Promise(done => { const found = () => document.querySelector(" + sel +
        ") !== null; if (found()) return done(true); new MutationObserver((_, o) => { if "
        "(found()) { o.disconnect(); done(true); } }).observe(document, {childList: true, "
        "subtree: true, attributes: true}); })";
    auto e = call("Runtime.evaluate", {{"expression", script}, {"awaitPromise", true}}, deadline);
    if (e && e->contains("exceptionDetails") && !broken())
        return fail("wait for '" + selector + "': not a CSS selector this browser knows");
    if (!e && dt->last_end() == Ended::message && !broken())
        dt->wait_until([this] { return broken(); }, deadline);
    return {};
}

// From the load to the moment of the screenshot: the load event, the
// selector, the delay. A failure with an empty message is the deadline's or
// the browser's end (dt->last_end() tells).
Result<void> Browser::Impl::settle(const PageRequest& r, const std::string& url,
                                   Clock::time_point deadline) {
    dt->wait_until([&] { return page.loaded() || page.status() >= 400 || broken(); }, deadline);
    if (page.status() >= 400)
        return fail("HTTP " + std::to_string(page.status()) + ": " + url);
    if (!broken() && !r.wait_for.empty() && dt->last_end() == Ended::message)
        if (auto w = wait_for_selector(r.wait_for, deadline); !w)
            return w;
    if (!broken() && r.delay.count() > 0 && dt->last_end() == Ended::message) {
        const auto until = Clock::now() + r.delay;
        dt->wait_until([this] { return broken(); }, std::min(until, deadline));
        if (dt->last_end() == Ended::timeout && until <= deadline)
            return {};
    }
    if (dt->last_end() != Ended::message)
        return fail("");
    if (broken())
        return fail(""); // named by load()
    return {};
}

Result<picture::GrayPicture> Browser::Impl::capture(const PageRequest& r,
                                                    Clock::time_point deadline) {
    auto shot = call("Page.captureScreenshot",
                     {{"format", "png"},
                      {"optimizeForSpeed", true},
                      {"fromSurface", true},
                      {"captureBeyondViewport", false}},
                     deadline);
    if (!shot && dt->last_end() == Ended::message && !broken()) {
        // "Not attached to an active page": a navigation under way.
        dt->wait_until([this] { return broken(); }, deadline);
        return fail("");
    }
    if (!shot)
        return fail(shot.error());
    auto bytes = from_base64(shot->value("data", ""));
    if (!bytes)
        return fail(bytes.error());
    auto d = picture::decode_memory(*bytes, picture::DecodeOptions{});
    if (!d)
        return fail("the screenshot: " + d.error());
    return exactly(d->picture, r.width, r.height);
}

Result<picture::GrayPicture> Browser::Impl::load(const PageRequest& r, const std::string& url) {
    const auto deadline = Clock::now() + r.timeout;
    page = PageState{};
    Result<picture::GrayPicture> out = fail("");
    if (auto p = prepare(r, deadline); !p)
        out = fail(p.error());
    else if (auto n = navigate(url, deadline); !n)
        out = fail(n.error());
    else if (auto s = settle(r, url, deadline); !s)
        out = fail(s.error());
    else
        out = capture(r, deadline);
    if (out.ok())
        return out;
    if (dt->closed() || !process.running()) {
        process.kill_and_reap();
        return fail("the browser ended while rendering " + url);
    }
    if (!page.away.empty())
        return fail(url + " went on to another address: " + page.away);
    const bool late = dt->last_end() == Ended::timeout;
    if (late || page.crashed)
        close_tab();
    if (late)
        return fail("page did not finish loading in " + seconds_text(r.timeout) + ": " + url);
    if (page.crashed)
        return fail("the page's renderer ended while rendering " + url);
    return out;
}

Browser::Browser(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Browser::~Browser() = default;

Result<std::unique_ptr<Browser>> Browser::start(const BrowserOptions& options) {
    auto program = find_browser(options.executable);
    if (!program)
        return fail(program.error());
    auto impl = std::make_unique<Impl>();
    impl->options = options;
    impl->program = *program;
    if (options.profile_dir.empty()) {
        auto t = temporary_profile();
        if (!t)
            return fail(t.error());
        impl->profile = *t;
        impl->own_profile = true;
    } else {
        impl->profile = options.profile_dir;
        if (auto m = make_profile(impl->profile); !m)
            return fail(m.error());
    }
    if (auto l = impl->launch(); !l)
        return fail(l.error());
    return std::unique_ptr<Browser>(new Browser(std::move(impl)));
}

Result<picture::GrayPicture> Browser::render(const PageRequest& request) {
    if (auto r = impl_->ready(request); !r)
        return fail(r.error());
    return impl_->load(request, address_of(request.url));
}

bool Browser::alive() const {
    return impl_->alive();
}
int Browser::pid() const {
    return impl_->process.pid();
}
std::size_t Browser::resident_bytes() const {
    return impl_->alive() ? tree_resident_bytes(impl_->process.pid()) : 0;
}

} // namespace vx3260::web
