/*
 * Decodes a gray PNG held in memory into one byte per pixel by driving libpng through callbacks.
 * on_read feeds it from a Reading, and on_error stores the message there and jumps back into
 * read_rows, which then returns false. read_gray_png owns the Reading, the libpng structures and
 * the output, so they outlive that jump, and turns the stored message into a failed Result.
 */
#include "vx3260/test/gray_png.h"

#include <png.h>

#include <csetjmp>
#include <cstring>

#include "vx3260/test/files.h"

namespace vx3260::test {

namespace {

// Where libpng reads from, and the message of its error.
struct Reading {
    std::string_view bytes;
    std::size_t at = 0;
    std::string error;
};

void on_error(png_structp png, png_const_charp message) {
    static_cast<Reading*>(png_get_error_ptr(png))->error = message;
    // libpng requires that an error handler does not return; this lands at the setjmp in
    // read_rows.
    png_longjmp(png, 1);
}

void on_warning(png_structp, png_const_charp) {}

void on_read(png_structp png, png_bytep out, png_size_t size) {
    auto* r = static_cast<Reading*>(png_get_io_ptr(png));
    // at never passes the size, so the subtraction cannot wrap: with 100 bytes and at 90, a
    // request for 20 finds 10 left and fails.
    if (r->bytes.size() - r->at < size)
        png_error(png, "file ends early");
    std::memcpy(out, r->bytes.data() + r->at, size);
    r->at += size;
}

// Fills `out`; false with r.error set when the PNG is not one this reads.
// Nothing that has a destructor starts in this frame after setjmp, so a
// longjmp from libpng skips none.
bool read_rows(png_structp png, png_infop info, Reading& r, GrayPng& out) {
    if (setjmp(png_jmpbuf(png)))
        return false;
    png_read_info(png, info);
    out.width = png_get_image_width(png, info);
    out.height = png_get_image_height(png, info);
    out.depth = png_get_bit_depth(png, info);
    if (png_get_color_type(png, info) != PNG_COLOR_TYPE_GRAY || out.depth > 8) {
        r.error = "not a gray PNG of 8 bits or fewer";
        return false;
    }
    // Multiplied in 64 bits, since 65536 x 65536 would wrap to 0 in 32. A 16384 x 16384 picture is
    // exactly at the limit and passes.
    if (std::uint64_t{out.width} * out.height > (std::uint64_t{1} << 28)) {
        r.error = "larger than a test picture";
        return false;
    }
    // Has to come before the update and the row reads: each row then fills width bytes, as the
    // buffer expects. A 1-bit sample of 1 becomes 255.
    png_set_expand_gray_1_2_4_to_8(png);
    png_read_update_info(png, info);
    out.pixels.resize(std::size_t{out.width} * out.height);
    for (std::uint32_t y = 0; y < out.height; ++y)
        png_read_row(png, out.pixels.data() + std::size_t{y} * out.width, nullptr);
    png_read_end(png, nullptr);
    return true;
}

// The read and info structures, destroyed on every way out.
struct ReadStructs {
    png_structp png = nullptr;
    png_infop info = nullptr;
    ReadStructs(const ReadStructs&) = delete;
    ReadStructs& operator=(const ReadStructs&) = delete;
    explicit ReadStructs(Reading& r) {
        png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &r, on_error, on_warning);
        if (png != nullptr)
            info = png_create_info_struct(png);
    }
    ~ReadStructs() { png_destroy_read_struct(&png, info ? &info : nullptr, nullptr); }
};

} // namespace

Result<GrayPng> read_gray_png(std::string_view bytes) {
    // Declared before the structures because libpng keeps its address until they are destroyed.
    Reading r{bytes, 0, {}};
    ReadStructs s(r);
    if (s.png == nullptr || s.info == nullptr)
        return fail("PNG: out of memory");
    png_set_read_fn(s.png, &r, on_read);
    GrayPng out;
    if (!read_rows(s.png, s.info, r, out)) {
        std::string message = "PNG: ";
        return fail(message.append(r.error));
    }
    return out;
}

Result<GrayPng> read_gray_png_file(const std::string& path) {
    const std::string bytes = read_file(path);
    Result<GrayPng> png = read_gray_png(bytes);
    if (!png.ok()) {
        std::string message = path;
        return fail(message.append(": ").append(png.error()));
    }
    return png;
}

} // namespace vx3260::test
