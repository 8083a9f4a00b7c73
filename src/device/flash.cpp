// Serial flash: the three single commands and the range operations, staged
// through the start of the controller's image buffer.
#include "VX3260_USB.h"

#include <algorithm>
#include <array>
#include <cstdio>

#include "be_bytes.h"
#include "operation.h"

namespace {

constexpr DWord kEraseBlock = 0x20000;
constexpr DWord kPage = 0x8000;

// Runs one flash command on its big-endian argument block; a failure prints
// the command's own line instead of the sense bytes.
template <std::size_t N, class Send>
void flash_command(std::array<Byte, N>& arg, Send send, const char* failure) {
    if (vx3260::run_command(arg.data(), N, send) != 0)
        printf("%s\n", failure);
}

DWord count_of(DWord size, DWord unit) {
    return size / unit + (size % unit != 0 ? 1 : 0);
}

} // namespace

void VX3260_EraseFlash_API(FlashErase* pEraseFlash) {
    std::array<Byte, 8> arg{};
    vx3260::store_be32(&arg[0], pEraseFlash->uiSPIAddress);
    vx3260::store_be32(&arg[4], pEraseFlash->uiLength);
    flash_command(arg, VX3260_CMD_Erase_Block, "\nErase Flash failed!");
}

void VX3260_ReadFlash_API(FlashCmd* pReadFlash) {
    std::array<Byte, 12> arg{};
    vx3260::store_be32(&arg[0], pReadFlash->uiSPIAddress);
    vx3260::store_be32(&arg[4], pReadFlash->uiDRAMAddress);
    vx3260::store_be32(&arg[8], pReadFlash->uiLength);
    flash_command(arg, VX3260_CMD_Read_Page, "\nRead Flash failed!");
}

void VX3260_WriteFlash_API(FlashCmd* pWriteFlash) {
    std::array<Byte, 12> arg{};
    vx3260::store_be32(&arg[0], pWriteFlash->uiSPIAddress);
    vx3260::store_be32(&arg[4], pWriteFlash->uiDRAMAddress);
    vx3260::store_be32(&arg[8], pWriteFlash->uiLength);
    flash_command(arg, VX3260_CMD_Write_Page, "\nWrite Flash failed!");
}

void VX3260_EraseSFI(DWord uiFlashAddr, DWord uiSize) {
    // Whole blocks from the address as given; aligning is the controller's business.
    const DWord blocks = count_of(uiSize, kEraseBlock);
    for (DWord i = 0; i < blocks; ++i) {
        FlashErase erase{uiFlashAddr + i * kEraseBlock, kEraseBlock};
        VX3260_EraseFlash_API(&erase);
    }
}

void VX3260_ReadSFI(DWord uiFlashAddr, DWord uiSize, Byte* pReadFlash) {
    const DWord staging = Sys_info->uiImageBufBase;
    const DWord pages = count_of(uiSize, kPage);
    DWord remaining = uiSize;
    for (DWord i = 0; i < pages; ++i) {
        FlashCmd page{uiFlashAddr + i * kPage, staging, std::min(remaining, kPage)};
        VX3260_ReadFlash_API(&page);
        VX3260_MemRead_API(staging, static_cast<Word>(page.uiLength),
                           pReadFlash + std::size_t{i} * kPage);
        remaining -= page.uiLength;
    }
}

void VX3260_WriteSFI(DWord uiFlashAddr, DWord uiSize, Byte* pWriteFlash) {
    const DWord staging = Sys_info->uiImageBufBase;
    const DWord pages = count_of(uiSize, kPage);
    DWord remaining = uiSize;
    for (DWord i = 0; i < pages; ++i) {
        FlashCmd page{uiFlashAddr + i * kPage, staging, std::min(remaining, kPage)};
        VX3260_MemWrite_API(staging, static_cast<Word>(page.uiLength),
                            pWriteFlash + std::size_t{i} * kPage);
        VX3260_WriteFlash_API(&page);
        remaining -= page.uiLength;
    }
}
