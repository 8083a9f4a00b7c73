// One Browser rendering a page that changes on every load, N times (default
// 1000) at 1600 x 1200: milliseconds a render (median, p90, max) and the
// browser's memory after the 1st, 100th and last render, which must stay
// flat. The page is served from this program on 127.0.0.1.
//
// Usage: warm_render [RENDERS]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <httplib.h>
#include <string>
#include <thread>
#include <vector>

#include "vx3260/web/browser.h"

namespace {

// A dashboard-like page: a heading, a clock, a table of twenty rows and a
// box that moves, all different on every load.
std::string page(long n) {
    std::string rows;
    for (int i = 0; i < 20; ++i)
        rows += "<tr><td>Line " + std::to_string(i) + "</td><td>" +
                std::to_string((n * 7 + i) % 60) + " min</td><td>platform " +
                std::to_string(i % 4 + 1) + "</td></tr>";
    return "<!doctype html><html><head><style>body{margin:40px;font:32px sans-serif}"
           "td{padding:4px 24px;border-bottom:2px solid #888}</style></head><body>"
           "<h1>Departures, update " +
           std::to_string(n) + "</h1><table>" + rows +
           "</table><div style=\"position:absolute;top:40px;left:" + std::to_string(800 + n % 500) +
           "px;width:200px;height:120px;background:#000\"></div></body></html>";
}

double mib(std::size_t bytes) {
    return static_cast<double>(bytes) / (1024.0 * 1024.0);
}

} // namespace

int main(int argc, char** argv) {
    const long renders = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 1000;
    if (renders < 1) {
        std::fprintf(stderr, "usage: warm_render [RENDERS]\n");
        return 2;
    }
    httplib::Server server;
    std::atomic<long> loads{0};
    server.Get("/board.html", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content(page(loads++), "text/html");
    });
    const int port = server.bind_to_any_port("127.0.0.1");
    std::thread serving([&] { server.listen_after_bind(); });

    int status = 0;
    {
        auto browser = vx3260::web::Browser::start({});
        if (!browser) {
            std::fprintf(stderr, "warm_render: %s\n", browser.error().c_str());
            status = 1;
        } else {
            vx3260::web::PageRequest r;
            r.url = "http://127.0.0.1:" + std::to_string(port) + "/board.html";
            r.width = 1600;
            r.height = 1200;
            std::vector<double> ms;
            for (long i = 1; i <= renders && status == 0; ++i) {
                const auto t0 = std::chrono::steady_clock::now();
                auto p = (*browser)->render(r);
                const auto t1 = std::chrono::steady_clock::now();
                if (!p) {
                    std::fprintf(stderr, "warm_render: render %ld: %s\n", i, p.error().c_str());
                    status = 1;
                    break;
                }
                ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
                if (i == 1 || i == 100 || i == renders)
                    std::printf("after render %5ld: browser memory %.1f MiB (Pss)\n", i,
                                mib((*browser)->resident_bytes()));
            }
            if (!ms.empty()) {
                std::sort(ms.begin(), ms.end());
                const auto at = [&](double q) {
                    return ms[std::min(ms.size() - 1, static_cast<std::size_t>(q * ms.size()))];
                };
                std::printf("%zu renders at 1600x1200: median %.1f ms, p90 %.1f ms, max %.1f ms\n",
                            ms.size(), at(0.5), at(0.9), ms.back());
            }
        }
    }
    server.stop();
    serving.join();
    return status;
}
