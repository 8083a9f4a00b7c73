/*
 * Provides the steps that take one SG_IO request from header to result. The entry made by capture
 * comes first, because the command block is read from its copy; driver_check then decides whether
 * a command runs at all. A command fills a Reply, complete turns it into header fields and times,
 * and account adds those times up, so it has to follow complete. Finally conclude sets the return
 * value and errno for accepted and rejected requests alike.
 */
#include "request.h"

#include <cerrno>

namespace vx3260emu::detail {

namespace {

// `text` padded with blanks (or cut) to `n` bytes at `dst`.
void put_padded(std::uint8_t* dst, std::string_view text, std::size_t n) {
    std::memset(dst, ' ', n);
    // "VXSYS" in 8 bytes keeps three trailing blanks; longer text is cut, and no terminator is
    // written.
    std::memcpy(dst, text.data(), std::min(n, text.size()));
}

} // namespace

LogEntry capture(const sg_io_hdr_t& hdr, std::uint64_t sequence) {
    LogEntry e{};
    e.sequence = sequence;
    e.direction = hdr.dxfer_direction;
    e.transfer_length = hdr.dxfer_len;
    // This runs before driver_check, so a null block or a length above 16 can still arrive here
    // and must be handled.
    if (hdr.cmdp != nullptr && hdr.cmd_len >= 1) {
        e.cdb_len = static_cast<std::uint8_t>(std::min<unsigned>(hdr.cmd_len, 16));
        std::memcpy(e.cdb.data(), hdr.cmdp, e.cdb_len);
    }
    // Only outgoing data is kept: for a read, the buffer holds nothing from the device yet.
    if (hdr.dxfer_direction == SG_DXFER_TO_DEV && hdr.dxferp != nullptr) {
        e.data_head_len = static_cast<std::uint8_t>(std::min<unsigned>(hdr.dxfer_len, 28));
        std::memcpy(e.data_head.data(), hdr.dxferp, e.data_head_len);
    }
    return e;
}

Request request_of(const sg_io_hdr_t& hdr, const LogEntry& e) {
    // The block is a view into the entry, so `e` must outlive the returned Request.
    return {{e.cdb.data(), e.cdb_len},
            static_cast<std::uint8_t*>(hdr.dxferp),
            hdr.dxfer_len,
            hdr.dxfer_direction};
}

int driver_check(const sg_io_hdr_t& hdr) {
    if (hdr.interface_id != 'S')
        return ENOSYS;
    // Commands index the first six bytes without checking, as inquiry does up to byte 4, and rely
    // on this minimum.
    if (hdr.cmdp == nullptr || hdr.cmd_len < 6 || hdr.cmd_len > 16)
        return EMSGSIZE;
    // The sg direction codes are negative, from -1 (none) down to -4 (both ways), hence the
    // reversed-looking bounds.
    if (hdr.dxfer_direction > SG_DXFER_NONE || hdr.dxfer_direction < SG_DXFER_TO_FROM_DEV ||
        hdr.iovec_count != 0)
        return EINVAL;
    if ((hdr.dxfer_len > 0 && hdr.dxferp == nullptr && hdr.dxfer_direction != SG_DXFER_NONE) ||
        (hdr.mx_sb_len > 0 && hdr.sbp == nullptr))
        return EFAULT;
    return 0;
}

void complete(sg_io_hdr_t& hdr, const Reply& r, LogEntry& e, const Config& config) {
    hdr.status = r.status;
    // CHECK CONDITION, 0x02, becomes 0x01 here.
    hdr.masked_status = static_cast<unsigned char>((r.status >> 1) & 0x7F);
    hdr.msg_status = 0;
    hdr.host_status = r.host_status;
    hdr.driver_status = r.sense_len > 0 ? 0x08 : 0; // DRIVER_SENSE
    // The caller's sense buffer may be shorter: 18 bytes of sense with room for 8 writes 8 and
    // reports 8.
    const std::size_t sb = std::min<std::size_t>(r.sense_len, hdr.mx_sb_len);
    if (sb > 0)
        std::memcpy(hdr.sbp, r.sense.data(), sb);
    hdr.sb_len_wr = static_cast<unsigned char>(sb);
    // Bytes asked for but not moved: a 96-byte buffer given 36 bytes leaves 60.
    hdr.resid = static_cast<int>(hdr.dxfer_len - r.transferred);
    const double bus_ns = 1e9 * r.transferred / config.usb_bytes_per_second;
    e.transfer_ns = std::uint64_t{config.round_trip_us} * 1000 + static_cast<std::uint64_t>(bus_ns);
    e.refresh_ns = r.refresh_ns;
    // Nanoseconds rounded up to whole milliseconds, so 1000001 ns reports 2.
    hdr.duration = static_cast<unsigned>((e.transfer_ns + 999999) / 1000000);
    hdr.info = (r.status != 0 || hdr.host_status != 0 || hdr.driver_status != 0) ? SG_INFO_CHECK
                                                                                 : SG_INFO_OK;
    e.status = r.status;
    e.host_status = r.host_status;
    e.transferred = r.transferred;
    // Shorter sense leaves the entry's key and code as they were.
    if (r.sense_len >= 14) {
        e.sense_key = r.sense[2] & 0x0F;
        e.asc = r.sense[12];
    }
}

void account(Totals& totals, const sg_io_hdr_t& hdr, const Reply& r, const LogEntry& e) {
    if (r.status != kGood)
        ++totals.check_conditions;
    if (hdr.dxfer_direction == SG_DXFER_TO_DEV)
        totals.bytes_to_device += r.transferred;
    else
        totals.bytes_from_device += r.transferred;
    totals.transfer_ns += e.transfer_ns;
    totals.refresh_ns += e.refresh_ns;
    if (r.refreshed)
        ++totals.refreshes;
}

// Rejected requests count per opcode too; on success errno is left untouched.
int conclude(Totals& totals, LogEntry& e, int error, IoctlEnd ended) {
    e.ended = ended;
    e.error = error;
    if (error != 0)
        ++totals.failed_ioctls;
    totals.per_opcode[opcode_of({e.cdb.data(), e.cdb_len})]++;
    if (error != 0) {
        errno = error;
        return -1;
    }
    return 0;
}

void inquiry(const Identity& id, const Request& q, Reply& r) {
    const auto& cdb = q.cdb;
    const bool evpd = cdb[1] & 0x01;
    const std::uint8_t page = cdb[2];
    const std::uint16_t alloc = be16(&cdb[3]);
    if ((cdb[1] & 0xFE) != 0)
        return r.illegal(asc::invalid_field, 1);
    if (!evpd && page != 0)
        return r.illegal(asc::invalid_field, 2);
    // The cut at 64 keeps the longest page, 16 + 64 = 80 bytes, inside the 96-byte buffer and its
    // lengths within one byte.
    const std::string_view serial = std::string_view(id.serial).substr(0, 64);
    std::array<std::uint8_t, 96> buf{};
    std::size_t n = 0;
    if (!evpd) {
        buf[0] = id.peripheral_type;
        buf[1] = id.removable ? 0x80 : 0x00;
        buf[2] = 0x06;
        buf[3] = 0x02;
        // The additional length counts what follows byte 4, so 36 bytes of data give 31.
        buf[4] = 36 - 5;
        put_padded(&buf[8], id.vendor, 8);
        put_padded(&buf[16], id.product, 16);
        put_padded(&buf[32], id.revision, 4);
        n = 36;
    } else if (page == 0x00) {
        const std::uint8_t pages[] = {id.peripheral_type, 0x00, 0x00, 3, 0x00, 0x80, 0x83};
        n = sizeof pages;
        std::copy_n(pages, n, buf.begin());
    } else if (page == 0x80) {
        buf[0] = id.peripheral_type;
        buf[1] = 0x80;
        buf[3] = static_cast<std::uint8_t>(serial.size());
        std::copy(serial.begin(), serial.end(), &buf[4]);
        n = 4 + serial.size();
    } else if (page == 0x83) {
        // One T10 vendor identification designator.
        buf[0] = id.peripheral_type;
        buf[1] = 0x83;
        buf[4] = 0x02; // ASCII
        buf[5] = 0x01; // T10 vendor ID
        // With the serial "GFD00000001" the designator is 8 + 11 = 19 bytes, the whole page 27,
        // and the page length in byte 3 is 23.
        buf[7] = static_cast<std::uint8_t>(8 + serial.size());
        put_padded(&buf[8], id.vendor, 8);
        std::copy(serial.begin(), serial.end(), &buf[16]);
        n = 16 + serial.size();
        buf[3] = static_cast<std::uint8_t>(n - 4);
    } else {
        return r.illegal(asc::invalid_field, 2);
    }
    // Cutting the data does not alter the length fields inside it, so a caller that asks for 5
    // bytes can still read the full size. An allocation length of 0 moves nothing and succeeds in
    // any direction.
    n = std::min<std::size_t>({n, alloc, q.len});
    if (n > 0 && q.dir != SG_DXFER_FROM_DEV)
        return r.illegal(asc::invalid_field);
    q.to_host(buf.data(), static_cast<std::uint32_t>(n), r);
}

} // namespace vx3260emu::detail
