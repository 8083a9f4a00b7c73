#include "VX3260_CMD.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <sys/ioctl.h>
#include <unistd.h>

#include "be_bytes.h"

namespace {

using Cdb = std::array<Byte, 16>;

constexpr Byte kVendor = 0xFE;

// Vendor block: 0xFE in byte 0, opcode in byte 6, byte 1 always 0.
Cdb vendor_block(Byte opcode) {
    Cdb cdb{};
    cdb[0] = kVendor;
    cdb[6] = opcode;
    return cdb;
}

// Vendor block addressing controller memory or a register: address in bytes
// 2..5, transfer length in bytes 7..8.
Cdb addressed_block(Byte opcode, DWord addr, Word length) {
    Cdb cdb = vendor_block(opcode);
    vx3260::store_be32(&cdb[2], addr);
    vx3260::store_be16(&cdb[7], length);
    return cdb;
}

// Sends `cdb` and returns the SCSI status. A refused request ends the process:
// nothing above this layer could recover the connection.
int issue(int fd, SG_IO_HDR* p_hdr, Cdb& cdb, int direction, unsigned code) {
    p_hdr->cmd_len = static_cast<unsigned char>(cdb.size());
    p_hdr->cmdp = cdb.data();
    p_hdr->dxfer_direction = direction;
    if (ioctl(fd, SG_IO, p_hdr) < 0) {
        printf("Sending SCSI Command failed: 0x%X\r\n", code);
        close(fd);
        exit(1);
    }
    return p_hdr->status;
}

} // namespace

SG_IO_HDR* init_io_hdr() {
    auto* hdr = static_cast<SG_IO_HDR*>(calloc(1, sizeof(SG_IO_HDR)));
    // Out of memory: hand back null rather than write through it.
    if (!hdr)
        return nullptr;
    hdr->interface_id = 'S';
    hdr->flags = SG_FLAG_LUN_INHIBIT;
    return hdr;
}

void destroy_io_hdr(SG_IO_HDR* p_hdr) {
    free(p_hdr);
}

void set_xfer_data(SG_IO_HDR* p_hdr, void* data, unsigned int length) {
    if (!p_hdr)
        return;
    p_hdr->dxferp = data;
    p_hdr->dxfer_len = length;
}

void set_sense_data(SG_IO_HDR* p_hdr, unsigned char* data, unsigned int length) {
    if (!p_hdr)
        return;
    p_hdr->sbp = data;
    // mx_sb_len is one byte wide: clamp instead of letting 256 wrap to 0.
    p_hdr->mx_sb_len = static_cast<unsigned char>(length > 255 ? 255 : length);
}

Word SWAP_16(Word input) {
    return static_cast<Word>((input >> 8) | (input << 8));
}

DWord SWAP_32(DWord input) {
    return (input >> 24) | ((input >> 8) & 0x0000FF00u) | ((input << 8) & 0x00FF0000u) |
           (input << 24);
}

int VX3260_CMD_Inq(int fd, SG_IO_HDR* p_hdr) {
    Cdb cdb{};
    cdb[0] = 0x12;
    return issue(fd, p_hdr, cdb, SG_DXFER_FROM_DEV, 0x12);
}

int VX3260_CMD_System_Info(int fd, SG_IO_HDR* p_hdr) {
    Cdb cdb = vendor_block(0x80);
    cdb[2] = '3';
    cdb[3] = '2';
    cdb[4] = '6';
    cdb[5] = '0';
    cdb[8] = 0x01;
    cdb[10] = 0x02;
    return issue(fd, p_hdr, cdb, SG_DXFER_FROM_DEV, 0x80);
}

int VX3260_CMD_Read_Mem(int fd, SG_IO_HDR* p_hdr, DWord memAddr, Word length) {
    Cdb cdb = addressed_block(0x81, memAddr, length);
    return issue(fd, p_hdr, cdb, SG_DXFER_FROM_DEV, 0x81);
}

int VX3260_CMD_Write_Mem(int fd, SG_IO_HDR* p_hdr, DWord memAddr, Word length) {
    Cdb cdb = addressed_block(0xA5, memAddr, length);
    // The controller's documented failure code for this command is 0x82, not
    // the opcode it carries.
    return issue(fd, p_hdr, cdb, SG_DXFER_TO_DEV, 0x82);
}

int VX3260_CMD_Read_Reg(int fd, SG_IO_HDR* p_hdr, DWord regAddr) {
    Cdb cdb = addressed_block(0x83, regAddr, 4);
    return issue(fd, p_hdr, cdb, SG_DXFER_FROM_DEV, 0x83);
}

int VX3260_CMD_Write_Reg(int fd, SG_IO_HDR* p_hdr, DWord regAddr) {
    Cdb cdb = addressed_block(0x84, regAddr, 4);
    return issue(fd, p_hdr, cdb, SG_DXFER_TO_DEV, 0x84);
}

int VX3260_CMD_Display_Area(int fd, SG_IO_HDR* p_hdr) {
    Cdb cdb = vendor_block(0x94);
    return issue(fd, p_hdr, cdb, SG_DXFER_TO_DEV, 0x94);
}

int VX3260_CMD_Load_Img(int fd, SG_IO_HDR* p_hdr) {
    Cdb cdb = vendor_block(0xA2);
    return issue(fd, p_hdr, cdb, SG_DXFER_TO_DEV, 0xA2);
}

int VX3260_CMD_Set_Temp(int fd, SG_IO_HDR* p_hdr, Byte TempOption, Byte TempValue) {
    Cdb cdb = vendor_block(0xA4);
    cdb[7] = TempOption;
    cdb[8] = TempValue;
    // From the device: the 2-byte reply overwrites the attached request record.
    return issue(fd, p_hdr, cdb, SG_DXFER_FROM_DEV, 0xA4);
}

int VX3260_CMD_Erase_Block(int fd, SG_IO_HDR* p_hdr) {
    Cdb cdb = vendor_block(0x96);
    return issue(fd, p_hdr, cdb, SG_DXFER_TO_DEV, 0x96);
}

int VX3260_CMD_Read_Page(int fd, SG_IO_HDR* p_hdr) {
    Cdb cdb = vendor_block(0x97);
    return issue(fd, p_hdr, cdb, SG_DXFER_TO_DEV, 0x97);
}

int VX3260_CMD_Write_Page(int fd, SG_IO_HDR* p_hdr) {
    Cdb cdb = vendor_block(0x98);
    return issue(fd, p_hdr, cdb, SG_DXFER_TO_DEV, 0x98);
}
