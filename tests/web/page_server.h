// Pages for the browser tests, served on 127.0.0.1 by cpp-httplib from a
// thread of the test. Every page is white with black boxes at known CSS
// pixels, so that where they land in a picture says what was rendered.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <httplib.h>
#include <mutex>
#include <algorithm>
#include <string>
#include <thread>

namespace vx3260::test {

// A black box in CSS pixels, or in device pixels of a picture.
struct Box {
    long x = 0, y = 0, w = 0, h = 0;
    bool operator==(const Box&) const = default;
};

inline std::string box_div(const Box& b, const std::string& id = "box") {
    return "<div id=\"" + id +
           "\" style=\"position:absolute;background:#000;left:" + std::to_string(b.x) +
           "px;top:" + std::to_string(b.y) + "px;width:" + std::to_string(b.w) +
           "px;height:" + std::to_string(b.h) + "px\"></div>";
}

inline std::string page_of(const std::string& body) {
    return "<!doctype html><html><head><style>html,body{margin:0;background:#fff}</style></head>"
           "<body>" +
           body + "</body></html>";
}

// The box every page shows.
inline constexpr Box kBox{100, 50, 200, 80};
// What /late.html adds 700 ms after its load.
inline constexpr Box kLate{20, 200, 60, 40};

// The smallest box holding every dark pixel (below 128) of a gray picture
// (anything with width, height and pixels row after row); all zero when none.
template <class Picture> Box dark_box(const Picture& p) {
    long x0 = p.width, y0 = p.height, x1 = -1, y1 = -1;
    for (std::uint32_t y = 0; y < p.height; ++y)
        for (std::uint32_t x = 0; x < p.width; ++x)
            if (p.pixels[std::size_t{y} * p.width + x] < 128) {
                x0 = std::min<long>(x0, x);
                y0 = std::min<long>(y0, y);
                x1 = std::max<long>(x1, x);
                y1 = std::max<long>(y1, y);
            }
    if (x1 < 0)
        return {};
    return {x0, y0, x1 - x0 + 1, y1 - y0 + 1};
}

// True when every side of `got` is within one pixel of `want`'s.
inline bool near(const Box& got, const Box& want) {
    auto close = [](long a, long b) { return a - b <= 1 && b - a <= 1; };
    return close(got.x, want.x) && close(got.y, want.y) && close(got.x + got.w, want.x + want.w) &&
           close(got.y + got.h, want.y + want.h);
}

// Pages on 127.0.0.1 (cpp-httplib, on a thread of its own). `routes` sets
// the handlers before the server listens; hold() keeps a handler from
// answering until the server closes.
class RouteServer {
  public:
    // The socket listens once bound: a request waits in the backlog for the
    // accepting thread.
    explicit RouteServer(const std::function<void(httplib::Server&, RouteServer&)>& routes) {
        routes(server_, *this);
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
    }
    ~RouteServer() {
        {
            std::lock_guard lock(mutex_);
            closing_ = true;
        }
        closed_.notify_all();
        server_.stop();
        thread_.join();
    }
    RouteServer(const RouteServer&) = delete;
    RouteServer& operator=(const RouteServer&) = delete;

    std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }
    void hold() {
        std::unique_lock lock(mutex_);
        closed_.wait(lock, [&] { return closing_; });
    }

  private:
    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable closed_;
    bool closing_ = false;
};

// The pages the browser tests load.
class PageServer {
  public:
    PageServer()
        : server_([this](httplib::Server& server, RouteServer& self) { routes(server, self); }) {}

    std::string url(const std::string& path) const { return server_.url(path); }

  private:
    void routes(httplib::Server& server, RouteServer& self) {
            const std::string box = page_of(box_div(kBox));
            server.Get("/box.html", [box](const httplib::Request&, httplib::Response& res) {
                res.set_content(box, "text/html");
            });
            server.Get("/bearer.html", [box](const httplib::Request& req, httplib::Response& res) {
                if (req.get_header_value("Authorization") != "Bearer T") {
                    res.status = 401;
                    res.set_content("<!doctype html><p>who are you?</p>", "text/html");
                    return;
                }
                res.set_content(box, "text/html");
            });
            server.Get("/cookie.html", [box](const httplib::Request& req, httplib::Response& res) {
                if (req.get_header_value("Cookie").find("who=me") == std::string::npos) {
                    res.status = 403;
                    res.set_content("<!doctype html><p>no cookie</p>", "text/html");
                    return;
                }
                res.set_content(box, "text/html");
            });
            server.Get("/late.html", [](const httplib::Request&, httplib::Response& res) {
                res.set_content(page_of(box_div(kBox) +
                                        "<script>setTimeout(() => "
                                        "document.body.insertAdjacentHTML('beforeend', '" +
                                        box_div(kLate, "late") + "'), 700)</script>"),
                                "text/html");
            });
            server.Get("/dialog.html", [box](const httplib::Request&, httplib::Response& res) {
                res.set_content(page_of(box_div(kBox) + "<script>alert('hello'); confirm('sure?'); "
                                                        "prompt('name?')</script>"),
                                "text/html");
            });
            server.Get("/away.html", [](const httplib::Request&, httplib::Response& res) {
                res.set_content(page_of("<script>onload = () => setTimeout(() => location = "
                                        "'/box.html', 10)</script>"),
                                "text/html");
            });
            server.Get("/never.html", [&self](const httplib::Request&, httplib::Response& res) {
                self.hold(); // answers only when the test ends
                res.set_content("late", "text/plain");
            });
            server.Get("/counter.html", [this](const httplib::Request&, httplib::Response& res) {
                // Each load shows the box one pixel further right.
                const long n = counter_++;
                res.set_content(page_of(box_div({kBox.x + n % 100, kBox.y, kBox.w, kBox.h})),
                                "text/html");
            });
    }

    std::atomic<long> counter_{0}; // made before the server answers
    RouteServer server_;
};

} // namespace vx3260::test
