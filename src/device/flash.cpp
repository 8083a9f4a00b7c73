// Serial flash: the three single commands and the range operations, staged
// through the start of the controller's image buffer.
#include "VX3260_USB.h"

#include <array>
#include <cstdio>

#include "operation.h"
#include "vx3260/device/command.h"
#include "vx3260/device/plan.h"

namespace {

namespace dev = vx3260::device;

// Runs one flash command on its big-endian argument block; a failure prints
// the command's own line instead of the sense bytes.
template <std::size_t N, class Send>
void flash_command(std::array<Byte, N> arg, Send send, const char* failure) {
    if (vx3260::run_command(arg.data(), N, send) != 0)
        printf("%s\n", failure);
}

} // namespace

void VX3260_EraseFlash_API(FlashErase* pEraseFlash) {
    flash_command(dev::flash_erase_arg(pEraseFlash->uiSPIAddress, pEraseFlash->uiLength),
                  VX3260_CMD_Erase_Block, "\nErase Flash failed!");
}

void VX3260_ReadFlash_API(FlashCmd* pReadFlash) {
    flash_command(dev::flash_page_arg(pReadFlash->uiSPIAddress, pReadFlash->uiDRAMAddress,
                                      pReadFlash->uiLength),
                  VX3260_CMD_Read_Page, "\nRead Flash failed!");
}

void VX3260_WriteFlash_API(FlashCmd* pWriteFlash) {
    flash_command(dev::flash_page_arg(pWriteFlash->uiSPIAddress, pWriteFlash->uiDRAMAddress,
                                      pWriteFlash->uiLength),
                  VX3260_CMD_Write_Page, "\nWrite Flash failed!");
}

void VX3260_EraseSFI(DWord uiFlashAddr, DWord uiSize) {
    // Whole blocks from the address as given; aligning is the controller's business.
    for (DWord i = 0; i < dev::piece_count(uiSize, dev::kFlashEraseBlock); ++i) {
        FlashErase erase{uiFlashAddr + dev::piece(uiSize, dev::kFlashEraseBlock, i).offset,
                         dev::kFlashEraseBlock};
        VX3260_EraseFlash_API(&erase);
    }
}

void VX3260_ReadSFI(DWord uiFlashAddr, DWord uiSize, Byte* pReadFlash) {
    const DWord staging = Sys_info->uiImageBufBase;
    for (DWord i = 0; i < dev::piece_count(uiSize, dev::kFlashPage); ++i) {
        const dev::Piece p = dev::piece(uiSize, dev::kFlashPage, i);
        FlashCmd page{uiFlashAddr + p.offset, staging, p.length};
        VX3260_ReadFlash_API(&page);
        VX3260_MemRead_API(staging, static_cast<Word>(p.length), pReadFlash + p.offset);
    }
}

void VX3260_WriteSFI(DWord uiFlashAddr, DWord uiSize, Byte* pWriteFlash) {
    const DWord staging = Sys_info->uiImageBufBase;
    for (DWord i = 0; i < dev::piece_count(uiSize, dev::kFlashPage); ++i) {
        const dev::Piece p = dev::piece(uiSize, dev::kFlashPage, i);
        FlashCmd page{uiFlashAddr + p.offset, staging, p.length};
        VX3260_MemWrite_API(staging, static_cast<Word>(p.length), pWriteFlash + p.offset);
        VX3260_WriteFlash_API(&page);
    }
}
