// Endless-mode soak in one process: the real reader and player in endless
// mode with no pause, against the controller model attached in-process (its
// request log switched off, so only the program's own memory is measured).
// At every refresh, while read_bmp_file still holds both picture buffers, the
// heap in use is sampled; the run prints the peak of the first pass, of the
// last, and the process's peak resident size, then ends itself (status 0
// when the last pass peaks no higher than the first, within 1 KiB).
//
//   bench_soak_inprocess [PASSES] [WxH]
#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "bmp_gray.h"
#include "signage.h"
#include "vx3260emu/controller.h"
#include "vx3260emu/inproc.h"

namespace {

long status_kb(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(field, 0) == 0)
            return std::atol(line.c_str() + std::strlen(field));
    return -1;
}

struct Soak : vx3260emu::Observer {
    long passes = 0;
    long pictures_per_pass = 2;
    long refreshes = 0;
    std::size_t baseline = 0;
    std::size_t first_peak = 0, last_peak = 0, pass_peak = 0;
    long first_hwm = 0;

    void request(const vx3260emu::LogEntry&) override {}
    void refreshed(std::span<const std::uint8_t>, std::uint32_t, std::uint32_t) override {
        pass_peak = std::max(pass_peak, mallinfo2().uordblks);
        if (++refreshes % pictures_per_pass != 0)
            return;
        const long pass = refreshes / pictures_per_pass;
        if (pass == 1) {
            first_peak = pass_peak;
            first_hwm = status_kb("VmHWM:");
        }
        if (pass == passes) {
            last_peak = pass_peak;
            std::fprintf(stderr,
                         "passes                        %ld (%ld pictures each)\n"
                         "heap in use before the show   %zu bytes\n"
                         "heap peak, pass 1             %zu bytes (+%zu for one picture)\n"
                         "heap peak, pass %-6ld        %zu bytes\n"
                         "VmHWM after pass 1            %ld kB\n"
                         "VmHWM after pass %-6ld       %ld kB\n",
                         passes, pictures_per_pass, baseline, first_peak, first_peak - baseline,
                         passes, last_peak, first_hwm, passes, status_kb("VmHWM:"));
            // A few bytes that the first pass keeps for good are no growth.
            std::_Exit(last_peak <= first_peak + 1024 ? 0 : 1);
        }
        pass_peak = 0;
    }
};

void write_bmp(const std::string& path, std::uint32_t w, std::uint32_t h, unsigned seed) {
    std::string f(54, '\0');
    auto put32 = [&f](std::size_t at, std::uint32_t v) {
        for (int i = 0; i < 4; ++i)
            f[at + i] = static_cast<char>(v >> (8 * i));
    };
    f[0] = 'B';
    f[1] = 'M';
    put32(10, 54);
    for (std::uint32_t i = 0; i < 3 * w * h; ++i)
        f.push_back(static_cast<char>(i * seed >> 3));
    std::ofstream(path, std::ios::binary) << f;
}

} // namespace

int main(int argc, char** argv) {
    Soak soak;
    soak.passes = argc > 1 ? std::atol(argv[1]) : 3000;
    unsigned w = 1600, h = 1200;
    if (argc > 2 && std::sscanf(argv[2], "%ux%u", &w, &h) != 2)
        return 2;
    char dir[] = "/tmp/vx3260-soak-XXXXXX";
    if (!mkdtemp(dir))
        return 1;
    const std::string base(dir);
    write_bmp(base + "/a.bmp", w, h, 7);
    write_bmp(base + "/b.bmp", w, h, 13);
    std::ofstream(base + "/signage.xml")
        << "<signage><epd name=\"soak\"><image_path>" << base << "/</image_path>"
        << "<dwell_time>0</dwell_time><vcom>0</vcom><en_set_temperature>1</en_set_temperature>"
           "<temperature>25</temperature><waveform_mode>2</waveform_mode>"
           "<en_slide_show>1</en_slide_show><enable_mirror>1</enable_mirror>"
           "<enable_flip>0</enable_flip><enable_rotate>0</enable_rotate>"
           "<image_name><img>a.bmp</img><img>b.bmp</img></image_name></epd></signage>";
    // The files are read once the show runs; remove them when it ends.
    static std::string cleanup = "rm -rf '" + base + "'";
    std::atexit([] { (void)!std::system(cleanup.c_str()); });

    vx3260emu::Config cfg;
    cfg.panel_width = w;
    cfg.panel_height = h;
    cfg.log_capacity = 0;
    vx3260emu::Controller ctl(cfg);
    ctl.set_observer(&soak);
    fd = vx3260emu::attach([&ctl](sg_io_hdr_t& hdr) { return ctl.handle(hdr); });
    p_hdr = init_io_hdr();
    Sys_info = static_cast<SystemInfo*>(std::calloc(1, sizeof(SystemInfo)));
    if (!std::freopen("/dev/null", "w", stdout))
        return 1;
    VX3260_SysInfo_API(Sys_info);

    std::string file = base + "/signage.xml";
    dpy_imgs_info_signage info = parsing_xml_file_signage(file.data());
    soak.baseline = mallinfo2().uordblks;
    slide_show_signage(file.data(), info);
    return 1; // endless mode never returns
}
