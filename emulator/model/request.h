// One SG_IO request as the sg driver and a SCSI target see it: what the
// controller model and the other nodes share (header checks, the reply
// fields, sense data, the INQUIRY data). Internal to the model.
#pragma once

#include "vx3260emu/controller.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <span>

namespace vx3260emu::detail {

inline constexpr std::uint8_t kGood = 0x00;
inline constexpr std::uint8_t kCheckCondition = 0x02;
inline constexpr std::uint8_t kIllegalRequest = 0x05;
inline constexpr std::uint8_t kHardwareError = 0x04;
inline constexpr std::uint8_t kUnitAttention = 0x06;
inline constexpr std::size_t kSenseLength = 18;

inline std::uint32_t be32(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
           std::uint32_t{p[3]};
}

inline std::uint16_t be16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}

inline void put_be32(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 24);
    p[1] = static_cast<std::uint8_t>(v >> 16);
    p[2] = static_cast<std::uint8_t>(v >> 8);
    p[3] = static_cast<std::uint8_t>(v);
}

// How a command ended: status, sense data, bytes moved, refresh started.
struct Reply {
    std::uint8_t status = kGood;
    std::uint8_t host_status = 0;
    std::array<std::uint8_t, 252> sense{};
    std::size_t sense_len = 0;
    std::uint32_t transferred = 0;
    std::uint64_t refresh_ns = 0;
    bool refreshed = false;

    // CHECK CONDITION with fixed-format sense data; `field` is the byte
    // offset of the faulty field (in the block, or in the argument record).
    void check(std::uint8_t key, std::uint8_t code, int field = -1, bool in_cdb = true) {
        status = kCheckCondition;
        sense.fill(0);
        sense[0] = 0x70;
        sense[2] = key;
        sense[7] = kSenseLength - 8;
        sense[12] = code;
        if (field >= 0) {
            sense[15] = static_cast<std::uint8_t>(0x80 | (in_cdb ? 0x40 : 0x00));
            sense[16] = static_cast<std::uint8_t>(field >> 8);
            sense[17] = static_cast<std::uint8_t>(field);
        }
        sense_len = kSenseLength;
        transferred = 0;
    }
    void illegal(std::uint8_t code, int field = -1, bool in_cdb = true) {
        check(kIllegalRequest, code, field, in_cdb);
    }
};

// One request as a command sees it: the block, the data buffer and its
// direction, with the checks most commands share.
struct Request {
    std::span<const std::uint8_t> cdb;
    std::uint8_t* data;
    std::uint32_t len;
    int dir;

    std::uint32_t address() const { return be32(&cdb[2]); }
    // The data phase must go the command's way; with nothing to move, no
    // data phase at all is also accepted.
    bool direction_ok(int want) const { return dir == want || (len == 0 && dir == SG_DXFER_NONE); }
    // Every byte of the block outside `used` must be 0.
    bool reserved_clear(std::initializer_list<int> used, Reply& r) const {
        for (std::size_t i = 1; i < cdb.size(); ++i) {
            if (cdb[i] == 0 ||
                std::find(used.begin(), used.end(), static_cast<int>(i)) != used.end())
                continue;
            r.illegal(asc::invalid_field, static_cast<int>(i));
            return false;
        }
        return true;
    }
    void to_host(const std::uint8_t* src, std::uint32_t n, Reply& r) const {
        if (n > 0)
            std::memcpy(data, src, n);
        r.transferred = n;
    }
};

// The log entry of a request: numbered, with its block and first data bytes.
LogEntry capture(const sg_io_hdr_t& hdr, std::uint64_t sequence);
// The request as the commands see it (the block from the entry's copy).
Request request_of(const sg_io_hdr_t& hdr, const LogEntry& e);
// Checks of the header that the sg driver makes before a command exists:
// the errno it fails with, or 0.
int driver_check(const sg_io_hdr_t& hdr);
// Fills the header's output fields as the driver does, and the entry's, with
// the modelled bus time of `config`.
void complete(sg_io_hdr_t& hdr, const Reply& r, LogEntry& e, const Config& config);
// Adds a completed request to `totals`.
void account(Totals& totals, const sg_io_hdr_t& hdr, const Reply& r, const LogEntry& e);
// Ends a request in `totals`: -1 with errno when `error` is not 0.
int conclude(Totals& totals, LogEntry& e, int error, IoctlEnd ended);

// INQUIRY: standard data of `id`, or the VPD pages 0x00, 0x80 (serial) and
// 0x83 (one T10 vendor designator); honours the allocation length.
void inquiry(const Identity& id, const Request& q, Reply& r);

} // namespace vx3260emu::detail
