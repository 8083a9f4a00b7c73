// Command blocks, directions and failure codes of every builder, and the
// request header helpers.
#include <array>
#include <fcntl.h>
#include <string>

#include "sg_script.h"
#include "vx3260/test/files.h"

// The device module's own helpers stay private to it.
#if __has_include("be_bytes.h") || __has_include("operation.h")
#error "a private header of the device module is reachable"
#endif

namespace {

using vxtest::Bytes;

// Each row pairs one builder call with the exact request it must produce. The tests walk the same
// table several times under different scripted replies, so a new builder needs only a new row.
// Builders that take extra arguments are wrapped in lambdas, which gives every row the same call
// shape of descriptor and header.
struct BuilderCase {
    const char* name;
    std::function<int(int, SG_IO_HDR*)> send;
    Bytes cdb;
    int direction;
    const char* failure; // what a refused request prints
};

// Directions are seen from the host. A row's direction can't be read off the command's name:
// Read_Page is expected to-device and Set_Temp from-device.
constexpr int kToDev = SG_DXFER_TO_DEV;
constexpr int kFromDev = SG_DXFER_FROM_DEV;

// Rows list only the leading bytes, and the zero padding makes the comparison cover the unused
// tail too. For example, {0x12} becomes 0x12 followed by fifteen zeros.
Bytes block(std::initializer_list<Byte> head) {
    Bytes b(head);
    b.resize(16, 0);
    return b;
}

// The arguments use distinct bytes so that a swapped order shows: address 0x12345678 must appear
// as 12 34 56 78 in bytes 2 to 5, the command code in byte 6, and length 0x0102 as 01 02 in bytes
// 7 and 8. The printed code is a separate expectation, since Write_Mem carries 0xA5 but reports
// 0x82. One test picks a row by index, so inserting rows near the top changes which builder it
// exercises.
const std::vector<BuilderCase>& builder_cases() {
    // Built on the first call and kept until the program ends, so the returned reference stays
    // valid across tests.
    static const std::vector<BuilderCase> cases = {
        {"Inq", VX3260_CMD_Inq, block({0x12}), kFromDev, "Sending SCSI Command failed: 0x12\r\n"},
        {"System_Info", VX3260_CMD_System_Info,
         block({0xFE, 0, 0x33, 0x32, 0x36, 0x30, 0x80, 0, 0x01, 0, 0x02}), kFromDev,
         "Sending SCSI Command failed: 0x80\r\n"},
        {"Read_Mem",
         [](int f, SG_IO_HDR* h) { return VX3260_CMD_Read_Mem(f, h, 0x12345678, 0x0102); },
         block({0xFE, 0, 0x12, 0x34, 0x56, 0x78, 0x81, 0x01, 0x02}), kFromDev,
         "Sending SCSI Command failed: 0x81\r\n"},
        {"Write_Mem",
         [](int f, SG_IO_HDR* h) { return VX3260_CMD_Write_Mem(f, h, 0x12345678, 0x0102); },
         block({0xFE, 0, 0x12, 0x34, 0x56, 0x78, 0xA5, 0x01, 0x02}), kToDev,
         "Sending SCSI Command failed: 0x82\r\n"},
        {"Write_Mem_top",
         [](int f, SG_IO_HDR* h) { return VX3260_CMD_Write_Mem(f, h, 0xFFFFFFFF, 0xFFFF); },
         block({0xFE, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xA5, 0xFF, 0xFF}), kToDev,
         "Sending SCSI Command failed: 0x82\r\n"},
        {"Read_Reg", [](int f, SG_IO_HDR* h) { return VX3260_CMD_Read_Reg(f, h, 0x1800110C); },
         block({0xFE, 0, 0x18, 0x00, 0x11, 0x0C, 0x83, 0x00, 0x04}), kFromDev,
         "Sending SCSI Command failed: 0x83\r\n"},
        {"Write_Reg", [](int f, SG_IO_HDR* h) { return VX3260_CMD_Write_Reg(f, h, 0xA1B2C3D4); },
         block({0xFE, 0, 0xA1, 0xB2, 0xC3, 0xD4, 0x84, 0x00, 0x04}), kToDev,
         "Sending SCSI Command failed: 0x84\r\n"},
        {"Display_Area", VX3260_CMD_Display_Area, block({0xFE, 0, 0, 0, 0, 0, 0x94}), kToDev,
         "Sending SCSI Command failed: 0x94\r\n"},
        {"Load_Img", VX3260_CMD_Load_Img, block({0xFE, 0, 0, 0, 0, 0, 0xA2}), kToDev,
         "Sending SCSI Command failed: 0xA2\r\n"},
        {"Set_Temp", [](int f, SG_IO_HDR* h) { return VX3260_CMD_Set_Temp(f, h, 0x00, 0x7E); },
         block({0xFE, 0, 0, 0, 0, 0, 0xA4, 0x00, 0x7E}), kFromDev,
         "Sending SCSI Command failed: 0xA4\r\n"},
        {"Set_Temp_forced",
         [](int f, SG_IO_HDR* h) { return VX3260_CMD_Set_Temp(f, h, 0x01, 0xF0); },
         block({0xFE, 0, 0, 0, 0, 0, 0xA4, 0x01, 0xF0}), kFromDev,
         "Sending SCSI Command failed: 0xA4\r\n"},
        {"Erase_Block", VX3260_CMD_Erase_Block, block({0xFE, 0, 0, 0, 0, 0, 0x96}), kToDev,
         "Sending SCSI Command failed: 0x96\r\n"},
        {"Read_Page", VX3260_CMD_Read_Page, block({0xFE, 0, 0, 0, 0, 0, 0x97}), kToDev,
         "Sending SCSI Command failed: 0x97\r\n"},
        {"Write_Page", VX3260_CMD_Write_Page, block({0xFE, 0, 0, 0, 0, 0, 0x98}), kToDev,
         "Sending SCSI Command failed: 0x98\r\n"},
    };
    return cases;
}

class Transport : public vxtest::Connection {};

// The caller attaches the buffers before the call, and a builder may fill in only the block and
// the direction.
TEST_F(Transport, EveryBuilderSendsItsBlockAndDirectionAndLeavesTheBuffersAlone) {
    std::array<Byte, 8> data{};
    for (const auto& c : builder_cases()) {
        SCOPED_TRACE(c.name);
        // Without this, the size check and log[0] would still see the requests of earlier rows.
        rec.log.clear();
        // Five is deliberately not a length the blocks name (Read_Reg's says 4), so a builder that
        // set its own transfer length would be noticed.
        set_xfer_data(p_hdr, data.data(), 5);
        set_sense_data(p_hdr, sense_buffer, 255);
        EXPECT_EQ(c.send(fd, p_hdr), 0);
        ASSERT_EQ(rec.log.size(), 1u);
        const auto& r = rec.log[0];
        EXPECT_EQ(r.cmd_len, 16u);
        EXPECT_EQ(r.cdb, c.cdb);
        EXPECT_EQ(r.direction, c.direction);
        EXPECT_EQ(r.dxferp, data.data());
        EXPECT_EQ(r.dxfer_len, 5u);
        EXPECT_EQ(r.mx_sb_len, 255u);
    }
}

// The scripted ioctl succeeds and only the status byte differs, so a nonzero status must come back
// to the caller instead of ending the process.
TEST_F(Transport, BuilderReturnsTheStatusByteOfTheCompletedCommand) {
    for (const Byte st : {Byte{0x02}, Byte{0x08}, Byte{0x18}}) {
        rec.reply = [st](sg_io_hdr_t& h, std::size_t) {
            h.status = st;
            return 0;
        };
        for (const auto& c : builder_cases())
            EXPECT_EQ(c.send(fd, p_hdr), st) << c.name;
    }
}

// In the child: stdout goes to `out`, and an exit hook notes whether the
// descriptor was closed before the process ended.
int g_child_fd = -1;
// An atexit hook takes no arguments, hence the global descriptor. F_GETFD gives -1 once the
// descriptor is closed. Text printed here still reaches the file, because exit flushes stdout
// after running the hooks.
void note_fd_state() {
    printf("[fd %s]", fcntl(g_child_fd, F_GETFD) == -1 ? "closed" : "open");
}

using vx3260::test::read_file;

using TransportDeathTest = Transport;

// Each builder runs in a child process, so the redirected stdout, the closed descriptor and the
// exit don't touch the test process or the next row.
TEST_F(TransportDeathTest, RefusedRequestPrintsTheCommandCodeClosesAndExits1) {
    // Mimics a failing ioctl: result -1 with errno set, as opposed to a completed request with a
    // bad status.
    rec.reply = [](sg_io_hdr_t&, std::size_t) {
        errno = EIO;
        return -1;
    };
    const std::string out = ::testing::TempDir() + "vx_refused.txt";
    for (const auto& c : builder_cases()) {
        SCOPED_TRACE(c.name);
        // Removes the previous row's output, so a child that writes nothing can't pass on old
        // text.
        std::remove(out.c_str());
        // Exit code 99 separates a failed redirect from the expected 1, and _exit skips the hook.
        // The empty pattern accepts whatever the child writes to stderr.
        EXPECT_EXIT(
            {
                if (!freopen(out.c_str(), "wb", stdout))
                    _exit(99);
                g_child_fd = fd;
                atexit(note_fd_state);
                c.send(fd, p_hdr);
                printf("returned");
            },
            ::testing::ExitedWithCode(1), "");
        // The exact match also proves the order: the message, then the close, then the exit hook.
        // The word "returned" would appear if the builder came back.
        EXPECT_EQ(read_file(out), std::string(c.failure) + "[fd closed]");
    }
}

// The link dropped or timed out: the driver completes the ioctl with status 0
// and the failure in host_status or driver_status. That is no success.
TEST_F(TransportDeathTest, TransportFailureEndsTheRunLikeARefusedRequest) {
    struct Failure {
        const char* name;
        unsigned host, driver;
        Byte status;
    };
    // In 0x24 the low four bits hold the driver error and the high four a suggestion, so the code
    // has to look at the low part. The last row sets a host error together with sense data, and
    // the host error must win.
    const Failure failures[] = {
        {"DID_NO_CONNECT", 0x01, 0, 0},
        {"DID_TIME_OUT", 0x03, 0, 0},
        {"DID_ERROR", 0x07, 0, 0},
        {"DRIVER_TIMEOUT", 0, 0x06, 0},
        {"DRIVER_ERROR with a suggestion", 0, 0x24, 0},
        {"DID_ERROR beside sense data", 0x07, 0x08, 0x02},
    };
    const std::string out = ::testing::TempDir() + "vx_transport.txt";
    const auto dies = [&](const BuilderCase& c, const Failure& f) {
        // The reply returns 0, so the builder can learn of the failure only from the header
        // fields. The failure is captured by value because the reply is stored outside this
        // lambda.
        rec.reply = [f](sg_io_hdr_t& h, std::size_t) {
            h.status = f.status;
            h.host_status = static_cast<unsigned short>(f.host);
            h.driver_status = static_cast<unsigned short>(f.driver);
            // A residual equal to the requested length means that no data was moved.
            h.resid = static_cast<int>(h.dxfer_len);
            return 0;
        };
        std::remove(out.c_str());
        EXPECT_EXIT(
            {
                if (!freopen(out.c_str(), "wb", stdout))
                    _exit(99);
                g_child_fd = fd;
                atexit(note_fd_state);
                c.send(fd, p_hdr);
                printf("returned");
            },
            ::testing::ExitedWithCode(1), "");
        EXPECT_EQ(read_file(out), std::string(c.failure) + "[fd closed]");
    };
    // Every kind of failure on one builder, and one kind on every builder.
    for (const Failure& f : failures) {
        SCOPED_TRACE(f.name);
        // Index 3 is Write_Mem. Six failures on one builder plus one failure on fourteen builders
        // takes 20 child processes, where the full cross product would take 84.
        dies(builder_cases()[3], f);
    }
    for (const auto& c : builder_cases()) {
        SCOPED_TRACE(c.name);
        dies(c, failures[0]);
    }
}

// Sense data comes with DRIVER_SENSE in driver_status: a completed command.
TEST_F(Transport, SenseMarkIsNotATransportFailure) {
    for (const Byte st : {Byte{0x02}, Byte{0x00}}) {
        rec.reply = [st](sg_io_hdr_t& h, std::size_t) {
            vxtest::check_condition(h, vxtest::kSense);
            // Set after the helper so that this value is the one the builder sees. The 0x00 round
            // shows that the sense mark alone, without a bad status, doesn't end the run either.
            h.status = st;
            return 0;
        };
        for (const auto& c : builder_cases())
            EXPECT_EQ(c.send(fd, p_hdr), st) << c.name;
    }
}

// Uses a real file and no scripted connection, so the refusal comes from the system itself. The
// file is opened inside the child, which leaves the parent only the name to remove.
TEST(TransportPlainDeathTest, RequestOnAnOrdinaryFileIsRefused) {
    const std::string file = ::testing::TempDir() + "vx_plain_file";
    const std::string out = ::testing::TempDir() + "vx_plain_out.txt";
    EXPECT_EXIT(
        {
            int f = open(file.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
            if (f < 0 || !freopen(out.c_str(), "wb", stdout))
                _exit(99);
            SG_IO_HDR* h = init_io_hdr();
            VX3260_CMD_Read_Reg(f, h, 0x1800110C);
        },
        ::testing::ExitedWithCode(1), "");
    EXPECT_EQ(read_file(out), "Sending SCSI Command failed: 0x83\r\n");
    std::remove(file.c_str());
}

TEST(RequestHeader, StartsZeroedExceptInterfaceIdAndLunInhibit) {
    SG_IO_HDR* h = init_io_hdr();
    ASSERT_NE(h, nullptr);
    SG_IO_HDR expected;
    // memcmp also compares padding bytes, so the expected header has to be cleared as a whole
    // before its two fields are set.
    std::memset(&expected, 0, sizeof expected);
    expected.interface_id = 'S';
    expected.flags = 2;
    EXPECT_EQ(std::memcmp(h, &expected, sizeof expected), 0);
    destroy_io_hdr(h);
}

TEST(RequestHeader, AttachesBuffersAndIgnoresANullHeader) {
    SG_IO_HDR* h = init_io_hdr();
    Byte data[4];
    // One byte more than the largest length the field can hold, so the 256 passed below still
    // describes a real buffer.
    unsigned char sense[256];
    set_xfer_data(h, data, 4);
    set_sense_data(h, sense, 255);
    EXPECT_EQ(h->dxferp, data);
    EXPECT_EQ(h->dxfer_len, 4u);
    EXPECT_EQ(h->sbp, sense);
    EXPECT_EQ(h->mx_sb_len, 255);
    // The field is one byte: more than 255 is clamped, not wrapped to 0.
    set_sense_data(h, sense, 256);
    EXPECT_EQ(h->mx_sb_len, 255);
    // The null calls have no expectation of their own: reaching the end without a crash is the
    // check.
    set_xfer_data(nullptr, data, 4);
    set_sense_data(nullptr, sense, 255);
    destroy_io_hdr(nullptr);
    destroy_io_hdr(h);
}

TEST(ByteSwaps, ReverseTheBytes) {
    EXPECT_EQ(SWAP_32(0x11223344u), 0x44332211u);
    // With the top bit set in both outer bytes, a swap that shifted signed values would smear ones
    // across the result.
    EXPECT_EQ(SWAP_32(0xFF000080u), 0x800000FFu);
    EXPECT_EQ(SWAP_32(SWAP_32(0xDEADBEEFu)), 0xDEADBEEFu);
    EXPECT_EQ(SWAP_16(0x1122), 0x2211);
    // The result must stay within 16 bits, with nothing carried above 0xFF00.
    EXPECT_EQ(SWAP_16(0x00FF), 0xFF00);
}

} // namespace
