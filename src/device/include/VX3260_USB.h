// Device operations on the one device connection. The connection state is
// module-wide; every operation attaches its buffers to `p_hdr`, runs one
// builder, keeps its SCSI status in `status` and reports on standard output.
#pragma once

#include <cstddef>

#include "VX3260_CMD.h"

// The controller's 128-byte system-information record; 32-bit words are
// big-endian on the wire and converted in place by VX3260_SysInfo_API.
typedef struct _TRSP_SYSTEM_INFO_DATA {
    DWord uiStandardCmdNo;
    DWord uiExtendCmdNo;
    DWord uiSignature;
    DWord uiVersion;
    DWord uiWidth;
    DWord uiHeight;
    DWord uiUpdateBufBase;
    DWord uiImageBufBase;
    DWord uiTemperatureNo;
    DWord uiModeNo;
    DWord uiFrameCount[8];
    DWord uiNumImgBuf;
    DWord uiWbfSFIAddr;
    DWord uiReserved[9];
    Byte ucAlign[4];      // bytes 116..119, not interpreted
    void* lpCmdInfoDatas; // bytes 120..127, not interpreted
} SystemInfo;
static_assert(offsetof(SystemInfo, ucAlign) == 116);
static_assert(offsetof(SystemInfo, lpCmdInfoDatas) == 120 && sizeof(SystemInfo) == 128,
              "the system-information record must be 128 bytes with its slot at 120");

// Temperature request; the 2-byte reply overwrites it.
typedef struct _TSET_TEMP_ARG_DATA {
    Byte ucSetTemp; // 0: read, other: force ucTempVal
    Byte ucTempVal;
} TempArg;

// Argument block of the display-area command (host order here, big-endian on the wire).
typedef struct _TDISPLAY_AREA_ARG_DATA {
    DWord uiMemAddr;
    DWord uiWavMode;
    DWord uiPosX;
    DWord uiPosY;
    DWord uiWidth;
    DWord uiHeight;
    DWord uiEngineIndex;
} DisplayArg;

// Header of one load-image transfer (host order here, big-endian on the wire).
typedef struct _TLOAD_IMG_ARG_DATA {
    DWord uiAddress;
    DWord uiX;
    DWord uiY;
    DWord uiW;
    DWord uiH;
} LoadArg;

// Argument block of the flash erase command.
typedef struct _TSFI_ERASE_ARG_DATA {
    DWord uiSPIAddress;
    DWord uiLength;
} FlashErase;

// Argument block of the flash read-page and write-page commands.
typedef struct _TSFI_PAGE_ARG_DATA {
    DWord uiSPIAddress;
    DWord uiDRAMAddress;
    DWord uiLength;
} FlashCmd;

// Connection state; static storage, zero at start.
extern char* path;
extern int fd;
extern SG_IO_HDR* p_hdr;
extern unsigned char sense_buffer[256];
extern unsigned char data_buffer[62464];
extern SystemInfo* Sys_info;
extern DWord gulPanelW;
extern DWord gulPanelH;
extern int status;

// Writes the header's mx_sb_len sense bytes, raw, to standard output.
void show_sense_buffer(SG_IO_HDR* hdr);

void VX3260_Inquiry_API();
void VX3260_SysInfo_API(SystemInfo* Sys_info);

namespace vx3260 {
// True when the latest VX3260_SysInfo_API call read its record with GOOD
// status. Only then does the record hold a panel size: after a failed read it
// holds whatever the transfer left.
bool system_info_read();
} // namespace vx3260

void VX3260_MemRead_API(DWord memAddr, Word length, Byte* revBuf);
void VX3260_MemWrite_API(DWord memAddr, Word length, Byte* srcBuf);
void VX3260_RegRead_API(DWord regAddr, DWord* rev);
void VX3260_RegWrite_API(DWord regAddr, DWord* src);
void VX3260_TempCtrl_API(TempArg* pTempCtrl);

void VX3260_DisplayArea_API(DWord dpyX, DWord dpyY, DWord dpyW, DWord dpyH, DWord dpyMode,
                            DWord memAddr, DWord enWaitRdy);
void VX3260_LoadImageArea_API(Byte* srcImg, DWord memAddr, DWord ldX, DWord ldY, DWord ldW,
                              DWord ldH);

void VX3260_EraseFlash_API(FlashErase* pEraseFlash);
void VX3260_ReadFlash_API(FlashCmd* pReadFlash);
void VX3260_WriteFlash_API(FlashCmd* pWriteFlash);
void VX3260_EraseSFI(DWord uiFlashAddr, DWord uiSize);
void VX3260_ReadSFI(DWord uiFlashAddr, DWord uiSize, Byte* pReadFlash);
void VX3260_WriteSFI(DWord uiFlashAddr, DWord uiSize, Byte* pWriteFlash);
