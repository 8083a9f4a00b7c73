// The playlist reader: the signage format unchanged, the additions, and one
// warning line per problem naming file, line and element.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "vx3260/test/files.h"
#include "vx3260/player/playlist.h"
#include "zone.h"

#ifndef VX_SOURCE_DIR
#error "VX_SOURCE_DIR must name the source tree"
#endif

namespace vx3260::player {
namespace {

using test::date;

// A fixed day in place of the clock, so schedule results stay the same whenever the tests run. The
// dates in the cases below are chosen around it: a range in 2020 is already over, while one in
// December 2026 is still ahead.
const Days kToday = date(2026, 1, 15);

// Puts a newline after each entry, so an empty list gives "" and comparing with "" asserts that
// there were no warnings. A mismatch then prints the actual lines, where comparing sizes would
// show just a number.
std::string joined(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& l : lines)
        out += l + "\n";
    return out;
}

TEST(Playlist, SignageExampleReadsAsVx3260SignageReadsIt) {
    // The path is built by literal concatenation, so VX_SOURCE_DIR has to expand to a quoted
    // string. The test reads the example as it lies in the source tree, and an edit to that file
    // can need a matching change to the values below.
    const std::string file = VX_SOURCE_DIR "/examples/slide_show_signage.xml";
    const PlaylistRead r = read_playlist(file, "", kToday);
    // The playlist is dereferenced further down, so a failed read has to end the test here, with
    // the reader's own error as the message.
    ASSERT_TRUE(r.playlist) << r.error;
    EXPECT_EQ(joined(r.warnings), "");
    const Playlist& p = *r.playlist;
    EXPECT_EQ(p.epd_name, "lobby-display");
    EXPECT_EQ(p.defaults.dwell, std::chrono::seconds{10});
    EXPECT_EQ(p.defaults.mode, 2);
    EXPECT_TRUE(p.loop);
    EXPECT_FALSE(p.defaults.mirror);
    EXPECT_EQ(p.vcom, -1530);
    ASSERT_EQ(p.entries.size(), 3u);
    EXPECT_EQ(p.entries[0].path, "/var/lib/vx3260-signage/pictures/welcome.bmp");
    EXPECT_EQ(p.entries[2].group, 1);
    // An empty list of conditions means the picture has no schedule.
    EXPECT_TRUE(p.entries[2].when.empty());
    EXPECT_EQ(p.refresh, RefreshPolicy{}) << "no hygiene unless asked for";
}

TEST(Playlist, CommentedExampleReadsWithoutWarnings) {
    const PlaylistRead r = read_playlist(VX_SOURCE_DIR "/examples/playlist.xml", "", kToday);
    ASSERT_TRUE(r.playlist) << r.error;
    EXPECT_EQ(joined(r.warnings), "");
    // These counts mirror the example file: adding or removing a picture or a quiet period there
    // means changing them here.
    EXPECT_EQ(r.playlist->entries.size(), 5u);
    EXPECT_EQ(r.playlist->quiet.size(), 3u);
    EXPECT_EQ(r.playlist->refresh.fast_mode, 1);
}

TEST(Playlist, OverridesSchedulesQuietAndRefresh) {
    vx3260::test::TempDir dir;
    dir.write("p.xml", R"(<s><epd>
<image_path>pics/</image_path><dwell_time> 5 </dwell_time><waveform_mode>3</waveform_mode>
<en_slide_show>0</en_slide_show><enable_mirror>1</enable_mirror><fit>cover</fit>
<refresh clean_every="10" clean_at="03:30,15:00" partial="20%" fast_mode="a2"/>
<quiet hours="22:00-06:00" show="night.pgm" mode="gc16"/>
<quiet days="sun"/>
<image_name dwell="7" days="mon-fri">
  <img>a.pgm</img>
  <img mode="du" dwell="0" hours="08:00-12:00" dither="none">b.pgm</img>
</image_name>
</epd></s>)");
    const PlaylistRead r = read_playlist(dir / "p.xml", "", kToday);
    ASSERT_TRUE(r.playlist) << r.error;
    EXPECT_EQ(joined(r.warnings), "");
    const Playlist& p = *r.playlist;
    EXPECT_FALSE(p.loop);
    EXPECT_EQ(p.defaults.dwell, std::chrono::seconds{5});
    EXPECT_EQ(p.refresh.clean_every, 10);
    // Times of day are kept as minutes since midnight: 03:30 is 3 * 60 + 30 = 210, and 15:00 is 15
    // * 60 = 900.
    EXPECT_EQ(p.refresh.clean_at, (std::vector<int>{210, 900}));
    EXPECT_EQ(p.refresh.partial_percent, 20);
    // Mode names are turned into the controller's numbers: a2 is 4 here, gc16 is 2 for the quiet
    // picture and du is 1 for b.pgm.
    EXPECT_EQ(p.refresh.fast_mode, 4);
    ASSERT_EQ(p.quiet.size(), 2u);
    // The picture of a quiet period resolves through <image_path> just as the entries do.
    EXPECT_EQ(p.quiet[0].path, dir / "pics/night.pgm");
    EXPECT_EQ(p.quiet[0].options.mode, 2);
    EXPECT_EQ(p.quiet[0].line, 5);
    EXPECT_EQ(p.quiet[1].path, "") << "no show: cleared";
    ASSERT_EQ(p.entries.size(), 2u);
    const Entry& a = p.entries[0];
    const Entry& b = p.entries[1];
    EXPECT_EQ(a.path, dir / "pics/a.pgm");
    EXPECT_EQ(a.line, 8);
    // Options are settled from the inside out: the picture's own attribute, then that of its
    // <image_name>, then the file's element. For a.pgm the dwell of 7 comes from the group and
    // hides the file's 5, while mode 3 comes from the file since the group names none.
    EXPECT_EQ(a.options.dwell, std::chrono::seconds{7}) << "the group's";
    EXPECT_EQ(a.options.mode, 3) << "the file's";
    EXPECT_EQ(a.options.fit, Fit::cover);
    EXPECT_TRUE(a.options.mirror);
    EXPECT_EQ(a.when.size(), 1u);
    // A dwell of 0 is a value in its own right and must not be taken for "not set", which would
    // bring back the group's 7.
    EXPECT_EQ(b.options.dwell, std::chrono::seconds{0}) << "the picture's own";
    EXPECT_EQ(b.options.mode, 1);
    EXPECT_EQ(b.options.dither, Dither::none);
    // Schedules add up where other options replace one another: b.pgm keeps the group's mon-fri
    // next to its own 08:00-12:00.
    EXPECT_EQ(b.when.size(), 2u) << "the group's and its own";
}

TEST(Playlist, PicturesResolveAgainstTheGivenFolder) {
    vx3260::test::TempDir dir;
    dir.write("p.xml",
              "<s><epd><image_path>sub/</image_path><image_name><img>x.pgm</img></image_name>"
              "<dwell_time>1</dwell_time><waveform_mode>2</waveform_mode>"
              "<en_slide_show>1</en_slide_show></epd></s>");
    // With an empty second argument, relative pictures start from the playlist's own folder. A
    // given folder takes its place, and <image_path> is still put in between, so sub/ appears in
    // both results.
    EXPECT_EQ(read_playlist(dir / "p.xml", "", kToday).playlist->entries[0].path,
              dir / "sub/x.pgm");
    EXPECT_EQ(read_playlist(dir / "p.xml", "/cache", kToday).playlist->entries[0].path,
              "/cache/sub/x.pgm");
}

TEST(Playlist, EachProblemIsOneLineWithFileLineAndElement) {
    vx3260::test::TempDir dir;
    const std::string f = dir / "w.xml";
    dir.write("w.xml", R"(<signage>
<epd name="x" colour="red">
<image_path>p/</image_path>
<dwell_time>12abc</dwell_time>
<waveform_mode>2</waveform_mode>
<en_slide_show>1</en_slide_show>
<brightness>5</brightness>
<refresh clean_every="-1" sometimes="yes"/>
<quiet hours="08:00-08:00"/>
<image_name days="funday" fit="squash">
  <img dwell="soon">a.pgm</img>
  <img dates="2026-12-07..2026-12-11" days="sat">never.pgm</img>
  <img dates="2020-01-01..2020-12-31">past.pgm</img>
  <image>b.pgm</image>
  <img></img>
</image_name>
<dwell_time>3</dwell_time>
</epd>
<extra/>
</signage>
)");
    const PlaylistRead r = read_playlist(f, "", kToday);
    ASSERT_TRUE(r.playlist) << r.error;
    const std::vector<std::string> want{
        f + ":2: <epd>: unknown attribute 'colour'; ignored",
        f + ":17: <dwell_time>: repeated; the first one counts",
        f + ":4: <dwell_time>: '12abc' is not a whole number, read as 12",
        f + ":8: <refresh>: clean_every=\"-1\": not a count of pictures; ignored",
        f + ":8: <refresh>: unknown attribute 'sometimes'; ignored",
        f + ":7: <brightness>: unknown element; ignored",
        f + ":9: <quiet>: hours: '08:00-08:00' is an empty time window; ignored",
        f + ":9: <quiet>: no days, hours or dates: quiet all the time",
        f + ":10: <image_name>: days: 'funday' is not a day of the week or a range of them "
            "(mon-fri); ignored",
        f + ":10: <image_name>: fit=\"squash\": not one of contain, cover, stretch, none; "
            "ignored",
        f + ":11: <img>: dwell=\"soon\": not a number of seconds; ignored",
        f + ":12: <img>: its schedule can never match (no day from today on); never shown",
        f + ":13: <img>: its schedule can never match (no day from today on); never shown",
        f + ":14: <image>: unknown element inside <image_name>; ignored",
        f + ":15: <img>: no picture name; ignored",
        f + ":19: <extra>: unknown element; ignored",
    };
    // Both lists are sorted before comparing, so this test fixes which warnings appear and how
    // often, but not their order.
    std::vector<std::string> got = r.warnings;
    std::vector<std::string> expected = want;
    std::sort(got.begin(), got.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(joined(got), joined(expected));
    // What is fine still plays.
    EXPECT_EQ(r.playlist->defaults.dwell, std::chrono::seconds{12});
    EXPECT_EQ(r.playlist->entries.size(), 3u);
}

// <page> beside <img>: the item's attributes, the page's own, a name
// without what may hold a token, and one line per bad value or address.
TEST(Playlist, PagesTakeTheirAttributesAndRefuseOtherAddresses) {
    vx3260::test::TempDir dir;
    const std::string f = dir / "p.xml";
    dir.write("p.xml", R"(<signage><epd><image_path>web/</image_path><dwell_time>9</dwell_time><waveform_mode>2</waveform_mode><en_slide_show>1</en_slide_show>
<image_name mode="3">
  <page every="60" wait_for="#ready" delay="250" timeout="12" zoom="1.5" secret="grafana"
        dwell="20" fit="cover" hours="08:00-18:00">https://me:pw@dash.example/d/1?token=abc#top</page>
  <page>board.html</page>
  <page every="-1" timeout="0" delay="soon" zoom="0" wait_for="" colour="red">http://127.0.0.1:8/x</page>
  <page>ftp://files.example/a.html?key=k</page>
  <page>notes.txt</page>
  <page></page>
</image_name>
</epd></signage>
)");
    // The folder is given here, so board.html must end up below site/ and not beside the playlist.
    const PlaylistRead r = read_playlist(f, dir / "site", kToday);
    ASSERT_TRUE(r.playlist) << r.error;
    const std::vector<std::string> want{
        f + ":6: <page>: every=\"-1\": not a number of seconds from 0 to 86400; ignored",
        f + ":6: <page>: timeout=\"0\": not a number of seconds from 1 to 86400; ignored",
        f + ":6: <page>: delay=\"soon\": not a number of milliseconds from 0 to 600000; ignored",
        f + ":6: <page>: zoom=\"0\": not a factor from 0.25 to 4; ignored",
        f + ":6: <page>: wait_for=\"\": empty; ignored",
        f + ":6: <page>: unknown attribute 'colour'; ignored",
        f + ":7: <page>: 'ftp://files.example/a.html' is not an http://, https:// or file:// "
            "address or a .html file; ignored",
        f + ":8: <page>: 'notes.txt' is not an http://, https:// or file:// address or a .html "
            "file; ignored",
        f + ":9: <page>: '' is not an http://, https:// or file:// address or a .html file; "
            "ignored",
    };
    // Compared unsorted, so here the order of the warnings counts too. The ftp address is reported
    // without its ?key=k, which keeps a token out of the message.
    EXPECT_EQ(joined(r.warnings), joined(want));
    const auto& e = r.playlist->entries;
    // The page with only bad attributes stays as the third entry; the three with an unusable
    // address or none are dropped.
    ASSERT_EQ(e.size(), 3u);
    EXPECT_EQ(e[0].path, "https://me:pw@dash.example/d/1?token=abc#top");
    EXPECT_EQ(e[0].name, "https://dash.example/d/1") << "no password, query or fragment";
    EXPECT_EQ(e[0].line, 3);
    EXPECT_EQ(e[0].options.mode, 3);
    EXPECT_EQ(e[0].options.fit, Fit::cover);
    EXPECT_EQ(e[0].options.dwell, std::chrono::seconds{20});
    EXPECT_EQ(e[0].when.size(), 1u);
    ASSERT_TRUE(e[0].page);
    // Starts from the defaults and sets what the first <page> gives, so the settings can be
    // compared in one go.
    PageSettings want_page;
    want_page.every = std::chrono::seconds{60};
    want_page.wait_for = "#ready";
    want_page.delay = std::chrono::milliseconds{250};
    want_page.timeout = std::chrono::seconds{12};
    want_page.zoom = 1.5;
    want_page.secret = "grafana";
    EXPECT_EQ(*e[0].page, want_page);
    EXPECT_EQ(e[1].path, dir / "site/web/board.html") << "resolved as a picture is";
    EXPECT_EQ(*e[1].page, PageSettings{}) << "every 0, no wait, timeout 30 s, zoom 1";
    EXPECT_EQ(e[2].path, "http://127.0.0.1:8/x");
    EXPECT_EQ(*e[2].page, PageSettings{}) << "bad values leave the defaults";
}

TEST(Playlist, UnusableFilesSayWhy) {
    vx3260::test::TempDir dir;
    dir.write("broken.xml", "<s><epd><image_name><img>a</img></image_name></epd>");
    dir.write("noepd.xml", "<s><image_name/></s>");
    dir.write("empty.xml", "");
    std::filesystem::create_directory(dir / "folder.xml");
    // Opening a FIFO for reading normally blocks until something opens it for writing, and nothing
    // here does, so a reader that simply opened it would hang the test. A return of 0 means the
    // FIFO was made; without it the last case would report a missing file.
    ASSERT_EQ(mkfifo((dir / "fifo.xml").c_str(), 0600), 0);
    struct Case {
        std::string file;
        std::string message;
    } cases[] = {
        {dir / "missing.xml",
         "cannot read " + (dir / "missing.xml") + ": No such file or directory"},
        {dir / "broken.xml", dir / "broken.xml: [error near line 1]: unclosed tag <s>"},
        {dir / "noepd.xml", dir / "noepd.xml: no <epd> element"},
        {dir / "empty.xml", dir / "empty.xml: [error near line 1]: root tag missing"},
        // Neither stops the reader: no exception, and no wait for a writer.
        {dir / "folder.xml", "cannot read " + (dir / "folder.xml") + ": Is a directory"},
        {dir / "fifo.xml", "cannot read " + (dir / "fifo.xml") + ": not a regular file"},
    };
    for (const Case& c : cases) {
        const PlaylistRead r = read_playlist(c.file, "", kToday);
        // EXPECT and not ASSERT, so that one wrong case does not hide the ones after it; the file
        // name tells which case failed.
        EXPECT_FALSE(r.playlist) << c.file;
        EXPECT_EQ(r.error, c.message);
    }
}

// A waveform mode the controller has not, or INIT (which clears the panel
// and ignores the picture), would leave every picture unshown: named at
// once with its line, and the mode it falls back to.
TEST(Playlist, ModesThatShowNoPictureAreNamedAndReplaced) {
    vx3260::test::TempDir dir;
    const std::string f = dir / "m.xml";
    const auto file = [](const std::string& mode, const std::string& img) {
        return "<signage>\n<epd>\n<image_path/><dwell_time>1</dwell_time>\n" + mode +
               "<en_slide_show>1</en_slide_show>\n<image_name>\n" + img +
               "\n</image_name></epd></signage>\n";
    };
    const struct {
        std::string mode, img;
        std::string warning; // after "FILE:"
        // The mode expected in the defaults, then the one expected on the picture. A bad mode in
        // the file becomes 2 and the picture inherits it; a bad mode on the picture is ignored,
        // leaving it the file's 3. Only the last case has two good modes, so there they differ: 4
        // for the file, 5 for the picture.
        int file_mode, picture_mode;
    } cases[] = {
        {"<waveform_mode>9</waveform_mode>\n", "<img>a.png</img>",
         "4: <waveform_mode>: '9' is not a waveform mode of the controller (1 DU, 2 GC16, "
         "3 GL16, 4 A2, 5 DU4); using 2 (GC16)",
         2, 2},
        {"<waveform_mode>0</waveform_mode>\n", "<img>a.png</img>",
         "4: <waveform_mode>: 0: INIT clears the panel and ignores the picture; using 2 (GC16)", 2,
         2},
        {"<waveform_mode>init</waveform_mode>\n", "<img>a.png</img>",
         "4: <waveform_mode>: 'init' is not a waveform mode of the controller (1 DU, 2 GC16, "
         "3 GL16, 4 A2, 5 DU4); using 2 (GC16)",
         2, 2},
        {"", "<img>a.png</img>", "2: <epd>: has no <waveform_mode>; using 2 (GC16)", 2, 2},
        {"<waveform_mode>3</waveform_mode>\n", "<img mode=\"init\">a.png</img>",
         "7: <img>: mode=\"init\": INIT clears the panel and ignores the picture; ignored", 3, 3},
        {"<waveform_mode>3</waveform_mode>\n", "<img mode=\"9\">a.png</img>",
         "7: <img>: mode=\"9\": not a waveform mode of the controller (1 DU, 2 GC16, 3 GL16, "
         "4 A2, 5 DU4); ignored",
         3, 3},
        {"<waveform_mode>4</waveform_mode>\n", "<img mode=\"du4\">a.png</img>", "", 4, 5},
    };
    for (const auto& c : cases) {
        dir.write("m.xml", file(c.mode, c.img));
        const PlaylistRead r = read_playlist(f, "", kToday);
        ASSERT_TRUE(r.playlist) << r.error;
        // An empty warning in the table stands for no output at all, so the file prefix and the
        // newline are added only when there is text.
        EXPECT_EQ(joined(r.warnings), c.warning.empty() ? "" : f + ":" + c.warning + "\n")
            << c.mode << c.img;
        EXPECT_EQ(r.playlist->defaults.mode, c.file_mode) << c.mode << c.img;
        ASSERT_EQ(r.playlist->entries.size(), 1u);
        EXPECT_EQ(r.playlist->entries[0].options.mode, c.picture_mode) << c.mode << c.img;
    }
}

TEST(Playlist, Utf16FileKeepsItsLineNumbers) {
    vx3260::test::TempDir dir;
    const std::string text =
        "<s>\n<epd>\n<dwell_time>1</dwell_time><waveform_mode>2</waveform_mode>"
        "<en_slide_show>1</en_slide_show><image_path/>\n<bogus/>\n</epd></s>";
    // The two bytes are the little-endian UTF-16 byte order mark. The loop follows each character
    // with a zero high byte, which is correct only while the text is plain ASCII.
    std::string utf16 = "\xff\xfe";
    for (const char c : text) {
        utf16 += c;
        utf16 += '\0';
    }
    dir.write("u.xml", utf16);
    const PlaylistRead r = read_playlist(dir / "u.xml", "", kToday);
    ASSERT_TRUE(r.playlist) << r.error;
    EXPECT_EQ(joined(r.warnings), dir / "u.xml:4: <bogus>: unknown element; ignored\n");
}

} // namespace
} // namespace vx3260::player
