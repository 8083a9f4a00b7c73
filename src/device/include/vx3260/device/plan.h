// How long transfers are cut into requests. One copy of each rule, used by the
// fixed _API functions and by Connection alike.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "vx3260/device/command.h"

namespace vx3260::device {

// A range of `size` bytes cut into pieces of at most `unit` bytes.
struct Piece {
    std::uint32_t offset;
    std::uint32_t length;
};

constexpr std::uint32_t piece_count(std::uint32_t size, std::uint32_t unit) {
    return size / unit + (size % unit != 0 ? 1 : 0);
}

// Piece k (k below piece_count).
constexpr Piece piece(std::uint32_t size, std::uint32_t unit, std::uint32_t k) {
    const std::uint32_t offset = k * unit;
    const std::uint32_t left = size - offset;
    return {offset, left < unit ? left : unit};
}

enum class LoadPath : std::uint8_t { load_image, memory_write };

// Rows [first_row, first_row + rows) of the rectangle.
struct LoadChunk {
    std::uint32_t first_row;
    std::uint32_t rows;
};

// The load of a width x height rectangle: whole rows per transfer, at most
// 61,440 pixel bytes each; by the load-image command up to 2048 pixels wide,
// by memory writes when wider or as wide as the panel.
class ImageLoadPlan {
  public:
    // Nothing when not one row fits a transfer (width 0 or above 61,440).
    static std::optional<ImageLoadPlan> make(std::uint32_t width, std::uint32_t height,
                                             std::uint32_t panel_width);

    LoadPath path() const { return path_; }
    std::uint32_t rows_per_chunk() const { return rows_per_chunk_; }
    std::uint32_t chunk_count() const { return piece_count(height_, rows_per_chunk_); }
    LoadChunk chunk(std::uint32_t k) const {
        const Piece p = piece(height_, rows_per_chunk_, k);
        return {p.offset, p.length};
    }
    // Pixel bytes of a chunk and where they start in the compact source rectangle.
    std::size_t chunk_bytes(const LoadChunk& c) const { return std::size_t{width_} * c.rows; }
    std::size_t chunk_offset(const LoadChunk& c) const { return std::size_t{width_} * c.first_row; }
    // Memory-write path: the chunk's rows land as one run from the address of
    // its first row, placed with the panel's stride (32-bit arithmetic).
    std::uint32_t memory_address(std::uint32_t buffer_address, const Area& area,
                                 const LoadChunk& c) const {
        return buffer_address + area.x + panel_width_ * (area.y + c.first_row);
    }

  private:
    ImageLoadPlan(LoadPath path, std::uint32_t width, std::uint32_t height,
                  std::uint32_t panel_width, std::uint32_t rows)
        : path_(path), width_(width), height_(height), panel_width_(panel_width),
          rows_per_chunk_(rows) {}

    LoadPath path_;
    std::uint32_t width_;
    std::uint32_t height_;
    std::uint32_t panel_width_;
    std::uint32_t rows_per_chunk_;
};

} // namespace vx3260::device
