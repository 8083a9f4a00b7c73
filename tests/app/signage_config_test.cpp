// The signage configuration reader: settings, flags, copies and the summary.
#include "signage.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>

#include "../image/test_support.h"
#include "vx3260/test/files.h"
#include "bmp_gray.h"
#include "signage_internal.h"

namespace {

using vx3260::test::TempDir;
using vxapptest::StdoutCapture;

TEST(SettingToInt, DecimalPrefixOfTheText) {
    struct Case {
        const char* text;
        int want;
    };
    // Leading white space is skipped and reading stops at the first character that is no digit, so
    // "0x10" gives 0 and "12abc" gives 12. A sign must touch its digits, which makes "- 4" 0.
    // Leading zeros do not switch to octal, and values outside the int range stop at its nearest
    // end.
    const Case cases[] = {
        {"5", 5},
        {"  5  ", 5},
        {"\n\t 12abc", 12},
        {"-7", -7},
        {"+3", 3},
        {"", 0},
        {"abc", 0},
        {"- 4", 0},
        {"0x10", 0},
        {"007", 7},
        {"2147483647", INT_MAX},
        {"-2147483648", INT_MIN},
        {"99999999999999999999", INT_MAX},
        {"-99999999999999999999", INT_MIN},
    };
    for (const Case& c : cases)
        EXPECT_EQ(vx3260::app::setting_to_int(c.text), c.want) << '"' << c.text << '"';
}

// The record in info holds texts of its own, so whoever receives a Read has to pass info to
// release_signage_info when done.
struct Read {
    dpy_imgs_info_signage info;
    std::string out;
};

// The folder with the XML file is removed on return, so nothing in the result may depend on the
// file still being there.
Read read_signage(const std::string& xml) {
    TempDir dir;
    std::string path = dir.write("signage.xml", xml);
    // 5 is neither of the values a flag may end up with, so a flag the reader leaves alone shows
    // up in the checks.
    en_mirror = en_flip = en_rotate = 5; // the reader must set all three
    StdoutCapture cap;
    // The output is filled in afterwards because the capture can only be taken once the reader has
    // returned.
    Read r{parsing_xml_file_signage(path.data()), ""};
    r.out = cap.take();
    return r;
}

// Builds the exact text the reader prints last. It has no line for the mirror setting, so that one
// can only be checked through the record and the flag. A missing name is passed in as the text
// "(null)".
std::string summary(const char* name, const char* image_path, int dwell, int vcom, int set_temp,
                    int temp, int mode, int slide, int flip, int rotate) {
    char buf[1024];
    snprintf(buf, sizeof buf,
             "parsing_xml_file_signage\nepd name = %s\nimage path = %s\ndwell time = %d\n"
             "VCOM       = %d\nen set temp    = %d\ntemperature    = %d\n"
             "waveform_mode  = %d\nen slide show  = %d\nenable_flip= %d\nenable_rotate= %d\n",
             name, image_path, dwell, vcom, set_temp, temp, mode, slide, flip, rotate);
    return buf;
}

// Most numbers differ from each other so that two swapped fields would be noticed. The flip value
// 7 separates the raw setting from the flag made of it, and the blanks around 5 exercise number
// reading within a whole file.
const char* kFull = R"(<?xml version="1.0"?>
<signage>
  <epd name="lobby">
    <image_path>/srv/pictures/</image_path>
    <dwell_time> 5 </dwell_time>
    <vcom>-1530</vcom>
    <en_set_temperature>1</en_set_temperature>
    <temperature>25</temperature>
    <waveform_mode>2</waveform_mode>
    <en_slide_show>0</en_slide_show>
    <enable_mirror>1</enable_mirror>
    <enable_flip>7</enable_flip>
    <enable_rotate>1</enable_rotate>
    <image_name><img>a.bmp</img></image_name>
  </epd>
</signage>
)";

TEST(SignageReader, ReadsPrintsAndSetsTheFlags) {
    Read r = read_signage(kFull);
    EXPECT_EQ(r.out, summary("lobby", "/srv/pictures/", 5, -1530, 1, 25, 2, 0, 7, 1));
    ASSERT_NE(r.info.epd_name, nullptr);
    EXPECT_STREQ(r.info.epd_name, "lobby");
    EXPECT_STREQ(r.info.img_path, "/srv/pictures/");
    // The reader leaves the picture list alone although the file has an <img>. The slide show is
    // given the file name and reads the pictures from the file itself.
    EXPECT_EQ(r.info.img_name, nullptr);
    EXPECT_EQ(r.info.dwell_time, 5);
    EXPECT_EQ(r.info.vcom, -1530);
    EXPECT_EQ(r.info.en_set_temp, 1);
    EXPECT_EQ(r.info.temperature, 25);
    EXPECT_EQ(r.info.waveform_mode, 2);
    EXPECT_EQ(r.info.en_slide_show, 0);
    // Raw values in the record, 0 or 1 in the flags.
    EXPECT_EQ(r.info.enable_mirror, 1);
    // The record and the printed summary keep 7, while en_flip below becomes 1: any value but 0
    // turns a flag on.
    EXPECT_EQ(r.info.enable_flip, 7);
    EXPECT_EQ(r.info.enable_rotate, 1);
    EXPECT_EQ(en_mirror, 1);
    EXPECT_EQ(en_flip, 1);
    EXPECT_EQ(en_rotate, 1);
    release_signage_info(&r.info);
}

// One setting changed per case, against the full file above.
TEST(SignageReader, SettingVariants) {
    // Each case replaces the text in from with to, then compares the complete output and the three
    // flags. Everything not named in a case must keep its value from the full file.
    struct Case {
        const char* what;
        const char* from;
        const char* to;
        std::string want_out;
        int mirror, flip, rotate;
    };
    const std::string full(kFull);
    // An element that is present but empty reads 0 without a word, whereas a missing one also
    // prints a notice ahead of the summary. With duplicates the first counts, so a second <vcom>
    // of 99 changes nothing. The case that sets mirror to 0 expects an unchanged summary, and only
    // the flag tells the difference.
    const Case cases[] = {
        {"trailing text after digits", "<dwell_time> 5 </dwell_time>",
         "<dwell_time>12 seconds</dwell_time>",
         summary("lobby", "/srv/pictures/", 12, -1530, 1, 25, 2, 0, 7, 1), 1, 1, 1},
        {"text that is no number", "<vcom>-1530</vcom>", "<vcom>low</vcom>",
         summary("lobby", "/srv/pictures/", 5, 0, 1, 25, 2, 0, 7, 1), 1, 1, 1},
        {"empty element", "<temperature>25</temperature>", "<temperature/>",
         summary("lobby", "/srv/pictures/", 5, -1530, 1, 0, 2, 0, 7, 1), 1, 1, 1},
        {"flags 0", "<enable_mirror>1</enable_mirror>", "<enable_mirror>0</enable_mirror>",
         summary("lobby", "/srv/pictures/", 5, -1530, 1, 25, 2, 0, 7, 1), 0, 1, 1},
        {"negative flag counts as set", "<enable_flip>7</enable_flip>",
         "<enable_flip>-2</enable_flip>",
         summary("lobby", "/srv/pictures/", 5, -1530, 1, 25, 2, 0, -2, 1), 1, 1, 1},
        {"first element wins", "<vcom>-1530</vcom>", "<vcom>-1530</vcom><vcom>99</vcom>",
         summary("lobby", "/srv/pictures/", 5, -1530, 1, 25, 2, 0, 7, 1), 1, 1, 1},
        {"first epd wins", "</epd>", "</epd><epd name=\"other\"><vcom>1</vcom></epd>",
         summary("lobby", "/srv/pictures/", 5, -1530, 1, 25, 2, 0, 7, 1), 1, 1, 1},
        {"path without slash, blanks kept", "<image_path>/srv/pictures/</image_path>",
         "<image_path> pics</image_path>", summary("lobby", " pics", 5, -1530, 1, 25, 2, 0, 7, 1),
         1, 1, 1},
        {"entity in the path", "<image_path>/srv/pictures/</image_path>",
         "<image_path>/srv/a&amp;b/</image_path>",
         summary("lobby", "/srv/a&b/", 5, -1530, 1, 25, 2, 0, 7, 1), 1, 1, 1},
        {"no name attribute", "<epd name=\"lobby\">", "<epd>",
         summary("(null)", "/srv/pictures/", 5, -1530, 1, 25, 2, 0, 7, 1), 1, 1, 1},
        {"missing setting", "<waveform_mode>2</waveform_mode>", "",
         "signage: <epd> has no <waveform_mode>, using 0\n" +
             summary("lobby", "/srv/pictures/", 5, -1530, 1, 25, 0, 0, 7, 1),
         1, 1, 1},
        {"missing image path", "<image_path>/srv/pictures/</image_path>", "",
         "signage: <epd> has no <image_path>, using empty text\n" +
             summary("lobby", "", 5, -1530, 1, 25, 2, 0, 7, 1),
         1, 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string xml = full;
        const auto at = xml.find(c.from);
        // Guards against a case that tests nothing: if the full file is edited and the text to
        // replace is gone, the test stops here instead of reading an unchanged file.
        ASSERT_NE(at, std::string::npos);
        xml.replace(at, std::strlen(c.from), c.to);
        Read r = read_signage(xml);
        EXPECT_EQ(r.out, c.want_out);
        EXPECT_EQ(en_mirror, c.mirror);
        EXPECT_EQ(en_flip, c.flip);
        EXPECT_EQ(en_rotate, c.rotate);
        release_signage_info(&r.info);
    }
}

// Whatever is missing is named once; every number reads 0, the path empty.
TEST(SignageReader, MissingFileOrEpd) {
    // The name is null in the record and prints as "(null)", but the path is an empty string, so
    // code using the path need not expect null.
    const std::string zeros = summary("(null)", "", 0, 0, 0, 0, 0, 0, 0, 0);
    {
        // A writable array, because the reader takes a plain char pointer.
        char name[] = "/nonexistent/signage.xml";
        StdoutCapture cap;
        dpy_imgs_info_signage info = parsing_xml_file_signage(name);
        // A file that cannot be opened gets this one notice; the line about a missing <epd> does
        // not follow it.
        EXPECT_EQ(cap.take(), "signage: cannot open /nonexistent/signage.xml\n" + zeros);
        EXPECT_EQ(info.epd_name, nullptr);
        EXPECT_STREQ(info.img_path, "");
        // A record from a failed read is released in the same way as a filled one.
        release_signage_info(&info);
    }
    struct Case {
        const char* xml;
        const char* first_lines; // %s: the file name
    };
    // An empty file yields two lines, first the parser's error and then the missing <epd>.
    // Unclosed tags are reported as well, but what was parsed up to there is used, so vcom still
    // reads 3.
    const Case cases[] = {
        {"<signage><display/></signage>", "signage: %s has no <epd> element\n"},
        {"", "signage: %s: [error near line 1]: root tag missing\n"
             "signage: %s has no <epd> element\n"},
        {"<signage><epd name=\"x\"><vcom>3</vcom>",
         nullptr}, // unclosed, but the tree holds epd: read on
    };
    for (const Case& c : cases) {
        TempDir dir;
        std::string path = dir.write("signage.xml", c.xml);
        StdoutCapture cap;
        dpy_imgs_info_signage info = parsing_xml_file_signage(path.data());
        const std::string out = cap.take();
        if (c.first_lines) {
            char head[512];
            // The path is given twice because one format names the file in two lines. A format
            // with a single %s ignores the surplus argument.
            snprintf(head, sizeof head, c.first_lines, path.c_str(), path.c_str());
            EXPECT_EQ(out, head + zeros);
        } else {
            // Only fragments are looked for, since this output also carries a notice for each
            // setting the short file lacks.
            EXPECT_NE(out.find("unclosed tag <epd>"), std::string::npos) << out;
            EXPECT_NE(out.find("epd name = x\n"), std::string::npos) << out;
            EXPECT_NE(out.find("VCOM       = 3\n"), std::string::npos) << out;
        }
        release_signage_info(&info);
    }
}

// The record's texts are its own: they outlive the document and any later
// parse of the same file.
TEST(SignageReader, TextsOutliveTheDocument) {
    // The first record is kept across a second, complete read. If its texts pointed into the
    // parsed document or into a shared buffer, the name would be lost or turn into "hall".
    Read r = read_signage(kFull);
    // Two temporary copies of the same text are used, one to edit and one to search. They are
    // equal, so the position found in one is valid in the other.
    Read other =
        read_signage(std::string(kFull).replace(std::string(kFull).find("lobby"), 5, "hall"));
    EXPECT_STREQ(r.info.epd_name, "lobby");
    EXPECT_STREQ(r.info.img_path, "/srv/pictures/");
    EXPECT_STREQ(other.info.epd_name, "hall");
    release_signage_info(&r.info);
    release_signage_info(&other.info);
}

} // namespace
