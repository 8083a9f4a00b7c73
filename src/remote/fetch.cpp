// The HTTP(S) client of the remote source (libcurl's easy interface).
#include "fetch.h"

#include <curl/curl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string_view>

#include "vx3260/common/c_handle.h"

namespace vx3260::remote::detail {

namespace {

// The state of one transfer, shared by Http::get and the three curl callbacks. The callbacks can
// only tell curl to stop, so they leave the reason here for failure() to read. `stop` must be set
// before the transfer starts, as on_progress doesn't check it for null.
struct Transfer {
    int fd = -1;
    std::size_t max_bytes = 0;
    std::uint64_t bytes = 0;
    bool too_large = false;
    int write_errno = 0;
    Validators validators;
    const std::atomic<bool>* stop = nullptr;
};

// Returning anything but `n` makes curl end the transfer with an error.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    // Checked before writing, so the file never grows past the limit: with a limit of 100 and 90
    // bytes stored, a chunk of 10 is written and one of 11 is refused whole.
    if (t.bytes + n > t.max_bytes) {
        t.too_large = true;
        return 0;
    }
    for (std::size_t done = 0; done < n;) {
        const ssize_t w = ::write(t.fd, data + done, n - done);
        if (w < 0) {
            if (errno == EINTR)
                continue;
            // Kept now, since later calls may change errno before the message is made.
            t.write_errno = errno;
            return 0;
        }
        done += static_cast<std::size_t>(w);
    }
    t.bytes += n;
    return n;
}

// The line end is removed as well, because curl passes header lines with their CR and LF.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() &&
           (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

bool starts_with_nocase(std::string_view s, std::string_view prefix) {
    if (s.size() < prefix.size())
        return false;
    // The casts are needed because tolower is undefined for negative char values.
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(s[i])) !=
            std::tolower(static_cast<unsigned char>(prefix[i])))
            return false;
    return true;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    // The data has no terminating zero, so the length has to come from `n`.
    const std::string_view line(data, n);
    // Each response of a redirect chain starts with its status line; only
    // the last one's validators count.
    if (starts_with_nocase(line, "HTTP/"))
        t.validators = {};
    else if (starts_with_nocase(line, "etag:"))
        t.validators.etag = trim(line.substr(5));
    else if (starts_with_nocase(line, "last-modified:"))
        t.validators.last_modified = trim(line.substr(14));
    return n;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    const auto& t = *static_cast<Transfer*>(user);
    // A nonzero result makes curl end with CURLE_ABORTED_BY_CALLBACK, which failure() reports as
    // "stopped".
    return t.stop->load() ? 1 : 0;
}

using curl_ptr = c_ptr<CURL, curl_easy_cleanup>;
using curl_slist_ptr = c_ptr<curl_slist, curl_slist_free_all>;

// The headers that make a request conditional on the copy we have.
curl_slist_ptr conditional_headers(const Validators& have) {
    curl_slist_ptr headers;
    const auto add = [&](const std::string& h) {
        // Append returns the head of the list, which for a second header is the pointer already
        // held. It is released first because reset would otherwise free the list it is about to
        // keep. When append fails, the old list stays.
        if (curl_slist* l = curl_slist_append(headers.get(), h.c_str())) {
            (void)headers.release();
            headers.reset(l);
        }
    };
    // With both validators empty the list stays null and the request is unconditional.
    if (!have.etag.empty())
        add("If-None-Match: " + have.etag);
    if (!have.last_modified.empty())
        add("If-Modified-Since: " + have.last_modified);
    return headers;
}

} // namespace

// One curl handle and one error buffer serve all requests, so two calls of get() must not overlap.
// `options` and `stop` are references and must outlive the client.
struct Http::Impl {
    const SourceOptions& options;
    std::string redirect_protocols;
    const std::atomic<bool>& stop;
    curl_ptr curl;
    char error[CURL_ERROR_SIZE] = {};

    // The request: the limits, the checks and where the body goes.
    void set_options(const std::string& url, std::size_t max_bytes,
                     std::chrono::milliseconds total_timeout, curl_slist* headers, Transfer& t) {
        CURL* c = curl.get();
        const SourceOptions& o = options;
        // Clears the options of the last request but keeps open connections for reuse. Everything
        // a request needs must therefore be set again below.
        curl_easy_reset(c);
        error[0] = '\0';
        curl_easy_setopt(c, CURLOPT_URL, url.c_str());
        curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
        // An https source never follows a redirect to plain http.
        curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, redirect_protocols.c_str());
        curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(c, CURLOPT_MAXREDIRS, o.max_redirects);
        curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
        // Without a file, curl's default certificates stay in use.
        if (!o.ca_file.empty())
            curl_easy_setopt(c, CURLOPT_CAINFO, o.ca_file.c_str());
        // Keeps curl from using signals for its timeouts, which matters in a program with several
        // threads.
        curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
        // Answers of 400 and above become curl errors, so an error page is not written to the file
        // as if it were the body.
        curl_easy_setopt(c, CURLOPT_FAILONERROR, 1L);
        curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS,
                         static_cast<long>(o.connect_timeout.count()));
        curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(total_timeout.count()));
        curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, o.low_speed_bytes);
        curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(o.low_speed_time.count()));
        // Stops early when the server announces too large a size; on_body enforces the limit when
        // none is announced.
        curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(max_bytes));
        curl_easy_setopt(c, CURLOPT_USERAGENT, "vx3260");
        // curl keeps only the pointer, so the list must live until the transfer ends; get() holds
        // it that long.
        curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
        curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
        curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
        curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
        curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
        // Despite its name, this must be 0 for on_progress to be called at all.
        curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
        curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
    }

    // Why a transfer that curl ended with an error failed, in one line.
    std::string failure(CURLcode rc, const Transfer& t, long http, std::size_t max_bytes) const {
        // The callbacks' own reasons come first, because curl reports a refused chunk only as a
        // general write error.
        if (t.too_large || rc == CURLE_FILESIZE_EXCEEDED)
            return "larger than " + std::to_string(max_bytes) + " bytes";
        if (t.write_errno)
            return std::string("cannot write the download: ") + std::strerror(t.write_errno);
        if (rc == CURLE_ABORTED_BY_CALLBACK)
            return "stopped";
        if (rc == CURLE_HTTP_RETURNED_ERROR)
            return "the server answered " + std::to_string(http);
        if (rc == CURLE_PARTIAL_FILE)
            return "the download ended early (" + std::to_string(t.bytes) + " bytes)";
        if (rc == CURLE_OPERATION_TIMEDOUT && error[0] == '\0')
            return "timed out";
        // The buffer has the more detailed text when curl filled it; otherwise the code's standard
        // text is used.
        return error[0] ? error : curl_easy_strerror(rc);
    }

    // What the transfer brought: a complete fresh body, a 304, or why not.
    Result<Fetched> classify(CURLcode rc, const Transfer& t, std::size_t max_bytes) const {
        Fetched f;
        curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &f.http);
        f.bytes = t.bytes;
        if (rc != CURLE_OK)
            return fail(failure(rc, t, f.http, max_bytes));
        // Nothing new was stored and `validators` is left unset, so the caller has to keep the
        // ones it has.
        if (f.http == 304) {
            f.not_modified = true;
            return f;
        }
        // Redirects are already followed and errors from 400 up handled, so this turns away
        // answers such as 204 or 206, which don't carry the whole file.
        if (f.http != 200)
            return fail("the server answered " + std::to_string(f.http) + ", not 200");
        curl_off_t announced = -1;
        curl_easy_getinfo(curl.get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
        // The length is -1 when the server gave none, and the check is then skipped. With 1000
        // announced and 600 stored it fails.
        if (announced >= 0 && static_cast<std::uint64_t>(announced) != t.bytes)
            return fail("the download ended early (" + std::to_string(t.bytes) + " of " +
                        std::to_string(announced) + " bytes)");
        f.validators = t.validators;
        return f;
    }
};

Http::Http(const SourceOptions& options, const std::string& scheme, const std::atomic<bool>& stop)
    : impl_(std::make_unique<Impl>(
          Impl{options, scheme == "https" ? "https" : "http,https", stop, nullptr, {}})) {
    static std::once_flag global;
    // The global setup must come before the first handle and is done once per process, however
    // many clients are made.
    std::call_once(global, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    // This may leave a null handle, which get() reports as an error.
    impl_->curl.reset(curl_easy_init());
}

Http::~Http() = default;

// Blocks until the transfer ends, fails or is stopped. The body goes to `fd` from its current
// position, and after a failure part of it may already be there, so the file counts only when a
// result without not_modified comes back.
Result<Fetched> Http::get(const std::string& url, const Validators& have, std::size_t max_bytes,
                          std::chrono::milliseconds total_timeout, int fd) {
    if (!impl_->curl)
        return fail("cannot start an HTTP client");
    Transfer t;
    t.fd = fd;
    t.max_bytes = max_bytes;
    t.stop = &impl_->stop;
    const curl_slist_ptr headers = conditional_headers(have);
    impl_->set_options(url, max_bytes, total_timeout, headers.get(), t);
    const CURLcode rc = curl_easy_perform(impl_->curl.get());
    return impl_->classify(rc, t, max_bytes);
}

} // namespace vx3260::remote::detail
