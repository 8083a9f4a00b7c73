// JPEG through libjpeg-turbo's libjpeg API: DCT-domain scaling towards the fit
// (M/8), gray straight from the Y channel. Warnings about corrupt data end
// the decode: a damaged picture is refused, not shown half gray.
#include <csetjmp>
#include <cstdio>
#include <cstring>

// jpeglib.h needs size_t and FILE declared first.
#include <jerror.h>
#include <jpeglib.h>

#include "decoders.h"

namespace vx3260::picture::detail {

namespace {

struct Job {
    jpeg_decompress_struct cinfo{};
    jpeg_error_mgr mgr{};
    std::jmp_buf jump{};
    char message[JMSG_LENGTH_MAX] = {};
    Bytes data;
    const DecodeOptions* options = nullptr;
    Stored out;
    std::vector<std::uint8_t> row;
    std::string refusal; // a check of ours that failed
    Limits sides_only;
};

Job& job_of(j_common_ptr c) {
    return *static_cast<Job*>(c->client_data);
}

[[noreturn]] void on_error(j_common_ptr c) {
    Job& j = job_of(c);
    (*c->err->format_message)(c, j.message);
    std::longjmp(j.jump, 1);
}

void on_message(j_common_ptr c, int level) {
    if (level >= 0)
        return; // trace messages
    switch (c->err->msg_code) {
    case JWRN_EXTRANEOUS_DATA: // stray bytes between markers: common, harmless
    case JWRN_ADOBE_XFORM:
    case JWRN_BOGUS_ICC:
    case JWRN_JFIF_MAJOR:
    case JWRN_TOO_MUCH_DATA:
        return;
    default:
        on_error(c);
    }
}

// The inverted CMYK of Adobe's files, multiplied out to RGB, then luma.
void cmyk_to_gray(const std::uint8_t* src, std::uint32_t w, bool inverted, std::uint8_t* dst) {
    for (std::uint32_t x = 0; x < w; ++x, src += 4) {
        unsigned c = src[0], m = src[1], y = src[2], k = src[3];
        if (!inverted) {
            c = 255 - c;
            m = 255 - m;
            y = 255 - y;
            k = 255 - k;
        }
        dst[x] = luma((c * k + 127) / 255, (m * k + 127) / 255, (y * k + 127) / 255);
    }
}

// Everything that may end in longjmp; no local with a destructor lives here.
bool run(Job& j) {
    if (setjmp(j.jump))
        return false;
    jpeg_create_decompress(&j.cinfo);
    // Progressive files keep every coefficient until the end; beyond this the
    // decoder refuses rather than grow.
    j.cinfo.mem->max_memory_to_use = static_cast<long>(j.options->limits.max_work_bytes);
    jpeg_mem_src(&j.cinfo, j.data.data(), static_cast<unsigned long>(j.data.size()));
    jpeg_save_markers(&j.cinfo, JPEG_APP0 + 1, 0xFFFF);
    jpeg_read_header(&j.cinfo, TRUE);

    for (jpeg_saved_marker_ptr m = j.cinfo.marker_list; m; m = m->next)
        if (m->marker == JPEG_APP0 + 1 && m->data_length > 6 &&
            std::memcmp(m->data, "Exif\0\0", 6) == 0) {
            j.out.orientation = exif_orientation(Bytes(m->data, m->data_length));
            break;
        }
    j.out.width = j.cinfo.image_width;
    j.out.height = j.cinfo.image_height;
    // The declared size only by its sides: the pixel count that matters is
    // the one after scaling.
    j.sides_only = j.options->limits;
    j.sides_only.max_pixels = ~std::uint64_t{0};
    if (auto c = check_size(j.cinfo.image_width, j.cinfo.image_height, j.sides_only); !c) {
        j.refusal = c.error();
        return false;
    }

    const unsigned m = eighths_needed(
        shrink_need(j.cinfo.image_width, j.cinfo.image_height, j.out.orientation, *j.options));
    j.cinfo.scale_num = m;
    j.cinfo.scale_denom = 8;
    j.cinfo.dct_method = JDCT_ISLOW;
    const bool cmyk = j.cinfo.jpeg_color_space == JCS_CMYK || j.cinfo.jpeg_color_space == JCS_YCCK;
    j.cinfo.out_color_space = cmyk ? JCS_CMYK : JCS_GRAYSCALE;
    jpeg_calc_output_dimensions(&j.cinfo);
    if (auto c = check_size(j.cinfo.output_width, j.cinfo.output_height, j.options->limits); !c) {
        j.refusal = c.error();
        return false;
    }

    jpeg_start_decompress(&j.cinfo);
    const std::uint32_t w = j.cinfo.output_width;
    j.out.picture = GrayPicture(w, j.cinfo.output_height);
    if (cmyk)
        j.row.resize(std::size_t{w} * 4);
    while (j.cinfo.output_scanline < j.cinfo.output_height) {
        std::uint8_t* dst = &j.out.picture.pixels[std::size_t{j.cinfo.output_scanline} * w];
        JSAMPROW rows[1] = {cmyk ? j.row.data() : dst};
        if (jpeg_read_scanlines(&j.cinfo, rows, 1) != 1) {
            j.refusal = "decoder stopped early";
            return false;
        }
        if (cmyk)
            cmyk_to_gray(j.row.data(), w, j.cinfo.saw_Adobe_marker, dst);
    }
    jpeg_finish_decompress(&j.cinfo);
    return true;
}

} // namespace

Result<Stored> decode_jpeg(Bytes data, const DecodeOptions& o) {
    Job j;
    j.data = data;
    j.options = &o;
    j.cinfo.err = jpeg_std_error(&j.mgr);
    j.mgr.error_exit = on_error;
    j.mgr.emit_message = on_message;
    j.cinfo.client_data = &j;
    const bool ok = run(j);
    jpeg_destroy_decompress(&j.cinfo);
    if (!ok)
        return Error{j.refusal.empty() ? std::string(j.message) : j.refusal};
    return std::move(j.out);
}

} // namespace vx3260::picture::detail
