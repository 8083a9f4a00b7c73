// A SCSI generic node that is not a controller: a USB flash disk, a card
// reader, or a device that names the controller's vendor with another
// product. The emulator puts such nodes beside the controller so that tools
// can be tested for sending vendor commands only where they belong.
#pragma once

#include "vx3260emu/controller.h"

#include <cstdint>
#include <optional>
#include <string_view>

namespace vx3260emu {

enum class NodeKind : std::uint8_t {
    disk,      // "Generic" "Flash Disk" "8.07"
    reader,    // "Generic" "Card Reader" "1.00"
    lookalike, // "VXSYS" "VX3260 LOADER" "0100": the controller's vendor, another product
};

// "disk", "reader", "lookalike"; nullopt for any other name.
std::optional<NodeKind> parse_node_kind(std::string_view name);
const char* node_kind_name(NodeKind kind);

class OtherNode {
  public:
    // `index` (from 1) tells nodes of one kind apart in their serial numbers.
    OtherNode(NodeKind kind, unsigned index);

    // Executes one request as the sg driver would (the same header checks as
    // the controller): TEST UNIT READY completes GOOD, INQUIRY answers with
    // this node's identity, every other command completes with CHECK
    // CONDITION, ILLEGAL REQUEST, invalid command operation code.
    int handle(sg_io_hdr_t& hdr);

    NodeKind kind() const { return kind_; }
    const Identity& identity() const { return identity_; }
    const Totals& totals() const { return totals_; }
    // Requests whose block starts with the vendor byte 0xFE, refused ones too.
    std::uint64_t vendor_commands() const { return vendor_commands_; }
    // Receives every request; refreshed() is never called.
    void set_observer(Observer* observer) { observer_ = observer; }

  private:
    NodeKind kind_;
    Identity identity_;
    Totals totals_;
    std::uint64_t vendor_commands_ = 0;
    Observer* observer_ = nullptr;
};

} // namespace vx3260emu
