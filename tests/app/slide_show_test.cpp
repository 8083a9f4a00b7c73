// The slide show player against the controller model: picture blocks, group
// lines, pauses, long paths and nothing to show.
#include "signage.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "../image/test_support.h"
#include "vx3260/test/files.h"
#include "bmp_gray.h"
#include "signage_internal.h"
#include "vx3260emu/controller.h"
#include "vx3260emu/inproc.h"

namespace {

using vxapptest::bmp_file;
using vx3260::test::read_file;
using vx3260::test::TempDir;
using vxapptest::StdoutCapture;

// The panel size the modelled controller reports. The test pictures are made to the same size, and
// the expected output in block() spells these numbers out, so they have to change together.
constexpr std::uint32_t W = 16;
constexpr std::uint32_t H = 8;

// Every pause asked for, in microseconds and in order. It is global because the hook is a plain
// function that carries no object with it.
std::vector<std::uint64_t> pauses;
// Returns at once, so a test can ask for a dwell time of years without waiting.
void record_pause(std::uint64_t us) {
    pauses.push_back(us);
}

// In the child of a death test running an endless show: runs `at_pause` with
// the index of each pause, and after `stop_after` pauses prints them (in
// seconds) and ends the child.
std::function<void(std::size_t)> at_pause;
// Set in the parent before the child is started; the child works on its inherited copy.
std::size_t stop_after = 0;
void scripted_pause(std::uint64_t us) {
    // Recorded before the hook runs, so the index handed to the hook is that of the current pause,
    // starting at 0.
    pauses.push_back(us);
    if (at_pause)
        at_pause(pauses.size() - 1);
    if (pauses.size() < stop_after)
        return;
    printf("[pauses");
    for (const std::uint64_t p : pauses)
        printf(" %llu", static_cast<unsigned long long>(p / 1000000));
    printf("]");
    // _exit does not write out buffered output, so without this flush the expected text would be
    // lost.
    fflush(stdout);
    // Status 0 is reached only from here and tells the parent that the show was still running
    // after the last pause wanted. Leaving through _exit also runs no destructors, so the child
    // does not remove the temporary folder its parent goes on using.
    _exit(0);
}

// Sets up the globals the player works with: the device descriptor, the request header, the system
// information and the flags. Requests sent to the descriptor are answered inside the process by
// the controller model, so a test can read the model's log or inject faults.
class Player : public testing::Test {
  protected:
    void SetUp() override {
        vx3260emu::Config cfg;
        cfg.panel_width = W;
        cfg.panel_height = H;
        ctl = std::make_unique<vx3260emu::Controller>(cfg);
        // The handler has to be attached before the system information is read below, because that
        // read is already a request to it.
        fd = vx3260emu::attach([this](sg_io_hdr_t& h) { return ctl->handle(h); });
        ASSERT_GE(fd, 0);
        p_hdr = init_io_hdr();
        std::memset(&info, 0, sizeof info);
        Sys_info = &info;
        // Swallows the lines printed by the system information read, which belong to no test.
        StdoutCapture quiet;
        VX3260_SysInfo_API(Sys_info);
        // Other tests of the program may leave these set; with all three at 0 the pictures are
        // shown as they are.
        en_mirror = en_flip = en_rotate = 0;
        pauses.clear();
        vx3260::app::set_pause_function(record_pause);
        // Three bytes per pixel, all of the same value, which gives a plain gray picture.
        const std::vector<std::uint8_t> gray(3 * W * H, 0x80);
        mkdir(dir.file("pics").c_str(), 0755);
        for (const char* name : {"a.bmp", "b.bmp", "c.bmp", "d.bmp"})
            dir.write(std::string("pics/") + name, bmp_file(gray, W, H));
    }
    void TearDown() override {
        // The pause function, like the pointers below, outlives the fixture, so it is put back
        // before another test can run with it.
        vx3260::app::set_pause_function(nullptr);
        vx3260emu::detach(fd);
        destroy_io_hdr(p_hdr);
        p_hdr = nullptr;
        // Sys_info points at a member of this fixture and would dangle once the object is gone.
        Sys_info = nullptr;
        gulPanelW = gulPanelH = 0;
    }
    // Attaches `handler` in place of the controller; it may pass requests on
    // to `ctl`.
    void reattach(vx3260emu::SgHandler handler) {
        // Detach first, then store the new descriptor in the global: the player sends its requests
        // there, and TearDown detaches whichever one is current.
        vx3260emu::detach(fd);
        fd = vx3260emu::attach(std::move(handler));
    }
    // Plays an endless show in a child process until `stop` pauses have been
    // made; returns what it printed.
    std::string play_endless(const std::string& xml, dpy_imgs_info_signage config,
                             std::size_t stop) {
        std::string file = dir.write("signage.xml", xml);
        const std::string out = dir.file("child.txt");
        // Set before the child exists, because a value assigned in the parent later would not
        // reach it.
        stop_after = stop;
        // An endless show never returns, so it runs in a child that scripted_pause ends. The
        // child's output goes to a file that the parent reads afterwards. Status 99 means the file
        // could not be opened and status 1 that the show returned; either fails the expectation.
        EXPECT_EXIT(
            {
                if (!freopen(out.c_str(), "wb", stdout))
                    _exit(99);
                pauses.clear();
                vx3260::app::set_pause_function(scripted_pause);
                slide_show_signage(file.data(), config);
                printf("[returned]");
                fflush(stdout);
                _exit(1);
            },
            testing::ExitedWithCode(0), "");
        return read_file(out);
    }
    // Plays `xml` with the given record; returns what was printed.
    std::string play(const std::string& xml, dpy_imgs_info_signage config) {
        std::string file = dir.write("signage.xml", xml);
        StdoutCapture cap;
        slide_show_signage(file.data(), config);
        return cap.take();
    }
    dpy_imgs_info_signage config(const std::string& img_path, int dwell, int set_temp = 0,
                                 int slide = 0) {
        // The record only points at its path, so the text is kept in a member. The next call to
        // config replaces that text, which makes an earlier record unusable from then on.
        img_path_ = img_path;
        // Fields not set below start as zero or null.
        dpy_imgs_info_signage c{};
        c.img_path = img_path_.data();
        c.dwell_time = dwell;
        c.en_set_temp = set_temp;
        c.temperature = 25;
        c.waveform_mode = 2;
        c.en_slide_show = slide;
        return c;
    }
    // The block of a picture that cannot be opened.
    static std::string missing_block(const std::string& path, int dwell) {
        // The slide period line appears for a picture that failed to open as well, and the dwell
        // pause is made just the same.
        return "Display : " + path + " \nStart reading image...: " + path +
               "\nfopen fp error:" + path + "\nSlide Period " + std::to_string(dwell) + " sec\n\n";
    }
    // The block of one picture that exists.
    std::string block(const std::string& path, int dwell, bool temp = false) const {
        // The size in the text is the panel's 16 x 8 and the mode is the 2 that config puts into
        // the record. The temperature line comes first and only when setting it is enabled.
        return std::string(temp ? "Set Temp = 25\n" : "") + "Display : " + path +
               " \nStart reading image...: " + path +
               "\nWidth: 16, Height: 8\nNormal BW image...\n"
               "Refreshing (0, 0, 16, 8) with mode 2 ... \r\nSlide Period " +
               std::to_string(dwell) + " sec\n\n";
    }

    TempDir dir;
    std::unique_ptr<vx3260emu::Controller> ctl;
    // Sys_info points here during a test, so a test can change what the player believes about the
    // panel.
    SystemInfo info;
    std::string img_path_;
};

// The groups are separated by another element, and the second contains a child that is no <img>.
// Both must be stepped over without ending the list, so that d.bmp is still reached.
const char* kTwoGroups = R"(<signage><epd>
  <image_name><img>a.bmp</img><img>b.bmp</img></image_name>
  <vcom>1</vcom>
  <image_name><img>c.bmp</img><other>x</other><img>d.bmp</img></image_name>
</epd></signage>)";

TEST_F(Player, SinglePassOverTwoGroups) {
    const std::string p = dir.path() + "/pics/";
    for (int temp = 0; temp < 2; ++temp) {
        SCOPED_TRACE(temp);
        pauses.clear();
        const std::string out = play(kTwoGroups, config(p, 3, temp));
        EXPECT_EQ(out, "\nFull update:\n" + block(p + "a.bmp", 3, temp) +
                           block(p + "b.bmp", 3, temp) + "Slide Show finished\n" +
                           "\nFull update:\n" + block(p + "c.bmp", 3, temp) +
                           block(p + "d.bmp", 3, temp) + "Slide Show finished\n");
        // There is one pause per picture, the last of each group included: four pictures at 3 s
        // give four times 3000000.
        EXPECT_EQ(pauses, std::vector<std::uint64_t>(4, 3000000));
    }
}

TEST_F(Player, PausesFollowTheDwellTime) {
    struct Case {
        int dwell;
        std::vector<std::uint64_t> want;
    };
    // Zero and negative times make no pause call at all, rather than a pause of 0. 4295 s are
    // 4295000000 microseconds, more than the 4294967295 an unsigned 32-bit number holds, so a
    // narrower product would wrap to a very short pause.
    const Case cases[] = {
        {0, {}},
        {-4, {}},
        {1, {1000000}},
        {4294, {4294000000u}},
        {4295, {4295000000u}}, // past what 32 bits hold: the full time all the same
        {2147483647, {2147483647000000u}},
    };
    for (const Case& c : cases) {
        pauses.clear();
        const std::string out = play("<s><epd><image_name><img>a.bmp</img></image_name></epd></s>",
                                     config(dir.path() + "/pics/", c.dwell));
        EXPECT_NE(out.find("Slide Period " + std::to_string(c.dwell) + " sec\n\n"),
                  std::string::npos);
        EXPECT_EQ(pauses, c.want) << c.dwell;
    }
}

// A folder ending in "pics" and the name a.bmp become "picsa.bmp", which does not exist. The slash
// therefore has to come from the configuration, and the open error shows the exact path that was
// tried.
TEST_F(Player, PathIsJoinedWithoutSeparator) {
    const std::string out = play("<s><epd><image_name><img>a.bmp</img></image_name></epd></s>",
                                 config(dir.path() + "/pics", 0));
    const std::string joined = dir.path() + "/picsa.bmp";
    EXPECT_EQ(out, "\nFull update:\nDisplay : " + joined + " \nStart reading image...: " + joined +
                       "\nfopen fp error:" + joined +
                       "\nSlide Period 0 sec\n\nSlide Show finished\n");
}

// 255 characters fit the path buffer; one more skips that picture only.
TEST_F(Player, OverlongPathIsSkipped) {
    // 250 characters plus "12345" make 255, which is accepted and fails only when opened. "123456"
    // makes 256 and is refused before that.
    const std::string prefix(250, 'p');
    const std::string xml = "<s><epd><image_name><img>12345</img><img>123456</img>"
                            "<img>a.bmp</img></image_name></epd></s>";
    dpy_imgs_info_signage c = config(prefix, 1, 1);
    const std::string out = play(xml, c);
    const std::string fits = prefix + "12345";
    EXPECT_EQ(out, "\nFull update:\n"
                   "Set Temp = 25\nDisplay : " +
                       fits + " \nStart reading image...: " + fits + "\nfopen fp error:" + fits +
                       "\nSlide Period 1 sec\n\n"
                       "Set Temp = 25\npicture path longer than 255 characters, skipped: " +
                       prefix +
                       "123456\n"
                       "Set Temp = 25\nDisplay : " +
                       prefix + "a.bmp \nStart reading image...: " + prefix +
                       "a.bmp\nfopen fp error:" + prefix +
                       "a.bmp\nSlide Period 1 sec\n\nSlide Show finished\n");
    // Three pictures but two pauses: the skipped one sets the temperature, yet it has neither a
    // slide period line nor a dwell time.
    EXPECT_EQ(pauses.size(), 2u);
}

TEST_F(Player, NothingToShowReturnsAtOnce) {
    struct Case {
        const char* xml;
        int slide;
        const char* want;
    };
    // Most cases ask for an endless show, so returning at all is part of what they prove. Groups
    // without pictures are walked once: a single pass then ends normally, while an endless show
    // stops with a notice instead of circling without a pause.
    const Case cases[] = {
        {"", 1, ""},
        {"<s><display/></s>", 1, ""},
        {"<s><epd><vcom>1</vcom></epd></s>", 1,
         "signage: <epd> has no <image_name>, nothing to show\n"},
        {"<s><epd><image_name/><image_name><x/></image_name></epd></s>", 0,
         "\nFull update:\nSlide Show finished\n\nFull update:\nSlide Show finished\n"},
        {"<s><epd><image_name/><image_name><x/></image_name></epd></s>", 1,
         "\nFull update:\n\nFull update:\nsignage: no picture to show, slide show stopped\n"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(play(c.xml, config("", 1, 0, c.slide)), c.want) << c.xml;
        EXPECT_TRUE(pauses.empty());
    }
    // A file that cannot be opened ends the show silently, even when it is set to be endless.
    char missing[] = "/nonexistent/signage.xml";
    StdoutCapture cap;
    slide_show_signage(missing, config("", 1, 0, 1));
    EXPECT_EQ(cap.take(), "");
}

// After a failed system-information read the record holds no panel size:
// every picture says so in one line and nothing goes to the controller.
TEST_F(Player, NoSystemInformationShowsNothing) {
    // The fault is added after SetUp has read the information successfully, so the read is
    // repeated below to make it fail.
    vx3260emu::Fault f;
    f.opcode = 0x80;
    ctl->add_fault(f);
    std::memset(&info, 0xEE, sizeof info); // what a failed transfer may leave
    StdoutCapture quiet;
    VX3260_SysInfo_API(Sys_info);
    quiet.take();
    // Drops the requests made so far, including the failed read, so the log checked at the end
    // holds only what the show itself sent.
    ctl->clear_log();
    const std::string p = dir.path() + "/pics/";
    const std::string line =
        "Picture not shown: no panel size, the system information could not be read\n";
    // Both pictures exist, so the panel size is the only reason they are not shown. The expected
    // text has no "Start reading image" line, which means the size is checked before the file is
    // touched.
    EXPECT_EQ(play("<s><epd><image_name><img>a.bmp</img><img>b.bmp</img></image_name></epd></s>",
                   config(p, 0)),
              "\nFull update:\nDisplay : " + p + "a.bmp \n" + line + "Slide Period 0 sec\n\n" +
                  "Display : " + p + "b.bmp \n" + line +
                  "Slide Period 0 sec\n\nSlide Show finished\n");
    EXPECT_TRUE(ctl->log().empty());
}

// A controller that reports 65535 x 65535: one line per picture instead of
// buffers of 12.9 GB, and nothing sent.
TEST_F(Player, AbsurdPanelSizeShowsNothing) {
    // Only the system information request is altered; all others go to the model unchanged.
    reattach([this](sg_io_hdr_t& h) {
        if (h.cmdp[0] != 0xFE || h.cmdp[6] != 0x80)
            return ctl->handle(h);
        // The model has to answer first, since it would otherwise overwrite the values put in
        // below.
        const int r = ctl->handle(h);
        // Four bytes with the highest first: 00 00 FF FF is 65535. They replace the width at
        // offset 16 and the height at offset 20 of the answer.
        const Byte size[] = {0x00, 0x00, 0xFF, 0xFF};
        std::memcpy(static_cast<Byte*>(h.dxferp) + 16, size, 4);
        std::memcpy(static_cast<Byte*>(h.dxferp) + 20, size, 4);
        return r;
    });
    StdoutCapture startup;
    // Read again because the record still holds the 16 x 8 from SetUp.
    VX3260_SysInfo_API(Sys_info);
    EXPECT_EQ(startup.take(),
              "Panel Width: 65535\nPanel Height: 65535\nImage buffer address: 200000\n");
    ctl->clear_log();
    const std::string p = dir.path() + "/pics/a.bmp";
    // Unlike a missing size, this one is reported after the "Start reading image" line, and the
    // picture still gets its slide period.
    EXPECT_EQ(play("<s><epd><image_name><img>a.bmp</img></image_name></epd></s>",
                   config(dir.path() + "/pics/", 0)),
              "\nFull update:\nDisplay : " + p + " \nStart reading image...: " + p +
                  "\nPicture not shown: panel size 65535 x 65535 is outside 1..4096 pixels per "
                  "side\nSlide Period 0 sec\n\nSlide Show finished\n");
    EXPECT_TRUE(ctl->log().empty());
}

// An endless pass that showed nothing waits before the next one: 1 s, then
// twice as long each time, at most 60 s; whatever kept the pictures away.
TEST_F(Player, EndlessPassesThatShowNothingBackOff) {
    const std::string p = dir.path() + "/pics/";
    const std::string waits = "[pauses 1 2 4 8 16 32 60 60]";
    // Builds the output of eight passes that all print the same block. The wait doubles from 1 to
    // 32 s, and the next step of 64 is cut to 60, where it stays. Each notice is printed before
    // its wait, so the eighth still appears although the child ends in that pause.
    auto passes = [&](const std::string& block) {
        std::string want;
        for (const char* s : {"1", "2", "4", "8", "16", "32", "60", "60"})
            want += "\nFull update:\n" + block +
                    "signage: no picture could be shown in this pass, next pass in " + s + " s\n";
        return want + waits;
    };
    // With a dwell time of 0 the pictures add no pauses, so the recorded list holds nothing but
    // the back-off waits.
    EXPECT_EQ(play_endless("<s><epd><image_name><img>gone.bmp</img></image_name></epd></s>",
                           config(p, 0, 0, 1), 8),
              passes(missing_block(p + "gone.bmp", 0)));

    // The second cause: the picture exists, but the panel size is unknown. The child inherits the
    // failed state that is set up here.
    vx3260emu::Fault f;
    f.opcode = 0x80;
    ctl->add_fault(f);
    StdoutCapture quiet;
    VX3260_SysInfo_API(Sys_info);
    quiet.take();
    EXPECT_EQ(play_endless("<s><epd><image_name><img>a.bmp</img></image_name></epd></s>",
                           config(p, 0, 0, 1), 8),
              passes("Display : " + p +
                     "a.bmp \nPicture not shown: no panel size, the system information could not "
                     "be read\nSlide Period 0 sec\n\n"));
}

// A pass that shows a picture starts the back-off afresh. The picture comes
// during the first wait and goes during the dwell time after it was shown.
TEST_F(Player, APassThatShowsAPictureResetsTheBackOff) {
    const std::string p = dir.path() + "/pics/";
    const std::string late = p + "late.bmp";
    // Pause 0 is the dwell time of the first, failed picture and pause 1 the wait after that pass,
    // when the file appears. Pause 2 is the dwell time after it was shown, when the file is
    // removed again. The hook runs in the child, but its file changes are real and act on the next
    // pass.
    at_pause = [&](std::size_t k) {
        if (k == 1)
            dir.write("pics/late.bmp", bmp_file(std::vector<std::uint8_t>(3 * W * H, 0x80), W, H));
        if (k == 2)
            std::remove(late.c_str());
    };
    const std::string out = play_endless(
        "<s><epd><image_name><img>late.bmp</img></image_name></epd></s>", config(p, 3, 0, 1), 7);
    // The hook refers to local variables of this test, so it must not remain set after they are
    // gone.
    at_pause = nullptr;
    const std::string wait = "signage: no picture could be shown in this pass, next pass in ";
    // Seven pauses cover four passes: 3 and 1 for the first failure, 3 for the picture shown,
    // which has no wait after it, then 3 and 1, 3 and 2. Without the reset, the wait after the
    // second failure would have been 2 s instead of 1.
    EXPECT_EQ(out, "\nFull update:\n" + missing_block(late, 3) + wait + "1 s\n" +
                       "\nFull update:\n" + block(late, 3) + "\nFull update:\n" +
                       missing_block(late, 3) + wait + "1 s\n" + "\nFull update:\n" +
                       missing_block(late, 3) + wait + "2 s\n" + "[pauses 3 1 3 3 1 3 2]");
}

} // namespace
