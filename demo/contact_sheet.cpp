// Puts panel pictures (binary PGM frames of the emulator) side by side, scaled
// down, into one picture: PNG when built with libpng and OUT ends in .png,
// else binary PGM.
//
//   vx3260-demo-contact-sheet OUT FRAME.pgm...
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <new>
#include <string>
#include <vector>

#include "guarded_main.h"

#ifdef VX_WITH_PNG
#include <png.h>
#endif

namespace {

struct Gray {
    int w = 0, h = 0;
    std::vector<std::uint8_t> px;
};

// Reads a binary PGM with a maximum of 255 (comments allowed in the header).
bool read_pgm_file(const char* path, Gray& g) {
    FILE* f = std::fopen(path, "rb");
    if (!f)
        return false;
    char magic[3] = {};
    int vals[3];
    bool ok = std::fread(magic, 1, 2, f) == 2 && std::strcmp(magic, "P5") == 0;
    for (int i = 0; ok && i < 3; ++i) {
        int c;
        while ((c = std::fgetc(f)) == '#' || (c != EOF && std::isspace(c)))
            if (c == '#')
                while ((c = std::fgetc(f)) != EOF && c != '\n') {
                }
        ok = c != EOF && std::ungetc(c, f) != EOF && std::fscanf(f, "%d", &vals[i]) == 1;
    }
    ok = ok && vals[0] > 0 && vals[1] > 0 && vals[0] <= 16384 && vals[1] <= 16384 &&
         vals[2] == 255 && std::fgetc(f) != EOF;
    if (ok) {
        g.w = vals[0];
        g.h = vals[1];
        g.px.assign(static_cast<std::size_t>(g.w) * g.h, 0);
        ok = std::fread(g.px.data(), 1, g.px.size(), f) == g.px.size();
    }
    std::fclose(f);
    return ok;
}

bool write_sheet(const std::string& out, const Gray& s) {
#ifdef VX_WITH_PNG
    if (out.size() > 4 && out.compare(out.size() - 4, 4, ".png") == 0) {
        png_image img;
        std::memset(&img, 0, sizeof img);
        img.version = PNG_IMAGE_VERSION;
        img.width = static_cast<png_uint_32>(s.w);
        img.height = static_cast<png_uint_32>(s.h);
        img.format = PNG_FORMAT_GRAY;
        return png_image_write_to_file(&img, out.c_str(), 0, s.px.data(), 0, nullptr) != 0;
    }
#endif
    FILE* f = std::fopen(out.c_str(), "wb");
    if (!f)
        return false;
    std::fprintf(f, "P5\n%d %d\n255\n", s.w, s.h);
    const bool ok = std::fwrite(s.px.data(), 1, s.px.size(), f) == s.px.size();
    return std::fclose(f) == 0 && ok;
}

} // namespace

static int run(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: vx3260-demo-contact-sheet OUT FRAME.pgm...\n");
        return 2;
    }
    std::vector<Gray> frames;
    for (int i = 2; i < argc; ++i) {
        Gray g;
        if (!read_pgm_file(argv[i], g)) {
            std::fprintf(stderr, "cannot read %s as a binary PGM\n", argv[i]);
            return 1;
        }
        frames.push_back(std::move(g));
    }
    // Thumbnails at most 400 pixels wide, four to a row, 16-pixel gaps.
    int tw = 0, th = 0;
    for (const Gray& g : frames) {
        const int scale = std::max(1, (g.w + 399) / 400);
        tw = std::max(tw, g.w / scale);
        th = std::max(th, g.h / scale);
    }
    const int gap = 16;
    const int cols = std::min<int>(4, static_cast<int>(frames.size()));
    const int rows = (static_cast<int>(frames.size()) + cols - 1) / cols;
    Gray sheet;
    sheet.w = cols * tw + (cols + 1) * gap;
    sheet.h = rows * th + (rows + 1) * gap;
    sheet.px.assign(static_cast<std::size_t>(sheet.w) * sheet.h, 96);
    for (std::size_t i = 0; i < frames.size(); ++i) {
        const Gray& g = frames[i];
        const int scale = std::max(1, (g.w + 399) / 400);
        const int x0 = gap + static_cast<int>(i % cols) * (tw + gap);
        const int y0 = gap + static_cast<int>(i / cols) * (th + gap);
        // Each thumbnail pixel is the mean of the pixels it stands for, as an
        // eye sees a dithered panel from a step back.
        for (int y = 0; y < g.h / scale; ++y)
            for (int x = 0; x < g.w / scale; ++x) {
                unsigned sum = 0;
                for (int dy = 0; dy < scale; ++dy)
                    for (int dx = 0; dx < scale; ++dx)
                        sum +=
                            g.px[static_cast<std::size_t>(y * scale + dy) * g.w + x * scale + dx];
                const unsigned n = static_cast<unsigned>(scale * scale);
                sheet.px[static_cast<std::size_t>(y0 + y) * sheet.w + x0 + x] =
                    static_cast<std::uint8_t>((sum + n / 2) / n);
            }
    }
    if (!write_sheet(argv[1], sheet)) {
        std::fprintf(stderr, "cannot write %s\n", argv[1]);
        return 1;
    }
    std::printf("%s\n", argv[1]);
    return 0;
}

// Whatever escapes ends the program with one line and status 1, never with an
// abort.
int main(int argc, char** argv) {
    return vx3260::tool::guarded_main("vx3260-demo-contact-sheet", [&] { return run(argc, argv); });
}
