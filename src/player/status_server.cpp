// The status page server (cpp-httplib, on threads of its own).
#include "vx3260/player/status_server.h"

#include <httplib.h>

#include <charconv>
#include <chrono>
#include <mutex>
#include <thread>

namespace vx3260::player {

namespace {

// How long a page waits for the next frame before it asks again.
constexpr std::chrono::seconds kLongPoll{25};
// Few readers are expected: a status page, a monitoring probe.
constexpr std::size_t kThreads = 4;

// Whole seconds since the epoch; duration_cast drops the fraction, so 10.9 s gives 10.
std::int64_t unix_now() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

} // namespace

// The route handlers run on the server's pool threads and capture this object's address, which the
// unique_ptr in StatusServer keeps fixed. The board is only referenced, so it must outlive the
// server.
struct StatusServer::Impl {
    StatusBoard& board;
    httplib::Server server;
    std::thread thread;
    int port = 0;
    // The PNG of the latest frame, made once per frame by whoever asks first.
    std::mutex png_mutex;
    // The frame_seq that `png` was made for. Both are read and written only under png_mutex.
    std::uint64_t png_seq = 0;
    std::shared_ptr<const std::string> png;

    explicit Impl(StatusBoard& b) : board(b) {}

    // The lock is held while encoding, so requests that arrive together wait and share one result.
    // A snapshot without a frame gives an empty string, which is cached like a picture.
    std::shared_ptr<const std::string> frame_png(const StatusSnapshot& s) {
        std::lock_guard lock(png_mutex);
        // The null check matters on the first call, when a frame_seq of 0 would otherwise match
        // the initial png_seq.
        if (!png || png_seq != s.frame_seq) {
            png =
                std::make_shared<const std::string>(s.frame ? encode_png(*s.frame) : std::string());
            png_seq = s.frame_seq;
        }
        // The caller shares ownership, so its bytes stay valid after the lock is gone, even if
        // another request replaces `png`.
        return png;
    }

    void routes() {
        // Must be set before listening starts, because the server makes its pool then. The server
        // deletes the pool. A request waiting in wait_frame holds one of its threads for up to
        // kLongPoll.
        server.new_task_queue = [] { return new httplib::ThreadPool(kThreads); };
        server.Get("/", [this](const httplib::Request&, httplib::Response& res) {
            res.set_header("Cache-Control", "no-store");
            res.set_content(render_html(board.get(), unix_now()), "text/html; charset=utf-8");
        });
        server.Get("/status.json", [this](const httplib::Request& req, httplib::Response& res) {
            StatusSnapshot s;
            std::uint64_t after = 0;
            const std::string text = req.get_param_value("after");
            const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), after);
            // Only a value that is a number to its last character waits: "12" does, while "",
            // "12x", "-1" or a number too big for 64 bits gets the current state at once.
            if (!text.empty() && ec == std::errc{} && end == text.data() + text.size())
                s = board.wait_frame(after, kLongPoll);
            else
                s = board.get();
            res.set_header("Cache-Control", "no-store");
            res.set_content(render_json(s, unix_now()), "application/json");
        });
        server.Get("/frame.png", [this](const httplib::Request&, httplib::Response& res) {
            const auto bytes = frame_png(board.get());
            // An empty string is how frame_png says that there is no picture.
            if (bytes->empty()) {
                res.status = 404;
                res.set_content("no frame has been sent yet\n", "text/plain");
                return;
            }
            res.set_header("Cache-Control", "no-store");
            res.set_content(*bytes, "image/png");
        });
    }
};

StatusServer::StatusServer(StatusBoard& board) : impl_(std::make_unique<Impl>(board)) {
    impl_->routes();
}

StatusServer::~StatusServer() {
    stop();
}

// Binding is done on the calling thread, so a bad or busy address is returned as an error and
// port() is right as soon as this succeeds. Only the accept loop moves to the new thread. Don't
// call it again before stop(), as assigning to a joinable std::thread ends the process.
Result<void> StatusServer::start(const std::string& listen) {
    std::string host;
    int port = 0;
    if (!parse_listen(listen, host, port))
        return fail("status: '" + listen + "' is not ADDR:PORT");
    // Port 0 lets the system choose; bind_to_any_port returns the chosen port, or a negative
    // number on failure, and the other branch uses the same convention.
    if (port == 0)
        port = impl_->server.bind_to_any_port(host);
    else if (!impl_->server.bind_to_port(host, port))
        port = -1;
    if (port < 0)
        return fail("status: cannot listen on " + listen);
    impl_->port = port;
    impl_->thread = std::thread([this] { impl_->server.listen_after_bind(); });
    return {};
}

int StatusServer::port() const {
    return impl_->port;
}

void StatusServer::stop() {
    // True when start() never succeeded or stop() has already run, so the destructor can call
    // stop() in either case.
    if (!impl_->thread.joinable())
        return;
    // The order counts: a handler may be inside wait_frame, and the join has to wait for the
    // pool's threads, so the board is closed first.
    impl_->board.close();
    impl_->server.stop();
    impl_->thread.join();
}

} // namespace vx3260::player
