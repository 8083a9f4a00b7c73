// URLs of the remote source.
#include "url.h"

#include <curl/curl.h>

#include <cctype>
#include <cstdint>

#include "vx3260/common/c_handle.h"

namespace vx3260::remote::detail {

namespace {

using curl_url_ptr = c_ptr<CURLU, curl_url_cleanup>;
using curl_text_ptr = c_ptr<char, curl_free>;

// One part of a URL handle; nothing when it is absent.
std::optional<std::string> part(CURLU* u, CURLUPart which, unsigned flags = 0) {
    char* text = nullptr;
    const CURLUcode rc = curl_url_get(u, which, &text, flags);
    // Takes ownership before the return code is looked at, so the text is freed on every way out.
    const curl_text_ptr owned(text);
    if (rc != CURLUE_OK || !owned)
        return std::nullopt;
    return std::string(owned.get());
}

bool is_hex(char c) {
    return std::isxdigit(static_cast<unsigned char>(c)) != 0;
}

// Expects a character that is_hex accepted. Letters of either case work: 'B' becomes 'b', and 'b'
// - 'a' + 10 is 11.
int hex_value(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    return std::tolower(static_cast<unsigned char>(c)) - 'a' + 10;
}

std::string percent_decode(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        // An escape needs two hex digits after the '%', so "%20" becomes 2 * 16 + 0 = 32, a space,
        // while a cut-off "%2" at the end is copied as it stands.
        if (s[i] == '%' && i + 2 < s.size() && is_hex(s[i + 1]) && is_hex(s[i + 2])) {
            out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

// A file name as a URL path: every byte but the unreserved ones and '/'
// escaped, so the server is asked for exactly that name.
std::string percent_encode(std::string_view s) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    for (const char c : s) {
        const auto b = static_cast<unsigned char>(c);
        if (std::isalnum(b) || c == '-' || c == '.' || c == '_' || c == '~' || c == '/') {
            out += c;
        } else {
            // The high four bits come first: a space, 0x20, becomes "%20". A '%' in the name is
            // escaped as well, which lets percent_decode give back the same bytes.
            out += '%';
            out += digits[b >> 4];
            out += digits[b & 15];
        }
    }
    return out;
}

// 64-bit FNV-1a: each byte is XORed in before the multiplication, which wraps modulo 2^64 as
// unsigned arithmetic does. The value ends up in cache folder names, so a change here would give
// every source a new folder.
std::uint64_t fnv1a(std::string_view s) {
    std::uint64_t h = 0xcbf29ce484222325u;
    for (const char c : s) {
        h ^= static_cast<unsigned char>(c);
        h *= 0x100000001b3u;
    }
    return h;
}

// A folder name from a host: letters, digits, '.', '-', '_' only.
std::string folder_safe(std::string_view s) {
    std::string out;
    for (const char c : s) {
        const auto b = static_cast<unsigned char>(c);
        // The test against 0x80 keeps the name ASCII even in a locale whose isalnum accepts higher
        // bytes. An IPv6 host such as "[::1]" becomes "___1_".
        out += (std::isalnum(b) || c == '.' || c == '-' || c == '_') && b < 0x80 ? c : '_';
    }
    // A leading dot would make the folder hidden. Replacing the first character ends the loop, so
    // later dots stay.
    while (!out.empty() && out.front() == '.')
        out.front() = '_';
    // Long hosts that share their first 64 characters come out equal here; the hash in the site
    // name tells them apart.
    if (out.size() > 64)
        out.resize(64);
    return out;
}

} // namespace

Result<SourceUrl> parse_source_url(const std::string& url) {
    // A URL is printable ASCII; anything else is percent-encoded by whoever
    // writes it. Other bytes would reach the log, the status page and the
    // saved state as they are.
    for (const char c : url) {
        const auto b = static_cast<unsigned char>(c);
        if (b <= 0x20 || b >= 0x7f)
            return fail("not a usable URL: it holds a space, a control character or a byte outside "
                        "ASCII (percent-encode it)");
    }
    curl_url_ptr u(curl_url());
    if (!u)
        return fail("out of memory");
    // With no flags set, a URL without a scheme is an error and none is guessed for it.
    if (const CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0); rc != CURLUE_OK)
        return fail(std::string("not a usable URL: ") + curl_url_strerror(rc));
    SourceUrl s;
    s.scheme = part(u.get(), CURLUPART_SCHEME).value_or("");
    if (s.scheme != "http" && s.scheme != "https")
        return fail("only http:// and https:// sources are fetched, not " + s.scheme + "://");
    const auto host = part(u.get(), CURLUPART_HOST);
    if (!host || host->empty())
        return fail("the URL names no server");
    const bool credentials =
        part(u.get(), CURLUPART_USER).has_value() || part(u.get(), CURLUPART_PASSWORD).has_value();
    if (credentials && s.scheme == "http")
        return fail("a user name or password over plain http would travel in the clear; use https");
    // The default port is filled in, so a URL with ":443" and one without it give the same https
    // origin. picture_url builds its origin the same way, and the two strings must stay
    // comparable.
    const std::string port = part(u.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT).value_or("");
    const std::string path = part(u.get(), CURLUPART_PATH).value_or("/");
    s.url = part(u.get(), CURLUPART_URL).value_or(url);
    // The credentials are removed from a duplicate, because s.url is read from the first handle
    // and keeps them for fetching.
    curl_url_ptr bare(curl_url_dup(u.get()));
    if (!bare)
        return fail("out of memory");
    curl_url_set(bare.get(), CURLUPART_USER, nullptr, 0);
    curl_url_set(bare.get(), CURLUPART_PASSWORD, nullptr, 0);
    s.redacted = part(bare.get(), CURLUPART_URL).value_or("");
    s.origin = s.scheme + "://" + *host + ":" + port;
    // "/a/b/list.xml" gives "/a/b/", and a bare "/" stays "/". The closing slash matters to the
    // prefix test in picture_url: without it "/a/bc" would pass as lying under "/a/b".
    s.folder = path.substr(0, path.rfind('/') + 1);
    const bool default_port =
        (s.scheme == "http" && port == "80") || (s.scheme == "https" && port == "443");
    static constexpr char digits[] = "0123456789abcdef";
    std::string hash;
    // Writes sixteen digits, lowest four bits first, so a hash ending in 2f starts with "f2".
    // Hashing the redacted URL means a changed password keeps the same cache folder, while another
    // path or query gets its own.
    for (std::uint64_t h = fnv1a(s.redacted), i = 0; i < 16; ++i, h >>= 4)
        hash += digits[h & 15];
    // Port 8443 on host h gives "h-8443-" and the hash; a default port is left out.
    s.site = folder_safe(*host) + (default_port ? "" : "-" + port) + "-" + hash;
    return s;
}

std::optional<std::string> unsafe_name(std::string_view ref) {
    if (ref.empty())
        return "an empty name";
    if (ref.front() == '/')
        return "an absolute path";
    if (ref.size() > 4000)
        return "a name longer than 4000 bytes";
    for (std::size_t i = 0; i < ref.size(); ++i) {
        const auto b = static_cast<unsigned char>(ref[i]);
        if (b < 0x20 || b == 0x7f)
            return "a control character";
        if (ref[i] == '\\')
            return "a backslash";
        // Only a complete escape is refused: "a%20b.png" fails, but "50%.png" passes because '.'
        // is not a hex digit.
        if (ref[i] == '%' && i + 2 < ref.size() && is_hex(ref[i + 1]) && is_hex(ref[i + 2]))
            return "a percent escape (write the name as the file is called)";
    }
    const auto first_slash = ref.find('/');
    const std::string_view first = ref.substr(0, first_slash);
    // A scheme starts with a letter and ends before any slash, so "a:b.png" is refused while
    // "1:2.png" and "dir/a:b.png" pass. The first segment cannot be empty here, as an empty name
    // and a leading '/' have already returned, so front() is valid.
    if (first.find(':') != std::string_view::npos &&
        std::isalpha(static_cast<unsigned char>(first.front())))
        return "a URL of its own (pictures come from the playlist's server, beside it)";
    std::size_t at = 0;
    // Walks the segments between slashes. A trailing slash leaves an empty last segment, so "a/"
    // is refused just like "a//b".
    for (;;) {
        const auto slash = ref.find('/', at);
        const std::string_view segment =
            ref.substr(at, slash == std::string_view::npos ? std::string_view::npos : slash - at);
        if (segment.empty())
            return "an empty path segment";
        // The next test would catch ".." too; coming first, this one gives the more exact reason.
        // A lone "." falls to the next test.
        if (segment == "..")
            return "a '..' segment";
        if (segment.front() == '.')
            return "a segment starting with '.'";
        if (segment.size() > 255)
            return "a segment longer than 255 bytes";
        if (slash == std::string_view::npos)
            break;
        at = slash + 1;
    }
    // Only the whole reference is compared, so "sub/playlist.xml" is allowed.
    if (ref == "playlist.xml")
        return "the name of the mirrored playlist itself";
    return std::nullopt;
}

Result<std::string> picture_url(const SourceUrl& base, std::string_view ref) {
    if (const auto why = unsafe_name(ref))
        return fail(*why);
    curl_url_ptr u(curl_url());
    if (!u || curl_url_set(u.get(), CURLUPART_URL, base.url.c_str(), 0) != CURLUE_OK)
        return fail("the playlist's URL cannot be parsed again");
    const std::string encoded = percent_encode(ref);
    // Setting a relative URL on a handle that already holds one resolves it against that one:
    // "/a/list.xml" and "x%20y.png" give "/a/x%20y.png".
    if (curl_url_set(u.get(), CURLUPART_URL, encoded.c_str(), 0) != CURLUE_OK)
        return fail("does not resolve against the playlist's URL");
    const std::string origin = part(u.get(), CURLUPART_SCHEME).value_or("") + "://" +
                               part(u.get(), CURLUPART_HOST).value_or("") + ":" +
                               part(u.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT).value_or("");
    const std::string path = part(u.get(), CURLUPART_PATH).value_or("");
    // The prefix test has to come before substr, which would throw if the path were shorter than
    // the folder. What follows the folder must decode to the reference itself: for folder "/a/",
    // "x%20y.png" has to give "x y.png".
    if (origin != base.origin || path.compare(0, base.folder.size(), base.folder) != 0 ||
        percent_decode(std::string_view(path).substr(base.folder.size())) != ref)
        return fail("resolves outside the playlist's folder");
    auto out = part(u.get(), CURLUPART_URL);
    if (!out)
        return fail("does not resolve against the playlist's URL");
    return std::move(*out);
}

} // namespace vx3260::remote::detail
