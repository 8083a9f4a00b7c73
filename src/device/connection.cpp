// Connection state, the sense dump, inquiry and system information.
#include "VX3260_USB.h"

#include <cstdio>
#include <cstring>

#include "be_bytes.h"
#include "operation.h"

char* path;
int fd;
SG_IO_HDR* p_hdr;
unsigned char sense_buffer[256];
unsigned char data_buffer[62464];
SystemInfo* Sys_info;
DWord gulPanelW;
DWord gulPanelH;
int status;

namespace {

// Bytes 0..115 of the record are big-endian words; 116..127 are opaque.
constexpr std::size_t kSysInfoWordBytes = 116;
static_assert(kSysInfoWordBytes / 4 == 29);

bool sys_info_good = false;

} // namespace

bool vx3260::system_info_read() {
    return sys_info_good;
}

void show_sense_buffer(SG_IO_HDR* hdr) {
    // Raw bytes, all that was offered, whatever the driver filled in.
    if (!hdr || !hdr->sbp)
        return;
    fwrite(hdr->sbp, 1, hdr->mx_sb_len, stdout);
}

void VX3260_Inquiry_API() {
    // The reply is not examined; the whole buffer is offered all the same.
    vx3260::run_operation(data_buffer, sizeof data_buffer, VX3260_CMD_Inq);
}

void VX3260_SysInfo_API(SystemInfo* info) {
    sys_info_good = vx3260::run_operation(info, sizeof(SystemInfo), VX3260_CMD_System_Info);
    if (!sys_info_good)
        return;
    auto* bytes = reinterpret_cast<Byte*>(info);
    for (std::size_t off = 0; off < kSysInfoWordBytes; off += 4) {
        const DWord host = vx3260::load_be32(bytes + off);
        std::memcpy(bytes + off, &host, sizeof host);
    }
    gulPanelW = info->uiWidth;
    gulPanelH = info->uiHeight;
    printf("Panel Width: %d\n", static_cast<int>(info->uiWidth));
    printf("Panel Height: %d\n", static_cast<int>(info->uiHeight));
    printf("Image buffer address: %X\n", info->uiImageBufBase);
}
