// Transport: the SCSI generic request header and one builder per controller
// command. Every builder fills a 16-byte command block, issues SG_IO on `fd`
// and returns the SCSI status byte; a refused request, or one whose host or
// driver status says the transport failed, ends the process. The blocks
// themselves come from vx3260/device/command.h.
#pragma once

#include <cstdint>
#include <scsi/sg.h>

typedef std::uint8_t Byte;
typedef std::uint16_t Word;
typedef std::uint32_t DWord;

typedef sg_io_hdr_t SG_IO_HDR;

// Allocates the one zero-filled request header ('S', LUN inhibit). Caller frees
// it with destroy_io_hdr.
SG_IO_HDR* init_io_hdr();
// Frees the header; null is ignored.
void destroy_io_hdr(SG_IO_HDR* p_hdr);
// Attaches the data buffer of the next command; null header is ignored.
void set_xfer_data(SG_IO_HDR* p_hdr, void* data, unsigned int length);
// Attaches the sense buffer (at most 255 bytes are offered); null header is ignored.
void set_sense_data(SG_IO_HDR* p_hdr, unsigned char* data, unsigned int length);

// Plain byte reversals, whatever the host order.
Word SWAP_16(Word input);
DWord SWAP_32(DWord input);

int VX3260_CMD_Inq(int fd, SG_IO_HDR* p_hdr);
int VX3260_CMD_System_Info(int fd, SG_IO_HDR* p_hdr);
int VX3260_CMD_Read_Mem(int fd, SG_IO_HDR* p_hdr, DWord memAddr, Word length);
int VX3260_CMD_Write_Mem(int fd, SG_IO_HDR* p_hdr, DWord memAddr, Word length);
int VX3260_CMD_Read_Reg(int fd, SG_IO_HDR* p_hdr, DWord regAddr);
int VX3260_CMD_Write_Reg(int fd, SG_IO_HDR* p_hdr, DWord regAddr);
int VX3260_CMD_Display_Area(int fd, SG_IO_HDR* p_hdr);
int VX3260_CMD_Load_Img(int fd, SG_IO_HDR* p_hdr);
int VX3260_CMD_Set_Temp(int fd, SG_IO_HDR* p_hdr, Byte TempOption, Byte TempValue);
int VX3260_CMD_Erase_Block(int fd, SG_IO_HDR* p_hdr);
int VX3260_CMD_Read_Page(int fd, SG_IO_HDR* p_hdr);
int VX3260_CMD_Write_Page(int fd, SG_IO_HDR* p_hdr);
