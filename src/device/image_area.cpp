// Image area load (load-image command or memory writes) and display refresh.
#include "VX3260_USB.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "operation.h"
#include "vx3260/device/command.h"
#include "vx3260/device/plan.h"

namespace {

namespace dev = vx3260::device;

void send_load_img_chunk(const Byte* rows, DWord memAddr, const dev::Area& chunk) {
    const std::size_t pixels = std::size_t{chunk.width} * chunk.height;
    const std::size_t total = dev::kLoadArgBytes + pixels;
    std::unique_ptr<Byte[]> buf(new (std::nothrow) Byte[total]);
    if (!buf) {
        // Skip this chunk and go on, as with a chunk the controller refused.
        printf("Load image: no memory for a chunk of %zu bytes at row %u\n", total, chunk.y);
        return;
    }
    const auto arg = dev::load_image_arg(memAddr, chunk);
    std::copy(arg.begin(), arg.end(), buf.get());
    std::memcpy(buf.get() + dev::kLoadArgBytes, rows, pixels);
    vx3260::run_operation(buf.get(), static_cast<unsigned>(total), VX3260_CMD_Load_Img);
}

} // namespace

void VX3260_DisplayArea_API(DWord dpyX, DWord dpyY, DWord dpyW, DWord dpyH, DWord dpyMode,
                            DWord memAddr, DWord enWaitRdy) {
    auto arg = dev::display_area_arg(memAddr, dpyMode, {dpyX, dpyY, dpyW, dpyH}, enWaitRdy);
    if (!vx3260::run_operation(arg.data(), arg.size(), VX3260_CMD_Display_Area))
        return;
    printf("Refreshing (%d, %d, %d, %d) with mode %d ... \r\n", static_cast<int>(dpyX),
           static_cast<int>(dpyY), static_cast<int>(dpyW), static_cast<int>(dpyH),
           static_cast<int>(dpyMode));
}

void VX3260_LoadImageArea_API(Byte* srcImg, DWord memAddr, DWord ldX, DWord ldY, DWord ldW,
                              DWord ldH) {
    const auto plan = dev::ImageLoadPlan::make(ldW, ldH, gulPanelW);
    // Not one row fits a transfer: refuse the rectangle rather than send
    // nothing silently or loop forever.
    if (!plan) {
        printf("Load image refused: width %u is outside 1..%u pixels\n", ldW,
               dev::kImageChunkBytes);
        return;
    }
    const dev::Area area{ldX, ldY, ldW, ldH};
    // A failed chunk does not stop the walk: every chunk is sent.
    for (DWord k = 0; k < plan->chunk_count(); ++k) {
        const dev::LoadChunk c = plan->chunk(k);
        Byte* rows = srcImg + plan->chunk_offset(c);
        if (plan->path() == dev::LoadPath::memory_write)
            VX3260_MemWrite_API(plan->memory_address(memAddr, area, c),
                                static_cast<Word>(plan->chunk_bytes(c)), rows);
        else
            send_load_img_chunk(rows, memAddr, {ldX, ldY + c.first_row, ldW, c.rows});
    }
}
