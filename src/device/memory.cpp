// Memory, register and temperature access.
#include "VX3260_USB.h"

#include <array>
#include <cstdio>

#include "be_bytes.h"
#include "operation.h"

void VX3260_MemRead_API(DWord memAddr, Word length, Byte* revBuf) {
    vx3260::run_operation(revBuf, length, [&](int f, SG_IO_HDR* h) {
        return VX3260_CMD_Read_Mem(f, h, memAddr, length);
    });
}

void VX3260_MemWrite_API(DWord memAddr, Word length, Byte* srcBuf) {
    vx3260::run_operation(srcBuf, length, [&](int f, SG_IO_HDR* h) {
        return VX3260_CMD_Write_Mem(f, h, memAddr, length);
    });
}

void VX3260_RegRead_API(DWord regAddr, DWord* rev) {
    // The reply lands in *rev as wire bytes and is reread from them, which is
    // right whatever the host order. On failure it stays as the transfer left it.
    const bool ok = vx3260::run_operation(
        rev, sizeof *rev, [&](int f, SG_IO_HDR* h) { return VX3260_CMD_Read_Reg(f, h, regAddr); });
    if (ok)
        *rev = vx3260::load_be32(reinterpret_cast<const Byte*>(rev));
}

void VX3260_RegWrite_API(DWord regAddr, DWord* src) {
    // A big-endian copy travels; the caller's value stays as it was.
    std::array<Byte, 4> srcIn{};
    vx3260::store_be32(srcIn.data(), *src);
    vx3260::run_operation(srcIn.data(), srcIn.size(),
                          [&](int f, SG_IO_HDR* h) { return VX3260_CMD_Write_Reg(f, h, regAddr); });
}

void VX3260_TempCtrl_API(TempArg* pTempCtrl) {
    // Taken before the request: the reply overwrites the record.
    const Byte setTemp = pTempCtrl->ucSetTemp;
    const Byte tempVal = pTempCtrl->ucTempVal;
    const bool ok = vx3260::run_operation(pTempCtrl, sizeof(TempArg), [&](int f, SG_IO_HDR* h) {
        return VX3260_CMD_Set_Temp(f, h, setTemp, tempVal);
    });
    if (!ok)
        return;
    if (setTemp == 0) {
        printf("Get temperature: %d\n", static_cast<int>(pTempCtrl->ucSetTemp));
    } else {
        printf("Set temperature, now forced as %d\r\n", static_cast<int>(tempVal));
        printf("Please read temperature again to check it.\r\n");
    }
}
