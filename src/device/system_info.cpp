// Decoding of the system-information record.
#include "vx3260/device/system_info.h"

#include <algorithm>

#include "be_bytes.h"

namespace vx3260::device {

// Reads the record front to back as big-endian 32-bit words through one running offset that moves
// 4 bytes per read, so the order of the assignments is the record's layout and must not change.
SystemInformation decode_system_info(std::span<const std::uint8_t, kSystemInfoBytes> record) {
    const std::uint8_t* p = record.data();
    std::size_t at = 0;
    const auto next = [&] {
        const std::uint32_t v = load_be32(p + at);
        at += 4;
        return v;
    };
    SystemInformation s;
    s.standard_commands = next();
    s.extended_commands = next();
    s.signature = next();
    s.version = next();
    s.width = next();
    s.height = next();
    s.update_buffer = next();
    s.image_buffer = next();
    s.temperature_ranges = next();
    s.modes = next();
    for (auto& v : s.frame_counts)
        v = next();
    s.image_buffers = next();
    s.waveform_flash_address = next();
    for (auto& v : s.reserved)
        v = next();
    // Starts where the last word ended and copies byte by byte, with no byte-order conversion.
    std::copy_n(p + at, s.tail.size(), s.tail.begin());
    return s;
}

} // namespace vx3260::device
