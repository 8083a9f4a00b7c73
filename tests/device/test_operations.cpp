// Device operations against a scripted handler: what each sends, how replies
// are converted and exactly what is printed.
#include <array>
#include <numeric>
#include <string>

#include "sg_script.h"

namespace {

using vxtest::be32;
using vxtest::Bytes;
using vxtest::Request;
using vxtest::StdoutCapture;

// Fixture for the device operations. A test sets rec.reply to decide how requests complete, runs
// an operation, then checks rec.log, the global status and the captured stdout.
class Operations : public vxtest::Connection {
  protected:
    // Every request of the next calls completes with CHECK CONDITION.
    void fail_all() {
        // The handler returns 0 even for a failure, so the error shows in the header's status and
        // sense bytes and not in the return value.
        rec.reply = [](sg_io_hdr_t& h, std::size_t) {
            vxtest::check_condition(h, vxtest::kSense);
            return 0;
        };
    }
    // Replies to from-device requests with `bytes`.
    void reply_with(Bytes bytes) {
        // The bytes are captured by value because the handler runs after this method has returned
        // and its parameter is gone.
        rec.reply = [bytes](sg_io_hdr_t& h, std::size_t) {
            // The copy stops at the shorter of reply and transfer, so a long reply cannot overrun
            // the caller's buffer and a short one leaves the rest as it was. The direction is not
            // tested here, so install this reply just before operations that read.
            std::memcpy(h.dxferp, bytes.data(), std::min<std::size_t>(bytes.size(), h.dxfer_len));
            return 0;
        };
    }
    // The 255 bytes a sense dump must print right now.
    static std::string sense_dump() {
        // The explicit length keeps zero bytes in the string. Call this after the operation under
        // test, since it reads sense_buffer as it stands at that moment.
        return std::string(reinterpret_cast<const char*>(sense_buffer), 255);
    }
};

// ---- operation pattern: sense dump -------------------------------------------------------

struct FailingOp {
    // One operation with the opcode its request must carry. That opcode is not the first CDB byte:
    // a memory write starts with 0xFE and holds its 0xA5 at index 6.
    const char* name;
    std::function<void()> run;
    Byte opcode;
};

TEST_F(Operations, NonZeroStatusDumpsExactly255RawSenseBytesAndNothingElse) {
    // Static storage lets the lambdas below use these objects without capturing them, and keeps
    // the pointers they pass valid.
    static DWord reg = 0;
    static Byte mem[16];
    static TempArg temp;
    static SystemInfo info;
    const std::vector<FailingOp> ops = {
        {"Inquiry", [] { VX3260_Inquiry_API(); }, 0x00},
        {"SysInfo", [] { VX3260_SysInfo_API(&info); }, 0x80},
        {"MemRead", [] { VX3260_MemRead_API(0x100, 16, mem); }, 0x81},
        {"MemWrite", [] { VX3260_MemWrite_API(0x100, 16, mem); }, 0xA5},
        {"RegRead", [] { VX3260_RegRead_API(0x1800110C, &reg); }, 0x83},
        {"RegWrite", [] { VX3260_RegWrite_API(0x1800110C, &reg); }, 0x84},
        {"TempGet",
         [] {
             // The record is filled again on each run because both temperature entries share it
             // and a transfer can overwrite it.
             temp = {0, 0x7E};
             VX3260_TempCtrl_API(&temp);
         },
         0xA4},
        {"TempSet",
         [] {
             temp = {1, 30};
             VX3260_TempCtrl_API(&temp);
         },
         0xA4},
        {"Display", [] { VX3260_DisplayArea_API(0, 0, 16, 16, 2, 0x1000, 1); }, 0x94},
    };
    fail_all();
    for (const auto& op : ops) {
        SCOPED_TRACE(op.name);
        // Stale bytes past what the controller writes are dumped as well.
        std::memset(sense_buffer, 0xAB, sizeof sense_buffer);
        // Emptying the log makes index 0 the request of this operation, which the checks below
        // rely on.
        rec.log.clear();
        StdoutCapture cap;
        op.run();
        const std::string out = cap.take();
        ASSERT_EQ(out.size(), 255u);
        // The expected dump is the scripted sense data padded to 255 bytes with the 0xAB fill. A
        // dump that stopped at the last valid sense byte, or cleared the buffer first, would
        // differ.
        Bytes expected = vxtest::kSense;
        expected.resize(255, 0xAB);
        EXPECT_EQ(out, std::string(expected.begin(), expected.end()));
        // 2 is the SCSI status code for CHECK CONDITION.
        EXPECT_EQ(status, 2);
        // Exactly one request per operation: a failure triggers neither a retry nor a separate
        // command to fetch the sense data.
        ASSERT_EQ(rec.log.size(), 1u);
        EXPECT_EQ(rec.log[0].opcode(), op.opcode);
        EXPECT_EQ(rec.log[0].mx_sb_len, 255u);
    }
    // SysInfo was among the failed operations, so the panel size must not have been taken from its
    // record.
    EXPECT_EQ(gulPanelW, 0u);
    EXPECT_EQ(gulPanelH, 0u);
}

TEST_F(Operations, InquiryOffersTheWholeDataBufferAndPrintsNothing) {
    StdoutCapture cap;
    VX3260_Inquiry_API();
    EXPECT_EQ(cap.take(), "");
    ASSERT_EQ(rec.log.size(), 1u);
    EXPECT_EQ(rec.log[0].dxferp, data_buffer);
    EXPECT_EQ(rec.log[0].dxfer_len, 62464u);
    EXPECT_EQ(status, 0);
}

// ---- system information ------------------------------------------------------------------

Bytes sysinfo_reply() {
    // 128 bytes are 32 words: the first 29 (116 bytes) get converted, and the last 12 bytes are a
    // tail that must arrive untouched.
    Bytes r(128);
    // Word k carries 0x0k0k0k0k-ish distinct bytes so a missed word shows.
    for (std::size_t k = 0; k < 29; ++k) {
        // For k = 1 the bytes are 81 01 5A C1, so the converted word is 0x81015AC1. The four bytes
        // of a word differ, which exposes a missing or partial swap.
        r[4 * k + 0] = static_cast<Byte>(0x80 + k);
        r[4 * k + 1] = static_cast<Byte>(k);
        r[4 * k + 2] = 0x5A;
        r[4 * k + 3] = static_cast<Byte>(0xC0 + k);
    }
    // Big-endian values: 0x400 is 1024, 0x300 is 768, and the buffer address is 0x123456.
    const Byte width[] = {0x00, 0x00, 0x04, 0x00}, height[] = {0x00, 0x00, 0x03, 0x00},
               base[] = {0x00, 0x12, 0x34, 0x56};
    // These copies must come after the loop, which would otherwise overwrite them. Offsets 16, 20
    // and 28 are words 4, 5 and 7 of the record.
    std::copy(std::begin(width), std::end(width), r.begin() + 16);
    std::copy(std::begin(height), std::end(height), r.begin() + 20);
    std::copy(std::begin(base), std::end(base), r.begin() + 28);
    for (std::size_t i = 116; i < 128; ++i)
        r[i] = static_cast<Byte>(0xE0 + i - 116);
    return r;
}

TEST_F(Operations, SystemInformationConverts29WordsAndLeavesTheTailAsReceived) {
    const Bytes reply = sysinfo_reply();
    reply_with(reply);
    SystemInfo info;
    // The 0xEE fill occurs nowhere in the reply's tail, so a byte there that the transfer missed
    // would fail the comparison at the end.
    std::memset(&info, 0xEE, sizeof info);
    StdoutCapture cap;
    VX3260_SysInfo_API(&info);
    // The sizes are printed in decimal, but the address is printed in hexadecimal without a
    // prefix.
    EXPECT_EQ(cap.take(), "Panel Width: 1024\nPanel Height: 768\nImage buffer address: 123456\n");
    EXPECT_EQ(gulPanelW, 1024u);
    EXPECT_EQ(gulPanelH, 768u);
    EXPECT_EQ(info.uiImageBufBase, 0x123456u);
    ASSERT_EQ(rec.log.size(), 1u);
    // The reply lands directly in the caller's record, so the conversion to host order happens in
    // place.
    EXPECT_EQ(rec.log[0].dxferp, &info);
    EXPECT_EQ(rec.log[0].dxfer_len, 128u);

    DWord words[29];
    std::memcpy(words, &info, sizeof words);
    for (std::size_t k = 0; k < 29; ++k)
        EXPECT_EQ(words[k], be32(&reply[4 * k])) << "word " << k;
    // Byte offsets 36, 76 and 112 are words 9, 19 and 28. The last is the final converted word, so
    // these checks pin the struct layout as well as the end of the conversion.
    EXPECT_EQ(info.uiModeNo, be32(&reply[36]));
    EXPECT_EQ(info.uiWbfSFIAddr, be32(&reply[76]));
    EXPECT_EQ(info.uiReserved[8], be32(&reply[112]));
    EXPECT_EQ(std::memcmp(reinterpret_cast<Byte*>(&info) + 116, &reply[116], 12), 0);
}

TEST_F(Operations, FailedSystemInformationKeepsTheRecordAsTransferredAndTheGlobalsZero) {
    const Bytes reply = sysinfo_reply();
    // This handler delivers the full data and then reports a failure, which separates "data
    // arrived" from "command succeeded".
    rec.reply = [reply](sg_io_hdr_t& h, std::size_t) {
        std::memcpy(h.dxferp, reply.data(), 128);
        vxtest::check_condition(h, vxtest::kSense);
        return 0;
    };
    SystemInfo info;
    StdoutCapture cap;
    VX3260_SysInfo_API(&info);
    // A length of exactly 255 leaves no room for the panel lines, so the dump replaces the normal
    // output.
    EXPECT_EQ(cap.take().size(), 255u);
    // The record still holds the wire bytes: the conversion runs after success, and a caller must
    // not read the fields as host values after a failure.
    EXPECT_EQ(std::memcmp(&info, reply.data(), 128), 0);
    EXPECT_EQ(gulPanelW, 0u);
    EXPECT_EQ(gulPanelH, 0u);
}

// ---- memory, registers, temperature ------------------------------------------------------

TEST_F(Operations, MemoryMovesTheCallersBytesInPlaceUnchanged) {
    Bytes src = {1, 2, 3, 0xFE, 0xFF};
    VX3260_MemWrite_API(0x00ABCDEF, 5, src.data());
    ASSERT_EQ(rec.log.size(), 1u);
    EXPECT_EQ(rec.log[0].dxferp, src.data());
    EXPECT_EQ(rec.log[0].out, src);
    // The address sits big-endian in bytes 2 to 5, the opcode in byte 6 and the length big-endian
    // in bytes 7 and 8, here 0x0005.
    EXPECT_EQ(rec.log[0].cdb,
              (Bytes{0xFE, 0, 0x00, 0xAB, 0xCD, 0xEF, 0xA5, 0, 5, 0, 0, 0, 0, 0, 0, 0}));

    reply_with({9, 8, 7, 6});
    Byte dst[4] = {};
    VX3260_MemRead_API(0x10, 4, dst);
    // The log was not cleared after the write, so the read is entry 1.
    EXPECT_EQ(rec.log[1].dxferp, dst);
    EXPECT_EQ(rec.log[1].direction, SG_DXFER_FROM_DEV);
    EXPECT_EQ(Bytes(dst, dst + 4), (Bytes{9, 8, 7, 6}));
}

TEST_F(Operations, MemoryOfLengthZeroSendsTheCommandWithNoData) {
    Byte buf[1] = {0x55};
    // Unlike the flash operations and a zero-height image load, a memory access of length zero
    // still issues its command.
    VX3260_MemRead_API(0x20, 0, buf);
    VX3260_MemWrite_API(0x20, 0, buf);
    ASSERT_EQ(rec.log.size(), 2u);
    for (const auto& r : rec.log) {
        EXPECT_EQ(r.cdb[7], 0);
        EXPECT_EQ(r.cdb[8], 0);
        EXPECT_EQ(r.dxfer_len, 0u);
    }
    EXPECT_EQ(buf[0], 0x55);
}

TEST_F(Operations, RegisterReadTurnsTheBigEndianReplyIntoHostOrder) {
    reply_with({0x12, 0x34, 0x56, 0x78});
    DWord v = 0;
    StdoutCapture cap;
    VX3260_RegRead_API(0x1800110C, &v);
    EXPECT_EQ(cap.take(), "");
    EXPECT_EQ(v, 0x12345678u);
    EXPECT_EQ(rec.log[0].dxfer_len, 4u);
}

TEST_F(Operations, FailedRegisterReadLeavesTheReceivedBytesUnconverted) {
    rec.reply = [](sg_io_hdr_t& h, std::size_t) {
        const Byte wire[] = {0x12, 0x34, 0x56, 0x78};
        std::memcpy(h.dxferp, wire, 4);
        vxtest::check_condition(h, vxtest::kSense);
        return 0;
    };
    DWord v = 0;
    StdoutCapture cap;
    VX3260_RegRead_API(0x1800110C, &v);
    // Taking the output discards the sense dump, which other tests check.
    cap.take();
    const Byte wire[] = {0x12, 0x34, 0x56, 0x78};
    EXPECT_EQ(std::memcmp(&v, wire, 4), 0);
}

TEST_F(Operations, RegisterWriteSendsBigEndianAndKeepsTheCallersValue) {
    DWord v = 0x12345678;
    VX3260_RegWrite_API(0x18001234, &v);
    EXPECT_EQ(v, 0x12345678u);
    ASSERT_EQ(rec.log.size(), 1u);
    EXPECT_EQ(rec.log[0].out, (Bytes{0x12, 0x34, 0x56, 0x78}));
    // The sent buffer must be a separate copy: swapping inside the caller's variable would break
    // the promise that its value is kept.
    EXPECT_NE(rec.log[0].dxferp, &v);
    EXPECT_EQ(rec.log[0].direction, SG_DXFER_TO_DEV);
}

struct TempCase {
    TempArg arg;
    Bytes reply;
    const char* printed;
};

// The get case prints the first reply byte as unsigned, so 0xC8 gives 200. The set case prints the
// requested value, 25, although the reply is 0x1A 0x33, so that value has to be saved before the
// transfer overwrites the record. A first byte of 2 also counts as a set.
TEST_F(Operations, TemperatureReadsOrForcesAndSaysWhich) {
    const TempCase cases[] = {
        {{0x00, 0x7E}, {0x1A, 0x00}, "Get temperature: 26\n"},
        {{0x00, 0x7E}, {0xC8, 0x00}, "Get temperature: 200\n"},
        {{0x01, 25},
         {0x1A, 0x33},
         "Set temperature, now forced as 25\r\nPlease read temperature again to check it.\r\n"},
        {{0x02, 0xF0},
         {0x00, 0x00},
         "Set temperature, now forced as 240\r\nPlease read temperature again to check it.\r\n"},
    };
    for (const auto& c : cases) {
        rec.log.clear();
        reply_with(c.reply);
        // A fresh copy is passed because the reply overwrites it, while c.arg stays intact for the
        // CDB checks.
        TempArg arg = c.arg;
        StdoutCapture cap;
        VX3260_TempCtrl_API(&arg);
        EXPECT_EQ(cap.take(), c.printed);
        ASSERT_EQ(rec.log.size(), 1u);
        EXPECT_EQ(rec.log[0].cdb[7], c.arg.ucSetTemp);
        EXPECT_EQ(rec.log[0].cdb[8], c.arg.ucTempVal);
        EXPECT_EQ(rec.log[0].dxferp, &arg);
        EXPECT_EQ(rec.log[0].dxfer_len, 2u);
        EXPECT_EQ(arg.ucSetTemp, c.reply[0]); // the reply overwrote the record
    }
}

// ---- display refresh ---------------------------------------------------------------------

TEST_F(Operations, RefreshSendsDisplayArgBigEndianAndPrintsTheArea) {
    StdoutCapture cap;
    VX3260_DisplayArea_API(0, 0, 1600, 1200, 2, 0x00123456, 1);
    EXPECT_EQ(cap.take(), "Refreshing (0, 0, 1600, 1200) with mode 2 ... \r\n");
    ASSERT_EQ(rec.log.size(), 1u);
    const Bytes& a = rec.log[0].out;
    ASSERT_EQ(a.size(), 28u);
    // The wire order differs from the argument order: address and mode come first, then the area,
    // then the last argument. Seven words make the 28 bytes.
    const DWord expected[] = {0x00123456, 2, 0, 0, 1600, 1200, 1};
    for (std::size_t k = 0; k < 7; ++k)
        EXPECT_EQ(be32(&a[4 * k]), expected[k]) << "field " << k;
}

// ---- image area load ---------------------------------------------------------------------

Bytes picture(DWord w, DWord h) {
    // Widening w first makes the product a size_t, so it is not computed in 32 bits.
    Bytes p(std::size_t{w} * h);
    for (std::size_t i = 0; i < p.size(); ++i)
        p[i] = static_cast<Byte>(i * 7 + i / 251);
    return p;
}

// A chunk holds as many whole rows as fit in 61440 bytes: 61440 / 1600 gives 38 rows, or 60800
// bytes. 1200 rows are 31 chunks of 38 plus one of 22. As the picture is as wide as the panel, its
// rows are contiguous in device memory and one linear write can cover several.
TEST_F(Operations, PanelWideRectangleGoesByMemoryWritesIn38RowChunks) {
    gulPanelW = 1600;
    Bytes img = picture(1600, 1200);
    const DWord base = 0x00100000, x = 0, y = 0;
    VX3260_LoadImageArea_API(img.data(), base, x, y, 1600, 1200);
    ASSERT_EQ(rec.log.size(), 32u);
    for (std::size_t k = 0; k < 32; ++k) {
        SCOPED_TRACE(k);
        const Request& r = rec.log[k];
        const DWord rows = k < 31 ? 38 : 22;
        EXPECT_EQ(r.opcode(), 0xA5);
        // Each chunk's address moves on by 38 panel rows, 60800 bytes.
        EXPECT_EQ(be32(&r.cdb[2]), base + x + 1600 * (y + 38 * k));
        EXPECT_EQ((DWord{r.cdb[7]} << 8 | r.cdb[8]), rows * 1600);
        // Sent in place from the caller's picture.
        EXPECT_EQ(r.dxferp, img.data() + 1600 * 38 * k);
        EXPECT_EQ(r.dxfer_len, rows * 1600);
    }
    EXPECT_EQ(rec.log[0].dxfer_len, 60800u);
    EXPECT_EQ(rec.log[31].dxfer_len, 35200u);
}

// With a panel of another width the rows are not contiguous in device memory, so the load command
// carries the rectangle itself: five big-endian words (20 bytes), then the pixels. The base
// address stays fixed and y advances by 38 per chunk.
TEST_F(Operations, OtherPanelWidthGoesByLoadImageWithRowSteps) {
    gulPanelW = 1872;
    Bytes img = picture(1600, 1200);
    const DWord base = 0x00200000, x = 16, y = 40;
    StdoutCapture cap;
    VX3260_LoadImageArea_API(img.data(), base, x, y, 1600, 1200);
    EXPECT_EQ(cap.take(), "");
    ASSERT_EQ(rec.log.size(), 32u);
    for (std::size_t k = 0; k < 32; ++k) {
        SCOPED_TRACE(k);
        const Request& r = rec.log[k];
        const DWord rows = k < 31 ? 38 : 22;
        EXPECT_EQ(r.opcode(), 0xA2);
        ASSERT_EQ(r.out.size(), 20 + rows * 1600);
        EXPECT_EQ(be32(&r.out[0]), base);
        EXPECT_EQ(be32(&r.out[4]), x);
        EXPECT_EQ(be32(&r.out[8]), y + 38 * k);
        EXPECT_EQ(be32(&r.out[12]), 1600u);
        EXPECT_EQ(be32(&r.out[16]), rows);
        EXPECT_TRUE(std::equal(r.out.begin() + 20, r.out.end(), img.begin() + 1600 * 38 * k));
    }
    EXPECT_EQ(rec.log[0].out.size(), 60820u);
    EXPECT_EQ(rec.log[31].out.size(), 35220u);
}

struct WidthCase {
    DWord panelW, ldW, ldH;
    Byte opcode;
    DWord rowsPerChunk;
    DWord transferBytes; // of a full chunk
};

// Memory writes are used when the width equals the panel's or exceeds 2048, otherwise the load
// command with its 20 extra bytes. Width 2048 on a 1600 panel gives 61440 / 2048 = 30 rows and
// 61460 bytes; width 2049 switches path, with 29 rows and 59421 bytes. The last two cases cover
// the extremes, 61440 rows of one pixel and one row of 61440.
TEST_F(Operations, WidthChoosesThePathAndTheRowsPerChunk) {
    const WidthCase cases[] = {
        {1600, 2048, 100, 0xA2, 30, 61460},   {1600, 2049, 100, 0xA5, 29, 59421},
        {2200, 2100, 100, 0xA5, 29, 60900},   {2048, 2048, 100, 0xA5, 30, 61440},
        {1600, 1, 61441, 0xA2, 61440, 61460}, {1600, 61440, 2, 0xA5, 1, 61440},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "panel " << c.panelW << " width " << c.ldW);
        rec.log.clear();
        gulPanelW = c.panelW;
        Bytes img = picture(c.ldW, c.ldH);
        const DWord x = 3, y = 5, base = 0x1000;
        VX3260_LoadImageArea_API(img.data(), base, x, y, c.ldW, c.ldH);
        // Division rounded up: 100 rows at 30 per chunk give 4 chunks, the last with 10 rows.
        const std::size_t chunks = (c.ldH + c.rowsPerChunk - 1) / c.rowsPerChunk;
        ASSERT_EQ(rec.log.size(), chunks);
        for (std::size_t k = 0; k < chunks; ++k) {
            const Request& r = rec.log[k];
            EXPECT_EQ(r.opcode(), c.opcode);
            const DWord i = static_cast<DWord>(k * c.rowsPerChunk);
            const DWord rows = std::min(c.rowsPerChunk, c.ldH - i);
            if (c.opcode == 0xA5)
                EXPECT_EQ(be32(&r.cdb[2]), base + x + c.panelW * (y + i));
            else
                EXPECT_EQ(be32(&r.out[8]), y + i);
            EXPECT_EQ(r.dxfer_len, (c.opcode == 0xA2 ? 20 : 0) + rows * c.ldW);
        }
        EXPECT_EQ(rec.log[0].dxfer_len, c.transferBytes);
    }
}

TEST_F(Operations, UnusableWidthIsRefusedWithoutSendingAnything) {
    gulPanelW = 1600;
    Bytes img(16);
    for (const DWord w : {DWord{0}, DWord{61441}, DWord{0xFFFFFFFF}}) {
        // The value 7 is a marker: a refusal must leave status alone, so a caller cannot detect it
        // there.
        status = 7;
        StdoutCapture cap;
        VX3260_LoadImageArea_API(img.data(), 0x1000, 0, 0, w, 1);
        EXPECT_EQ(cap.take(), "Load image refused: width " + std::to_string(w) +
                                  " is outside 1..61440 pixels\n");
        EXPECT_EQ(status, 7);
    }
    StdoutCapture cap;
    // A height of zero with a valid width is not an error: nothing is printed or sent.
    VX3260_LoadImageArea_API(img.data(), 0x1000, 0, 0, 16, 0);
    EXPECT_EQ(cap.take(), "");
    // The log was never cleared, so this covers the refused widths too.
    EXPECT_TRUE(rec.log.empty());
}

TEST_F(Operations, FailingChunkIsReportedAndTheRestStillGoes) {
    for (const DWord panel : {DWord{1600}, DWord{1872}}) {
        SCOPED_TRACE(panel);
        gulPanelW = panel;
        rec.log.clear();
        rec.reply = [](sg_io_hdr_t& h, std::size_t idx) {
            if (idx == 3)
                vxtest::check_condition(h, vxtest::kSense);
            return 0;
        };
        Bytes img = picture(1600, 1200);
        StdoutCapture cap;
        VX3260_LoadImageArea_API(img.data(), 0x1000, 0, 0, 1600, 1200);
        // Exactly one dump appears, and it still matches sense_buffer after the 28 later chunks,
        // so successful requests must not alter that buffer.
        EXPECT_EQ(cap.take(), sense_dump());
        EXPECT_EQ(rec.log.size(), 32u);
        EXPECT_EQ(status, 0); // the last chunk's
        // Now the final chunk fails, which is the case where status does keep the error.
        rec.reply = [](sg_io_hdr_t& h, std::size_t idx) {
            if (idx == 31)
                vxtest::check_condition(h, vxtest::kSense);
            return 0;
        };
        // The index given to the handler is the position in the log, so clearing it makes 31 the
        // last chunk again.
        rec.log.clear();
        StdoutCapture cap2;
        VX3260_LoadImageArea_API(img.data(), 0x1000, 0, 0, 1600, 1200);
        cap2.take();
        EXPECT_EQ(status, 2);
    }
}

// ---- serial flash ------------------------------------------------------------------------

class Flash : public Operations {
  protected:
    void SetUp() override {
        Operations::SetUp();
        std::memset(&info_, 0, sizeof info_);
        info_.uiImageBufBase = 0x00400000;
        // The flash operations find their staging address through this global, so it must be set
        // before any of them runs. It points into the fixture, which outlives the test body.
        Sys_info = &info_;
    }
    SystemInfo info_;
};

TEST_F(Flash, ZeroSizeSendsNothing) {
    Byte buf[1] = {};
    VX3260_EraseSFI(0x1000, 0);
    VX3260_ReadSFI(0x1000, 0, buf);
    VX3260_WriteSFI(0x1000, 0, buf);
    EXPECT_TRUE(rec.log.empty());
}

// The block count is the size divided by 0x20000, rounded up, so 0x20001 bytes take two blocks.
// The start address is passed on without being aligned down: 0x123 steps to 0x20123 and 0x40123.
// Even a one-byte erase names a full block.
TEST_F(Flash, EraseCoversWholeBlocksFromTheGivenAddress) {
    struct {
        DWord addr, size;
        std::size_t blocks;
    } cases[] = {{0x1000, 0x20001, 2}, {0x0, 0x20000, 1}, {0x40000, 1, 1}, {0x123, 0x60000, 3}};
    for (const auto& c : cases) {
        rec.log.clear();
        VX3260_EraseSFI(c.addr, c.size);
        ASSERT_EQ(rec.log.size(), c.blocks);
        for (std::size_t i = 0; i < c.blocks; ++i) {
            const Request& r = rec.log[i];
            EXPECT_EQ(r.opcode(), 0x96);
            ASSERT_EQ(r.out.size(), 8u);
            EXPECT_EQ(be32(&r.out[0]), c.addr + i * 0x20000);
            EXPECT_EQ(be32(&r.out[4]), 0x20000u);
        }
    }
}

TEST_F(Flash, ReadStagesPagesThroughTheImageBuffer) {
    // Each memory read answers with bytes naming the page it follows.
    rec.reply = [this](sg_io_hdr_t& h, std::size_t idx) {
        // The request is logged before the handler runs, so rec.log[idx] is the current one. Page
        // and memory commands alternate, so idx / 2 is the page number and the fill runs from 0x10
        // to 0x13.
        if (rec.log[idx].opcode() == 0x81)
            std::memset(h.dxferp, static_cast<int>(0x10 + idx / 2), h.dxfer_len);
        return 0;
    };
    Bytes host(100000, 0);
    VX3260_ReadSFI(0x00010000, 100000, host.data());
    ASSERT_EQ(rec.log.size(), 8u);
    // 100000 bytes are three pages of 32768 plus 1696.
    const DWord lengths[] = {32768, 32768, 32768, 1696};
    for (std::size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        const Request& page = rec.log[2 * i];
        const Request& read = rec.log[2 * i + 1];
        EXPECT_EQ(page.opcode(), 0x97);
        ASSERT_EQ(page.out.size(), 12u);
        EXPECT_EQ(be32(&page.out[0]), 0x00010000 + i * 0x8000);
        // The same staging address serves each page, so a page must be read out before the next
        // page command replaces it.
        EXPECT_EQ(be32(&page.out[4]), 0x00400000u);
        EXPECT_EQ(be32(&page.out[8]), lengths[i]);
        EXPECT_EQ(read.opcode(), 0x81);
        EXPECT_EQ(be32(&read.cdb[2]), 0x00400000u);
        EXPECT_EQ((DWord{read.cdb[7]} << 8 | read.cdb[8]), lengths[i]);
        EXPECT_EQ(read.dxferp, host.data() + i * 32768);
    }
    EXPECT_EQ(host[0], 0x10);
    EXPECT_EQ(host[32768], 0x11);
    EXPECT_EQ(host[65536], 0x12);
    EXPECT_EQ(host[98304], 0x13);
    EXPECT_EQ(host[99999], 0x13);
}

TEST_F(Flash, WriteStagesEachPageBeforeProgrammingIt) {
    Bytes data = picture(0x8000, 1);
    VX3260_WriteSFI(0x00020000, 0x8000, data.data());
    ASSERT_EQ(rec.log.size(), 2u);
    EXPECT_EQ(rec.log[0].opcode(), 0xA5);
    EXPECT_EQ(be32(&rec.log[0].cdb[2]), 0x00400000u);
    EXPECT_EQ(rec.log[0].out, data);
    EXPECT_EQ(rec.log[1].opcode(), 0x98);
    // Three big-endian words: flash address 0x00020000, staging address 0x00400000 and length
    // 0x8000.
    EXPECT_EQ(rec.log[1].out,
              (Bytes{0x00, 0x02, 0x00, 0x00, 0x00, 0x40, 0x00, 0x00, 0x00, 0x00, 0x80, 0x00}));

    rec.log.clear();
    Bytes more = picture(100000, 1);
    VX3260_WriteSFI(0x0, 100000, more.data());
    ASSERT_EQ(rec.log.size(), 8u);
    // Entries 6 and 7 are the fourth page: the memory write of the last 1696 bytes, then its
    // program command at 0x18000, which is 98304.
    EXPECT_EQ(rec.log[6].out, Bytes(more.begin() + 98304, more.end()));
    EXPECT_EQ(be32(&rec.log[7].out[0]), 0x18000u);
    EXPECT_EQ(be32(&rec.log[7].out[8]), 1696u);
}

TEST_F(Flash, FailedFlashCommandPrintsItsOwnLineAndTheRangeGoesOn) {
    struct {
        std::function<void()> run;
        const char* line;
    } cases[] = {
        {[] { VX3260_EraseSFI(0, 0x60000); }, "\nErase Flash failed!\n"},
        {[] {
             static Byte buf[0x18000];
             VX3260_ReadSFI(0, sizeof buf, buf);
         },
         "\nRead Flash failed!\n"},
        {[] {
             static Byte buf[0x18000];
             VX3260_WriteSFI(0, sizeof buf, buf);
         },
         "\nWrite Flash failed!\n"},
    };
    // Only the first flash command of each range fails.
    bool failed = false;
    // The flag is captured by reference so that the loop below can re-arm the failure for each
    // case. Memory requests succeed throughout.
    rec.reply = [this, &failed](sg_io_hdr_t& h, std::size_t idx) {
        const Byte op = rec.log[idx].opcode();
        if ((op == 0x96 || op == 0x97 || op == 0x98) && !failed) {
            failed = true;
            vxtest::check_condition(h, vxtest::kSense);
        }
        return 0;
    };
    for (const auto& c : cases) {
        rec.log.clear();
        failed = false;
        StdoutCapture cap;
        c.run();
        // The captured text is the failure line alone, so no sense dump accompanies a failed flash
        // command.
        EXPECT_EQ(cap.take(), c.line);
        // Index 1 skips the leading newline, so 'E' picks out the erase case. 0x60000 bytes are
        // three erase blocks with one request each; 0x18000 bytes are three pages with two
        // requests each.
        EXPECT_EQ(rec.log.size(), c.line[1] == 'E' ? 3u : 6u);
    }
}

} // namespace
