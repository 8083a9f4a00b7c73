// The host pipeline of `vx3260 show --out FILE.pgm` as a program, for timing
// whole processes: decode (shrink-on-load, EXIF), fit, light, dither, write.
//   picture_show IN OUT [WIDTH HEIGHT [DITHER]]
#include <cstdio>
#include <cstdlib>
#include <string>

#include "vx3260/picture/decode.h"
#include "vx3260/picture/preview.h"

int main(int argc, char** argv) {
    using namespace vx3260::picture;
    if (argc != 3 && argc != 5 && argc != 6) {
        std::fprintf(stderr, "usage: picture_show IN OUT.pgm|OUT.png [WIDTH HEIGHT [DITHER]]\n");
        return 2;
    }
    RenderOptions o;
    if (argc >= 5) {
        o.width = static_cast<std::uint32_t>(std::strtoul(argv[3], nullptr, 10));
        o.height = static_cast<std::uint32_t>(std::strtoul(argv[4], nullptr, 10));
    }
    if (argc == 6) {
        const auto d = parse_dither(argv[5]);
        if (!d) {
            std::fprintf(stderr, "picture_show: %s\n", d.error().c_str());
            return 2;
        }
        o.dither = *d;
    }
    const auto p = render_file(argv[1], o);
    if (!p) {
        std::fprintf(stderr, "picture_show: %s\n", p.error().c_str());
        return 1;
    }
    if (auto w = write_preview(argv[2], *p); !w) {
        std::fprintf(stderr, "picture_show: %s\n", w.error().c_str());
        return 1;
    }
    return 0;
}
