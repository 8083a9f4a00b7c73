// Command blocks and argument records of the controller.
#include "vx3260/device/command.h"

#include <cstring>

#include "be_bytes.h"

namespace vx3260::device {

namespace {

// Byte 0 holds the opcode shared by the vendor commands, and byte 6 tells them apart. The failure
// code is not part of the block: it is kept beside it for the message printed when a request
// fails.
Command vendor(std::uint8_t op, int direction, std::uint8_t failure_code) {
    Command c;
    c.block[0] = opcode::vendor;
    c.block[6] = op;
    c.direction = direction;
    c.failure_code = failure_code;
    return c;
}

// For commands whose failure code equals their opcode.
Command vendor(std::uint8_t op, int direction) {
    return vendor(op, direction, op);
}

// Memory and register blocks: address in bytes 2..5, length in 7..8.
Command addressed(std::uint8_t op, int direction, std::uint8_t failure_code, std::uint32_t address,
                  std::uint16_t length) {
    // Address 0x12345678 with length 0x0100 gives 12 34 56 78 in bytes 2 to 5 and 01 00 in bytes 7
    // and 8. Byte 6 between them keeps the opcode set by vendor().
    Command c = vendor(op, direction, failure_code);
    store_be32(&c.block[2], address);
    store_be16(&c.block[7], length);
    return c;
}

} // namespace

namespace command {

// INQUIRY is a standard SCSI command with its own opcode in byte 0, so it does not go through
// vendor().
Command inquiry() {
    Command c;
    c.block[0] = opcode::inquiry;
    c.direction = SG_DXFER_FROM_DEV;
    c.failure_code = opcode::inquiry;
    return c;
}

Command inquiry(std::uint16_t allocation, std::optional<std::uint8_t> vpd_page) {
    Command c = inquiry();
    c.length = 6;
    // Page 0 is a valid page, hence the optional instead of a zero test. The page code has a
    // meaning only with the EVPD bit, so both are set together.
    if (vpd_page) {
        c.block[1] = 0x01; // EVPD
        c.block[2] = *vpd_page;
    }
    store_be16(&c.block[3], allocation);
    return c;
}

Command system_info() {
    Command c = vendor(opcode::system_info, SG_DXFER_FROM_DEV);
    // Four characters without the terminator: a fifth byte would land in byte 6 and overwrite the
    // opcode.
    std::memcpy(&c.block[2], "3260", 4);
    c.block[8] = 0x01;
    c.block[10] = 0x02;
    return c;
}

Command read_memory(std::uint32_t address, std::uint16_t length) {
    return addressed(opcode::read_memory, SG_DXFER_FROM_DEV, opcode::read_memory, address, length);
}

Command write_memory(std::uint32_t address, std::uint16_t length) {
    // The controller's documented failure code for this command is 0x82.
    return addressed(opcode::write_memory, SG_DXFER_TO_DEV, 0x82, address, length);
}

Command read_register(std::uint32_t address) {
    // A register access has the form of a memory access with the length fixed at 4 bytes, one
    // 32-bit value.
    return addressed(opcode::read_register, SG_DXFER_FROM_DEV, opcode::read_register, address, 4);
}

Command write_register(std::uint32_t address) {
    return addressed(opcode::write_register, SG_DXFER_TO_DEV, opcode::write_register, address, 4);
}

Command display_area() {
    // The block carries no parameters; address, mode and area are packed by display_area_arg().
    return vendor(opcode::display_area, SG_DXFER_TO_DEV);
}

Command load_image() {
    return vendor(opcode::load_image, SG_DXFER_TO_DEV);
}

Command set_temperature(std::uint8_t option, std::uint8_t value) {
    Command c = vendor(opcode::set_temperature, SG_DXFER_FROM_DEV);
    // Option and value take bytes 7 and 8, where the memory commands keep their length.
    c.block[7] = option;
    c.block[8] = value;
    return c;
}

Command erase_block() {
    return vendor(opcode::erase_block, SG_DXFER_TO_DEV);
}

Command read_page() {
    // The data phase runs towards the controller although the command reads: the block has no room
    // set aside for addresses, which flash_page_arg() packs into a record.
    return vendor(opcode::read_page, SG_DXFER_TO_DEV);
}

Command write_page() {
    return vendor(opcode::write_page, SG_DXFER_TO_DEV);
}

} // namespace command

std::array<std::uint8_t, kDisplayArgBytes> display_area_arg(std::uint32_t memory_address,
                                                            std::uint32_t mode, const Area& area,
                                                            std::uint32_t engine_index) {
    std::array<std::uint8_t, kDisplayArgBytes> arg{};
    // The order here is the order on the wire. Field k starts at byte 4 * k, so the width, field
    // 4, is at byte 16, and the seven fields take 28 bytes.
    const std::uint32_t fields[] = {memory_address, mode,        area.x,      area.y,
                                    area.width,     area.height, engine_index};
    for (std::size_t k = 0; k < std::size(fields); ++k)
        store_be32(&arg[4 * k], fields[k]);
    return arg;
}

std::array<std::uint8_t, kLoadArgBytes> load_image_arg(std::uint32_t buffer_address,
                                                       const Area& rows) {
    std::array<std::uint8_t, kLoadArgBytes> arg{};
    // Five fields, 20 bytes in all, with the buffer address first and the height at byte 16.
    const std::uint32_t fields[] = {buffer_address, rows.x, rows.y, rows.width, rows.height};
    for (std::size_t k = 0; k < std::size(fields); ++k)
        store_be32(&arg[4 * k], fields[k]);
    return arg;
}

std::array<std::uint8_t, kFlashEraseArgBytes> flash_erase_arg(std::uint32_t flash_address,
                                                              std::uint32_t length) {
    std::array<std::uint8_t, kFlashEraseArgBytes> arg{};
    store_be32(&arg[0], flash_address);
    store_be32(&arg[4], length);
    return arg;
}

std::array<std::uint8_t, kFlashPageArgBytes>
flash_page_arg(std::uint32_t flash_address, std::uint32_t memory_address, std::uint32_t length) {
    std::array<std::uint8_t, kFlashPageArgBytes> arg{};
    // The flash address comes first and the memory address second; swapping them would still give
    // a well-formed record, but for the wrong places.
    store_be32(&arg[0], flash_address);
    store_be32(&arg[4], memory_address);
    store_be32(&arg[8], length);
    return arg;
}

void init_header(sg_io_hdr_t& hdr) {
    // Wipes the whole header, so this must run before the data, sense and command fields are set.
    std::memset(&hdr, 0, sizeof hdr);
    // The sg driver expects 'S' here for this form of header. The flag below keeps it from putting
    // a LUN into byte 1 of the block, which holds the EVPD bit in an INQUIRY.
    hdr.interface_id = 'S';
    hdr.flags = SG_FLAG_LUN_INHIBIT;
}

} // namespace vx3260::device
