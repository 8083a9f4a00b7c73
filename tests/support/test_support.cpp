// The tests' own helpers: a scratch folder goes with everything in it and
// never runs a shell over its name, a missing $TMPDIR is said at once, the
// capture takes stdio and plain writes alike, and the PNG reader takes only
// the gray pictures the programs write.
#include <gtest/gtest.h>

#include <png.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <unistd.h>

#include "vx3260/test/capture.h"
#include "vx3260/test/files.h"
#include "vx3260/test/gray_png.h"
#include "vx3260/test/shell.h"

namespace {

using namespace vx3260::test;
namespace fs = std::filesystem;

// Sets $TMPDIR for one scope.
class TmpdirAs {
  public:
    explicit TmpdirAs(const std::string& dir) {
        // Copied, because setenv may make the pointer from getenv invalid.
        if (const char* old = std::getenv("TMPDIR"))
            old_ = old;
        setenv("TMPDIR", dir.c_str(), 1);
    }
    ~TmpdirAs() {
        if (old_)
            setenv("TMPDIR", old_->c_str(), 1);
        else
            unsetenv("TMPDIR");
    }

  private:
    // Empty when TMPDIR was unset. The destructor must tell that apart from a variable set to an
    // empty string, which it sets again.
    std::optional<std::string> old_;
};

// The folder name holds a single quote, a command substitution and backquotes, so a removal that
// handed it unquoted to a shell would go wrong. The file beside it shows that the removal stays
// within the inner folder.
TEST(TempDir, GoesWithEverythingInItUnderATmpdirNoShellWouldTake) {
    TempDir outer;
    const std::string base = outer.file("it's a $(dir) `x`");
    fs::create_directories(base);
    outer.write("beside", "kept");
    std::string inner;
    {
        // Must come before dir, which is to be made under this TMPDIR. At the end of the block dir
        // goes first, then the variable is put back.
        TmpdirAs tmpdir(base);
        TempDir dir;
        inner = dir.path();
        EXPECT_EQ(fs::path(inner).parent_path(), fs::path(base));
        fs::create_directories(dir / "a/b/c");
        dir.write("a/b/c/deep", "x");
        dir.replace("top", "new");
        EXPECT_EQ(read_file(dir / "top"), "new");
        EXPECT_EQ(dir.names(), (std::vector<std::string>{"a", "top"}));
    }
    EXPECT_FALSE(fs::exists(inner));
    EXPECT_TRUE(fs::exists(base));
    EXPECT_EQ(read_file(outer / "beside"), "kept");
}

TEST(TempDir, MissingTmpdirIsSaidAtOnce) {
    TmpdirAs tmpdir("/nonexistent/vx3260");
    try {
        TempDir dir;
        ADD_FAILURE() << "made " << dir.path();
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()),
                  "cannot make a folder /nonexistent/vx3260/vx3260-test.XXXXXX: No such file "
                  "or directory");
    }
}

TEST(Files, WriteThatFailsThrowsAndReadOfNothingIsEmpty) {
    TempDir dir;
    EXPECT_THROW(write_file(dir / "no/such/folder", "x"), std::runtime_error);
    EXPECT_THROW(replace_file(dir / "no/such/folder", "x"), std::runtime_error);
    EXPECT_EQ(read_file(dir / "missing"), "");
    // A NUL, a line feed and two bytes above 0x7F must come back unchanged. The expected string is
    // given its length of 4, as the leading NUL would otherwise end it at once.
    const std::vector<std::uint8_t> bytes = {0, 0xFF, '\n', 0x80};
    EXPECT_EQ(read_file(dir.write("b", bytes)), std::string("\0\xFF\n\x80", 4));
}

TEST(Capture, TakesStdioAndPlainWritesThenGivesTheDescriptorBack) {
    for (const int fd : {STDOUT_FILENO, STDERR_FILENO}) {
        std::FILE* stream = fd == STDOUT_FILENO ? stdout : stderr;
        // Gets what the inner captures do not: "after", written once inner was taken, and " and
        // on", written once dropped is gone.
        Capture outer(fd);
        {
            Capture inner(fd);
            std::fputs("stdio ", stream);
            // stdout may be buffered: without the flush "plain" could reach the descriptor before
            // "stdio ".
            std::fflush(stream);
            ASSERT_EQ(::write(fd, "plain", 5), 5);
            EXPECT_EQ(inner.take(), "stdio plain");
            // A second take() gives the same text again, and the "after" written next is no longer
            // caught here.
            EXPECT_EQ(inner.take(), "stdio plain");
            std::fputs("after", stream);
        }
        {
            // Dropped without take(): what it caught goes, the descriptor comes back.
            Capture dropped(fd);
            std::fputs("dropped", stream);
        }
        std::fputs(" and on", stream);
        EXPECT_EQ(outer.take(), "after and on") << fd;
    }
}

TEST(Quote, OneWordWhateverItHolds) {
    const struct {
        std::string in, out;
    } cases[] = {
        {"", "''"},
        {"plain", "'plain'"},
        {"it's", "'it'\\''s'"},
        {"$(x) `y` \"z\"", "'$(x) `y` \"z\"'"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(quote(c.in), c.out) << c.in;
}

// A PNG made by libpng's own writer.
std::string png_of(std::uint32_t w, std::uint32_t h, std::uint32_t format,
                   const std::vector<std::uint8_t>& px) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = w;
    image.height = h;
    image.format = format;
    png_alloc_size_t size = 0;
    // The writer runs twice, first without a buffer to learn the size, then into a string of that
    // size. A row stride of 0 means rows packed without gaps.
    EXPECT_TRUE(png_image_write_get_memory_size(image, size, 0, px.data(), 0, nullptr));
    std::string out(size, '\0');
    EXPECT_TRUE(png_image_write_to_memory(&image, out.data(), &size, 0, px.data(), 0, nullptr));
    out.resize(size);
    return out;
}

TEST(GrayPngReader, ReadsGrayAndSaysWhyOtherwise) {
    // Six bytes serve as 3 x 2 gray pixels here and as 1 x 2 RGB pixels in the colour case below.
    const std::vector<std::uint8_t> ramp = {0, 40, 80, 120, 160, 200};
    const std::string gray = png_of(3, 2, PNG_FORMAT_GRAY, ramp);
    const auto png = read_gray_png(gray);
    ASSERT_TRUE(png.ok()) << png.error();
    EXPECT_EQ(png->width, 3u);
    EXPECT_EQ(png->height, 2u);
    EXPECT_EQ(png->depth, 8);
    EXPECT_EQ(png->pixels, ramp);

    // The closing IEND chunk of a PNG takes 12 bytes, so cutting 20 also takes the last 8 of the
    // chunk before it.
    const struct {
        std::string name, bytes, error;
    } bad[] = {
        {"colour", png_of(1, 2, PNG_FORMAT_RGB, ramp), "PNG: not a gray PNG of 8 bits or fewer"},
        {"cut", gray.substr(0, gray.size() - 20), "PNG: file ends early"},
        {"empty", "", "PNG: file ends early"},
        {"text", "not a picture at all", "PNG: Not a PNG file"},
    };
    for (const auto& b : bad) {
        const auto r = read_gray_png(b.bytes);
        ASSERT_FALSE(r.ok()) << b.name;
        EXPECT_EQ(r.error(), b.error) << b.name;
    }
    TempDir dir;
    const auto missing = read_gray_png_file(dir / "none.png");
    ASSERT_FALSE(missing.ok());
    // A missing file gets the same message as empty bytes, with the path in front.
    EXPECT_EQ(missing.error(), dir / "none.png: PNG: file ends early");
}

} // namespace
