// The controller model answering requests as the sg driver and the VX3260 would.
#include "vx3260emu/controller.h"
#include "vx3260emu/other_node.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <numeric>
#include <string>
#include <vector>

using namespace vx3260emu;

namespace {

using Bytes = std::vector<std::uint8_t>;

// Directions are named from the host's side: kTo carries data to the device, kFrom brings it back.
constexpr int kNone = SG_DXFER_NONE;
constexpr int kTo = SG_DXFER_TO_DEV;
constexpr int kFrom = SG_DXFER_FROM_DEV;

// Stores the high byte first, the order the vendor blocks, arguments and records use: 0x12345678
// becomes 12 34 56 78.
void put32(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 24);
    p[1] = static_cast<std::uint8_t>(v >> 16);
    p[2] = static_cast<std::uint8_t>(v >> 8);
    p[3] = static_cast<std::uint8_t>(v);
}

// Inverse of put32. The high bytes are widened before the shift so that a set top bit does not
// land in a signed int.
std::uint32_t get32(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
           p[3];
}

// Builds a 16-byte block: marker in byte 0, big-endian address in bytes 2 to 5, opcode in byte 6
// and big-endian length in bytes 7 and 8. An address of 0x1010 with length 300 gives 00 00 10 10
// and 01 2C.
Bytes vendor(std::uint8_t opcode, std::uint32_t addr = 0, std::uint16_t len = 0) {
    Bytes c(16, 0);
    c[0] = 0xFE;
    put32(&c[2], addr);
    c[6] = opcode;
    c[7] = static_cast<std::uint8_t>(len >> 8);
    c[8] = static_cast<std::uint8_t>(len);
    return c;
}

Bytes sysinfo_cdb() {
    // The signature takes the place of the address, and bytes 8 and 10 carry fixed values. The
    // malformed table below changes these bytes one at a time and expects a refusal.
    Bytes c = vendor(op::system_info);
    c[2] = '3', c[3] = '2', c[4] = '6', c[5] = '0', c[8] = 1, c[10] = 2;
    return c;
}

// Packs 32-bit values into the big-endian argument layout of the display, load and flash commands.
Bytes words(std::initializer_list<std::uint32_t> ws) {
    Bytes b(ws.size() * 4);
    std::size_t i = 0;
    for (auto w : ws)
        put32(&b[4 * i++], w);
    return b;
}

// What one request left behind. Look at data and sense through the vectors, not through the
// pointers kept in hdr: cmdp points at a block that is gone once send() has returned.
struct Result {
    int rc;
    int err;
    sg_io_hdr_t hdr;
    Bytes data;
    Bytes sense;
};

// Sends one request; `data` is the data-out bytes, or the size of the data-in
// buffer (filled with 0xEE) for from-device requests.
Result send(Controller& c, Bytes cdb, int dir, Bytes data, unsigned char mx_sb = 255) {
    Result r{};
    // The 0xCC filler shows which sense bytes were written and which were left alone.
    r.sense.assign(256, 0xCC);
    r.data = std::move(data);
    sg_io_hdr_t& h = r.hdr;
    h.interface_id = 'S';
    h.flags = 2;
    h.cmd_len = static_cast<unsigned char>(cdb.size());
    h.cmdp = cdb.data();
    h.dxfer_direction = dir;
    h.dxfer_len = static_cast<unsigned>(r.data.size());
    // A request without data passes a null pointer together with length 0.
    h.dxferp = r.data.empty() ? nullptr : r.data.data();
    h.sbp = r.sense.data();
    h.mx_sb_len = mx_sb;
    // errno is cleared first and copied right after the call, so err belongs to this request and
    // not to an earlier failure.
    errno = 0;
    r.rc = c.handle(h);
    r.err = errno;
    return r;
}

// The 0xEE filler makes bytes the controller did not return visible to the tests.
Result read_from(Controller& c, Bytes cdb, std::size_t n, int dir = kFrom) {
    return send(c, std::move(cdb), dir, Bytes(n, 0xEE));
}

// Sends one request to a node that is not a controller; like send().
Result send(OtherNode& node, Bytes cdb, int dir, Bytes data) {
    Result r{};
    r.sense.assign(256, 0xCC);
    r.data = std::move(data);
    sg_io_hdr_t& h = r.hdr;
    h.interface_id = 'S';
    h.cmd_len = static_cast<unsigned char>(cdb.size());
    h.cmdp = cdb.data();
    h.dxfer_direction = dir;
    h.dxfer_len = static_cast<unsigned>(r.data.size());
    h.dxferp = r.data.empty() ? nullptr : r.data.data();
    h.sbp = r.sense.data();
    // Sense room is fixed at 32 bytes here, so this overload takes no limit argument.
    h.mx_sb_len = 32;
    errno = 0;
    r.rc = node.handle(h);
    r.err = errno;
    return r;
}

// The allocation length is always 96. len changes only the size of the block, so the same command
// can be sent in 6 bytes or padded to 16.
Bytes inquiry_cdb(bool evpd = false, std::uint8_t page = 0, std::size_t len = 6) {
    Bytes c(len, 0);
    c[0] = 0x12;
    c[1] = evpd ? 1 : 0;
    c[2] = page;
    c[4] = 96;
    return c;
}

// Vendor, product and revision of standard INQUIRY data, blanks kept.
std::string identity_text(const Bytes& d) {
    // Bytes 8 to 35 hold 8 characters of vendor, 16 of product and 4 of revision, 28 in all.
    return std::string(d.begin() + 8, d.begin() + 36);
}

// The serial number of a VPD page 0x80.
std::string serial_text(const Bytes& d) {
    // Byte 3 is the text length and the text starts at byte 4, after the page header.
    return std::string(d.begin() + 4, d.begin() + 4 + d[3]);
}

// Controller with a small panel, for tests that need no full frame.
Config small(std::uint32_t w = 64, std::uint32_t h = 32) {
    Config cfg;
    cfg.panel_width = w;
    cfg.panel_height = h;
    cfg.image_buffer_base = 0x1000;
    // Four blocks leave the erase test a neighbour on each side of the erased block, and put the
    // end of flash within reach of the range checks.
    cfg.flash_size = 4 * kFlashBlock;
    return cfg;
}

} // namespace

TEST(Controller, SystemInformationRecordIsBigEndianWithTheConfiguredPanel) {
    Controller c(Config{.panel_width = 1024, .panel_height = 758, .image_buffer_base = 0x00123456});
    auto r = read_from(c, sysinfo_cdb(), 128);
    ASSERT_EQ(r.rc, 0);
    EXPECT_EQ(r.hdr.status, 0);
    EXPECT_EQ(r.hdr.resid, 0);
    EXPECT_EQ(r.hdr.sb_len_wr, 0);
    // The last eight bytes are the panel size: 00 00 04 00 is 1024 and 00 00 02 F6 is 2 * 256 +
    // 246 = 758.
    const Bytes expect_head = {0, 0, 0, 1, 0, 0, 0, 11, '3', '2', '6', '0',
                               0, 0, 1, 2, 0, 0, 4, 0,  0,   0,   2,   0xF6};
    EXPECT_EQ(Bytes(r.data.begin(), r.data.begin() + 24), expect_head);
    // Offset 28 is also where the peer program's sysinfo step takes the image buffer address from,
    // so the two must stay in step.
    EXPECT_EQ(get32(&r.data[28]), 0x00123456u);
    EXPECT_EQ(get32(&r.data[24]), c.update_buffer_base());
    EXPECT_EQ(get32(&r.data[36]), waveform_modes().size());
}

TEST(Controller, InquiryHonoursTheAllocationLength) {
    Controller c;
    struct Row {
        std::uint16_t alloc;
        std::size_t buffer;
        // The smallest of allocation length, buffer size and the 36 bytes of standard data: asking
        // 96 moves 36, an 8-byte buffer takes 8, and asking 5 moves 5.
        std::uint32_t moved;
    } rows[] = {{0, 62464, 0}, {36, 62464, 36}, {96, 62464, 36}, {36, 8, 8}, {5, 36, 5}};
    for (const auto& row : rows) {
        Bytes cdb(16, 0);
        cdb[0] = 0x12;
        // The allocation length is read from bytes 3 and 4, high byte first.
        cdb[3] = static_cast<std::uint8_t>(row.alloc >> 8);
        cdb[4] = static_cast<std::uint8_t>(row.alloc);
        auto r = read_from(c, cdb, row.buffer);
        SCOPED_TRACE(row.alloc);
        ASSERT_EQ(r.rc, 0);
        EXPECT_EQ(r.hdr.status, 0);
        // The residual counts the part of the buffer left unused: 62464 offered and 36 moved
        // leaves 62428.
        EXPECT_EQ(r.hdr.resid, static_cast<int>(row.buffer - row.moved));
        // When the buffer is filled completely there is no byte after the data to look at, and the
        // index would be out of bounds.
        if (row.moved < row.buffer) {
            EXPECT_EQ(r.data[row.moved], 0xEE) << "nothing past what was asked";
        }
        if (row.moved >= 36) {
            EXPECT_EQ(std::string(r.data.begin() + 16, r.data.begin() + 22), "VX3260");
        }
    }
    // The program's own inquiry: 16-byte block, whole buffer offered, nothing asked.
    Bytes cdb(16, 0);
    cdb[0] = 0x12;
    auto r = read_from(c, cdb, 62464);
    EXPECT_EQ(r.hdr.resid, 62464);
    EXPECT_EQ(r.data[0], 0xEE);
}

// What discovery tools ask every SCSI generic node.
TEST(Controller, AnswersTheProbesOfDiscoveryTools) {
    Controller c(small());
    // TEST UNIT READY is six zero bytes and moves no data, so a good status with no sense is the
    // whole answer.
    auto tur = send(c, Bytes(6, 0x00), kNone, {});
    ASSERT_EQ(tur.rc, 0);
    EXPECT_EQ(tur.hdr.status, 0);
    EXPECT_EQ(tur.hdr.sb_len_wr, 0);
    auto std_data = read_from(c, inquiry_cdb(), 96);
    ASSERT_EQ(std_data.hdr.status, 0);
    EXPECT_EQ(std_data.hdr.resid, 96 - 36);
    EXPECT_EQ(std_data.data[0], 0x00);
    // The fields are padded with blanks to 8, 16 and 4 characters, so the spaces are part of what
    // is checked.
    EXPECT_EQ(identity_text(std_data.data), "VXSYS   VX3260 EPD CTRL 0102");
    auto serial = read_from(c, inquiry_cdb(true, 0x80, 16), 96);
    ASSERT_EQ(serial.hdr.status, 0);
    EXPECT_EQ(serial_text(serial.data), "VX3260EMU0001");
    // The first 27 characters hold the sequence number, the opcode and the name (6 + 1 + 4 + 1 +
    // 15). What follows describes the outcome and is left out here.
    EXPECT_EQ(format_log_line(c.log()[0]).substr(0, 27), "000001 0x00 TEST_UNIT_READY");
}

// Nodes that are not controllers: their own identity, and every command but
// TEST UNIT READY and INQUIRY refused as an unknown opcode.
TEST(OtherNode, IdentifiesAsItsKindAndRefusesEverythingElse) {
    struct Row {
        const char* name;
        const char* identity;
        const char* serial;
    } rows[] = {
        {"disk", "Generic Flash Disk      8.07", "GFD00000001"},
        {"reader", "Generic Card Reader     1.00", "GCR00000001"},
        {"lookalike", "VXSYS   VX3260 LOADER   0100", "VXLDR00000001"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto kind = parse_node_kind(row.name);
        ASSERT_TRUE(kind.has_value());
        // Name and kind must convert both ways, so the name parsed above has to come back
        // unchanged.
        EXPECT_STREQ(node_kind_name(*kind), row.name);
        OtherNode node(*kind, 1);

        EXPECT_EQ(send(node, Bytes(6, 0x00), kNone, {}).hdr.status, 0);
        auto std_data = send(node, inquiry_cdb(false, 0, 16), kFrom, Bytes(96, 0xEE));
        ASSERT_EQ(std_data.hdr.status, 0);
        EXPECT_EQ(std_data.data[0], 0x00) << "direct access";
        EXPECT_EQ(identity_text(std_data.data), row.identity);
        auto serial = send(node, inquiry_cdb(true, 0x80), kFrom, Bytes(96, 0xEE));
        EXPECT_EQ(serial_text(serial.data), row.serial);

        // Two well-formed vendor commands and a READ CAPACITY, which a real disk would answer but
        // this node is expected to refuse.
        const Bytes refused[] = {sysinfo_cdb(), vendor(op::read_reg, kRevisionRegister, 4),
                                 Bytes{0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}};
        for (const Bytes& cdb : refused) {
            auto r = send(node, cdb, kFrom, Bytes(128, 0xEE));
            ASSERT_EQ(r.rc, 0);
            EXPECT_EQ(r.hdr.status, 0x02);
            EXPECT_EQ(r.sense[2], 0x05);
            EXPECT_EQ(r.sense[12], asc::invalid_opcode);
            // A refused command moves nothing: the residual is the whole buffer, and the filler is
            // still in place.
            EXPECT_EQ(r.hdr.resid, 128);
            EXPECT_EQ(r.data, Bytes(128, 0xEE));
        }
        // Two of the three refused blocks are vendor ones. The six requests are one TEST UNIT
        // READY, two INQUIRY and the three refusals.
        EXPECT_EQ(node.vendor_commands(), 2u);
        EXPECT_EQ(node.totals().requests, 6u);
    }
    EXPECT_EQ(parse_node_kind("controller"), std::nullopt);
    // The second constructor argument has to reach the serial number, so two disks can be told
    // apart.
    EXPECT_NE(OtherNode(NodeKind::disk, 1).identity().serial,
              OtherNode(NodeKind::disk, 2).identity().serial);
}

TEST(OtherNode, MalformedHeadersAreRefusedByTheDriverAndVendorBlocksCounted) {
    OtherNode node(NodeKind::disk, 1);
    // The block is a valid vendor command while the header around it is wrong, which separates
    // counting vendor blocks from serving them.
    Bytes cdb = sysinfo_cdb();
    sg_io_hdr_t h{};
    h.interface_id = 'Q';
    h.cmd_len = 16;
    h.cmdp = cdb.data();
    h.dxfer_direction = kNone;
    errno = 0;
    EXPECT_EQ(node.handle(h), -1);
    EXPECT_EQ(errno, ENOSYS);
    EXPECT_EQ(node.vendor_commands(), 1u) << "a vendor block counts even when refused";
    EXPECT_EQ(node.totals().failed_ioctls, 1u);
}

// Good requests: what lands in memory and what comes back.
TEST(Controller, MemoryRegistersAndTemperatureRoundTrip) {
    Controller c(small());
    Bytes payload(300);
    // The values wrap at a byte, so the pattern runs 0 to 255 and then 0 to 43. A shift by less
    // than 256 bytes would show.
    std::iota(payload.begin(), payload.end(), 0);
    auto w = send(c, vendor(op::write_mem, 0x1010, 300), kTo, payload);
    ASSERT_EQ(w.rc, 0);
    ASSERT_EQ(w.hdr.status, 0);
    // Reads the model's memory directly, so the write is proved without relying on the read
    // command tested next.
    EXPECT_EQ(0, std::memcmp(c.memory_at(0x1010, 300).data(), payload.data(), 300));
    auto rd = read_from(c, vendor(op::read_mem, 0x1010, 300), 300);
    EXPECT_EQ(rd.data, payload);

    auto rev = read_from(c, vendor(op::read_reg, kRevisionRegister, 4), 4);
    EXPECT_EQ(rev.data, words({kRevisionValue}));
    auto wr = send(c, vendor(op::write_reg, 0x18000200, 4), kTo, {0x12, 0x34, 0x56, 0x78});
    EXPECT_EQ(wr.hdr.status, 0);
    // The four data bytes are one big-endian word: 12 34 56 78 must read back as 0x12345678.
    EXPECT_EQ(c.reg(0x18000200), 0x12345678u);
    EXPECT_EQ(read_from(c, vendor(op::read_reg, 0x18000200, 4), 4).data, words({0x12345678}));
    // The revision register ignores writes.
    send(c, vendor(op::write_reg, kRevisionRegister, 4), kTo, {0, 0, 0, 0});
    EXPECT_EQ(c.reg(kRevisionRegister), kRevisionValue);

    Bytes get = vendor(op::set_temp);
    // With 0x7E in byte 8 the command reports without changing anything. The answer is the
    // temperature followed by a flag that is 1 when the value is forced.
    get[8] = 0x7E;
    EXPECT_EQ(read_from(c, get, 2).data, (Bytes{25, 0}));
    Bytes force = vendor(op::set_temp);
    // Byte 7 set to 1 forces the temperature given in byte 8, here 40.
    force[7] = 1;
    force[8] = 40;
    EXPECT_EQ(read_from(c, force, 2).data, (Bytes{40, 1}));
    // The sensor now says 10, but the forced 40 is still expected.
    c.set_sensor_temperature(10);
    EXPECT_EQ(read_from(c, get, 2).data, (Bytes{40, 1})) << "a forced value sticks";
}

TEST(Controller, LoadImageUsesThePanelStride) {
    Controller c(small(64, 32));
    const std::uint32_t base = c.image_buffer_base();
    // Address, left 5, top 3, width 4 and height 2; the eight pixels follow straight after these
    // 20 bytes.
    Bytes arg = words({base, 5, 3, 4, 2});
    for (std::uint8_t i = 0; i < 8; ++i)
        arg.push_back(static_cast<std::uint8_t>(0xA0 + i));
    auto r = send(c, vendor(op::load_img), kTo, arg);
    ASSERT_EQ(r.hdr.status, 0);
    EXPECT_EQ(r.hdr.resid, 0);
    // Each view starts one column before the rectangle and ends one after it, so the zeros at both
    // ends show that nothing spilled over. The rows are 64 bytes apart, the panel width, not 4,
    // the rectangle width.
    auto row3 = c.memory_at(base + 3 * 64 + 4, 6);
    auto row4 = c.memory_at(base + 4 * 64 + 4, 6);
    EXPECT_EQ(Bytes(row3.begin(), row3.end()), (Bytes{0, 0xA0, 0xA1, 0xA2, 0xA3, 0}));
    EXPECT_EQ(Bytes(row4.begin(), row4.end()), (Bytes{0, 0xA4, 0xA5, 0xA6, 0xA7, 0}));
}

TEST(Controller, DisplayAreaRendersTheModesGrayLevels) {
    Controller c(small(64, 32));
    const std::uint32_t base = c.image_buffer_base();
    auto mem = c.memory_at(base, 64 * 32);
    for (std::size_t i = 0; i < mem.size(); ++i)
        mem[i] = static_cast<std::uint8_t>(i % 64 * 4); // 0, 4, ..., 252 across a row
    // Source 160, at column 40, comes out as 0xAA in modes 2, 3 and 5 but as white in modes 1 and
    // 4. Mode 0 gives white for all three sources.
    struct Row {
        std::uint32_t mode;
        std::uint8_t at0, at40, at63; // rendered pixels of source 0, 160, 252
    } rows[] = {
        {2, 0x00, 0xAA, 0xFF}, {3, 0x00, 0xAA, 0xFF}, {1, 0x00, 0xFF, 0xFF},
        {4, 0x00, 0xFF, 0xFF}, {5, 0x00, 0xAA, 0xFF}, {0, 0xFF, 0xFF, 0xFF},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.mode);
        // The area starts at row 1 and is two rows high, so rows 1 and 2 change, while rows 0 and
        // 3 serve as untouched borders.
        auto r = send(c, vendor(op::display_area), kTo, words({base, row.mode, 0, 1, 64, 2, 1}));
        ASSERT_EQ(r.hdr.status, 0);
        EXPECT_EQ(c.panel_pixel(0, 1), row.at0);
        EXPECT_EQ(c.panel_pixel(40, 2), row.at40);
        EXPECT_EQ(c.panel_pixel(63, 1), row.at63);
        EXPECT_EQ(c.panel_pixel(10, 0), 0xFF) << "outside the area stays";
        EXPECT_EQ(c.panel_pixel(10, 3), 0xFF) << "outside the area stays";
    }
    // One controller serves all rows, so the totals add up over the loop.
    EXPECT_EQ(c.totals().refreshes, 6u);
    // The terms follow the order of the rows, in milliseconds, and sum to 3570 before the
    // conversion to nanoseconds.
    EXPECT_EQ(c.totals().refresh_ns, (450 + 450 + 260 + 120 + 290 + 2000) * 1000000ull);
}

TEST(Controller, FlashHasNorSemantics) {
    Controller c(small());
    const std::uint32_t stage = c.image_buffer_base();
    auto m = c.memory_at(stage, 4);
    m[0] = 0x0F, m[1] = 0xF0, m[2] = 0x00, m[3] = 0xFF;
    // Both page commands take flash address, memory address and byte count in this order; the
    // opcode alone sets the direction of the copy.
    auto page = [&](std::uint8_t code, std::uint32_t spi, std::uint32_t n) {
        return send(c, vendor(code), kTo, words({spi, stage, n})).hdr.status;
    };
    EXPECT_EQ(c.flash()[0x20010], 0xFF) << "starts erased";
    ASSERT_EQ(page(op::write_page, 0x20010, 4), 0);
    EXPECT_EQ(c.flash()[0x20010], 0x0F);
    // The stored 0x0F combined with 0xF3 gives 0x03: a bit once cleared stays cleared until the
    // block is erased.
    m[0] = 0xF3; // programming again only clears bits
    ASSERT_EQ(page(op::write_page, 0x20010, 1), 0);
    EXPECT_EQ(c.flash()[0x20010], 0x03);

    // Unaligned erase: the block holding the address goes, whole.
    c.flash()[0x1FFFF] = 0;
    // Zeros just below and just above the block 0x20000 to 0x3FFFF act as guards on both sides.
    c.flash()[0x40000] = 0;
    // From 0x20100 a length of 0x20000 would reach 0x40100, yet the guard at 0x40000 must survive:
    // the start is taken back to its block before the length counts.
    ASSERT_EQ(send(c, vendor(op::erase_block), kTo, words({0x20100, 0x20000})).hdr.status, 0);
    EXPECT_EQ(c.flash()[0x20010], 0xFF);
    EXPECT_EQ(c.flash()[0x1FFFF], 0x00);
    EXPECT_EQ(c.flash()[0x40000], 0x00);

    c.flash()[0x30000] = 0x5A;
    // 0x8000 is the longest page accepted; the malformed table below expects 0x8001 to be refused.
    ASSERT_EQ(page(op::read_page, 0x30000, 0x8000), 0);
    EXPECT_EQ(c.memory_at(stage, 1)[0], 0x5A);
    // This byte was staged as 0xF0, so finding 0xFF proves the read replaced it with erased flash.
    EXPECT_EQ(c.memory_at(stage + 1, 1)[0], 0xFF);
}

// Malformed requests: CHECK CONDITION, ILLEGAL REQUEST and the documented ASC;
// nothing moves and the ioctl itself succeeds.
TEST(Controller, MalformedRequestsCompleteWithCheckCondition) {
    const Config cfg = small(64, 32);
    const std::uint32_t base = cfg.image_buffer_base;
    // Returns a copy with one byte changed, so a row differs from a valid block in that byte
    // alone.
    auto with = [](Bytes c, std::size_t i, std::uint8_t v) {
        c[i] = v;
        return c;
    };
    // One bad request per row. Several sit next to a limit or wrap in 32 bits: a top of 0xFFFFFFFF
    // plus a height of 2 comes to 1, and address 0xFFFFFFFE plus 4 comes to 2. A range check must
    // catch these without being misled by the sum.
    struct Row {
        const char* what;
        Bytes cdb;
        int dir;
        // Bytes sent for a write; for a read it sets the buffer size and is also the content
        // expected afterwards.
        Bytes data;
        std::uint8_t asc;
    } rows[] = {
        {"unknown vendor opcode", vendor(0x99), kNone, {}, asc::invalid_opcode},
        {"SCSI opcode it does not implement (READ CAPACITY)",
         [] {
             Bytes b(10, 0x00);
             b[0] = 0x25;
             return b;
         }(),
         kFrom, Bytes(8), asc::invalid_opcode},
        {"vendor block of 10 bytes",
         Bytes{0xFE, 0, 0, 0, 0, 0, 0x81, 0, 0, 0},
         kNone,
         {},
         asc::invalid_opcode},
        {"signature", with(sysinfo_cdb(), 5, '1'), kFrom, Bytes(128), asc::invalid_field},
        {"signature byte 8", with(sysinfo_cdb(), 8, 0), kFrom, Bytes(128), asc::invalid_field},
        {"signature byte 10", with(sysinfo_cdb(), 10, 3), kFrom, Bytes(128), asc::invalid_field},
        {"sysinfo reserved byte", with(sysinfo_cdb(), 15, 1), kFrom, Bytes(128),
         asc::invalid_field},
        {"sysinfo short buffer", sysinfo_cdb(), kFrom, Bytes(127), asc::invalid_field},
        {"sysinfo wrong direction", sysinfo_cdb(), kTo, Bytes(128), asc::invalid_field},
        {"byte 1 set", with(vendor(op::read_mem, base, 4), 1, 1), kFrom, Bytes(4),
         asc::invalid_field},
        {"read length vs buffer", vendor(op::read_mem, base, 8), kFrom, Bytes(4),
         asc::invalid_field},
        {"write as read", vendor(op::write_mem, base, 4), kFrom, Bytes(4), asc::invalid_field},
        {"read past memory", vendor(op::read_mem, 0xFFFFFFFE, 4), kFrom, Bytes(4),
         asc::out_of_range},
        {"write past memory", vendor(op::write_mem, 0x7FFFFF, 0x8000), kTo, Bytes(0x8000),
         asc::out_of_range},
        {"register length", vendor(op::read_reg, kRevisionRegister, 2), kFrom, Bytes(2),
         asc::invalid_field},
        {"register outside", vendor(op::read_reg, 0x20000000, 4), kFrom, Bytes(4),
         asc::out_of_range},
        {"register unaligned", vendor(op::write_reg, 0x18000002, 4), kTo, Bytes(4),
         asc::out_of_range},
        {"temperature buffer", vendor(op::set_temp), kFrom, Bytes(3), asc::invalid_field},
        {"unknown mode", vendor(op::display_area), kTo, words({base, 7, 0, 0, 8, 8, 1}),
         asc::invalid_field},
        {"area past panel", vendor(op::display_area), kTo, words({base, 2, 60, 0, 5, 1, 1}),
         asc::out_of_range},
        {"area wraps", vendor(op::display_area), kTo, words({base, 2, 0, 0xFFFFFFFF, 1, 2, 1}),
         asc::out_of_range},
        {"area memory", vendor(op::display_area), kTo, words({0xFFFFFF00, 2, 0, 0, 8, 8, 1}),
         asc::out_of_range},
        {"display arg short", vendor(op::display_area), kTo, Bytes(24), asc::invalid_field},
        {"load length mismatch", vendor(op::load_img), kTo, words({base, 0, 0, 4, 2, 0}),
         asc::invalid_field},
        {"load huge rectangle", vendor(op::load_img), kTo, words({base, 0, 0, 0x10000, 0x10001}),
         asc::invalid_field},
        {"load past panel", vendor(op::load_img), kTo,
         [&] {
             // Left 62 plus width 4 ends at 66 on a 64-pixel panel. The 24 bytes are the 20-byte
             // header and four pixels, so the length is right and just the position is wrong.
             Bytes b = words({base, 62, 0, 4, 1});
             b.resize(24);
             return b;
         }(),
         asc::out_of_range},
        {"load header short", vendor(op::load_img), kTo, Bytes(19), asc::invalid_field},
        {"erase past flash", vendor(op::erase_block), kTo, words({3 * kFlashBlock, 0x20001}),
         asc::out_of_range},
        {"page too long", vendor(op::read_page), kTo, words({0, base, 0x8001}), asc::invalid_field},
        {"page past flash", vendor(op::write_page), kTo, words({4 * kFlashBlock - 2, base, 4}),
         asc::out_of_range},
        {"page past memory", vendor(op::read_page), kTo, words({0, 0xFFFFFFF0, 0x20}),
         asc::out_of_range},
        {"flash arg as read", vendor(op::erase_block), kFrom, Bytes(8), asc::invalid_field},
        {"inquiry page without EVPD", Bytes{0x12, 0, 0x80, 0, 36, 0}, kFrom, Bytes(36),
         asc::invalid_field},
        {"inquiry unknown VPD page", Bytes{0x12, 1, 0x42, 0, 36, 0}, kFrom, Bytes(36),
         asc::invalid_field},
    };
    for (auto& row : rows) {
        SCOPED_TRACE(row.what);
        // A new controller for each row keeps one case from affecting the memory or totals seen by
        // the next.
        Controller c(cfg);
        // A copy taken before the request, for the byte-by-byte comparison at the end of the loop.
        const Bytes before(c.memory().begin(), c.memory().end());
        auto r = send(c, row.cdb, row.dir, row.data);
        ASSERT_EQ(r.rc, 0);
        EXPECT_EQ(r.hdr.status, 0x02);
        // The sg header's masked_status is the status shifted right by one bit, so 0x02 appears as
        // 0x01.
        EXPECT_EQ(r.hdr.masked_status, 0x01);
        // In the sg interface 0x08 in driver_status says that sense data is present.
        EXPECT_EQ(r.hdr.driver_status, 0x08);
        // Eighteen bytes are the 8-byte header of fixed-format sense plus the 10 additional bytes
        // announced in byte 7.
        EXPECT_EQ(r.hdr.sb_len_wr, 18);
        EXPECT_EQ(r.sense[0], 0x70);
        EXPECT_EQ(r.sense[2], 0x05);
        EXPECT_EQ(r.sense[7], 10);
        EXPECT_EQ(r.sense[12], row.asc);
        EXPECT_EQ(r.sense[18], 0xCC) << "nothing past the sense data";
        EXPECT_EQ(r.hdr.resid, static_cast<int>(row.data.size()));
        if (row.dir == kFrom) {
            EXPECT_EQ(r.data, row.data) << "nothing returned";
        }
        EXPECT_TRUE(std::equal(before.begin(), before.end(), c.memory().begin()));
        EXPECT_EQ(c.totals().refreshes, 0u);
    }
}

TEST(Controller, SenseIsCutToMxSbLen) {
    Controller c;
    for (unsigned char mx : {0, 1, 8, 18, 255}) {
        auto r = send(c, vendor(0x99), kNone, {}, mx);
        // The shorter of the two lengths is reported: room for 8 gives 8, while room for 255 gives
        // the full 18.
        EXPECT_EQ(r.hdr.sb_len_wr, std::min<int>(mx, 18));
        // Looks at the first byte past the allowed room, which must still hold the filler. With mx
        // at 0 that is the very first byte.
        if (mx < 18) {
            EXPECT_EQ(r.sense[mx], 0xCC) << int{mx};
        }
    }
}

TEST(Controller, MalformedHeadersAreRefusedByTheDriver) {
    Controller c(small());
    struct Row {
        const char* what;
        // Spoils one field of an otherwise valid header, so the errno can come from that field
        // alone. The block lengths 5 and 17 lie just outside the range 6 to 16.
        void (*spoil)(sg_io_hdr_t&);
        int err;
    } rows[] = {
        {"interface id", [](sg_io_hdr_t& h) { h.interface_id = 'Q'; }, ENOSYS},
        {"short block", [](sg_io_hdr_t& h) { h.cmd_len = 5; }, EMSGSIZE},
        {"long block", [](sg_io_hdr_t& h) { h.cmd_len = 17; }, EMSGSIZE},
        {"no block", [](sg_io_hdr_t& h) { h.cmdp = nullptr; }, EMSGSIZE},
        {"direction", [](sg_io_hdr_t& h) { h.dxfer_direction = -7; }, EINVAL},
        {"no data buffer", [](sg_io_hdr_t& h) { h.dxferp = nullptr; }, EFAULT},
        {"no sense buffer", [](sg_io_hdr_t& h) { h.sbp = nullptr; }, EFAULT},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        Bytes cdb = vendor(op::read_mem, 0x1000, 4);
        Bytes data(4), sense(32);
        sg_io_hdr_t h{};
        h.interface_id = 'S';
        h.cmd_len = 16;
        h.cmdp = cdb.data();
        h.dxfer_direction = kFrom;
        h.dxfer_len = 4;
        h.dxferp = data.data();
        h.sbp = sense.data();
        h.mx_sb_len = 32;
        row.spoil(h);
        errno = 0;
        // Unlike a malformed command, a malformed header fails the ioctl itself, so no SCSI status
        // is expected.
        EXPECT_EQ(c.handle(h), -1);
        EXPECT_EQ(errno, row.err);
    }
    // The controller is shared by the rows, and each refused header must be counted once.
    EXPECT_EQ(c.totals().failed_ioctls, std::size(rows));
}

TEST(Controller, FaultsHitTheKthRequestOverallOrOfOneOpcode) {
    struct Row {
        const char* spec;
        // The entries match the six requests sent below. With op=0xA5 only the two writes count,
        // so @1 strikes the fourth request and @2 the sixth. disconnect@4 lets four requests
        // through and fails the rest, while disconnect@0 fails from the first.
        std::vector<int> outcome; // per request: 0 GOOD, -EIO, -ENODEV, or a status
    } rows[] = {
        {"status@2", {0, 2, 0, 0, 0, 0}},
        {"status@1:op=0xA5:status=0x08", {0, 0, 0, 8, 0, 0}},
        {"status@2:op=0xa5", {0, 0, 0, 0, 0, 2}},
        {"refuse@3", {0, 0, -EIO, 0, 0, 0}},
        {"refuse@1:op=0x81", {0, 0, -EIO, 0, 0, 0}},
        {"disconnect@4", {0, 0, 0, 0, -ENODEV, -ENODEV}},
        {"disconnect@0", {-ENODEV, -ENODEV, -ENODEV, -ENODEV, -ENODEV, -ENODEV}},
    };
    // inquiry, sysinfo, read, write, reg read, write
    for (const auto& row : rows) {
        SCOPED_TRACE(row.spec);
        auto parsed_f = parse_fault(row.spec);
        ASSERT_TRUE(parsed_f.ok()) << parsed_f.error();
        const Fault f = *parsed_f;
        Controller c(small());
        c.add_fault(f);
        // Elements of a braced list are evaluated from left to right, so the requests are numbered
        // in the order written.
        Result got[] = {
            read_from(c, Bytes{0x12, 0, 0, 0, 36, 0}, 36),
            read_from(c, sysinfo_cdb(), 128),
            read_from(c, vendor(op::read_mem, 0x1000, 4), 4),
            send(c, vendor(op::write_mem, 0x1000, 4), kTo, Bytes{1, 2, 3, 4}),
            read_from(c, vendor(op::read_reg, kRevisionRegister, 4), 4),
            send(c, vendor(op::write_mem, 0x1000, 4), kTo, Bytes{5, 6, 7, 8}),
        };
        for (std::size_t i = 0; i < std::size(got); ++i) {
            SCOPED_TRACE(i);
            int want = row.outcome[i];
            // A negative entry is an errno from a failed ioctl; other entries are SCSI statuses of
            // an ioctl that succeeded.
            if (want < 0) {
                EXPECT_EQ(got[i].rc, -1);
                EXPECT_EQ(got[i].err, -want);
            } else {
                ASSERT_EQ(got[i].rc, 0);
                EXPECT_EQ(got[i].hdr.status, want);
                if (want == 2) {
                    EXPECT_EQ(got[i].sense[2], 0x04) << "hardware error by default";
                }
            }
        }
        // Refused and disconnected requests are logged as well, so there are six entries whatever
        // the fault.
        ASSERT_EQ(c.log().size(), 6u);
        EXPECT_EQ(c.log()[2].sequence, 3u);
    }
}

TEST(Controller, InjectedSenseBytesAreReturnedAsGiven) {
    auto parsed_f = parse_fault("status@1:sense=700006000000000A00000000290000");
    ASSERT_TRUE(parsed_f.ok()) << parsed_f.error();
    const Fault f = *parsed_f;
    Controller c(small());
    c.add_fault(f);
    auto r = read_from(c, vendor(op::read_mem, 0x1000, 4), 4);
    EXPECT_EQ(r.hdr.status, 2);
    // The 30 hex digits make 15 bytes, and that length is reported as it is, not padded to the
    // usual 18.
    EXPECT_EQ(r.hdr.sb_len_wr, 15);
    EXPECT_EQ(r.sense[2], 0x06);
    EXPECT_EQ(r.sense[12], 0x29);
    EXPECT_EQ(r.data, Bytes(4, 0xEE)) << "a faulted command moves no data";
}

TEST(Controller, HostFaultCompletesWithGoodStatusAndTheLinkFailureInHostStatus) {
    struct Row {
        const char* spec;
        // The expected host_status: 1 when no code is given, otherwise the code from the text,
        // written in hex or decimal.
        int host;
    } rows[] = {{"host@1", 0x01}, {"host@1:op=0x81:code=0x07", 0x07}, {"host@1:code=3", 0x03}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.spec);
        auto parsed_f = parse_fault(row.spec);
        ASSERT_TRUE(parsed_f.ok()) << parsed_f.error();
        const Fault f = *parsed_f;
        Controller c(small());
        c.add_fault(f);
        auto r = read_from(c, vendor(op::read_mem, 0x1000, 4), 4);
        ASSERT_EQ(r.rc, 0) << "the ioctl itself succeeds";
        EXPECT_EQ(r.hdr.status, 0);
        EXPECT_EQ(r.hdr.host_status, row.host);
        EXPECT_EQ(r.hdr.driver_status, 0);
        EXPECT_EQ(r.hdr.sb_len_wr, 0);
        // With status 0 the command looks fine on its own. The check flag in info and host_status
        // are what tell a caller that it failed.
        EXPECT_EQ(r.hdr.info & SG_INFO_OK_MASK, SG_INFO_CHECK);
        EXPECT_EQ(r.hdr.resid, 4);
        EXPECT_EQ(r.data, Bytes(4, 0xEE)) << "nothing moved";
        ASSERT_EQ(c.log().size(), 1u);
        EXPECT_NE(format_log_line(c.log()[0]).find("host=0x"), std::string::npos);
        // The next request is served normally.
        auto next = read_from(c, vendor(op::read_mem, 0x1000, 4), 4);
        // The fault strikes once, so the same read sent again must come back clean.
        EXPECT_EQ(next.hdr.host_status, 0);
        EXPECT_EQ(next.hdr.info & SG_INFO_OK_MASK, SG_INFO_OK);
    }
}

TEST(Controller, UnitAttentionFaultReportsAResetAndRunsNothing) {
    // Fixed-format sense with key 6 in byte 2 and code 0x29 in byte 12, which the log shows as
    // sense=6/29.
    const Bytes reset_sense = {0x70, 0, 0x06, 0, 0, 0, 0, 0x0A, 0, 0, 0, 0, 0x29, 0x00, 0, 0, 0, 0};
    struct Row {
        const char* spec;
        // As there are just two requests, 1 - hit is the index of the one that must succeed. The
        // last spec writes opcode 0xA5 in decimal, 165.
        std::size_t hit; // which of the two memory writes the fault strikes
    } rows[] = {
        {"unit-attention@1", 0}, {"unit-attention@2:op=0xA5", 1}, {"unit-attention@1:op=165", 0}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.spec);
        auto parsed_f = parse_fault(row.spec);
        ASSERT_TRUE(parsed_f.ok()) << parsed_f.error();
        const Fault f = *parsed_f;
        Controller c(small());
        c.add_fault(f);
        // The two writes go to different addresses, so the memory still at zero shows which of
        // them did not run.
        const Result got[] = {send(c, vendor(op::write_mem, 0x1000, 4), kTo, Bytes{1, 2, 3, 4}),
                              send(c, vendor(op::write_mem, 0x2000, 4), kTo, Bytes{5, 6, 7, 8})};
        const Result& r = got[row.hit];
        ASSERT_EQ(r.rc, 0);
        EXPECT_EQ(r.hdr.status, 2);
        EXPECT_EQ(r.hdr.host_status, 0);
        EXPECT_EQ(r.hdr.resid, 4) << "nothing moved";
        ASSERT_EQ(r.hdr.sb_len_wr, reset_sense.size());
        EXPECT_EQ(Bytes(r.sense.begin(), r.sense.begin() + r.hdr.sb_len_wr), reset_sense);
        EXPECT_EQ(got[1 - row.hit].hdr.status, 0) << "the other request is served";
        const auto untouched = c.memory_at(row.hit == 0 ? 0x1000 : 0x2000, 4);
        EXPECT_EQ(Bytes(untouched.begin(), untouched.end()), Bytes(4, 0))
            << "the command did not run";
        ASSERT_EQ(c.log().size(), 2u);
        const std::string line = format_log_line(c.log()[row.hit]);
        EXPECT_NE(line.find(" moved=0 "), std::string::npos) << line;
        EXPECT_NE(line.find(" status=0x02 sense=6/29"), std::string::npos) << line;
    }
}

TEST(Controller, FaultSyntaxErrorsAreReported) {
    // Positions start at 1 here, though disconnect also takes 0. An opcode and a host code must
    // fit a byte, sense needs whole pairs of hex digits, and a status or code of 0 would be no
    // fault. Some options belong to one kind: status and sense are refused on others, code is
    // refused outside host, and disconnect takes no op.
    for (const char* bad :
         {"", "status", "status@", "status@0", "status@x", "boom@1", "refuse@1:status=2",
          "status@1:op=0x100", "status@1:sense=7", "status@1:sense=zz", "disconnect@1:op=3",
          "status@1:status=0", "status@1:op", "host@1:code=0", "host@1:code=0x100",
          "host@1:status=2", "status@1:code=1", "unit-attention@0", "unit-attention@1:status=2",
          "unit-attention@1:sense=70", "unit-attention@1:code=1", "unit_attention@1"}) {
        EXPECT_FALSE(parse_fault(bad).ok()) << bad;
    }
}

TEST(Controller, LogRecordsEveryRequest) {
    Controller c(small());
    read_from(c, vendor(op::read_mem, 0x1000, 16), 16);
    send(c, vendor(0x77), kNone, {});
    ASSERT_EQ(c.log().size(), 2u);
    const LogEntry& e = c.log()[0];
    EXPECT_EQ(e.sequence, 1u);
    // The log keeps the block itself, so the vendor opcode is found at byte 6, where vendor() put
    // it.
    EXPECT_EQ(e.cdb[6], op::read_mem);
    EXPECT_EQ(e.direction, kFrom);
    EXPECT_EQ(e.transfer_length, 16u);
    EXPECT_EQ(e.transferred, 16u);
    EXPECT_EQ(e.status, 0);
    // The refused request is logged with its status and sense code and adds nothing to the 16
    // bytes counted below.
    EXPECT_EQ(c.log()[1].status, 2);
    EXPECT_EQ(c.log()[1].asc, asc::invalid_opcode);
    EXPECT_EQ(c.totals().bytes_from_device, 16u);
    EXPECT_EQ(c.totals().per_opcode[op::read_mem], 1u);
}

TEST(Controller, RefusesConfigurationsItCannotModel) {
    EXPECT_THROW(Controller(Config{.panel_width = 0}), std::invalid_argument);
    // 4096 is the largest width accepted and 4097 the first refused; the last line tries the limit
    // in both dimensions at once.
    EXPECT_THROW(Controller(Config{.panel_width = 4097}), std::invalid_argument);
    EXPECT_THROW(Controller(Config{.flash_size = 0x1000}), std::invalid_argument);
    EXPECT_NO_THROW(Controller(Config{.panel_width = 4096, .panel_height = 4096}));
}

TEST(Controller, LogLinesNameTheCommandItsAddressesAndHowItEnded) {
    Controller c(small());
    auto parsed_refuse = parse_fault("refuse@4");
    ASSERT_TRUE(parsed_refuse.ok()) << parsed_refuse.error();
    const Fault refuse = *parsed_refuse;
    c.add_fault(refuse);
    // Counts the same requests as the fault does. The fourth is refused and still uses up the
    // allowance, so the fifth is the first to find the device gone.
    c.disconnect_after(4);
    read_from(c, Bytes{0x12, 0, 0, 0, 36, 0}, 36);
    send(c, vendor(op::erase_block), kTo, words({0x20000, 0x20000}));
    // 0x9000 is above the 0x8000 page limit, so this line shows a command that ends with sense
    // data and moves nothing.
    send(c, vendor(op::read_page), kTo, words({0x8000, 0x1000, 0x9000}));
    send(c, vendor(op::write_mem, 0x1000, 4), kTo, Bytes(4));
    read_from(c, vendor(op::read_mem, 0x1000, 4), 4);
    ASSERT_EQ(c.log().size(), 5u);
    // The texts are compared whole, spacing included, so a change to the log format has to be
    // repeated here. len is the buffer offered and moved is what was transferred.
    const char* want[] = {
        "000001 0x12 INQUIRY      from len=36 moved=36 evpd=0 page=0x00 alloc=36 status=0x00",
        "000002 0x96 ERASE_BLOCK  to   len=8 moved=8 spi=0x00020000 length=0x20000 status=0x00",
        "000003 0x97 READ_PAGE    to   len=12 moved=0 spi=0x00008000 dram=0x00001000 "
        "length=0x9000 status=0x02 sense=5/24",
        "000004 0xA5 WRITE_MEM    to   len=4 moved=0 addr=0x00001000 length=4 refused (EIO)",
        "000005 0x81 READ_MEM     from len=4 moved=0 addr=0x00001000 length=4 disconnected "
        "(ENODEV)",
    };
    for (std::size_t i = 0; i < 5; ++i)
        EXPECT_EQ(format_log_line(c.log()[i]), want[i]);
}

// A saved controller comes back whole in a new one; a state that does not
// fit (other panel, damaged) changes nothing.
TEST(Controller, StateSavedAndLoadedIsTheSameController) {
    // Changes memory, a register, the forced temperature, flash and the panel in turn, so a part
    // left out of the saved state would show in the comparison.
    Controller c(small());
    Bytes payload(300);
    std::iota(payload.begin(), payload.end(), 7);
    ASSERT_EQ(send(c, vendor(op::write_mem, 0x1010, 300), kTo, payload).hdr.status, 0);
    ASSERT_EQ(send(c, vendor(op::write_reg, 0x18000200, 4), kTo, {1, 2, 3, 4}).hdr.status, 0);
    Bytes force = vendor(op::set_temp);
    force[7] = 1;
    force[8] = 40;
    ASSERT_EQ(read_from(c, force, 2).data, (Bytes{40, 1}));
    // Flash is filled directly, at an odd offset, rather than through the page command.
    std::copy(payload.begin(), payload.end(), c.flash().begin() + 5);
    // Address, mode 2 and a 64 by 32 area; left and top keep their zeros, so the whole panel is
    // drawn.
    Bytes area(28, 0);
    put32(&area[0], 0x1000);
    put32(&area[4], 2);
    put32(&area[16], 64);
    put32(&area[20], 32);
    ASSERT_EQ(send(c, vendor(op::display_area), kTo, area).hdr.status, 0);
    const Bytes saved = c.save_state();

    Controller d(small());
    ASSERT_TRUE(d.load_state(saved).ok());
    EXPECT_TRUE(std::equal(d.memory().begin(), d.memory().end(), c.memory().begin()));
    EXPECT_TRUE(std::equal(d.panel().begin(), d.panel().end(), c.panel().begin()));
    EXPECT_TRUE(std::equal(d.flash().begin(), d.flash().end(), c.flash().begin()));
    EXPECT_EQ(d.reg(0x18000200), 0x01020304u);
    EXPECT_EQ(d.reg(kRevisionRegister), kRevisionValue);
    EXPECT_EQ(d.temperature(), 40);
    EXPECT_TRUE(d.temperature_forced());
    // Saving the loaded controller must give identical bytes, which also requires that saving does
    // not vary from one call to the next.
    EXPECT_EQ(d.save_state(), saved);
    // Reads the panel size from the saved bytes alone, without needing a controller of that size.
    EXPECT_EQ(state_panel(saved), (std::pair<std::uint32_t, std::uint32_t>{64, 32}));

    Bytes flipped = saved;
    // Flips a single bit, the smallest damage the checksum has to notice.
    flipped[40] ^= 1;
    // A 32 by 64 panel has the same 2048 pixels as 64 by 32, so the amount of data cannot tell
    // them apart and the stored dimensions must be compared. The cut state lacks just its last
    // byte.
    const struct {
        const char* name;
        Config config;
        Bytes bytes;
        std::string error;
    } bad[] = {
        {"other panel", small(32, 64), saved, "controller state of a 64x32 panel, not 32x64"},
        {"flipped bit", small(), flipped, "damaged controller state (checksum)"},
        {"cut", small(), Bytes(saved.begin(), saved.end() - 1), "damaged controller state (checksum)"},
        {"nothing", small(), Bytes{}, "not a controller state"},
    };
    for (const auto& b : bad) {
        Controller e(b.config);
        // Taken before the attempt; saving again afterwards must match it, which proves that a
        // failed load leaves no partial change.
        const Bytes fresh = e.save_state();
        const auto loaded = e.load_state(b.bytes);
        ASSERT_FALSE(loaded.ok()) << b.name;
        EXPECT_EQ(loaded.error(), b.error) << b.name;
        EXPECT_EQ(e.save_state(), fresh) << b.name;
    }
}
