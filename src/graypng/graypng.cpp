#include "vx3260/graypng.h"

#include <algorithm>
#include <array>
#include <csetjmp>
#include <vector>

#include <png.h>
#include <zlib.h>

namespace vx3260::graypng {

// Level 1 deflates a dithered 1600 x 1200 frame about ten times faster than
// libpng's default level 6, and packed at 4 bits the file is still smaller
// than at 8 bits and level 6. Packed rows get no filter (a byte holds several
// pixels, so neighbours predict nothing); 8-bit rows get Sub, which costs
// little and helps smooth pictures (bench/picture/png_bench).
const Tuning kTuning = {1, Z_DEFAULT_STRATEGY, PNG_FILTER_SUB, 0};

namespace {

// Per value: bit 0 set when not 0 or 255, bit 1 when not a multiple of 85,
// bit 2 when not a multiple of 17.
constexpr std::array<std::uint8_t, 256> kMisfits = [] {
    std::array<std::uint8_t, 256> t{};
    for (unsigned v = 0; v < 256; ++v)
        t[v] = static_cast<std::uint8_t>((v != 0 && v != 255 ? 1 : 0) | (v % 85 != 0 ? 2 : 0) |
                                         (v % 17 != 0 ? 4 : 0));
    return t;
}();

struct Job {
    png_structp png = nullptr;
    png_infop info = nullptr;
    std::span<const std::uint8_t> pixels;
    std::uint32_t width = 0, height = 0;
    int depth = 8;
    const Tuning* tuning = nullptr;
    std::uint8_t* row = nullptr; // room for one packed row
    void* sink = nullptr;
    bool (*put)(void* sink, const std::uint8_t* data, std::size_t size) = nullptr;
    bool put_failed = false;
    char message[160] = {};
};

[[noreturn]] void on_error(png_structp png, png_const_charp msg) {
    auto& j = *static_cast<Job*>(png_get_error_ptr(png));
    if (j.message[0] == '\0')
        std::snprintf(j.message, sizeof j.message, "%s", msg);
    png_longjmp(png, 1);
}

void on_warning(png_structp, png_const_charp) {}

void on_write(png_structp png, png_bytep data, png_size_t size) {
    auto& j = *static_cast<Job*>(png_get_io_ptr(png));
    if (!j.put(j.sink, data, size)) {
        j.put_failed = true;
        png_error(png, "write failed");
    }
}

void on_flush(png_structp) {}

// Packs one row of gray pixels whose values fit `depth` bits, leftmost pixel
// in the high bits of a byte as PNG wants.
void pack(const std::uint8_t* in, std::uint32_t width, int depth, std::uint8_t* out) {
    const int per_byte = 8 / depth;
    const int shift = 8 - depth; // value >> shift is its level for 1, 2, 4 bits
    std::uint32_t x = 0;
    for (; x + static_cast<std::uint32_t>(per_byte) <= width; x += static_cast<std::uint32_t>(per_byte)) {
        unsigned b = 0;
        for (int k = 0; k < per_byte; ++k)
            b = (b << depth) | (static_cast<unsigned>(in[x + static_cast<std::uint32_t>(k)]) >> shift);
        *out++ = static_cast<std::uint8_t>(b);
    }
    if (x < width) {
        unsigned b = 0;
        int k = 0;
        for (; x < width; ++x, ++k)
            b = (b << depth) | (static_cast<unsigned>(in[x]) >> shift);
        *out = static_cast<std::uint8_t>(b << (depth * (per_byte - k)));
    }
}

// Everything that may end in longjmp; nothing here has a destructor.
bool run(Job& j) {
    if (setjmp(png_jmpbuf(j.png)))
        return false;
    png_set_write_fn(j.png, &j, on_write, on_flush);
    png_set_compression_level(j.png, j.tuning->level);
    png_set_compression_strategy(j.png, j.tuning->strategy);
    png_set_filter(j.png, PNG_FILTER_TYPE_BASE, j.depth < 8 ? PNG_FILTER_NONE : j.tuning->filters);
    png_set_IHDR(j.png, j.info, j.width, j.height, j.depth, PNG_COLOR_TYPE_GRAY,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(j.png, j.info);
    for (std::uint32_t y = 0; y < j.height; ++y) {
        const std::uint8_t* in = j.pixels.data() + std::size_t{y} * j.width;
        if (j.depth < 8) {
            pack(in, j.width, j.depth, j.row);
            png_write_row(j.png, j.row);
        } else {
            png_write_row(j.png, in);
        }
    }
    png_write_end(j.png, nullptr);
    return true;
}

Result<void> encode_to(std::span<const std::uint8_t> pixels, std::uint32_t width,
                       std::uint32_t height, const Tuning& tuning, void* sink,
                       bool (*put)(void*, const std::uint8_t*, std::size_t)) {
    if (width == 0 || height == 0 || pixels.size() / width < height)
        return fail("no picture to write");
    Job j;
    j.pixels = pixels.first(std::size_t{width} * height);
    j.width = width;
    j.height = height;
    j.depth = tuning.depth == 8 ? 8 : depth_for(j.pixels);
    j.tuning = &tuning;
    j.sink = sink;
    j.put = put;
    std::vector<std::uint8_t> row(j.depth < 8 ? width : 0);
    j.row = row.data();
    j.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &j, on_error, on_warning);
    if (j.png != nullptr)
        j.info = png_create_info_struct(j.png);
    if (j.png == nullptr || j.info == nullptr) {
        png_destroy_write_struct(j.png != nullptr ? &j.png : nullptr, nullptr);
        return fail("out of memory");
    }
    const bool ok = run(j);
    png_destroy_write_struct(&j.png, &j.info);
    if (ok)
        return {};
    if (j.put_failed)
        return fail("write failed");
    return fail(j.message[0] != '\0' ? j.message : "PNG encoding failed");
}

bool put_string(void* sink, const std::uint8_t* data, std::size_t size) {
    static_cast<std::string*>(sink)->append(reinterpret_cast<const char*>(data), size);
    return true;
}

bool put_file(void* sink, const std::uint8_t* data, std::size_t size) {
    return std::fwrite(data, 1, size, static_cast<std::FILE*>(sink)) == size;
}

} // namespace

int depth_for(std::span<const std::uint8_t> pixels) {
    unsigned misfits = 0;
    std::size_t i = 0;
    // Blocks of pixels between looks at the result, so a photograph stops early.
    while (i < pixels.size() && misfits != 7) {
        const std::size_t end = std::min(pixels.size(), i + 4096);
        for (; i < end; ++i)
            misfits |= kMisfits[pixels[i]];
    }
    if ((misfits & 1) == 0)
        return 1;
    if ((misfits & 2) == 0)
        return 2;
    if ((misfits & 4) == 0)
        return 4;
    return 8;
}

Result<void> encode_tuned(std::span<const std::uint8_t> pixels, std::uint32_t width,
                          std::uint32_t height, const Tuning& tuning, std::string& out) {
    return encode_to(pixels, width, height, tuning, &out, put_string);
}

Result<void> encode(std::span<const std::uint8_t> pixels, std::uint32_t width, std::uint32_t height,
                    std::string& out) {
    return encode_to(pixels, width, height, kTuning, &out, put_string);
}

Result<void> write(std::FILE* f, std::span<const std::uint8_t> pixels, std::uint32_t width,
                   std::uint32_t height) {
    return encode_to(pixels, width, height, kTuning, f, put_file);
}

} // namespace vx3260::graypng
