// Image area load (load-image command or memory writes) and display refresh.
#include "VX3260_USB.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "be_bytes.h"
#include "operation.h"

namespace {

// Pixel bytes one transfer may carry, and the widest rectangle that the
// load-image command takes.
constexpr DWord kMaxChunkBytes = 61440;
constexpr DWord kMaxLoadImgWidth = 2048;
constexpr std::size_t kLoadArgBytes = 20;

void send_load_img_chunk(const Byte* rows, DWord memAddr, DWord ldX, DWord uiY, DWord ldW,
                         DWord n) {
    const std::size_t pixels = std::size_t{ldW} * n;
    const std::size_t total = kLoadArgBytes + pixels;
    std::unique_ptr<Byte[]> buf(new (std::nothrow) Byte[total]);
    if (!buf) {
        // Skip this chunk and go on, as with a chunk the controller refused.
        printf("Load image: no memory for a chunk of %zu bytes at row %u\n", total, uiY);
        return;
    }
    Byte* p = buf.get();
    vx3260::store_be32(p + 0, memAddr);
    vx3260::store_be32(p + 4, ldX);
    vx3260::store_be32(p + 8, uiY);
    vx3260::store_be32(p + 12, ldW);
    vx3260::store_be32(p + 16, n);
    std::memcpy(p + kLoadArgBytes, rows, pixels);
    vx3260::run_operation(p, static_cast<unsigned>(total), VX3260_CMD_Load_Img);
}

} // namespace

void VX3260_DisplayArea_API(DWord dpyX, DWord dpyY, DWord dpyW, DWord dpyH, DWord dpyMode,
                            DWord memAddr, DWord enWaitRdy) {
    // DisplayArg as it travels: seven big-endian words.
    std::array<Byte, 7 * 4> arg{};
    const DWord fields[] = {memAddr, dpyMode, dpyX, dpyY, dpyW, dpyH, enWaitRdy};
    for (std::size_t k = 0; k < std::size(fields); ++k)
        vx3260::store_be32(&arg[4 * k], fields[k]);
    if (!vx3260::run_operation(arg.data(), arg.size(), VX3260_CMD_Display_Area))
        return;
    printf("Refreshing (%d, %d, %d, %d) with mode %d ... \r\n", static_cast<int>(dpyX),
           static_cast<int>(dpyY), static_cast<int>(dpyW), static_cast<int>(dpyH),
           static_cast<int>(dpyMode));
}

void VX3260_LoadImageArea_API(Byte* srcImg, DWord memAddr, DWord ldX, DWord ldY, DWord ldW,
                              DWord ldH) {
    // Outside 1..61440 not one row fits a transfer; refuse the rectangle rather
    // than send nothing silently or loop forever.
    if (ldW == 0 || ldW > kMaxChunkBytes) {
        printf("Load image refused: width %u is outside 1..%u pixels\n", ldW, kMaxChunkBytes);
        return;
    }
    const DWord rowsPerChunk = kMaxChunkBytes / ldW;
    const bool byMemWrite = ldW > kMaxLoadImgWidth || ldW == gulPanelW;
    for (DWord i = 0; i < ldH;) {
        const DWord n = std::min(rowsPerChunk, ldH - i);
        Byte* rows = srcImg + std::size_t{ldW} * i;
        if (byMemWrite) {
            // The chunk's first row is placed with the panel stride; its rows
            // then follow each other at the rectangle's own stride.
            const DWord addr = memAddr + ldX + gulPanelW * (ldY + i);
            VX3260_MemWrite_API(addr, static_cast<Word>(ldW * n), rows);
        } else {
            send_load_img_chunk(rows, memAddr, ldX, ldY + i, ldW, n);
        }
        i += n;
    }
}
