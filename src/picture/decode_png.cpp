// PNG through libpng, row by row: palettes, low bit depths and tRNS expanded,
// 16 bits scaled to 8, alpha put over the background. Interlaced files need
// the whole picture in memory at once (its samples, up to 4 bytes a pixel).
#include <csetjmp>
#include <cstring>

#include <png.h>

#include "decoders.h"

namespace vx3260::picture::detail {

namespace {

// State shared by decode_png, run and the libpng callbacks. It lives in decode_png's frame,
// outside the one that longjmp returns to, so its buffers survive an error and are released
// normally.
struct Job {
    png_structp png = nullptr;
    png_infop info = nullptr;
    Bytes data;
    std::size_t pos = 0;
    const DecodeOptions* options = nullptr;
    Stored out;
    // Used in turn for the Exif block and then for the pixels: one row, or the whole picture when
    // interlaced.
    std::vector<std::uint8_t> samples;
    // Points into samples, which must not be resized once these are set.
    std::vector<png_bytep> rows;
    std::string message;
};

// libpng requires that this does not return; the jump lands at the setjmp in run. The first
// message is kept.
[[noreturn]] void on_error(png_structp png, png_const_charp msg) {
    Job& j = *static_cast<Job*>(png_get_error_ptr(png));
    if (j.message.empty())
        j.message = msg;
    png_longjmp(png, 1);
}

void on_warning(png_structp, png_const_charp) {}

void read_from(png_structp png, png_bytep out, png_size_t n) {
    Job& j = *static_cast<Job*>(png_get_io_ptr(png));
    // libpng expects exactly n bytes, so a short rest is an error. Comparing with what remains
    // avoids the overflow that pos + n could have.
    if (j.data.size() - j.pos < n)
        png_error(png, "file ends early");
    std::memcpy(out, j.data.data() + j.pos, n);
    j.pos += n;
}

// Everything that may end in longjmp; no local with a destructor lives here.
bool run(Job& j) {
    // Returns 0 when set and nonzero when on_error jumps back, so it must come before the libpng
    // calls below.
    if (setjmp(png_jmpbuf(j.png)))
        return false;
    png_set_read_fn(j.png, &j, read_from);
    png_read_info(j.png, j.info);

    const png_uint_32 w = png_get_image_width(j.png, j.info);
    const png_uint_32 h = png_get_image_height(j.png, j.info);
    j.out.width = w;
    j.out.height = h;
    if (auto c = check_size(w, h, j.options->limits); !c) {
        j.message = c.error();
        return false;
    }
    png_bytep exif = nullptr;
    png_uint_32 exif_size = 0;
    if (png_get_eXIf_1(j.png, j.info, &exif_size, &exif) && exif) {
        // The PNG chunk holds the bare TIFF data; the prefix gives it the form of a JPEG Exif
        // segment, which exif_orientation also receives.
        j.samples.assign({'E', 'x', 'i', 'f', 0, 0});
        j.samples.insert(j.samples.end(), exif, exif + exif_size);
        j.out.orientation = exif_orientation(j.samples);
    }

    png_set_expand(j.png);
    png_set_scale_16(j.png);
    const int passes = png_set_interlace_handling(j.png);
    // Has to follow the transformation settings: only then do the channel count and row size
    // describe the converted rows.
    png_read_update_info(j.png, j.info);
    const unsigned channels = png_get_channels(j.png, j.info);
    const std::size_t row_bytes = png_get_rowbytes(j.png, j.info);
    // row_to_gray relies on one byte a sample: 100 RGBA pixels must take 400 bytes.
    if (channels < 1 || channels > 4 || row_bytes != std::size_t{w} * channels) {
        j.message = "unexpected sample layout";
        return false;
    }
    j.out.picture = GrayPicture(w, h);
    const std::uint8_t bg = j.options->background;
    if (passes == 1) {
        j.samples.resize(row_bytes);
        for (png_uint_32 y = 0; y < h; ++y) {
            png_read_row(j.png, j.samples.data(), nullptr);
            row_to_gray(j.samples.data(), channels, w, bg,
                        &j.out.picture.pixels[std::size_t{y} * w]);
        }
    } else {
        // Tested before allocating: 4000 x 3000 RGBA pixels would need 48,000,000 bytes.
        if (row_bytes * h > j.options->limits.max_work_bytes) {
            j.message = "interlaced picture of " + std::to_string(w) + " x " + std::to_string(h) +
                        " pixels needs more than " +
                        std::to_string(j.options->limits.max_work_bytes) + " bytes";
            return false;
        }
        j.samples.resize(row_bytes * h);
        j.rows.resize(h);
        for (png_uint_32 y = 0; y < h; ++y)
            j.rows[y] = &j.samples[row_bytes * y];
        // Runs all the interlace passes itself; rows are complete only after the last one, so gray
        // conversion waits until then.
        png_read_image(j.png, j.rows.data());
        for (png_uint_32 y = 0; y < h; ++y)
            row_to_gray(j.rows[y], channels, w, bg, &j.out.picture.pixels[std::size_t{y} * w]);
    }
    // Chunks after the pixels are not read, so they cannot fail the decode.
    return true;
}

} // namespace

Result<Stored> decode_png(Bytes data, const DecodeOptions& o) {
    Job j;
    j.data = data;
    j.options = &o;
    j.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &j, on_error, on_warning);
    if (j.png)
        j.info = png_create_info_struct(j.png);
    if (!j.png || !j.info) {
        png_destroy_read_struct(j.png ? &j.png : nullptr, nullptr, nullptr);
        return Error{"out of memory"};
    }
    const bool ok = run(j);
    // Reached after success and failure alike, so run can return early without freeing anything.
    png_destroy_read_struct(&j.png, &j.info, nullptr);
    if (!ok)
        return Error{j.message};
    return std::move(j.out);
}

} // namespace vx3260::picture::detail
