// Writes the demo pictures: 24-bit BMPs of the panel's size that show what the
// signage program does with gray levels, fine detail and orientation, and
// (with libpng) 06-shade.png, a smooth shade for vx3260 show.
//
//   vx3260-demo-pictures [--panel WxH] DIR
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <new>
#include <string>
#include <vector>

#include "guarded_main.h"

#ifdef VX_WITH_PNG
#include <png.h>
#endif

namespace {

struct Rgb {
    std::uint8_t r, g, b;
};

constexpr Rgb kWhite{255, 255, 255};
constexpr Rgb kBlack{0, 0, 0};

class Picture {
  public:
    Picture(int w, int h, Rgb fill) : w_(w), h_(h), px_(static_cast<std::size_t>(w) * h, fill) {}
    int width() const { return w_; }
    int height() const { return h_; }
    // (x, y) from the top-left corner, as a viewer sees the picture.
    void set(int x, int y, Rgb c) {
        if (x >= 0 && y >= 0 && x < w_ && y < h_)
            px_[static_cast<std::size_t>(y) * w_ + x] = c;
    }
    void rect(int x0, int y0, int x1, int y1, Rgb c) {
        for (int y = y0; y < y1; ++y)
            for (int x = x0; x < x1; ++x)
                set(x, y, c);
    }
    void each(const std::function<Rgb(int, int)>& f) {
        for (int y = 0; y < h_; ++y)
            for (int x = 0; x < w_; ++x)
                set(x, y, f(x, y));
    }
    // A standard bottom-up 24-bit BMP; rows are padded to 4 bytes as the
    // format asks (none for widths that are multiples of 4).
    bool save(const std::string& path) const {
        const int row = (3 * w_ + 3) & ~3;
        const std::uint32_t size = 54u + static_cast<std::uint32_t>(row) * h_;
        std::vector<std::uint8_t> f(size, 0);
        auto put = [&f](std::size_t at, std::uint32_t v, int n) {
            for (int i = 0; i < n; ++i)
                f[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
        };
        f[0] = 'B';
        f[1] = 'M';
        put(2, size, 4);
        put(10, 54, 4);
        put(14, 40, 4);
        put(18, static_cast<std::uint32_t>(w_), 4);
        put(22, static_cast<std::uint32_t>(h_), 4);
        put(26, 1, 2);
        put(28, 24, 2);
        put(34, static_cast<std::uint32_t>(row) * h_, 4);
        put(38, 2835, 4);
        put(42, 2835, 4);
        for (int y = 0; y < h_; ++y) {
            std::uint8_t* out = &f[54 + static_cast<std::size_t>(h_ - 1 - y) * row];
            for (int x = 0; x < w_; ++x) {
                const Rgb& c = px_[static_cast<std::size_t>(y) * w_ + x];
                out[3 * x] = c.b;
                out[3 * x + 1] = c.g;
                out[3 * x + 2] = c.r;
            }
        }
        FILE* file = std::fopen(path.c_str(), "wb");
        if (!file)
            return false;
        const bool ok = std::fwrite(f.data(), 1, f.size(), file) == f.size();
        return std::fclose(file) == 0 && ok;
    }

  private:
    int w_, h_;
    std::vector<Rgb> px_;
};

// A 5 x 7 font for the few letters the pictures use.
const char* glyph(char c) {
    switch (c) {
    case 'T':
        return "11111"
               "00100"
               "00100"
               "00100"
               "00100"
               "00100"
               "00100";
    case 'O':
        return "01110"
               "10001"
               "10001"
               "10001"
               "10001"
               "10001"
               "01110";
    case 'P':
        return "11110"
               "10001"
               "10001"
               "11110"
               "10000"
               "10000"
               "10000";
    case 'L':
        return "10000"
               "10000"
               "10000"
               "10000"
               "10000"
               "10000"
               "11111";
    case 'R':
        return "11110"
               "10001"
               "10001"
               "11110"
               "10100"
               "10010"
               "10001";
    case 'B':
        return "11110"
               "10001"
               "10001"
               "11110"
               "10001"
               "10001"
               "11110";
    case 'M':
        return "10001"
               "11011"
               "10101"
               "10101"
               "10001"
               "10001"
               "10001";
    default:
        return "00000"
               "00000"
               "00000"
               "00000"
               "00000"
               "00000"
               "00000";
    }
}

// Text with its top-left corner at (x, y), each font dot `s` pixels wide.
void text(Picture& p, int x, int y, int s, const std::string& t, Rgb c) {
    for (std::size_t i = 0; i < t.size(); ++i) {
        const char* g = glyph(t[i]);
        for (int gy = 0; gy < 7; ++gy)
            for (int gx = 0; gx < 5; ++gx)
                if (g[gy * 5 + gx] == '1')
                    p.rect(x + static_cast<int>(i) * 6 * s + gx * s, y + gy * s,
                           x + static_cast<int>(i) * 6 * s + (gx + 1) * s, y + (gy + 1) * s, c);
    }
}

int text_width(int s, const std::string& t) {
    return static_cast<int>(t.size()) * 6 * s - s;
}

// Left: a smooth ramp from black to white; right: the 16 steps a 16-level
// waveform shows; bottom: the ramp reversed.
Picture gray_ramp(int w, int h) {
    Picture p(w, h, kWhite);
    p.each([&](int x, int y) {
        std::uint8_t v;
        if (y < h / 2)
            v = static_cast<std::uint8_t>(255 * x / std::max(1, w - 1));
        else if (y < 3 * h / 4)
            v = static_cast<std::uint8_t>(17 * (16 * x / std::max(1, w)));
        else
            v = static_cast<std::uint8_t>(255 - 255 * x / std::max(1, w - 1));
        return Rgb{v, v, v};
    });
    return p;
}

Picture checkerboard(int w, int h) {
    Picture p(w, h, kWhite);
    const int cell = std::max(1, std::min(w, h) / 12);
    p.each([&](int x, int y) { return ((x / cell + y / cell) % 2) ? kWhite : kBlack; });
    return p;
}

// Rings around the centre, alternating black and white, with a gray disc.
Picture concentric(int w, int h) {
    Picture p(w, h, kWhite);
    const double cx = (w - 1) / 2.0, cy = (h - 1) / 2.0;
    const double ring = std::max(2, std::min(w, h) / 20);
    p.each([&](int x, int y) {
        const double d = std::hypot(x - cx, y - cy);
        if (d < ring)
            return Rgb{128, 128, 128};
        return (static_cast<int>(d / ring) % 2) ? kBlack : kWhite;
    });
    return p;
}

// An arrow pointing up, TOP above it, BOTTOM below, L and R at the sides and
// a black corner block at the top left: any mirror or turn shows at a glance.
Picture orientation(int w, int h) {
    Picture p(w, h, kWhite);
    const int s = std::max(1, std::min(w, h) / 60);
    const int cx = w / 2, cy = h / 2;
    const int len = h / 3, half = std::max(2, w / 10);
    // Triangle head and shaft.
    for (int y = 0; y < len / 2; ++y) {
        const int span = half * y / std::max(1, len / 2);
        p.rect(cx - span, cy - len / 2 + y, cx + span + 1, cy - len / 2 + y + 1, kBlack);
    }
    p.rect(cx - half / 3, cy, cx + half / 3, cy + len / 2, kBlack);
    text(p, cx - text_width(s, "TOP") / 2, s * 4, s, "TOP", kBlack);
    text(p, cx - text_width(s, "BOTTOM") / 2, h - s * 11, s, "BOTTOM", kBlack);
    text(p, s * 4, cy - 3 * s, s, "L", kBlack);
    text(p, w - s * 4 - text_width(s, "R"), cy - 3 * s, s, "R", kBlack);
    p.rect(0, 0, std::max(2, w / 12), std::max(2, h / 12), kBlack);
    return p;
}

// Colour bars: how colours turn into gray (0.3 red, 0.587 green, 0.114 blue).
Picture colour_bars(int w, int h) {
    const Rgb bars[] = {{255, 255, 255}, {255, 255, 0}, {0, 255, 255}, {0, 255, 0},
                        {255, 0, 255},   {255, 0, 0},   {0, 0, 255},   {0, 0, 0}};
    Picture p(w, h, kWhite);
    p.each([&](int x, int) { return bars[8 * x / std::max(1, w)]; });
    return p;
}

int usage() {
    std::fprintf(stderr, "usage: vx3260-demo-pictures [--panel WxH] DIR\n");
    return 2;
}

} // namespace

#ifdef VX_WITH_PNG
// A smooth shade for vx3260 show: light falling off from the upper left, in
// 8-bit gray. Cut to 16 levels without dithering it shows bands.
std::vector<std::uint8_t> shade(int w, int h) {
    std::vector<std::uint8_t> px(static_cast<std::size_t>(w) * h);
    const double cx = 0.3 * w, cy = 0.3 * h;
    const double reach = std::hypot(w - cx, h - cy);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const double d = std::hypot(x - cx, y - cy) / reach;
            const double v = 245.0 - 215.0 * d;
            px[static_cast<std::size_t>(y) * w + x] =
                static_cast<std::uint8_t>(std::clamp(v, 0.0, 255.0) + 0.5);
        }
    return px;
}

bool save_png(const std::vector<std::uint8_t>& px, int w, int h, const std::string& path) {
    png_image img;
    std::memset(&img, 0, sizeof img);
    img.version = PNG_IMAGE_VERSION;
    img.width = static_cast<png_uint_32>(w);
    img.height = static_cast<png_uint_32>(h);
    img.format = PNG_FORMAT_GRAY;
    return png_image_write_to_file(&img, path.c_str(), 0, px.data(), 0, nullptr) != 0;
}
#endif

static int run(int argc, char** argv) {
    int w = 1600, h = 1200;
    std::string dir;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--panel") == 0 && i + 1 < argc) {
            if (std::sscanf(argv[++i], "%dx%d", &w, &h) != 2 || w < 8 || h < 8 || w > 4096 ||
                h > 4096)
                return usage();
        } else if (dir.empty() && argv[i][0] != '-') {
            dir = argv[i];
        } else {
            return usage();
        }
    }
    if (dir.empty())
        return usage();
    if (w % 4 != 0)
        std::fprintf(stderr,
                     "note: rows of a %d-pixel-wide BMP are padded, which the signage "
                     "program does not expect; use a width that is a multiple of 4\n",
                     w);
    struct Item {
        const char* name;
        Picture (*make)(int, int);
    };
    const Item items[] = {{"01-gray-ramp.bmp", gray_ramp},
                          {"02-checkerboard.bmp", checkerboard},
                          {"03-concentric.bmp", concentric},
                          {"04-orientation.bmp", orientation},
                          {"05-colour-bars.bmp", colour_bars}};
    for (const Item& item : items) {
        const std::string path = dir + "/" + item.name;
        if (!item.make(w, h).save(path)) {
            std::fprintf(stderr, "cannot write %s\n", path.c_str());
            return 1;
        }
        std::printf("%s\n", path.c_str());
    }
#ifdef VX_WITH_PNG
    const std::string shade_path = dir + "/06-shade.png";
    if (!save_png(shade(w, h), w, h, shade_path)) {
        std::fprintf(stderr, "cannot write %s\n", shade_path.c_str());
        return 1;
    }
    std::printf("%s\n", shade_path.c_str());
#endif
    return 0;
}

// Whatever escapes ends the program with one line and status 1, never with an
// abort.
int main(int argc, char** argv) {
    return vx3260::tool::guarded_main("vx3260-demo-pictures", [&] { return run(argc, argv); });
}
