// Which URLs and picture names the remote source takes, and how a name maps
// to a URL; the <source> element of a local playlist.
#include <gtest/gtest.h>

#include <fstream>

#include "nginx.h"
#include "url.h"
#include "vx3260/remote/source.h"

namespace vx3260::remote {
namespace {

using detail::parse_source_url;
using detail::picture_url;
using detail::unsafe_name;

// The message of a failed result, empty for a good one.
template <class T> std::string why(const Result<T>& r) {
    // error() is asked for only when the result failed, so this can be streamed into any
    // assertion.
    return r.ok() ? std::string() : r.error();
}

// Credentials are taken over https but refused over plain http, and the scheme may be in capitals.
// The table settles taken or refused; the lines after it look into the parsed parts.
TEST(SourceUrl, OnlyHttpAndHttpsWithAServerAndNoSecretsInTheClear) {
    struct Case {
        const char* url;
        bool ok;
        // An empty part is found at position 0 of any message, so rows with "" ask only for a
        // refusal.
        const char* error_part;
    };
    const Case cases[] = {
        {"http://127.0.0.1:8080/lobby/signage.xml", true, ""},
        {"HTTPS://Host.example/a/b/signage.xml?x=1", true, ""},
        {"https://user:pw@host/lobby/signage.xml", true, ""},
        {"http://user:pw@host/lobby/signage.xml", false, "in the clear"},
        {"ftp://host/signage.xml", false, "not ftp://"},
        {"file:///etc/vx3260/playlist.xml", false, "not file://"},
        {"gopher://host/x", false, ""},
        {"/etc/vx3260/playlist.xml", false, "not a usable URL"},
        {"http://", false, ""},
        {"http://127.0.0.1:9/\xff.xml", false, "outside ASCII"},
        {"http://127.0.0.1:9/a b.xml", false, "a space"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        const auto u = parse_source_url(c.url);
        EXPECT_EQ(u.ok(), c.ok) << why(u);
        if (!c.ok) {
            EXPECT_NE(why(u).find(c.error_part), std::string::npos) << why(u);
        }
    }
    // redacted loses the whole user:pw@ part, and site must not carry the password either.
    const auto secret = parse_source_url("https://user:pw@host/lobby/signage.xml");
    ASSERT_TRUE(secret);
    EXPECT_EQ(secret->redacted, "https://host/lobby/signage.xml");
    EXPECT_EQ(secret->site.find("pw"), std::string::npos);
    // folder is the path up to its last slash, without signage.xml. site begins with host and
    // port, then has something that differs between two playlists of one server.
    const auto plain = parse_source_url("http://127.0.0.1:8080/lobby/signage.xml");
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->folder, "/lobby/");
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(plain->site.rfind("127.0.0.1-8080-", 0), 0u) << plain->site;
    // Another playlist on the same server gets a folder of its own.
    EXPECT_NE(plain->site, parse_source_url("http://127.0.0.1:8080/hall/signage.xml")->site);
}

// Refused names are checked by a word of the reason. A percent sign followed by two hex digits, as
// in a%2fb.pgm, is refused, while the one in 100%.png is taken. playlist.xml is refused only at
// the top, where the mirror keeps its own playlist; sub/playlist.xml is taken.
TEST(PictureNames, NamesThatCouldLeaveTheCacheAreRefused) {
    struct Case {
        const char* name;
        const char* reason; // nullptr: taken
    };
    const Case cases[] = {
        {"a.pgm", nullptr},
        {"pictures/2026/lobby b.pgm", nullptr},
        {"sub/playlist.xml", nullptr},
        {"caf\xc3\xa9.png", nullptr},
        {"100%.png", nullptr},
        {"../../etc/passwd", "'..'"},
        {"pictures/../../x.pgm", "'..'"},
        {"/etc/passwd", "absolute"},
        {"//evil.example/x.pgm", "absolute"},
        {"%2e%2e/%2e%2e/etc/passwd", "percent"},
        {"a%2fb.pgm", "percent"},
        {"a%2Fb.pgm", "percent"},
        {"http://evil.example/x.pgm", "URL of its own"},
        {"https:x.pgm", "URL of its own"},
        {".vx3260/state.json", "'.'"},
        {"./a.pgm", "'.'"},
        {"pictures/.hidden", "'.'"},
        {"a//b.pgm", "empty path segment"},
        {"a\\..\\b.pgm", "backslash"},
        {"a\nb.pgm", "control"},
        {"playlist.xml", "mirrored playlist"},
        {"", "empty"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // An empty result means the name is taken; otherwise it holds the reason against it.
        const auto why = unsafe_name(c.name);
        if (!c.reason) {
            EXPECT_FALSE(why) << *why;
        } else if (why) {
            EXPECT_NE(why->find(c.reason), std::string::npos) << *why;
        } else {
            // A name that should be refused got through. This marks the failure and lets the
            // remaining rows run.
            ADD_FAILURE() << "taken";
        }
    }
}

// The base loses its file name and its ?v=3 before the name is added. Characters with a meaning in
// URLs are escaped and slashes stay, so a?b#c.png becomes a%3Fb%23c.png and is not cut at the
// question mark.
TEST(PictureNames, ResolvedBesideThePlaylistAndAskedForByTheirExactName) {
    const auto base = parse_source_url("http://127.0.0.1:8080/lobby/signage.xml?v=3");
    ASSERT_TRUE(base);
    struct Case {
        const char* name;
        const char* url;
    };
    const Case cases[] = {
        {"a.pgm", "http://127.0.0.1:8080/lobby/a.pgm"},
        {"pictures/lobby b.pgm", "http://127.0.0.1:8080/lobby/pictures/lobby%20b.pgm"},
        {"100%.png", "http://127.0.0.1:8080/lobby/100%25.png"},
        {"a?b#c.png", "http://127.0.0.1:8080/lobby/a%3Fb%23c.png"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto u = picture_url(*base, c.name);
        ASSERT_TRUE(u) << why(u);
        EXPECT_EQ(*u, c.url);
    }
    // picture_url refuses an unsafe name itself, without unsafe_name being called first.
    EXPECT_FALSE(picture_url(*base, "../x.pgm"));
}

TEST(Arguments, UrlsAreTakenOnlyWithHttpOrHttps) {
    struct Case {
        const char* argument;
        bool is_url;
        bool error;
    };
    const Case cases[] = {
        {"https://host/lobby/signage.xml", true, false},
        {"http://host/signage.xml", true, false},
        {"/etc/vx3260/playlist.xml", false, false},
        {"playlist.xml", false, false},
        {"weird name://x.xml", false, false},
        {"ftp://host/signage.xml", true, true},
        {"file:///etc/passwd", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.argument);
        const auto a = classify_argument(c.argument);
        // An error counts as a URL here, because only something that looked like one is refused.
        // Testing ok() first also keeps a failed result from being dereferenced.
        EXPECT_EQ(!a.ok() || *a, c.is_url);
        EXPECT_EQ(!a.ok(), c.error) << why(a);
    }
}

TEST(SourceElement, ReadFromALocalPlaylistFile) {
    vx3260::test::TempDir dir;
    struct Case {
        const char* text;
        const char* url;     // nullptr: no source
        int every;           // 0: not given
        // Error and warnings are joined before the search, so a row does not say which of them
        // holds the text. An empty string matches anything.
        const char* problem; // in the error or a warning
    };
    const Case cases[] = {
        {"<signage>\n  <source url=\"https://host/lobby/signage.xml\" every=\"60\" "
         "ca=\"/etc/vx3260/ca.pem\"/>\n</signage>",
         "https://host/lobby/signage.xml", 60, ""},
        {"<signage><source url=\"http://host/s.xml\" every=\"soon\" colour=\"red\"/></signage>",
         "http://host/s.xml", 0, "unknown attribute 'colour'"},
        {"<signage><source url=\"http://host/s.xml\"/><source url=\"http://other/s.xml\"/>"
         "</signage>",
         "http://host/s.xml", 0, "repeated"},
        {"<signage><source every=\"60\"/></signage>", nullptr, 0, "no url"},
        {"<signage><source url=\"ftp://host/s.xml\"/></signage>", nullptr, 0, "not ftp://"},
        {"<signage><epd><image_path/></epd></signage>", nullptr, 0, ""},
        {"<signage><source url=", nullptr, 0, "error"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const std::string file = dir / "playlist.xml";
        // The temporary stream is closed at the end of this statement, so the file is complete
        // before it is read.
        std::ofstream(file, std::ios::trunc) << c.text;
        const SourceRead r = read_source_element(file);
        // An assertion that ends the test, since r.source is dereferenced further down.
        ASSERT_EQ(r.source.has_value(), c.url != nullptr) << r.error;
        std::string all = r.error;
        for (const auto& w : r.warnings)
            all += "\n" + w;
        EXPECT_NE(all.find(c.problem), std::string::npos) << all;
        if (!c.url)
            continue;
        EXPECT_EQ(r.source->url, c.url);
        // An absent interval reads as 0. The row with every="soon" relies on this: a bad interval
        // costs only the interval, and the source stays usable.
        EXPECT_EQ(r.source->every.value_or(std::chrono::seconds{0}).count(), c.every);
    }
    std::ofstream(dir / "playlist.xml", std::ios::trunc)
        << "<signage>\n\n  <source url=\"https://host/s.xml\" ca=\"/etc/ca.pem\" every=\"x\"/>"
           "</signage>";
    const SourceRead r = read_source_element(dir / "playlist.xml");
    ASSERT_TRUE(r.source);
    EXPECT_EQ(r.source->line, 3);
    EXPECT_EQ(r.source->ca_file, "/etc/ca.pem");
    ASSERT_EQ(r.warnings.size(), 1u);
    // dir / only joins text here: the expected start is the file's path, then ":3: <source>:" and
    // the attribute at fault.
    EXPECT_EQ(r.warnings[0].rfind(dir / "playlist.xml:3: <source>: every=\"x\"", 0), 0u)
        << r.warnings[0];
}

} // namespace
} // namespace vx3260::remote
