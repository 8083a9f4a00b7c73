// vx3260-signage: finds the controller, shows the pictures of the signage file
// on its panel, reads the temperature and releases the device.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fcntl.h>
#include <new>
#include <unistd.h>

#include "signage.h"
#include "guarded_main.h"

namespace {

int run() {
    // Line by line, so that a log of the endless slide show is current when
    // the program is stopped from outside.
    setvbuf(stdout, nullptr, _IOLBF, 0);

    checkUSBdev();
    const char* shown_path = path ? path : "(null)";
    printf("USB path: %s\n", shown_path);
    static const char mode[] = "s";
    const char color = mode[0];
    printf("mode color=%c\n", color);

    fd = path ? open(path, O_RDWR) : -1;
    if (fd < 0) {
        printf("failed to open sg file %s\n", shown_path);
        return -1;
    }
    p_hdr = init_io_hdr();
    Sys_info = static_cast<SystemInfo*>(calloc(1, sizeof(SystemInfo)));
    if (!p_hdr || !Sys_info) {
        printf("out of memory\n");
        free(Sys_info);
        destroy_io_hdr(p_hdr);
        close(fd);
        return -1;
    }
    VX3260_Inquiry_API();
    VX3260_SysInfo_API(Sys_info);

    // Whatever the status of the read, the value is printed; 0 when nothing
    // was transferred.
    DWord revVal = 0;
    VX3260_RegRead_API(0x1800110C, &revVal);
    printf("0x1800110C: 0x%X\r\n", revVal);

    if (color == 's') {
        printf("slide show xml\n");
        static char signage_file[] = "/tmp/slide_show_signage.xml";
        dpy_imgs_info_signage imgs_info_signage = parsing_xml_file_signage(signage_file);
        slide_show_signage(signage_file, imgs_info_signage);
        release_signage_info(&imgs_info_signage);
    }

    TempArg TempTest;
    TempTest.ucSetTemp = 0x00;
    TempTest.ucTempVal = 0x7E;
    VX3260_TempCtrl_API(&TempTest);

    free(Sys_info);
    Sys_info = nullptr;
    close(fd);
    destroy_io_hdr(p_hdr);
    p_hdr = nullptr;
    return 0;
}

} // namespace

// Whatever escapes the slide show ends the program with one line on
// standard error and status 1, never with an abort.
int main() {
    return vx3260::tool::guarded_main("vx3260-signage", [&] { return run(); });
}
