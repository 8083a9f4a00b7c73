// How a request to the controller ended, and how an operation of several
// requests ended. Every request falls into exactly one Category, in the order
// the checks run: the ioctl failed, the transport failed, the device answered
// CHECK CONDITION, another non-zero status, good. An operation may also stop
// before it sends anything, or after its requests when a check of its own
// fails; those are OperationEnd values, never request categories.
#pragma once

#include <array>
#include <cstdint>
#include <scsi/sg.h>
#include <span>
#include <string>

namespace vx3260::device {

// The category of one SG_IO request.
enum class Category : std::uint8_t {
    good,
    os_error,        // the ioctl failed; `os_error` holds errno (ENODEV after an unplug)
    transport,       // completed, but host_status or driver_status report a failure
    check_condition, // CHECK CONDITION (or COMMAND TERMINATED); `sense` decoded
    status,          // another non-zero SCSI status (BUSY, RESERVATION CONFLICT, ...)
};

// Where an operation stopped.
enum class OperationEnd : std::uint8_t {
    request,       // with its last request: `category` says how that one ended
    not_sent,      // refused before anything was sent; `note` says why
    verify_failed, // flash read back differs from what was written, at `mismatch_at`
};

// Sense data as the device wrote it, and the fields every format carries.
struct Sense {
    std::uint8_t response_code = 0; // 0x70/0x71 fixed, 0x72/0x73 descriptor format
    std::uint8_t key = 0;
    std::uint8_t asc = 0;
    std::uint8_t ascq = 0;
    std::uint8_t length = 0; // valid bytes in `raw`
    std::array<std::uint8_t, 255> raw{};

    std::span<const std::uint8_t> bytes() const { return {raw.data(), length}; }
};

// Decodes fixed and descriptor format sense data; fields the bytes do not
// reach stay 0.
Sense decode_sense(std::span<const std::uint8_t> bytes);

// What sense data asks of the caller, by sense key. Callers switch on it:
// issue again, report, or give up.
enum class SenseCategory : std::uint8_t {
    no_sense,        // NO SENSE: nothing to act on
    recovered,       // RECOVERED ERROR: the command completed after a recovery
    not_ready,       // NOT READY (medium absent, becoming ready, ...)
    medium_error,    // MEDIUM ERROR
    hardware_error,  // HARDWARE ERROR
    illegal_request, // ILLEGAL REQUEST: the block or its data is wrong; never repeat
    unit_attention,  // UNIT ATTENTION: reset, power on, changed parameters
    data_protect,    // DATA PROTECT: write protected
    aborted_command, // ABORTED COMMAND
    other,           // another key, or no sense data in a format this decoder knows
};

// The category of decoded sense data. Sense data without a fixed (0x70,
// 0x71) or descriptor (0x72, 0x73) response code is `other`.
SenseCategory sense_category(const Sense& sense);

// What an operation or one request returned. Check it: a request the caller
// ignores leaves the panel or the flash in a state nobody knows.
struct [[nodiscard]] Result {
    OperationEnd ended = OperationEnd::request;
    // Of the last request sent. `good` when nothing was sent (not_sent) and
    // when every request went through but the read back differs (verify_failed).
    Category category = Category::good;
    std::uint8_t opcode = 0; // of the request that ended the operation
    std::uint8_t scsi_status = 0;
    std::uint16_t host_status = 0;
    std::uint16_t driver_status = 0;
    int os_error = 0;
    // Data bytes asked for and actually moved (dxfer_len - resid). For an
    // operation of several requests: its payload bytes, and those moved by
    // requests that completed good.
    std::uint64_t requested = 0;
    std::uint64_t transferred = 0;
    std::uint32_t duration_ms = 0;
    std::uint64_t mismatch_at = 0; // flash address, for verify_failed
    const char* note = nullptr;    // static text, for not_sent
    Sense sense;

    bool ok() const { return ended == OperationEnd::request && category == Category::good; }
    // What the sense data asks for: `other` unless the last request ended in
    // CHECK CONDITION.
    SenseCategory sense_category() const;
    // True when the same request, issued once more, may well succeed: the
    // device answered UNIT ATTENTION, which it reports once after a reset, a
    // power event or a change of its parameters, without running the
    // command. Nothing else counts. NOT READY "becoming ready" (ASC 04/01)
    // needs a wait of unknown length, not a repeat at once; ABORTED COMMAND
    // may come from a failing link or target and is reported, not hidden.
    bool retryable() const;
    // One line, e.g. "WRITE_MEM: CHECK CONDITION, sense key 0x5 ILLEGAL REQUEST,
    // ASC 0x21 ASCQ 0x00 (logical block address out of range)".
    std::string message() const;
};

// True when the driver completed the request but its host or driver status
// says the transport failed. DRIVER_SENSE, which only marks that sense data
// came back, is not a failure.
bool transport_failed(const sg_io_hdr_t& hdr);

// Classifies one SG_IO request from the ioctl's return value, its errno and
// the header's output fields.
Result classify(const sg_io_hdr_t& hdr, int rc, int err);

// "GOOD", "OS error", ... for messages and logs.
const char* category_name(Category c);
// "WRITE_MEM", "SYSTEM_INFO", ... or "UNKNOWN".
const char* command_name(std::uint8_t opcode);

} // namespace vx3260::device
