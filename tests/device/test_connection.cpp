// The Connection against the controller model in process: one category per
// way a request can end, the chunking it shares with the fixed _API
// functions, flash with read-back verification, and what it refuses to send.
#include "vx3260/device/connection.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

#include "VX3260_USB.h"
#include "sg_script.h"
#include "vx3260/device/plan.h"
#include "vx3260/test/noise.h"
#include "vx3260emu/controller.h"
#include "vx3260emu/inproc.h"

namespace {

namespace dev = vx3260::device;
namespace emu = vx3260emu;
using vxtest::Bytes;

using vx3260::test::noise;

// A controller model and a connection to it. `before`, when set, sees each
// request first and may answer it itself (return 0 or -1) or pass it on (1).
class Device : public ::testing::Test {
  public:
    // Tests call this again to get another panel size or a model without earlier faults, log and
    // memory. It leaves `before`, `seen` and `last_timeout` as they are, so a test that reuses the
    // fixture resets those itself.
    void start(std::uint32_t w = 1600, std::uint32_t h = 1200) {
        emu::Config cfg;
        cfg.panel_width = w;
        cfg.panel_height = h;
        ctl = std::make_unique<emu::Controller>(cfg);
        conn = dev::Connection::adopt(emu::attach([this](sg_io_hdr_t& hdr) {
            // This counts requests before `before` can answer them, so `seen` may be larger than
            // the model's log, which holds just what was passed on.
            ++seen;
            last_timeout = hdr.timeout;
            if (before) {
                // 0 and -1 are final, like the return value of an ioctl; with -1 the hook sets
                // errno first. A positive value lets the model answer.
                const int r = before(hdr);
                if (r <= 0)
                    return r;
            }
            return ctl->handle(hdr);
        }));
        ASSERT_TRUE(conn.is_open());
    }
    void SetUp() override { start(); }

    // Counts what reached the model; requests answered by `before` are not in its log.
    std::size_t count(Byte opcode) const {
        std::size_t n = 0;
        for (const auto& e : ctl->log())
            n += emu::opcode_of(e.cdb) == opcode;
        return n;
    }
    // `k` counts from 1 among the requests the fault applies to: fault(status, 2, write_memory)
    // lets the first memory write through and fails the second. A status fault left at its
    // defaults answers CHECK CONDITION.
    void fault(emu::Fault::Kind kind, std::uint64_t k, std::optional<Byte> opcode = {}) {
        emu::Fault f;
        f.kind = kind;
        f.k = k;
        f.opcode = opcode;
        ctl->add_fault(f);
    }

    std::unique_ptr<emu::Controller> ctl;
    // Declared after `ctl`, so it is destroyed first and the connection ends before the model its
    // handler passes requests to.
    dev::Connection conn;
    std::function<int(sg_io_hdr_t&)> before;
    std::size_t seen = 0;
    unsigned last_timeout = 0;
};

// ---- how requests end ---------------------------------------------------------------------

TEST_F(Device, EveryWayARequestEndsHasItsCategory) {
    struct Case {
        const char* name;
        // The arranging functions work on a plain Device&, which is why the fixture's members are
        // public: a derived test class could not reach protected ones through such a reference.
        std::function<void(Device&)> arrange;
        dev::Category category;
        int os_error;
        std::uint8_t status;
        std::uint16_t host;
        std::uint64_t transferred; // of the 4-byte register read
    };
    using K = emu::Fault::Kind;
    // The expected fields show which layer spoke: an errno for a failed call, the host status for
    // a lost link, the SCSI status for an answer of the device. Bytes count as transferred only in
    // the good case.
    const Case cases[] = {
        {"good", [](Device&) {}, dev::Category::good, 0, 0, 0, 4},
        {"refused (EIO)", [](Device& d) { d.fault(K::refuse, 1); }, dev::Category::os_error, EIO, 0,
         0, 0},
        {"unplugged (ENODEV)", [](Device& d) { d.ctl->disconnect_after(0); },
         dev::Category::os_error, ENODEV, 0, 0, 0},
        {"link dropped", [](Device& d) { d.fault(K::host, 1); }, dev::Category::transport, 0, 0,
         0x01, 0},
        {"driver timeout",
         [](Device& d) {
             // SCSI status and host status both stay 0 here, so a connection that looked at those
             // two alone would take the timeout for success. The residual equals the full length,
             // 4 of 4 bytes, which makes the transferred count 0.
             d.before = [](sg_io_hdr_t& h) {
                 h.status = 0;
                 h.host_status = 0;
                 h.driver_status = 0x06; // DRIVER_TIMEOUT
                 h.resid = static_cast<int>(h.dxfer_len);
                 h.sb_len_wr = 0;
                 return 0;
             };
         },
         dev::Category::transport, 0, 0, 0, 0},
        {"CHECK CONDITION", [](Device& d) { d.fault(K::status, 1); },
         dev::Category::check_condition, 0, 0x02, 0, 0},
        {"BUSY",
         [](Device& d) {
             // Kind and position keep their defaults, so this hits the first request with a status
             // other than CHECK CONDITION and carries no sense data to decode.
             emu::Fault f;
             f.status = 0x08;
             d.ctl->add_fault(f);
         },
         dev::Category::status, 0, 0x08, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new model for each case, because a disconnect or a planned fault would otherwise reach
        // into the next one.
        start();
        c.arrange(*this);
        const auto r = conn.read_register(emu::kRevisionRegister);
        EXPECT_EQ(r.result.category, c.category) << r.result.message();
        EXPECT_EQ(r.result.os_error, c.os_error);
        EXPECT_EQ(r.result.scsi_status, c.status);
        EXPECT_EQ(r.result.host_status, c.host);
        // The opcode and the requested length are filled in however the request ends, so a message
        // can name the command that failed.
        EXPECT_EQ(r.result.opcode, dev::opcode::read_register);
        EXPECT_EQ(r.result.requested, 4u);
        EXPECT_EQ(r.result.transferred, c.transferred);
        EXPECT_EQ(r.ok(), c.category == dev::Category::good);
        if (r.ok()) {
            EXPECT_EQ(r.value, emu::kRevisionValue);
        }
        // start() does not clear the hook; left in place, the timeout answer would also meet the
        // cases that follow.
        before = nullptr;
    }
}

// No fault is planned here: the model itself turns the address down, so the sense data is what it
// builds for a real mistake.
TEST_F(Device, CheckConditionCarriesTheDecodedSenseAndItsRawBytes) {
    // Outside the register space: ILLEGAL REQUEST, ASC 0x21, with a field pointer.
    const auto r = conn.read_register(0x20000000);
    ASSERT_EQ(r.result.category, dev::Category::check_condition);
    const dev::Sense& s = r.result.sense;
    EXPECT_EQ(s.response_code, 0x70);
    EXPECT_EQ(s.key, 0x05);
    EXPECT_EQ(s.asc, 0x21);
    EXPECT_EQ(s.ascq, 0x00);
    // The raw bytes stay available beside the decoded fields. In this fixed format the ASC sits in
    // byte 12, where the next check finds the same 0x21.
    ASSERT_EQ(s.bytes().size(), 18u);
    EXPECT_EQ(s.bytes()[12], 0x21);
    const std::string m = r.result.message();
    EXPECT_NE(m.find("READ_REG"), std::string::npos) << m;
    EXPECT_NE(m.find("ILLEGAL REQUEST"), std::string::npos) << m;
    EXPECT_NE(m.find("0x21"), std::string::npos) << m;
}

TEST(SenseData, FixedAndDescriptorFormatsAndShortData) {
    struct Case {
        Bytes bytes;
        std::uint8_t code, key, asc, ascq;
    };
    // Fixed format (0x70, 0x71) has the key in byte 2 and ASC and ASCQ in bytes 12 and 13;
    // descriptor format (0x72) has them in bytes 1, 2 and 3. The top bit of the first byte is not
    // part of the code, so 0xF1 decodes as 0x71. Fields beyond the end of short data read as 0.
    const Case cases[] = {
        {{0x70, 0, 0x04, 0, 0, 0, 0, 0x0A, 0, 0, 0, 0, 0x44, 0x01}, 0x70, 0x04, 0x44, 0x01},
        {{0xF1, 0, 0x06, 0, 0, 0, 0, 0x0A, 0, 0, 0, 0, 0x29, 0x00}, 0x71, 0x06, 0x29, 0x00},
        {{0x72, 0x05, 0x24, 0x00, 0, 0, 0, 0}, 0x72, 0x05, 0x24, 0x00},
        {{0x70, 0x00, 0x05}, 0x70, 0x05, 0x00, 0x00}, // too short for the ASC
        {{}, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        const dev::Sense s = dev::decode_sense(c.bytes);
        EXPECT_EQ(s.response_code, c.code);
        EXPECT_EQ(s.key, c.key);
        EXPECT_EQ(s.asc, c.asc);
        EXPECT_EQ(s.ascq, c.ascq);
        // The bytes are kept as received: the entry that starts with 0xF1 keeps it, although its
        // response code is given as 0x71.
        EXPECT_EQ(Bytes(s.bytes().begin(), s.bytes().end()), c.bytes);
    }
}

// ---- what sense data asks for ----------------------------------------------------------

Bytes fixed_sense(Byte key, Byte asc, Byte ascq, Byte code = 0x70) {
    // Fixed format, 18 bytes: byte 7 gives the 10 bytes that follow it. `key` fills byte 2 whole,
    // so a caller can also set the flag bits above the four key bits, as 0xE6 does.
    return {code, 0, key, 0, 0, 0, 0, 0x0A, 0, 0, 0, 0, asc, ascq, 0, 0, 0, 0};
}

TEST(SenseData, CategoryAndWhetherTheRequestIsWorthIssuingAgain) {
    using C = dev::SenseCategory;
    struct Case {
        const char* name;
        Bytes sense;
        C category;
        bool retryable;
    };
    // Unit attention is the one category worth issuing again, whatever its ASC. Even "becoming
    // ready" is not, though it may pass with time. With 0xE6 the lower four bits, 6, decide. With
    // the unknown code 0x7F the place of the key is not known, so a 6 in byte 2 must not count.
    const Case cases[] = {
        {"reset, fixed format", fixed_sense(0x6, 0x29, 0x00), C::unit_attention, true},
        {"reset, deferred", fixed_sense(0x6, 0x29, 0x00, 0x71), C::unit_attention, true},
        {"parameters changed, descriptor format",
         {0x72, 0x06, 0x2A, 0x01, 0, 0, 0, 0},
         C::unit_attention,
         true},
        {"filemark, EOM and ILI bits beside the key", fixed_sense(0xE6, 0x29, 0x00),
         C::unit_attention, true},
        {"becoming ready", fixed_sense(0x2, 0x04, 0x01), C::not_ready, false},
        {"medium not present", fixed_sense(0x2, 0x3A, 0x00), C::not_ready, false},
        {"aborted command", fixed_sense(0xB, 0x47, 0x00), C::aborted_command, false},
        {"invalid field", fixed_sense(0x5, 0x24, 0x00), C::illegal_request, false},
        {"medium error", fixed_sense(0x3, 0x11, 0x00), C::medium_error, false},
        {"hardware error", fixed_sense(0x4, 0x44, 0x00), C::hardware_error, false},
        {"write protected", fixed_sense(0x7, 0x27, 0x00), C::data_protect, false},
        {"recovered", fixed_sense(0x1, 0x17, 0x01), C::recovered, false},
        {"no sense", fixed_sense(0x0, 0x00, 0x00), C::no_sense, false},
        {"miscompare", fixed_sense(0xE, 0x1D, 0x00), C::other, false},
        {"unknown format, 06 where the key would be", fixed_sense(0x6, 0x29, 0x00, 0x7F), C::other,
         false},
        {"no sense data", {}, C::other, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        dev::Result r;
        // The result is built by hand, and its sense counts only under this category; `ended`
        // keeps its default, which has to mean that a request was made.
        r.category = dev::Category::check_condition;
        r.scsi_status = 0x02;
        r.sense = dev::decode_sense(c.sense);
        // The free function judges the sense data alone, the member also how the operation ended.
        // For a CHECK CONDITION the two must agree.
        EXPECT_EQ(dev::sense_category(r.sense), c.category);
        EXPECT_EQ(r.sense_category(), c.category);
        EXPECT_EQ(r.retryable(), c.retryable);
    }
}

// Each result here carries the sense data of a reset, which would be retryable after a CHECK
// CONDITION. The first four cases differ in the category, the last two in how the operation ended,
// and either must be enough to make the sense data count for nothing.
TEST(SenseData, OnlyACheckConditionRequestReadsItsSense) {
    const dev::Sense reset = dev::decode_sense(fixed_sense(0x6, 0x29, 0x00));
    struct Case {
        const char* name;
        dev::OperationEnd ended;
        dev::Category category;
    };
    const Case cases[] = {
        {"good", dev::OperationEnd::request, dev::Category::good},
        {"BUSY", dev::OperationEnd::request, dev::Category::status},
        {"link failure", dev::OperationEnd::request, dev::Category::transport},
        {"ioctl failed", dev::OperationEnd::request, dev::Category::os_error},
        {"not sent", dev::OperationEnd::not_sent, dev::Category::check_condition},
        {"verify failed", dev::OperationEnd::verify_failed, dev::Category::check_condition},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        dev::Result r;
        r.ended = c.ended;
        r.category = c.category;
        r.sense = reset;
        EXPECT_EQ(r.sense_category(), dev::SenseCategory::other);
        EXPECT_FALSE(r.retryable());
    }
}

// ---- unit attention: issued once more when asked to ------------------------------------

// How a scripted device answers one request.
enum class Step { good, unit_attention, becoming_ready, aborted, illegal, refused };

// A connection to a device that answers request k with script[k], and GOOD
// after the script (a data-in buffer filled with k + 1).
class Scripted : public ::testing::Test {
  protected:
    void SetUp() override {
        // The recorder logs a request before it asks for the reply, so k is the request's place in
        // the log, from 0. The script is looked up at that moment, so tests may set it after
        // SetUp, and clearing the log starts it from the beginning.
        rec.reply = [this](sg_io_hdr_t& h, std::size_t k) {
            return answer(h, k, k < script.size() ? script[k] : Step::good);
        };
        conn =
            dev::Connection::adopt(emu::attach([this](sg_io_hdr_t& h) { return rec.handle(h); }));
        ASSERT_TRUE(conn.is_open());
    }

    static int answer(sg_io_hdr_t& h, std::size_t k, Step step) {
        const auto nothing_moved = [&](const Bytes& sense) {
            vxtest::check_condition(h, sense);
            // The recorder presets a residual of 0, which would claim that all data moved. A
            // refused command moves none, so the residual is the full length.
            h.resid = static_cast<int>(h.dxfer_len);
            return 0;
        };
        switch (step) {
        case Step::good:
            // The fill byte tells the answers apart: the first request reads 1s, the second 2s.
            if (h.dxfer_direction == SG_DXFER_FROM_DEV)
                std::memset(h.dxferp, static_cast<int>(k + 1), h.dxfer_len);
            return 0;
        case Step::unit_attention:
            return nothing_moved(fixed_sense(0x6, 0x29, 0x00));
        case Step::becoming_ready:
            return nothing_moved(fixed_sense(0x2, 0x04, 0x01));
        case Step::aborted:
            return nothing_moved(fixed_sense(0xB, 0x47, 0x00));
        case Step::illegal:
            return nothing_moved(vxtest::kSense);
        case Step::refused:
            // A failed ioctl: no status and no sense data, just errno.
            errno = EIO;
            return -1;
        }
        return 0;
    }

    vxtest::Recorder rec;
    std::vector<Step> script;
    dev::Connection conn;
};

TEST_F(Scripted, UnitAttentionIsIssuedAgainExactlyOnceAndNothingElseIs) {
    using S = Step;
    struct Case {
        const char* name;
        bool retry;
        std::vector<Step> script;
        std::size_t requests;
        bool ok;
        // After a good answer the category is `other`, since no sense data counts then.
        dev::SenseCategory sense; // of the last answer
    };
    const Case cases[] = {
        {"unit attention, then good",
         true,
         {S::unit_attention},
         2,
         true,
         dev::SenseCategory::other},
        {"two in a row",
         true,
         {S::unit_attention, S::unit_attention},
         2,
         false,
         dev::SenseCategory::unit_attention},
        {"not asked to", false, {S::unit_attention}, 1, false, dev::SenseCategory::unit_attention},
        {"becoming ready", true, {S::becoming_ready}, 1, false, dev::SenseCategory::not_ready},
        {"aborted command", true, {S::aborted}, 1, false, dev::SenseCategory::aborted_command},
        {"illegal request", true, {S::illegal}, 1, false, dev::SenseCategory::illegal_request},
        {"refused", true, {S::refused}, 1, false, dev::SenseCategory::other},
        {"good at once", true, {}, 1, true, dev::SenseCategory::other},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The connection and the recorder serve all cases. The empty log puts the next request
        // back at script[0], and the retry setting is given anew below because the last case may
        // have changed it.
        rec.log.clear();
        script = c.script;
        conn.set_retry_unit_attention(c.retry);
        const auto r = conn.read_register(emu::kRevisionRegister);
        // An assertion that stops the test, as the comparison below needs log[0] and the expected
        // value depends on this count.
        ASSERT_EQ(rec.log.size(), c.requests);
        for (const auto& q : rec.log)
            EXPECT_EQ(q.cdb, rec.log[0].cdb) << "the same block again";
        EXPECT_EQ(r.ok(), c.ok) << r.result.message();
        EXPECT_EQ(r.result.sense_category(), c.sense);
        if (c.ok) {
            // The value is the last answer's.
            const Byte k = static_cast<Byte>(c.requests);
            // After one repetition the last answer is filled with 2, so the register must read
            // 0x02020202; a value of 0x01010101 would come from the first answer. Four equal bytes
            // read the same in either byte order.
            EXPECT_EQ(r.value, vxtest::be32(Bytes(4, k).data()));
        }
    }
}

TEST_F(Scripted, RepeatedRequestOfALongTransferSendsTheSameBytesAndTheRestFollows) {
    // The setting is switched on while the connection lives in another object, then both move back
    // into the fixture.
    dev::Connection moved = std::move(conn);
    moved.set_retry_unit_attention(true);
    conn = std::move(moved); // the setting travels with the connection
    script = {Step::good, Step::unit_attention};
    // 0xF000 bytes fill one chunk and 16 remain, so the script lets the full chunk pass and meets
    // the short one with the unit attention.
    const Bytes data = noise(0xF000 + 16, 7);
    const dev::Result r = conn.write_memory(0x1000, data);
    ASSERT_TRUE(r.ok()) << r.message();
    // The repeated chunk counts once: 61456 bytes, not 61472.
    EXPECT_EQ(r.transferred, data.size());
    ASSERT_EQ(rec.log.size(), 3u);
    EXPECT_EQ(rec.log[2].cdb, rec.log[1].cdb);
    EXPECT_EQ(rec.log[2].out, rec.log[1].out);
    EXPECT_EQ(rec.log[1].out, Bytes(data.begin() + 0xF000, data.end()));
}

TEST_F(Device, InterruptedRequestIsIssuedAgainAndFinishes) {
    int interruptions = 2;
    // Two interruptions in a row are both repeated although the unit attention setting was never
    // switched on: EINTR is handled on its own and not limited to one repetition. The hook refers
    // to a local variable, so it may be called only while this test body runs.
    before = [&](sg_io_hdr_t&) {
        if (interruptions == 0)
            return 1;
        --interruptions;
        errno = EINTR;
        return -1;
    };
    // 64000 bytes are more than one chunk of 61440, hence the two chunks in the count below. The
    // area starts at 0,0 and is as wide as the panel, so its rows lie without gaps in the image
    // buffer and can be compared in one piece.
    const Bytes picture = noise(1600 * 40, 1);
    const auto r = conn.load_image_area({0, 0, 1600, 40}, picture);
    EXPECT_TRUE(r.ok()) << r.message();
    EXPECT_EQ(r.transferred, picture.size());
    EXPECT_EQ(seen, 2u + 1u + 2u); // two interruptions, system info, two chunks
    const auto base = ctl->image_buffer_base();
    const auto mem = ctl->memory_at(base, picture.size());
    EXPECT_TRUE(std::equal(mem.begin(), mem.end(), picture.begin()));
}

TEST_F(Device, TimeoutTravelsInTheHeader) {
    EXPECT_TRUE(conn.read_temperature().ok());
    EXPECT_EQ(last_timeout, dev::Connection::kDefaultTimeoutMs);
    conn.set_timeout_ms(1500);
    // The new value holds from the next request on, with no need to open the connection again.
    EXPECT_TRUE(conn.read_temperature().ok());
    EXPECT_EQ(last_timeout, 1500u);
}

// ---- opening and owning --------------------------------------------------------------------

TEST(ConnectionOpen, FailsWithTheReasonForAMissingPathOrANonSgFile) {
    auto missing = dev::Connection::open("/nonexistent/sg0");
    EXPECT_EQ(missing.result.category, dev::Category::os_error);
    EXPECT_EQ(missing.result.os_error, ENOENT);
    // A failed open still returns a connection object, a closed one, so callers have to look at
    // the result or is_open().
    EXPECT_FALSE(missing.value.is_open());
    EXPECT_NE(missing.result.message().find("open"), std::string::npos);

    const std::string file = ::testing::TempDir() + "vx_not_sg";
    // An ordinary file can be opened, so the refusal must come from asking it for something that
    // only an SG device answers.
    close(::open(file.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600));
    auto plain = dev::Connection::open(file);
    // The kernel answers ENOTTY; a user-mode CPU emulator that does not know
    // the request answers ENOSYS. Either way the file is refused.
    EXPECT_TRUE(plain.result.os_error == ENOTTY || plain.result.os_error == ENOSYS)
        << plain.result.os_error;
    EXPECT_EQ(plain.result.category, dev::Category::os_error);
    EXPECT_FALSE(plain.value.is_open());
    std::remove(file.c_str());
}

TEST(ConnectionOwnership, MovesTheDescriptorAndClosesItOnce) {
    // adopt() takes the descriptor as it is and does not ask what is behind it, so /dev/null will
    // do for testing ownership.
    const int fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    {
        dev::Connection a = dev::Connection::adopt(fd);
        dev::Connection b = std::move(a);
        // A connection that was moved from is closed, not undefined, and may still be asked; its
        // requests end with EBADF.
        EXPECT_FALSE(a.is_open());
        EXPECT_EQ(b.fd(), fd);
        // A closed connection sends nothing.
        EXPECT_EQ(a.read_temperature().result.os_error, EBADF);
    }
    // F_GETFD fails on a closed descriptor, which shows that the end of the scope closed it.
    EXPECT_EQ(fcntl(fd, F_GETFD), -1);

    const int kept = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    {
        dev::Connection c = dev::Connection::adopt(kept);
        // release() hands the descriptor back: the connection's destructor must leave it open, and
        // closing it is up to the caller.
        EXPECT_EQ(c.release(), kept);
    }
    EXPECT_NE(fcntl(kept, F_GETFD), -1);
    ::close(kept);
}

// ---- identity, system information, registers, temperature ------------------------------

TEST_F(Device, InquiryReadsTheStandardDataAndTheSerialNumberPage) {
    const auto id = conn.inquiry();
    ASSERT_TRUE(id.ok()) << id.result.message();
    EXPECT_EQ(id.value.peripheral_type, 0);
    // The fields come without the blanks that pad them in the INQUIRY data, where the vendor takes
    // 8 characters and the product 16. The device search compares whole names and relies on that.
    EXPECT_EQ(id.value.vendor, "VXSYS");
    EXPECT_EQ(id.value.product, "VX3260 EPD CTRL");
    EXPECT_EQ(id.value.revision, "0102");
    EXPECT_EQ(id.value.serial, "VX3260EMU0001");
    ASSERT_EQ(count(dev::opcode::inquiry), 2u);
    // INQUIRY goes out as the standard six-byte block, not in the vendor command form that starts
    // with 0xFE.
    EXPECT_EQ(ctl->log()[0].cdb_len, 6);
}

TEST_F(Device, InquiryOfADeviceWithoutSerialPageLeavesItEmpty) {
    before = [](sg_io_hdr_t& h) {
        // Bit 0 of byte 1 asks for a vital product data page. Refusing just those requests leaves
        // the standard data to the model.
        if (h.cmdp[1] & 0x01) {
            vxtest::check_condition(h, vxtest::kSense);
            h.host_status = 0;
            h.driver_status = 0x08;
            return 0;
        }
        return 1;
    };
    const auto id = conn.inquiry();
    // The serial number is optional: its CHECK CONDITION does not become the result of the
    // inquiry, and the fields read before it stay.
    ASSERT_TRUE(id.ok()) << id.result.message();
    EXPECT_EQ(id.value.vendor, "VXSYS");
    EXPECT_EQ(id.value.serial, "");
}

TEST_F(Device, SystemInformationIsDecodedAndKept) {
    start(1024, 768);
    const auto info = conn.system_info();
    ASSERT_TRUE(info.ok());
    EXPECT_EQ(info.value.width, 1024u);
    EXPECT_EQ(info.value.height, 768u);
    EXPECT_EQ(info.value.image_buffer, ctl->image_buffer_base());
    EXPECT_EQ(info.value.update_buffer, ctl->update_buffer_base());
    EXPECT_EQ(info.value.signature, 0x33323630u);
    EXPECT_EQ(info.value.modes, emu::waveform_modes().size());
    EXPECT_EQ(info.value.frame_counts[0], 100u);
    EXPECT_EQ(info.value.waveform_flash_address, 0x00030000u);
    EXPECT_EQ(info.value.tail[5], 0x10);
    EXPECT_TRUE(info.value.panel_drivable());
    // The record is remembered, so later operations can take panel size and buffer addresses from
    // it without another request.
    ASSERT_TRUE(conn.known_system_info());
    EXPECT_EQ(conn.known_system_info()->width, 1024u);
}

TEST(PanelLimit, EachSideFrom1To4096) {
    // Both ends of the range count as drivable, and one side out of range is enough to refuse:
    // 4097 by 1 fails despite its few pixels.
    EXPECT_TRUE(dev::panel_drivable(1, 1));
    EXPECT_TRUE(dev::panel_drivable(4096, 4096));
    EXPECT_TRUE(dev::panel_drivable(1600, 1200));
    EXPECT_FALSE(dev::panel_drivable(0, 1200));
    EXPECT_FALSE(dev::panel_drivable(1600, 0));
    EXPECT_FALSE(dev::panel_drivable(4097, 1));
    EXPECT_FALSE(dev::panel_drivable(1, 4097));
    EXPECT_FALSE(dev::panel_drivable(65535, 65535));
}

TEST_F(Device, AnAbsurdPanelIsReportedAndNothingIsLoaded) {
    before = [](sg_io_hdr_t& h) {
        // The first byte is tested first: a six-byte INQUIRY block has no byte 6 to look at.
        if (h.cmdp[0] != 0xFE || h.cmdp[6] != dev::opcode::system_info)
            return 1;
        auto* rec = static_cast<Byte*>(h.dxferp);
        std::memset(rec, 0, h.dxfer_len);
        // 65535 as a big-endian word, placed at offsets 16 and 20, where the record has width and
        // height.
        const Byte size[] = {0, 0, 0xFF, 0xFF};
        std::memcpy(rec + 16, size, 4);
        std::memcpy(rec + 20, size, 4);
        h.status = 0;
        h.host_status = h.driver_status = 0;
        h.resid = 0;
        h.sb_len_wr = 0;
        return 0;
    };
    const auto info = conn.system_info();
    // Reading the record succeeds even with such a size; judging it is left to panel_drivable()
    // and to the operations that need a real panel.
    ASSERT_TRUE(info.ok());
    EXPECT_EQ(info.value.width, 65535u);
    EXPECT_FALSE(info.value.panel_drivable());
    const Bytes pixels(16, 0);
    // The area is small and has its 16 pixels, so nothing but the panel size can be the reason for
    // the refusal.
    const auto r = conn.load_image_area({0, 0, 4, 4}, pixels);
    EXPECT_EQ(r.ended, dev::OperationEnd::not_sent);
    EXPECT_NE(r.message().find("panel size"), std::string::npos);
    // The hook answered the system information requests itself, so an empty log means that no load
    // request was sent.
    EXPECT_EQ(ctl->log().size(), 0u);
}

TEST_F(Device, RegistersAndTemperature) {
    const std::uint32_t reg = emu::kRegisterBase + 0x40;
    EXPECT_TRUE(conn.write_register(reg, 0xA1B2C3D4).ok());
    // Looking into the model catches a byte order mistake that writing and reading back through
    // the same connection would hide.
    EXPECT_EQ(ctl->reg(reg), 0xA1B2C3D4u);
    const auto back = conn.read_register(reg);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back.value, 0xA1B2C3D4u);

    const auto t = conn.read_temperature();
    ASSERT_TRUE(t.ok());
    EXPECT_EQ(t.value, 25);
    const auto forced = conn.force_temperature(41);
    ASSERT_TRUE(forced.ok());
    // The call reports the temperature now in force, and later plain reads return it too.
    EXPECT_EQ(forced.value, 41);
    EXPECT_EQ(conn.read_temperature().value, 41);
    EXPECT_TRUE(ctl->temperature_forced());
}

// ---- memory ------------------------------------------------------------------------------

TEST_F(Device, MemoryOfAnyLengthGoesInChunksWithProgress) {
    // An odd address shows that chunks follow on from the start as given and are not aligned to
    // it.
    const std::uint32_t addr = 0x00100003;
    const Bytes data = noise(200000, 2);
    std::vector<std::pair<std::uint64_t, std::uint64_t>> steps;
    const auto r = conn.write_memory(addr, data, [&](std::uint64_t done, std::uint64_t total) {
        steps.emplace_back(done, total);
    });
    ASSERT_TRUE(r.ok()) << r.message();
    EXPECT_EQ(r.requested, data.size());
    EXPECT_EQ(r.transferred, data.size());
    // 200000 bytes make three chunks of 61440 and a rest of 15680. Progress comes after each
    // chunk, with the running sum and the total, and ends at the total.
    const std::vector<std::pair<std::uint64_t, std::uint64_t>> want = {
        {61440, 200000}, {122880, 200000}, {184320, 200000}, {200000, 200000}};
    EXPECT_EQ(steps, want);
    std::vector<std::uint32_t> lengths;
    for (const auto& e : ctl->log())
        lengths.push_back(e.transfer_length);
    EXPECT_EQ(lengths, (std::vector<std::uint32_t>{61440, 61440, 61440, 15680}));
    // Bytes 2 to 5 of the block hold the address, highest byte first: 0x00100003 + 0xF000 =
    // 0x0010F003 puts 0xF0 in byte 4 and 0x03 in byte 5.
    EXPECT_EQ(ctl->log()[1].cdb[5], 0x03); // second chunk at addr + 61440 = 0x0010F003
    EXPECT_EQ(ctl->log()[1].cdb[4], 0xF0);

    Bytes back(data.size());
    ASSERT_TRUE(conn.read_memory(addr, back).ok());
    EXPECT_EQ(back, data);
}

TEST_F(Device, MemoryTransferStopsAtTheFirstFailedChunk) {
    fault(emu::Fault::Kind::status, 2, dev::opcode::write_memory);
    const Bytes data(150000, 0x5A);
    const auto r = conn.write_memory(0x00100000, data);
    EXPECT_EQ(r.category, dev::Category::check_condition);
    EXPECT_EQ(r.opcode, dev::opcode::write_memory);
    // 150000 bytes need three chunks. The first counts as transferred, the second fails, and the
    // third is never sent, so the log ends at two entries.
    EXPECT_EQ(r.transferred, 61440u);
    EXPECT_EQ(r.requested, 150000u);
    EXPECT_EQ(ctl->log().size(), 2u);
}

TEST_F(Device, RangesPastThe32BitSpaceAreNotSent) {
    Bytes buf(16);
    // 16 bytes from 0xFFFFFFF8 would end 8 past the 32-bit space, where the address of a later
    // byte would wrap to 0. An empty range is fine and also sends nothing.
    EXPECT_EQ(conn.read_memory(0xFFFFFFF8, buf).ended, dev::OperationEnd::not_sent);
    EXPECT_EQ(conn.write_flash(0xFFFFFFF8, buf).ended, dev::OperationEnd::not_sent);
    EXPECT_TRUE(conn.read_memory(0xFFFFFFF0, std::span(buf).first(0)).ok());
    EXPECT_EQ(ctl->log().size(), 0u);
}

// ---- image load and refresh --------------------------------------------------------------

// The requests the fixed load sends for an area, and what ends in memory.
struct LoadTrace {
    std::vector<std::pair<Bytes, std::uint32_t>> requests; // block, transfer length
    Bytes memory;
};

LoadTrace trace(emu::Controller& c) {
    LoadTrace t;
    for (const auto& e : c.log())
        t.requests.emplace_back(Bytes(e.cdb.begin(), e.cdb.end()), e.transfer_length);
    // A copy of the model's whole memory, so a byte written outside the area shows up as a
    // difference too.
    t.memory.assign(c.memory().begin(), c.memory().end());
    return t;
}

TEST_F(Device, ImageLoadSendsExactlyWhatTheFixedLoadSends) {
    struct Case {
        std::uint32_t panel_w, panel_h;
        dev::Area area;
        dev::LoadPath path;
    };
    // An area as wide as the panel goes by plain memory writes, and so does one wider than 2048;
    // 2048 itself still goes as an image load, 2049 does not. Narrower areas that leave part of
    // the panel's width free use the image load.
    const Case cases[] = {
        {1600, 1200, {0, 0, 1600, 1200}, dev::LoadPath::memory_write},
        {1600, 1200, {8, 16, 320, 240}, dev::LoadPath::load_image},
        {2200, 100, {50, 3, 2100, 90}, dev::LoadPath::memory_write},
        {4096, 40, {0, 0, 2048, 40}, dev::LoadPath::load_image},
        {4096, 40, {1, 1, 2049, 31}, dev::LoadPath::memory_write},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.area.width) + "x" + std::to_string(c.area.height));
        const Bytes picture = noise(std::size_t{c.area.width} * c.area.height, c.area.width);

        // The fixed program's load, on a controller of its own.
        emu::Config cfg;
        cfg.panel_width = c.panel_w;
        cfg.panel_height = c.panel_h;
        emu::Controller fixed_ctl(cfg);
        ::fd = emu::attach([&](sg_io_hdr_t& h) { return fixed_ctl.handle(h); });
        // The fixed functions take descriptor, request header and panel width from module-wide
        // variables, not from arguments, so these must be set before the call.
        p_hdr = init_io_hdr();
        gulPanelW = c.panel_w;
        Bytes copy = picture;
        VX3260_LoadImageArea_API(copy.data(), fixed_ctl.image_buffer_base(), c.area.x, c.area.y,
                                 c.area.width, c.area.height);
        // The handler refers to `fixed_ctl`, which ends with this pass of the loop, so it is
        // detached here. The variables are put back because other tests of the program share them.
        emu::detach(::fd);
        destroy_io_hdr(p_hdr);
        p_hdr = nullptr;
        gulPanelW = 0;

        start(c.panel_w, c.panel_h);
        // Asking first and then clearing the log keeps the system information request out of the
        // comparison; the load uses the remembered record.
        ASSERT_TRUE(conn.system_info().ok());
        ctl->clear_log();
        const auto r = conn.load_image_area(c.area, picture);
        ASSERT_TRUE(r.ok()) << r.message();
        EXPECT_EQ(r.transferred, picture.size());
        const LoadTrace want = trace(fixed_ctl);
        const LoadTrace got = trace(*ctl);
        EXPECT_EQ(got.requests, want.requests);
        EXPECT_TRUE(got.memory == want.memory);
        const Byte op = c.path == dev::LoadPath::memory_write ? dev::opcode::write_memory
                                                              : dev::opcode::load_image;
        // The count equals the number of requests, so the expected path was used throughout and
        // not mixed with the other one.
        EXPECT_EQ(count(op), got.requests.size());
    }
}

TEST_F(Device, LoadRefusesWhatDoesNotFitThePanelOrThePixels) {
    start(64, 32);
    const Bytes pixels(64 * 32);
    // Shifted by one, the area would end at column 65 of 64, and in the next check at row 33 of
    // 32. The third has 100 bytes for 2048 pixels.
    EXPECT_EQ(conn.load_image_area({1, 0, 64, 32}, pixels).ended, dev::OperationEnd::not_sent);
    EXPECT_EQ(conn.load_image_area({0, 1, 64, 32}, pixels).ended, dev::OperationEnd::not_sent);
    EXPECT_EQ(conn.load_image_area({0, 0, 64, 32}, std::span(pixels).first(100)).ended,
              dev::OperationEnd::not_sent);
    EXPECT_EQ(count(dev::opcode::write_memory) + count(dev::opcode::load_image), 0u);
    // An empty area is done at once.
    EXPECT_TRUE(conn.load_image_area({0, 0, 0, 32}, pixels).ok());
}

TEST_F(Device, LoadAndRefreshPutThePictureOnThePanel) {
    start(64, 32);
    Bytes picture(64 * 32);
    // A ramp along each row: column x has the value 4x, from 0 to 252.
    for (std::size_t i = 0; i < picture.size(); ++i)
        picture[i] = static_cast<Byte>(i % 64 * 4);
    std::vector<std::uint64_t> done;
    const auto load = conn.load_image_area(
        {0, 0, 64, 32}, picture, [&](std::uint64_t d, std::uint64_t) { done.push_back(d); });
    ASSERT_TRUE(load.ok());
    EXPECT_EQ(done, std::vector<std::uint64_t>{2048});
    const auto r = conn.refresh({0, 0, 64, 32}, 2);
    ASSERT_TRUE(r.ok()) << r.message();
    // The panel shows 16 levels: the upper four bits are kept and repeated in the lower four.
    // Column 5 holds 20, 0x14, which becomes 0x11.
    EXPECT_EQ(ctl->panel_pixel(5, 7), 0xFF & ((5 * 4 & 0xF0) | (5 * 4 & 0xF0) >> 4));
    EXPECT_EQ(ctl->panel_pixel(63, 31), 0xFF); // 252 rendered with 16 levels
    // The connection does not judge the mode number; the controller refuses it.
    EXPECT_EQ(conn.refresh({0, 0, 64, 32}, 9).category, dev::Category::check_condition);
}

// ---- flash -------------------------------------------------------------------------------

TEST_F(Device, FlashWriteReadsEveryPageBackAndReadReturnsIt) {
    start(320, 240);
    const std::uint32_t addr = 0x00100000;
    const Bytes data = noise(100000, 3);
    ASSERT_TRUE(conn.erase_flash(addr, static_cast<std::uint32_t>(data.size())).ok());
    // One erase block of 0x20000 bytes covers the 100000 bytes.
    EXPECT_EQ(count(dev::opcode::erase_block), 1u);
    std::vector<std::uint64_t> done;
    const auto w =
        conn.write_flash(addr, data, [&](std::uint64_t d, std::uint64_t) { done.push_back(d); });
    ASSERT_TRUE(w.ok()) << w.message();
    // Pages are 32768 bytes: three full ones and a rest of 1696. Each step is reported with the
    // running sum.
    EXPECT_EQ(done, (std::vector<std::uint64_t>{32768, 65536, 98304, 100000}));
    EXPECT_EQ(count(dev::opcode::write_page), 4u);
    EXPECT_EQ(count(dev::opcode::read_page), 4u); // the read-back
    const auto flash = ctl->flash().subspan(addr, data.size());
    EXPECT_TRUE(std::equal(flash.begin(), flash.end(), data.begin()));

    Bytes back(data.size());
    ASSERT_TRUE(conn.read_flash(addr, back).ok());
    EXPECT_EQ(back, data);
}

TEST_F(Device, FlashWriteOverUnerasedBytesFailsVerification) {
    start(320, 240);
    const std::uint32_t addr = 0x00040000;
    // Erasing works in blocks of 0x20000, so this also clears the part of the second page that the
    // first write needs.
    ASSERT_TRUE(conn.erase_flash(addr, 0x8000).ok());
    Bytes first(0x9000, 0xFF);
    first[0x8000 + 0x123] = 0x0F; // second page: bits that the next write cannot set
    ASSERT_TRUE(conn.write_flash(addr, first).ok());
    // Programming flash can clear bits but not set them. At the prepared byte 0x0F & 0xF0 leaves
    // 0x00 instead of 0xF0; elsewhere 0xFF & 0xF0 gives the wanted value, so this is the one
    // mismatch.
    const Bytes second(0x9000, 0xF0);
    const auto r = conn.write_flash(addr, second);
    EXPECT_EQ(r.ended, dev::OperationEnd::verify_failed);
    EXPECT_EQ(r.mismatch_at, addr + 0x8000 + 0x123);
    // Just the page that passed its read-back counts. The second one was written but failed the
    // comparison, and the message names the flash address of the first wrong byte.
    EXPECT_EQ(r.transferred, 0x8000u);
    EXPECT_NE(r.message().find("0x00048123"), std::string::npos) << r.message();
}

TEST_F(Device, FlashEraseSendsWholeBlocksFromTheAddressAsGiven) {
    // One byte more than a block needs a second block, so up to 0x1FFFF bytes after the requested
    // range are erased as well.
    ASSERT_TRUE(conn.erase_flash(0x00020000, 0x20001).ok());
    ASSERT_EQ(count(dev::opcode::erase_block), 2u);
    const auto log = ctl->log();
    // The data sent with the request holds address and length as two big-endian words. The second
    // block starts at 0x00020000 + 0x20000 and has the full block length, not the one byte left
    // over.
    EXPECT_EQ(vxtest::be32(&log[1].data_head[0]), 0x00040000u);
    EXPECT_EQ(vxtest::be32(&log[1].data_head[4]), 0x20000u);
    EXPECT_TRUE(conn.erase_flash(0, 0).ok());
    EXPECT_EQ(count(dev::opcode::erase_block), 2u);
}

TEST_F(Device, FlashOperationsStopAtAFailedPage) {
    start(320, 240);
    fault(emu::Fault::Kind::status, 2, dev::opcode::read_page);
    Bytes out(0x10000);
    const auto r = conn.read_flash(0, out);
    EXPECT_EQ(r.category, dev::Category::check_condition);
    EXPECT_EQ(r.opcode, dev::opcode::read_page);
    EXPECT_EQ(r.transferred, 0x8000u);
    // Reading a page takes two requests: READ_PAGE brings it into the controller's memory and a
    // memory read fetches it. The single memory read belongs to the first page; after the failed
    // one, the memory would still hold old data.
    EXPECT_EQ(count(dev::opcode::read_memory), 1u); // nothing read after the failed page
}

} // namespace
