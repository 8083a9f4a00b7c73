// The controller's system information, decoded, and the panel sizes that a
// controller of this family can drive.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "vx3260/device/command.h"

namespace vx3260::device {

// Largest panel side, in pixels. A reply beyond it is faulty: the load path
// alone would let a row be 61,440 pixels, and the 24-bit buffer of one
// 65535 x 65535 picture takes 12.9 GB.
inline constexpr std::uint32_t kMaxPanelSide = 4096;

// True for a panel of 1..4096 pixels on each side.
constexpr bool panel_drivable(std::uint32_t width, std::uint32_t height) {
    return width >= 1 && width <= kMaxPanelSide && height >= 1 && height <= kMaxPanelSide;
}

// Every field of the 128-byte record, in host order.
struct SystemInformation {
    std::uint32_t standard_commands = 0;
    std::uint32_t extended_commands = 0;
    std::uint32_t signature = 0;
    std::uint32_t version = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t update_buffer = 0;
    std::uint32_t image_buffer = 0;
    std::uint32_t temperature_ranges = 0;
    std::uint32_t modes = 0;
    std::array<std::uint32_t, 8> frame_counts{};
    std::uint32_t image_buffers = 0;
    std::uint32_t waveform_flash_address = 0;
    std::array<std::uint32_t, 9> reserved{};
    std::array<std::uint8_t, 12> tail{}; // bytes 116..127, not interpreted

    bool panel_drivable() const { return device::panel_drivable(width, height); }
};

SystemInformation decode_system_info(std::span<const std::uint8_t, kSystemInfoBytes> record);

} // namespace vx3260::device
