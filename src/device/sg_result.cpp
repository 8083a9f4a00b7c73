// Classification of SG_IO requests, sense decoding and readable messages.
#include "vx3260/device/result.h"

#include <algorithm>
#include <cstdio>
#include <system_error>

#include "vx3260/device/command.h"

namespace vx3260::device {

namespace {

// Driver byte values of driver_status (low nibble); the high nibble carries
// suggestions only.
constexpr std::uint16_t kDriverMask = 0x0F;
// After masking, 0x08 says only that sense data came back, so transport_failed() lets it pass and
// classify() goes on to judge the SCSI status.
constexpr std::uint16_t kDriverSense = 0x08;

constexpr std::uint8_t kCheckCondition = 0x02;
// Treated like CHECK CONDITION: classify() puts both statuses in the same category, and message()
// tells them apart by name.
constexpr std::uint8_t kCommandTerminated = 0x22;

// Sense keys.
constexpr std::uint8_t kNoSense = 0x0;
constexpr std::uint8_t kRecoveredError = 0x1;
constexpr std::uint8_t kNotReady = 0x2;
constexpr std::uint8_t kMediumError = 0x3;
constexpr std::uint8_t kHardwareError = 0x4;
constexpr std::uint8_t kIllegalRequest = 0x5;
constexpr std::uint8_t kUnitAttention = 0x6;
constexpr std::uint8_t kDataProtect = 0x7;
// Keys without a constant here (0x8 to 0xA, 0xC to 0xF) end up as SenseCategory::other, though
// kSenseKeys still gives them a text.
constexpr std::uint8_t kAbortedCommand = 0xB;

struct Name {
    unsigned code;
    const char* text;
};

// Linear search; the first match wins and the array's size comes from its type, so a table needs
// no end marker. An unknown code gives nullptr, which a caller must replace before it reaches a
// %s.
template <std::size_t N> const char* find_name(const Name (&table)[N], unsigned code) {
    for (const Name& n : table)
        if (n.code == code)
            return n.text;
    return nullptr;
}

constexpr Name kCommands[] = {
    {opcode::inquiry, "INQUIRY"},          {opcode::system_info, "SYSTEM_INFO"},
    {opcode::read_memory, "READ_MEM"},     {opcode::read_register, "READ_REG"},
    {opcode::write_register, "WRITE_REG"}, {opcode::display_area, "DISPLAY_AREA"},
    {opcode::erase_block, "ERASE_BLOCK"},  {opcode::read_page, "READ_PAGE"},
    {opcode::write_page, "WRITE_PAGE"},    {opcode::load_image, "LOAD_IMG"},
    {opcode::set_temperature, "SET_TEMP"}, {opcode::write_memory, "WRITE_MEM"},
};

constexpr Name kStatuses[] = {
    {0x00, "GOOD"},          {0x02, "CHECK CONDITION"},      {0x04, "CONDITION MET"},
    {0x08, "BUSY"},          {0x18, "RESERVATION CONFLICT"}, {0x22, "COMMAND TERMINATED"},
    {0x28, "TASK SET FULL"}, {0x30, "ACA ACTIVE"},           {0x40, "TASK ABORTED"},
};

// Status 0 has no entry, here or in kDriverStatuses, so a transport message prints it as a bare
// 0x00 without a name.
constexpr Name kHostStatuses[] = {
    {0x01, "DID_NO_CONNECT"},
    {0x02, "DID_BUS_BUSY"},
    {0x03, "DID_TIME_OUT"},
    {0x04, "DID_BAD_TARGET"},
    {0x05, "DID_ABORT"},
    {0x06, "DID_PARITY"},
    {0x07, "DID_ERROR"},
    {0x08, "DID_RESET"},
    {0x09, "DID_BAD_INTR"},
    {0x0A, "DID_PASSTHROUGH"},
    {0x0B, "DID_SOFT_ERROR"},
    {0x0C, "DID_IMM_RETRY"},
    {0x0D, "DID_REQUEUE"},
    {0x0E, "DID_TRANSPORT_DISRUPTED"},
    {0x0F, "DID_TRANSPORT_FAILFAST"},
    {0x10, "DID_TARGET_FAILURE"},
    {0x11, "DID_NEXUS_FAILURE"},
    {0x12, "DID_ALLOC_FAILURE"},
    {0x13, "DID_MEDIUM_ERROR"},
};

constexpr Name kDriverStatuses[] = {
    {0x01, "DRIVER_BUSY"},  {0x02, "DRIVER_SOFT"},    {0x03, "DRIVER_MEDIA"},
    {0x04, "DRIVER_ERROR"}, {0x05, "DRIVER_INVALID"}, {0x06, "DRIVER_TIMEOUT"},
    {0x07, "DRIVER_HARD"},  {0x08, "DRIVER_SENSE"},
};

// Indexed directly by the sense key, so the position is the code and all 16 places must stay
// filled. decode_sense() masks the key to four bits, which keeps the index within 0..15.
constexpr const char* kSenseKeys[16] = {
    "NO SENSE",       "RECOVERED ERROR", "NOT READY",      "MEDIUM ERROR",
    "HARDWARE ERROR", "ILLEGAL REQUEST", "UNIT ATTENTION", "DATA PROTECT",
    "BLANK CHECK",    "VENDOR SPECIFIC", "COPY ABORTED",   "ABORTED COMMAND",
    "EQUAL",          "VOLUME OVERFLOW", "MISCOMPARE",     "COMPLETED",
};

// The additional sense codes this controller and USB bridges report most.
constexpr Name kAsc[] = {
    {0x04, "logical unit not ready"},
    {0x20, "invalid command operation code"},
    {0x21, "logical block address out of range"},
    {0x24, "invalid field in CDB"},
    {0x26, "invalid field in parameter list"},
    {0x29, "power on or reset occurred"},
    {0x3A, "medium not present"},
    {0x44, "internal target failure"},
};

// printf into a std::string.
template <class... Args> void append(std::string& s, const char* format, Args... args) {
    char buf[160];
    // snprintf returns the length the full text would have had, not what it stored. A text of 200
    // characters returns 200 while buf holds 159 and the terminator, hence the cap at sizeof buf -
    // 1; a negative return appends nothing.
    const int n = std::snprintf(buf, sizeof buf, format, args...);
    if (n > 0)
        s.append(buf, std::min<std::size_t>(static_cast<std::size_t>(n), sizeof buf - 1));
}

// How the request itself ended, after its command name.
void append_request(std::string& s, const Result& r) {
    switch (r.category) {
    case Category::good:
        append(s, ": GOOD, %llu of %llu bytes", static_cast<unsigned long long>(r.transferred),
               static_cast<unsigned long long>(r.requested));
        break;
    case Category::os_error:
        // Opcode 0 stands for an open, giving "open: ... (errno 2)" without "request failed". Both
        // formats must take the same arguments in the same order. The temporary string behind
        // c_str() lives until the call returns.
        append(s, r.opcode != 0 ? ": request failed: %s (errno %d)" : ": %s (errno %d)",
               std::generic_category().message(r.os_error).c_str(), r.os_error);
        break;
    case Category::transport: {
        const char* host = find_name(kHostStatuses, r.host_status);
        // Only the lookup is masked; the message prints the whole value. A driver status of 0x16
        // shows as "0x16 DRIVER_TIMEOUT".
        const char* driver = find_name(kDriverStatuses, r.driver_status & kDriverMask);
        append(s, ": transport failure: host status 0x%02X%s%s, driver status 0x%02X%s%s",
               r.host_status, host ? " " : "", host ? host : "", r.driver_status, driver ? " " : "",
               driver ? driver : "");
        break;
    }
    case Category::check_condition: {
        const char* status_text = find_name(kStatuses, r.scsi_status);
        append(s, ": %s", status_text ? status_text : "CHECK CONDITION");
        // Without this exit the untouched key 0 would print as NO SENSE, as if the device had
        // reported it.
        if (r.sense.length == 0) {
            s += ", no sense data";
            break;
        }
        append(s, ", sense key 0x%X %s, ASC 0x%02X ASCQ 0x%02X", r.sense.key,
               kSenseKeys[r.sense.key], r.sense.asc, r.sense.ascq);
        // The texts in kAsc describe ASCQ 0 only. For another qualifier, such as 04/01, the
        // numbers stand alone instead of carrying a text that may not fit.
        if (const char* asc = find_name(kAsc, r.sense.asc); asc && r.sense.ascq == 0)
            append(s, " (%s)", asc);
        break;
    }
    case Category::status: {
        const char* status_text = find_name(kStatuses, r.scsi_status);
        append(s, ": SCSI status 0x%02X%s%s", r.scsi_status, status_text ? " " : "",
               status_text ? status_text : "");
        break;
    }
    }
}

} // namespace

const char* command_name(std::uint8_t op) {
    const char* name = find_name(kCommands, op);
    return name ? name : "UNKNOWN";
}

// The switch has no default, so a compiler can warn when a new category lacks a name; the last
// return covers values outside the enum.
const char* category_name(Category c) {
    switch (c) {
    case Category::good:
        return "GOOD";
    case Category::os_error:
        return "OS error";
    case Category::transport:
        return "transport error";
    case Category::check_condition:
        return "CHECK CONDITION";
    case Category::status:
        return "SCSI status";
    }
    return "unknown";
}

// The response code is checked before the key because decode_sense() leaves the key at 0 for a
// format it does not know, and that would otherwise read as no_sense.
SenseCategory sense_category(const Sense& sense) {
    if (sense.length == 0 || sense.response_code < 0x70 || sense.response_code > 0x73)
        return SenseCategory::other;
    switch (sense.key) {
    case kNoSense:
        return SenseCategory::no_sense;
    case kRecoveredError:
        return SenseCategory::recovered;
    case kNotReady:
        return SenseCategory::not_ready;
    case kMediumError:
        return SenseCategory::medium_error;
    case kHardwareError:
        return SenseCategory::hardware_error;
    case kIllegalRequest:
        return SenseCategory::illegal_request;
    case kUnitAttention:
        return SenseCategory::unit_attention;
    case kDataProtect:
        return SenseCategory::data_protect;
    case kAbortedCommand:
        return SenseCategory::aborted_command;
    default:
        return SenseCategory::other;
    }
}

// The category has to be checked first: classify() stores sense data with whatever category it
// finds, so a transport failure can carry a UNIT ATTENTION key and must still give `other`.
SenseCategory Result::sense_category() const {
    if (ended != OperationEnd::request || category != Category::check_condition)
        return SenseCategory::other;
    return device::sense_category(sense);
}

bool Result::retryable() const {
    return sense_category() == SenseCategory::unit_attention;
}

Sense decode_sense(std::span<const std::uint8_t> bytes) {
    Sense s;
    // The cap at 255 protects `raw` and also makes the count fit the one-byte `length`.
    const std::size_t n = std::min(bytes.size(), s.raw.size());
    std::copy_n(bytes.begin(), n, s.raw.begin());
    s.length = static_cast<std::uint8_t>(n);
    if (n == 0)
        return s;
    // Reads past the end give 0, so short sense data needs no further checks. With 8 bytes of
    // fixed format the key comes from byte 2, while ASC and ASCQ (bytes 12 and 13) stay 0.
    const auto at = [&](std::size_t i) -> std::uint8_t { return i < n ? bytes[i] : 0; };
    // Bit 7 is a validity flag in fixed format, not part of the code: 0xF0 becomes 0x70.
    s.response_code = at(0) & 0x7F;
    if (s.response_code == 0x72 || s.response_code == 0x73) {
        s.key = at(1) & 0x0F;
        s.asc = at(2);
        s.ascq = at(3);
    } else if (s.response_code == 0x70 || s.response_code == 0x71) {
        // The upper bits of this byte are flags, so 0x25 yields key 0x5.
        s.key = at(2) & 0x0F;
        s.asc = at(12);
        s.ascq = at(13);
    }
    return s;
}

bool transport_failed(const sg_io_hdr_t& hdr) {
    const std::uint16_t driver = hdr.driver_status & kDriverMask;
    // A driver status of 0x18 masks to 0x08 and passes; 0x06 fails. A non-zero host status fails
    // whatever the driver says.
    return hdr.host_status != 0 || (driver != 0 && driver != kDriverSense);
}

Result classify(const sg_io_hdr_t& hdr, int rc, int err) {
    Result r;
    r.opcode = 0;
    // Vendor commands share one first byte and carry their own code in byte 6, so that byte is
    // used when the command is long enough to have it. Without a command the opcode stays 0, which
    // message() prints as "open".
    if (hdr.cmdp && hdr.cmd_len > 0)
        r.opcode = hdr.cmdp[0] == opcode::vendor && hdr.cmd_len > 6 ? hdr.cmdp[6] : hdr.cmdp[0];
    r.requested = hdr.dxfer_len;
    // Leaves before the output fields are read, since a failed ioctl may not have filled them in.
    // `requested` is already set and `transferred` stays 0.
    if (rc < 0) {
        r.category = Category::os_error;
        r.os_error = err;
        return r;
    }
    r.scsi_status = hdr.status;
    r.host_status = hdr.host_status;
    r.driver_status = hdr.driver_status;
    r.duration_ms = hdr.duration;
    // A residue outside the transfer would be the driver's fault; count nothing moved.
    const bool sane_resid = hdr.resid >= 0 && static_cast<unsigned>(hdr.resid) <= hdr.dxfer_len;
    // For example, 512 bytes asked for with a residue of 12 count as 500 moved; a residue of -4 or
    // 600 counts as 0.
    r.transferred = sane_resid ? hdr.dxfer_len - static_cast<unsigned>(hdr.resid) : 0;
    // The length is limited to the buffer size offered, so decoding stays inside it. The bytes are
    // copied, so the result does not depend on the sense buffer afterwards.
    if (hdr.sbp && hdr.sb_len_wr > 0)
        r.sense = decode_sense({hdr.sbp, std::min<std::size_t>(hdr.sb_len_wr, hdr.mx_sb_len)});
    // Transport comes first because the SCSI status may be 0 when the device never answered: host
    // status 0x03 with status 0x00 would otherwise count as good.
    if (transport_failed(hdr))
        r.category = Category::transport;
    else if (hdr.status == kCheckCondition || hdr.status == kCommandTerminated)
        r.category = Category::check_condition;
    else if (hdr.status != 0)
        r.category = Category::status;
    else
        r.category = Category::good;
    return r;
}

std::string Result::message() const {
    // Only an open has no command.
    std::string s = opcode != 0 ? command_name(opcode) : "open";
    // Switches on how the operation ended, not on the category: not_sent and verify_failed leave
    // the category `good`, and append_request() would then report GOOD.
    switch (ended) {
    case OperationEnd::request:
        append_request(s, *this);
        break;
    case OperationEnd::not_sent:
        append(s, ": not sent: %s", note ? note : "invalid arguments");
        break;
    case OperationEnd::verify_failed:
        append(s, ": flash differs from the data written, first at 0x%08llX",
               static_cast<unsigned long long>(mismatch_at));
        break;
    }
    return s;
}

} // namespace vx3260::device
