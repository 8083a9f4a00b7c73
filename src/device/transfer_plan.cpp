// The image-load plan.
#include "vx3260/device/plan.h"

namespace vx3260::device {

// Picks the load path and the rows per transfer from the width; height passes through unchecked.
std::optional<ImageLoadPlan> ImageLoadPlan::make(std::uint32_t width, std::uint32_t height,
                                                 std::uint32_t panel_width) {
    // Outside 1..61440 not one row fits a transfer.
    if (width == 0 || width > kImageChunkBytes)
        return std::nullopt;
    const LoadPath path = width > kMaxLoadImageWidth || width == panel_width
                              ? LoadPath::memory_write
                              : LoadPath::load_image;
    // Rounds down to whole rows: width 1600 gives 61440 / 1600 = 38, using 60800 bytes.
    return ImageLoadPlan(path, width, height, panel_width, kImageChunkBytes / width);
}

} // namespace vx3260::device
