// The controller's command set in one place: 16-byte command blocks with their
// data direction, and the argument records that travel as data, all wire
// values big-endian. The fixed VX3260_CMD_* builders and Connection both send
// these; neither builds a block of its own.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <scsi/sg.h>

namespace vx3260::device {

// Byte 6 of a vendor block (byte 0 0xFE); the INQUIRY is byte 0.
namespace opcode {
inline constexpr std::uint8_t inquiry = 0x12;
inline constexpr std::uint8_t vendor = 0xFE;
inline constexpr std::uint8_t system_info = 0x80;
inline constexpr std::uint8_t read_memory = 0x81;
inline constexpr std::uint8_t read_register = 0x83;
inline constexpr std::uint8_t write_register = 0x84;
inline constexpr std::uint8_t display_area = 0x94;
inline constexpr std::uint8_t erase_block = 0x96;
inline constexpr std::uint8_t read_page = 0x97;
inline constexpr std::uint8_t write_page = 0x98;
inline constexpr std::uint8_t load_image = 0xA2;
inline constexpr std::uint8_t set_temperature = 0xA4;
inline constexpr std::uint8_t write_memory = 0xA5;
} // namespace opcode

// Sizes that the command set fixes.
inline constexpr std::size_t kSystemInfoBytes = 128;
inline constexpr std::size_t kDisplayArgBytes = 28;
inline constexpr std::size_t kLoadArgBytes = 20;
inline constexpr std::size_t kFlashEraseArgBytes = 8;
inline constexpr std::size_t kFlashPageArgBytes = 12;
// Pixel bytes one image transfer carries, and the widest load-image rectangle.
inline constexpr std::uint32_t kImageChunkBytes = 61440;
inline constexpr std::uint32_t kMaxLoadImageWidth = 2048;
// The memory commands carry a 16-bit length.
inline constexpr std::uint32_t kMaxMemoryTransfer = 0xFFFF;
inline constexpr std::uint32_t kFlashEraseBlock = 0x20000;
inline constexpr std::uint32_t kFlashPage = 0x8000;

// One command ready to send.
struct Command {
    std::array<std::uint8_t, 16> block{};
    std::uint8_t length = 16; // bytes of `block` that are sent
    int direction = SG_DXFER_NONE;
    // What the fixed builders print when the request fails: the opcode, except
    // 0x82 for the memory write, whose block carries 0xA5.
    std::uint8_t failure_code = 0;

    // Byte 6 of a vendor block, otherwise byte 0.
    std::uint8_t opcode() const { return block[0] == opcode::vendor ? block[6] : block[0]; }
};

namespace command {

// The fixed program's inquiry: INQUIRY in a 16-byte block that asks for no data.
Command inquiry();
// A standard 6-byte INQUIRY for `allocation` bytes; with `vpd_page`, that
// vital product data page (EVPD set).
Command inquiry(std::uint16_t allocation, std::optional<std::uint8_t> vpd_page);
Command system_info();
Command read_memory(std::uint32_t address, std::uint16_t length);
Command write_memory(std::uint32_t address, std::uint16_t length);
Command read_register(std::uint32_t address);
Command write_register(std::uint32_t address);
Command display_area();
Command load_image();
// From the device even when it forces: the 2-byte reply overwrites the record.
Command set_temperature(std::uint8_t option, std::uint8_t value);
Command erase_block();
Command read_page();
Command write_page();

} // namespace command

// A rectangle in pixels.
struct Area {
    std::uint32_t x = 0;
    std::uint32_t y = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// DisplayArg: image memory address, mode, x, y, width, height, engine index.
std::array<std::uint8_t, kDisplayArgBytes> display_area_arg(std::uint32_t memory_address,
                                                            std::uint32_t mode, const Area& area,
                                                            std::uint32_t engine_index);
// LoadArg of one load-image transfer: buffer address, x, first row, width, rows.
std::array<std::uint8_t, kLoadArgBytes> load_image_arg(std::uint32_t buffer_address,
                                                       const Area& rows);
// FlashErase: flash address, length.
std::array<std::uint8_t, kFlashEraseArgBytes> flash_erase_arg(std::uint32_t flash_address,
                                                              std::uint32_t length);
// FlashCmd: flash address, controller memory address, length.
std::array<std::uint8_t, kFlashPageArgBytes>
flash_page_arg(std::uint32_t flash_address, std::uint32_t memory_address, std::uint32_t length);

// Zeroes a request header and sets what every request carries: interface 'S'
// and the LUN-inhibit flag.
void init_header(sg_io_hdr_t& hdr);

} // namespace vx3260::device
