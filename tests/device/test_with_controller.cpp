// Device operations against the controller model: what lands in controller
// memory and flash, what comes back converted, and what is printed.
#include <algorithm>
#include <memory>
#include <string>

#include "sg_script.h"
#include "vx3260/test/noise.h"
#include "vx3260emu/controller.h"

namespace {

using vxtest::Bytes;
using vxtest::StdoutCapture;
namespace emu = vx3260emu;

// Connects an in-process controller model to the globals the device API works on, so API calls
// made without a handle reach this test's controller. A test calls start first, runs operations,
// then inspects the model's memory, flash and command log or the captured output. TearDown puts
// the globals back, because they outlive the fixture and would carry state into the next test.
class WithController : public ::testing::Test {
  protected:
    // Attaches a controller of the given panel and reads its system information.
    void start(DWord panelW = 1600, DWord panelH = 1200) {
        emu::Config cfg;
        cfg.panel_width = panelW;
        cfg.panel_height = panelH;
        ctl = std::make_unique<emu::Controller>(cfg);
        // The handler looks up ctl on each request, so it must be detached before the controller
        // is destroyed. TearDown does that, as it runs before the members go away.
        fd = vx3260emu::attach([this](sg_io_hdr_t& h) { return ctl->handle(h); });
        ASSERT_GE(fd, 0);
        p_hdr = init_io_hdr();
        std::memset(&info, 0, sizeof info);
        Sys_info = &info;
        StdoutCapture cap;
        VX3260_SysInfo_API(Sys_info);
        startup = cap.take();
        // Drops the start-up commands, so later counts cover only what the test itself sends.
        ctl->clear_log();
    }
    void TearDown() override {
        // The pointer is null if start was not called, and then there is no attachment to undo.
        if (ctl)
            vx3260emu::detach(fd);
        destroy_io_hdr(p_hdr);
        p_hdr = nullptr;
        Sys_info = nullptr;
        gulPanelW = gulPanelH = 0;
        status = 0;
    }
    // Counts commands received, not commands that succeeded: a write that a fault makes fail is
    // still included.
    std::size_t count(Byte opcode) const {
        const auto log = ctl->log();
        return static_cast<std::size_t>(std::count_if(log.begin(), log.end(), [&](const auto& e) {
            return emu::opcode_of(e.cdb) == opcode;
        }));
    }
    // Returns a copy, so the result doesn't change with later writes. A size mismatch is reported
    // with EXPECT because ASSERT can't be used in a function that returns a value.
    Bytes mem(DWord addr, std::size_t n) {
        auto s = ctl->memory_at(addr, n);
        EXPECT_EQ(s.size(), n);
        return Bytes(s.begin(), s.end());
    }

    std::unique_ptr<emu::Controller> ctl;
    SystemInfo info;
    std::string startup;
};

using vx3260::test::noise;

// k counts from 1: status_fault(4, write_mem) makes the fourth memory write fail, which is the
// chunk at index 3.
emu::Fault status_fault(std::uint64_t k, Byte opcode) {
    emu::Fault f;
    f.kind = emu::Fault::Kind::status;
    f.k = k;
    f.opcode = opcode;
    return f;
}

TEST_F(WithController, StartUpReadsThePanelAndConvertsTheRecord) {
    start(1600, 1200);
    EXPECT_EQ(startup, "Panel Width: 1600\nPanel Height: 1200\nImage buffer address: 200000\n");
    EXPECT_EQ(gulPanelW, 1600u);
    EXPECT_EQ(gulPanelH, 1200u);
    EXPECT_EQ(info.uiSignature, 0x33323630u); // "3260" read as a big-endian word
    EXPECT_EQ(info.uiExtendCmdNo, 11u);
    EXPECT_EQ(info.uiModeNo, emu::waveform_modes().size());
    EXPECT_EQ(info.uiUpdateBufBase, ctl->update_buffer_base());
    EXPECT_EQ(info.uiWbfSFIAddr, 0x00030000u);
    // The tail is opaque and stays as the controller sent it.
    const Byte tail[12] = {0, 0, 0, 0, 0x00, 0x10, 0x00, 0x00, 0, 0, 0, 0};
    // The tail fills bytes 116 to 127. Converting it like the words before it would turn 00 10 00
    // 00 into 00 00 10 00 and fail here.
    EXPECT_EQ(std::memcmp(reinterpret_cast<Byte*>(&info) + 116, tail, 12), 0);

    StdoutCapture cap;
    VX3260_Inquiry_API();
    DWord rev = 0;
    VX3260_RegRead_API(emu::kRevisionRegister, &rev);
    EXPECT_EQ(cap.take(), "");
    EXPECT_EQ(rev, emu::kRevisionValue);
}

TEST_F(WithController, SenseDumpCarriesTheControllersSenseDataAndTheRunGoesOn) {
    start();
    ctl->add_fault(status_fault(1, emu::op::system_info));
    SystemInfo again;
    // Cleared so that the 1600 checked at the end can only come from the second, successful call.
    gulPanelW = gulPanelH = 0;
    StdoutCapture cap;
    VX3260_SysInfo_API(&again);
    VX3260_SysInfo_API(&again);
    const std::string out = cap.take();
    // The failed call prints 255 raw sense bytes and the next call its usual text. This must be an
    // ASSERT, since the lines below index into the output.
    ASSERT_EQ(out.size(), 255u + startup.size());
    EXPECT_EQ(static_cast<Byte>(out[0]), 0x70); // fixed-format sense
    EXPECT_EQ(out.substr(255), startup);
    EXPECT_EQ(gulPanelW, 1600u);
}

TEST_F(WithController, RegisterWriteLandsInHostOrderAndReadsBack) {
    start();
    const DWord addr = emu::kRegisterBase + 0x100;
    DWord v = 0x12345678, back = 0;
    VX3260_RegWrite_API(addr, &v);
    EXPECT_EQ(ctl->reg(addr), 0x12345678u);
    // The value is passed by pointer, so this makes sure that any byte swapping for the wire
    // leaves the caller's variable alone.
    EXPECT_EQ(v, 0x12345678u);
    VX3260_RegRead_API(addr, &back);
    EXPECT_EQ(back, 0x12345678u);
}

TEST_F(WithController, TemperatureReadForceAndReadAgain) {
    start();
    // A reading above 127 would come out as -56 if the byte were treated as signed.
    ctl->set_sensor_temperature(200);
    TempArg get{0x00, 0x7E}, force{0x01, 40}, get2{0x00, 0x7E};
    StdoutCapture cap;
    VX3260_TempCtrl_API(&get);
    VX3260_TempCtrl_API(&force);
    VX3260_TempCtrl_API(&get2);
    EXPECT_EQ(cap.take(), "Get temperature: 200\n"
                          "Set temperature, now forced as 40\r\n"
                          "Please read temperature again to check it.\r\n"
                          "Get temperature: 40\n");
    EXPECT_EQ(ctl->temperature(), 40);
}

TEST_F(WithController, FullFrameByMemoryWritesLandsAndRefreshes) {
    start(1600, 1200);
    Bytes img = noise(1600 * 1200, 1);
    const DWord base = info.uiImageBufBase;
    StdoutCapture cap;
    VX3260_LoadImageArea_API(img.data(), base, 0, 0, 1600, 1200);
    VX3260_DisplayArea_API(0, 0, 1600, 1200, 2, base, 1);
    EXPECT_EQ(cap.take(), "Refreshing (0, 0, 1600, 1200) with mode 2 ... \r\n");
    // A chunk holds 38 rows of 1600 bytes, or 60800 bytes. 31 chunks cover 1178 rows and the last
    // one carries the remaining 22.
    EXPECT_EQ(count(emu::op::write_mem), 32u);
    EXPECT_EQ(mem(base, img.size()), img);
    // Mode 2 renders 16 levels: the top nibble, replicated.
    const auto panel = ctl->panel();
    // Samples the first pixel, the first pixel of the second chunk and the last pixel. A grey
    // value of 0xA7 must show as 0xAA.
    for (std::size_t i : {std::size_t{0}, std::size_t{1600 * 38}, img.size() - 1})
        EXPECT_EQ(panel[i], (img[i] & 0xF0) | (img[i] >> 4)) << i;
}

TEST_F(WithController, RectangleOnAnotherPanelWidthGoesByLoadImage) {
    start(1872, 1404);
    Bytes img = noise(1600 * 1200, 2);
    const DWord base = info.uiImageBufBase, x = 100, y = 50;
    StdoutCapture cap;
    VX3260_LoadImageArea_API(img.data(), base, x, y, 1600, 1200);
    EXPECT_EQ(cap.take(), "");
    EXPECT_EQ(count(emu::op::load_img), 32u);
    EXPECT_EQ(count(emu::op::write_mem), 0u);
    // Rows 37 and 38 lie on either side of the first chunk boundary, where a wrong start row would
    // show. Row 0 belongs at 50 * 1872 + 100 = 93700 bytes past the base.
    for (DWord r : {DWord{0}, DWord{37}, DWord{38}, DWord{1199}}) {
        SCOPED_TRACE(r);
        EXPECT_EQ(mem(base + (y + r) * 1872 + x, 1600),
                  Bytes(img.begin() + 1600 * r, img.begin() + 1600 * (r + 1)));
    }
    // The bytes just left and right of the first row must stay zero, which shows that the row was
    // neither shifted nor too wide.
    EXPECT_EQ(mem(base + y * 1872 + x - 1, 1), Bytes{0});
    EXPECT_EQ(mem(base + y * 1872 + x + 1600, 1), Bytes{0});
}

TEST_F(WithController, WideRectanglesAroundTheLoadImageLimit) {
    // 2048 still takes the load-image command; 2049 goes by memory writes,
    // each chunk one run from its first row's panel position.
    start(2400, 1000);
    const DWord base = info.uiImageBufBase, x = 8, y = 4, h = 70;
    Bytes a = noise(2048 * h, 3);
    VX3260_LoadImageArea_API(a.data(), base, x, y, 2048, h);
    // 30 rows of 2048 are 61440 bytes, while 30 rows of 2049 would be 61470, and the wider case
    // below gets 29 rows per chunk.
    EXPECT_EQ(count(emu::op::load_img), 3u); // 30 + 30 + 10 rows
    for (DWord r : {DWord{0}, DWord{29}, DWord{30}, DWord{69}})
        EXPECT_EQ(mem(base + (y + r) * 2400 + x, 2048),
                  Bytes(a.begin() + 2048 * r, a.begin() + 2048 * (r + 1)));

    // Both halves of the test share one controller, so the log is emptied to keep the first load
    // out of the second count.
    ctl->clear_log();
    Bytes b = noise(2049 * h, 4);
    VX3260_LoadImageArea_API(b.data(), base, x, y, 2049, h);
    EXPECT_EQ(count(emu::op::write_mem), 3u); // 29 + 29 + 12 rows
    const DWord firstRows[] = {0, 29, 58};
    for (std::size_t k = 0; k < 3; ++k) {
        const DWord i = firstRows[k], rows = std::min<DWord>(29, h - i);
        // The chunk at row 29 starts at 8 + 2400 * 33 = 79208. The one before it starts at 9608
        // and is 59421 bytes long, ending at 69029, so the runs don't overlap and each can be
        // compared whole.
        EXPECT_EQ(mem(base + x + 2400 * (y + i), std::size_t{2049} * rows),
                  Bytes(b.begin() + 2049 * i, b.begin() + 2049 * (i + rows)));
    }
}

TEST_F(WithController, FailingChunkIsDumpedAndTheOtherChunksStillLand) {
    start(1600, 1200);
    ctl->add_fault(status_fault(4, emu::op::write_mem));
    Bytes img = noise(1600 * 1200, 5);
    const DWord base = info.uiImageBufBase;
    StdoutCapture cap;
    VX3260_LoadImageArea_API(img.data(), base, 0, 0, 1600, 1200);
    const std::string out = cap.take();
    EXPECT_EQ(out.size(), 255u);
    EXPECT_EQ(out, std::string(reinterpret_cast<const char*>(sense_buffer), 255));
    EXPECT_EQ(count(emu::op::write_mem), 32u);
    // The status reflects the last command, not the worst one: the chunks after the failed one
    // succeeded and set it back to 0.
    EXPECT_EQ(status, 0);
    const std::size_t chunk = 1600 * 38;
    // The fresh buffer still reads as zero where the failed chunk belonged, so nothing of it was
    // stored.
    EXPECT_EQ(mem(base + 3 * chunk, chunk), Bytes(chunk, 0)); // the failed one
    EXPECT_EQ(mem(base, 3 * chunk), Bytes(img.begin(), img.begin() + 3 * chunk));
    EXPECT_EQ(mem(base + 4 * chunk, img.size() - 4 * chunk),
              Bytes(img.begin() + 4 * chunk, img.end()));
}

TEST_F(WithController, FlashEraseWriteReadBackEquals) {
    start();
    const DWord at = 0x40000, n = 100000;
    std::memset(ctl->flash().data() + at, 0x00, 0x40000); // old contents
    Bytes data = noise(n, 6);
    StdoutCapture cap;
    VX3260_EraseSFI(at, n);
    VX3260_WriteSFI(at, n, data.data());
    // Filled with a pattern so that bytes the read skips don't pass for data.
    Bytes back(n, 0xAA);
    VX3260_ReadSFI(at, n, back.data());
    EXPECT_EQ(cap.take(), "");
    EXPECT_EQ(back, data);
    const auto flash = ctl->flash();
    EXPECT_EQ(Bytes(flash.begin() + at, flash.begin() + at + n), data);
    // The old contents here were 0x00, so 0xFF proves that the erase reached past the data while
    // the write stopped at its end.
    EXPECT_EQ(flash[at + n], 0xFF); // erased, not written
    EXPECT_EQ(count(emu::op::write_page), 4u);
    EXPECT_EQ(count(emu::op::read_page), 4u);
}

TEST_F(WithController, EraseBeyondTheFlashFailsOnlyThatBlock) {
    start();
    const DWord size = static_cast<DWord>(ctl->flash().size());
    std::memset(ctl->flash().data() + size - 0x20000, 0x00, 0x20000);
    StdoutCapture cap;
    // The range covers two blocks of 0x20000: the last one in the flash and one that starts right
    // at its end. Only the second can fail.
    VX3260_EraseSFI(size - 0x20000, 0x40000);
    EXPECT_EQ(cap.take(), "\nErase Flash failed!\n");
    EXPECT_EQ(count(emu::op::erase_block), 2u);
    EXPECT_EQ(ctl->flash()[size - 1], 0xFF);
    // The failing block came last, so its status is the one left behind.
    EXPECT_EQ(status, 2);
}

using WithControllerDeathTest = WithController;

TEST_F(WithControllerDeathTest, DisconnectedControllerEndsTheRunAtTheNextCommand) {
    start();
    // Zero further commands are served, so the very next request fails. The call is made in a
    // child, which inherits the attached controller.
    ctl->disconnect_after(0);
    const std::string out = ::testing::TempDir() + "vx_disconnected.txt";
    EXPECT_EXIT(
        {
            if (!freopen(out.c_str(), "wb", stdout))
                _exit(99);
            VX3260_DisplayArea_API(0, 0, 10, 10, 2, info.uiImageBufBase, 1);
        },
        ::testing::ExitedWithCode(1), "");
    FILE* f = fopen(out.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    char buf[64] = {};
    const std::size_t n = fread(buf, 1, sizeof buf - 1, f);
    fclose(f);
    // Built with the count that was read, so embedded zeros would count as a difference. The
    // message is 35 characters, and extra output would show within the 63 that fit.
    EXPECT_EQ(std::string(buf, n), "Sending SCSI Command failed: 0x94\r\n");
}

} // namespace
