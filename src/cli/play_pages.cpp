// play: pages as frames. Runs on the player's worker thread (render, idle);
// interrupt() comes from the loop's thread when the player stops.
#include "play_pages.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "vx3260/web/browser.h"

namespace vx3260::cli {

namespace pic = vx3260::picture;
namespace pl = vx3260::player;

namespace {

template <class... Parts> std::string join(const Parts&... parts) {
    std::string line;
    (line.append(parts), ...);
    return line;
}

// The first folder of a list such as $RUNTIME_DIRECTORY ("a:b").
std::string first_folder(const char* list) {
    if (!list || !*list)
        return {};
    const std::string all(list);
    return all.substr(0, all.find(':'));
}

// A private folder (0700) for the browser's profile: under the runtime
// folder (systemd's RuntimeDirectory, else the session's), else the cache.
Result<std::string> make_profile_dir() {
    std::string base = first_folder(std::getenv("RUNTIME_DIRECTORY"));
    if (base.empty())
        base = first_folder(std::getenv("XDG_RUNTIME_DIR"));
    if (base.empty())
        base = first_folder(std::getenv("CACHE_DIRECTORY"));
    if (base.empty())
        base = first_folder(std::getenv("XDG_CACHE_HOME"));
    if (base.empty()) {
        const char* home = std::getenv("HOME");
        base = home && *home ? join(std::string(home), "/.cache") : std::string("/tmp");
        ::mkdir(base.c_str(), 0700);
    }
    std::string templ = base;
    templ += "/vx3260-browser.XXXXXX";
    if (!::mkdtemp(templ.data())) {
        return fail(join("cannot make a profile folder in ", base, ": ", std::strerror(errno)));
    }
    return templ;
}

void replace_all(std::string& text, const std::string& what, const std::string& with) {
    if (what.empty())
        return;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
        text.replace(at, what.size(), with);
}

// An error line as the log may show it: the address as the status page
// names it, and no secret's value.
std::string scrubbed(std::string line, const std::string& address, const web::Secret& secret) {
    replace_all(line, address, pl::page_display_name(address));
    auto hide = [&](const std::string& pair, char separator) {
        const auto at = pair.find(separator);
        std::string value = at == std::string::npos ? pair : pair.substr(at + 1);
        while (!value.empty() && value.front() == ' ')
            value.erase(0, 1);
        if (value.size() >= 3)
            replace_all(line, value, "(secret)");
    };
    for (const auto& h : secret.headers)
        hide(h, ':');
    for (const auto& c : secret.cookies)
        hide(c, '=');
    return line;
}

} // namespace

BrowserPages::BrowserPages(PagesOptions options) : options_(std::move(options)) {}

BrowserPages::~BrowserPages() {
    end_browser();
    if (!profile_dir_.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(profile_dir_, ec);
    }
}

void BrowserPages::end_browser() {
    pid_ = 0;
    browser_.reset();
}

void BrowserPages::idle() {
    end_browser();
}

void BrowserPages::interrupt() {
    // The browser's end ends a render in work at once; the worker then
    // finds it dead and is joined. Only during a render: the browser is
    // then ours and running (its number cannot belong to another process).
    if (const int pid = pid_.load(); pid > 0 && rendering_)
        ::kill(pid, SIGKILL);
}

// The browser is started on first need; one that has ended (or holds too
// much memory) the renderer starts again itself, and render() names that.
Result<void> BrowserPages::ensure_browser(pl::Made& made) {
    if (browser_)
        return {};
    if (profile_dir_.empty()) {
        auto dir = make_profile_dir();
        if (!dir)
            return fail(dir.error());
        profile_dir_ = *dir;
    }
    web::BrowserOptions bo;
    bo.executable = options_.browser;
    bo.profile_dir = profile_dir_;
    auto started = web::Browser::start(bo);
    if (!started)
        return fail(started.error());
    browser_ = std::move(started).value();
    pid_ = browser_->pid();
    started_pid_ = browser_->pid();
    made.notes.emplace_back(pl::Level::info, join("page: browser started (pid ",
                                                  std::to_string(browser_->pid()), ")"));
    return {};
}

pl::Made BrowserPages::render(const std::string& address, const pl::PageSettings& page,
                              const pl::PictureOptions& options, pl::Size panel,
                              const std::atomic<bool>& stopping) {
    pl::Made made;
    const std::string name = pl::page_display_name(address);
    web::PageRequest request;
    if (!page.secret.empty()) {
        auto secrets = web::read_secrets(options_.secrets_file);
        if (!secrets) {
            made.frame = fail(join(name, ": secret '", page.secret, "': ", secrets.error()));
            return made;
        }
        const auto it = secrets->find(page.secret);
        if (it == secrets->end()) {
            made.frame =
                fail(join(name, ": secret '", page.secret, "' is not in ", options_.secrets_file));
            return made;
        }
        request.secret = it->second;
    }
    if (stopping)
        return made;
    if (auto ready = ensure_browser(made); !ready) {
        made.frame = fail(join("cannot start the browser: ", ready.error()));
        made.no_browser = true;
        return made;
    }
    request.url = address;
    request.width = static_cast<std::uint32_t>(panel.width);
    request.height = static_cast<std::uint32_t>(panel.height);
    request.zoom = page.zoom;
    request.wait_for = page.wait_for;
    request.delay = page.delay;
    request.timeout = page.timeout;
    // Marked before the stop flag is looked at: a stop either is seen here
    // or sees the render (and ends the browser).
    rendering_ = true;
    if (stopping) {
        rendering_ = false;
        return made;
    }
    auto shot = browser_->render(request);
    rendering_ = false;
    // The renderer starts a browser that ended (or grew too big) again.
    if (browser_->alive() && browser_->pid() != started_pid_) {
        made.notes.emplace_back(pl::Level::warning,
                                join("page: the browser (pid ", std::to_string(started_pid_),
                                     ") ended or outgrew its memory; started again (pid ",
                                     std::to_string(browser_->pid()), ")"));
        pid_ = browser_->pid();
        started_pid_ = browser_->pid();
    }
    if (!shot) {
        made.frame = fail(scrubbed(join(name, ": ", shot.error()), address, request.secret));
        return made;
    }
    if (stopping)
        return made;
    auto rendered = pic::render(*shot, render_options_for(options, panel));
    if (!rendered) {
        made.frame = fail(join(name, ": ", rendered.error()));
        return made;
    }
    pl::Frame frame;
    frame.size = panel;
    frame.pixels = std::move(rendered->bytes.pixels);
    made.frame = std::move(frame);
    return made;
}

} // namespace vx3260::cli
