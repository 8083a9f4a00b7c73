// The secrets file and what counts as a page's address.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "vx3260/test/files.h"
#include "vx3260/web/browser.h"

namespace {

using vx3260::test::TempDir;
using vx3260::web::read_secrets;

// Writes the same file name in dir each time, so a second call replaces the first text. The mode
// is set by chmod afterwards, because a mode given at creation would be narrowed by the umask.
std::string private_file(const TempDir& dir, const std::string& text, mode_t mode = 0600) {
    const std::string path = dir.write("secrets", text);
    ::chmod(path.c_str(), mode);
    return path;
}

// The text mixes what the reader must put up with: a comment, an empty line, blanks around key and
// value or none, and a CR before the line feed. A line is split at its first '=' only, so "cookie
// = session=a=b" keeps "session=a=b" as its value.
TEST(Secrets, EntriesByName) {
    TempDir dir;
    const auto s = read_secrets(private_file(dir, "# the dashboards\n"
                                                  "[ha]\n"
                                                  "  header = Authorization: Bearer abc=def \n"
                                                  "header=X-Extra:1\r\n"
                                                  "\n"
                                                  "[calendar.1]\n"
                                                  "cookie = session=a=b\n"
                                                  "[empty]\n"));
    ASSERT_TRUE(s.ok()) << s.error();
    ASSERT_EQ(s->size(), 3u);
    EXPECT_EQ(s->at("ha").headers,
              (std::vector<std::string>{"Authorization: Bearer abc=def", "X-Extra:1"}));
    EXPECT_TRUE(s->at("ha").cookies.empty());
    EXPECT_EQ(s->at("calendar.1").cookies, std::vector<std::string>{"session=a=b"});
    // A section without lines is still an entry, with nothing in it.
    EXPECT_TRUE(s->at("empty").headers.empty());
}

// Each bad line is named by its number and what is wrong, never by what it
// holds: the token on it must not reach a log.
TEST(Secrets, BadLinesNamedWithoutTheirContent) {
    // Lines count from 1 and the [name] lines count too, so a bad line right below "[a]" is number
    // 2. An unknown key such as 'password' is named in the message, its value is not.
    struct Case {
        std::string text;
        std::string says;
    } cases[] = {
        {"header = Authorization: Bearer TOKEN\n", ":1: a 'key = value' line before any [name]"},
        {"[a]\nheader = Authorization Bearer TOKEN\n", ":2: a header is 'header = Name: value'"},
        {"[a]\nheader = Bad Name: TOKEN\n", ":2: a header is 'header = Name: value'"},
        {"[a]\ncookie = TOKEN\n", ":2: a cookie is 'cookie = name=value'"},
        {"[a]\ncookie = s=TOKEN; Path=/\n", ":2: the cookie holds a control character or ';'"},
        {"[a]\npassword = TOKEN\n", ":2: 'password' is neither header nor cookie"},
        {"[a]\nTOKEN\n", ":2: neither [name] nor 'key = value'"},
        {"[a b]\n", ":1: a section is [name] (letters, digits, - _ .)"},
        {"[a]\n[b]\n[a]\n", ":3: [a] a second time"},
    };
    TempDir dir;
    for (const auto& c : cases) {
        const std::string path = private_file(dir, c.text);
        const auto s = read_secrets(path);
        ASSERT_FALSE(s.ok()) << c.text;
        EXPECT_EQ(s.error(), path + c.says) << c.text;
        EXPECT_EQ(s.error().find("TOKEN"), std::string::npos) << s.error();
    }
}

TEST(Secrets, RefusedWhenOthersCanReadThem) {
    TempDir dir;
    // Read for both, for the group alone, for others alone, and read with write for the group: any
    // of these is enough. The text itself is valid, so only the mode can be the reason.
    for (const mode_t mode : {0644, 0640, 0604, 0660}) {
        const std::string path = private_file(dir, "[a]\nheader = A: TOKEN\n", mode);
        const auto s = read_secrets(path);
        ASSERT_FALSE(s.ok()) << mode;
        EXPECT_EQ(s.error(), path + ": group or others have access to it (chmod 600 " + path + ")");
    }
    EXPECT_FALSE(read_secrets(dir / "missing").ok());
    EXPECT_EQ(read_secrets(dir.path()).error(), dir.path() + ": not a regular file");
}

TEST(PageAddress, PagesAndPictures) {
    struct Case {
        const char* text;
        bool page;
    } cases[] = {
        {"http://example.org/", true},
        {"HTTPS://example.org/dash?kiosk", true},
        {"file:///srv/page.html", true},
        {"board.html", true},
        {"/srv/Board.HTM", true},
        {"photo.png", false},
        {"http://", false},
        {"-", false},
        {"html", false},
        {"ftp://example.org/a.png", false},
        {"/srv/http:/photo.jpg", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(vx3260::web::is_page_address(c.text), c.page) << c.text;
}

} // namespace
