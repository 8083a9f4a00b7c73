#include "VX3260_CMD.h"

#include <cstdio>
#include <cstdlib>
#include <sys/ioctl.h>
#include <unistd.h>

#include "vx3260/device/command.h"
#include "vx3260/device/result.h"

namespace {

namespace dev = vx3260::device;

// Sends `cmd` and returns the SCSI status. A request that the driver refuses,
// or that it completes with a failed transport (the link dropped, a timeout),
// ends the process: nothing above this layer could recover the connection,
// and the service finds the controller again when it restarts.
int issue(int fd, SG_IO_HDR* p_hdr, const dev::Command& cmd) {
    // The block is the caller's automatic storage, valid during the request.
    p_hdr->cmd_len = cmd.length;
    p_hdr->cmdp = const_cast<unsigned char*>(cmd.block.data());
    p_hdr->dxfer_direction = cmd.direction;
    if (ioctl(fd, SG_IO, p_hdr) < 0 || dev::transport_failed(*p_hdr)) {
        printf("Sending SCSI Command failed: 0x%X\r\n", cmd.failure_code);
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
    dev::init_header(*hdr);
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
    const dev::Command cmd = dev::command::inquiry();
    return issue(fd, p_hdr, cmd);
}

int VX3260_CMD_System_Info(int fd, SG_IO_HDR* p_hdr) {
    const dev::Command cmd = dev::command::system_info();
    return issue(fd, p_hdr, cmd);
}

int VX3260_CMD_Read_Mem(int fd, SG_IO_HDR* p_hdr, DWord memAddr, Word length) {
    const dev::Command cmd = dev::command::read_memory(memAddr, length);
    return issue(fd, p_hdr, cmd);
}

int VX3260_CMD_Write_Mem(int fd, SG_IO_HDR* p_hdr, DWord memAddr, Word length) {
    const dev::Command cmd = dev::command::write_memory(memAddr, length);
    return issue(fd, p_hdr, cmd);
}

int VX3260_CMD_Read_Reg(int fd, SG_IO_HDR* p_hdr, DWord regAddr) {
    const dev::Command cmd = dev::command::read_register(regAddr);
    return issue(fd, p_hdr, cmd);
}

int VX3260_CMD_Write_Reg(int fd, SG_IO_HDR* p_hdr, DWord regAddr) {
    const dev::Command cmd = dev::command::write_register(regAddr);
    return issue(fd, p_hdr, cmd);
}

int VX3260_CMD_Display_Area(int fd, SG_IO_HDR* p_hdr) {
    const dev::Command cmd = dev::command::display_area();
    return issue(fd, p_hdr, cmd);
}

int VX3260_CMD_Load_Img(int fd, SG_IO_HDR* p_hdr) {
    const dev::Command cmd = dev::command::load_image();
    return issue(fd, p_hdr, cmd);
}

int VX3260_CMD_Set_Temp(int fd, SG_IO_HDR* p_hdr, Byte TempOption, Byte TempValue) {
    const dev::Command cmd = dev::command::set_temperature(TempOption, TempValue);
    return issue(fd, p_hdr, cmd);
}

int VX3260_CMD_Erase_Block(int fd, SG_IO_HDR* p_hdr) {
    const dev::Command cmd = dev::command::erase_block();
    return issue(fd, p_hdr, cmd);
}

int VX3260_CMD_Read_Page(int fd, SG_IO_HDR* p_hdr) {
    const dev::Command cmd = dev::command::read_page();
    return issue(fd, p_hdr, cmd);
}

int VX3260_CMD_Write_Page(int fd, SG_IO_HDR* p_hdr) {
    const dev::Command cmd = dev::command::write_page();
    return issue(fd, p_hdr, cmd);
}
