/*
 * Answers INQUIRY and TEST UNIT READY for a SCSI node under a fixed identity and refuses other
 * opcodes with sense data. Each request is captured into a log entry and checked as the driver
 * would; only one that passes gets a reply, header output and byte totals. Accepted or not, it is
 * then concluded and shown to the observer.
 */
#include "vx3260emu/other_node.h"

#include "request.h"

#include <cerrno>
#include <cstdio>

namespace vx3260emu {

namespace {

struct KindInfo {
    NodeKind kind;
    const char* name;
    const char* vendor;
    const char* product;
    const char* revision;
    const char* serial_prefix;
};

constexpr KindInfo kKinds[] = {
    {NodeKind::disk, "disk", "Generic", "Flash Disk", "8.07", "GFD"},
    {NodeKind::reader, "reader", "Generic", "Card Reader", "1.00", "GCR"},
    {NodeKind::lookalike, "lookalike", "VXSYS", "VX3260 LOADER", "0100", "VXLDR"},
};

const KindInfo& info(NodeKind kind) {
    for (const auto& k : kKinds)
        if (k.kind == kind)
            return k;
    // A kind with no row in the table falls back to the disk identity.
    return kKinds[0];
}

} // namespace

std::optional<NodeKind> parse_node_kind(std::string_view name) {
    for (const auto& k : kKinds)
        if (name == k.name)
            return k.kind;
    return std::nullopt;
}

const char* node_kind_name(NodeKind kind) {
    return info(kind).name;
}

OtherNode::OtherNode(NodeKind kind, unsigned index) : kind_(kind) {
    const KindInfo& k = info(kind);
    char serial[32];
    // Index 1 of a disk gives "GFD00000001".
    std::snprintf(serial, sizeof serial, "%s%08u", k.serial_prefix, index);
    identity_ = {0x00, true, k.vendor, k.product, k.revision, serial};
}

int OtherNode::handle(sg_io_hdr_t& hdr) {
    LogEntry e = detail::capture(hdr, ++totals_.requests);
    // Counted ahead of the header check, so a vendor command the driver rejects is included.
    if (e.cdb_len >= 1 && e.cdb[0] == op::vendor)
        ++vendor_commands_;
    int error = detail::driver_check(hdr);
    if (error == 0) {
        detail::Reply r;
        const detail::Request q = detail::request_of(hdr, e);
        if (q.cdb[0] == op::inquiry)
            detail::inquiry(identity_, q, r);
        else if (q.cdb[0] != op::test_unit_ready)
            r.illegal(asc::invalid_opcode, 0);
        detail::complete(hdr, r, e, Config{});
        detail::account(totals_, hdr, r, e);
    }
    const int rc =
        detail::conclude(totals_, e, error, error == 0 ? IoctlEnd::completed : IoctlEnd::rejected);
    // The observer may change errno, so the value the caller must see is held across the call.
    error = errno;
    if (observer_ != nullptr)
        observer_->request(e);
    errno = error;
    return rc;
}

} // namespace vx3260emu
