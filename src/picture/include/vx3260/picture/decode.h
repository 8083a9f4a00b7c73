// Pictures from files, memory or standard input, decoded to gray with Debian's
// format libraries: libjpeg-turbo, libpng, libwebp, libtiff, giflib (first
// frame), stb_image (BMP and binary PNM); the EXIF orientation read with
// libexif (TIFF: its own tag) and applied.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "vx3260/picture/fit.h"
#include "vx3260/picture/plane.h"
#include "vx3260/picture/render.h"
#include "vx3260/picture/result.h"

namespace vx3260::picture {

enum class Format { jpeg, png, webp, tiff, gif, bmp, pnm };
const char* format_name(Format f);

// The format from the first bytes, whatever the file is called.
std::optional<Format> sniff_format(std::span<const std::uint8_t> data);

// What a decode may take. Sizes are checked as soon as the header is read,
// before any pixel memory is taken.
struct Limits {
    std::uint32_t max_side = 32768;                       // pixels, each side, as declared
    std::uint64_t max_pixels = std::uint64_t{1} << 26;    // decoded (64 Mi pixels)
    std::size_t max_input_bytes = std::size_t{256} << 20; // file or pipe
    // What a decoder may hold besides the picture: JPEG coefficients of a
    // progressive file, one TIFF strip or tile.
    std::size_t max_work_bytes = std::size_t{512} << 20;
};

struct DecodeOptions {
    // Shrink-on-load aim: the picture is to be fitted into box_w x box_h (0 x 0:
    // keep the full size). JPEG scales in the DCT domain and WebP while
    // decoding, never below what the fit needs.
    std::uint32_t box_w = 0;
    std::uint32_t box_h = 0;
    Fit fit = Fit::contain;
    std::uint8_t background = 255; // gray under transparent pixels
    Limits limits;
};

struct Decoded {
    GrayPicture picture; // upright (orientation applied)
    Format format = Format::png;
    std::uint32_t source_width = 0; // as declared by the file, before orientation
    std::uint32_t source_height = 0;
    Orientation orientation = Orientation::normal; // what the file asked for
};

// Gray is the luma of the encoded colour, (19595 R + 38470 G + 7471 B + 2^15) >>
// 16, as JPEG's own Y channel; alpha is put over the background.
Result<Decoded> decode_memory(std::span<const std::uint8_t> data, const DecodeOptions& o);
// A file by path, or standard input for "-". Messages start with the path
// ("standard input" for "-").
Result<Decoded> decode_file(const std::string& path, const DecodeOptions& o);
// Everything readable from a descriptor, up to the input limit, then decoded.
Result<Decoded> decode_fd(int fd, const std::string& name, const DecodeOptions& o);

// The decode options that serve `render` with `ro`: the fit box (sides
// exchanged for a quarter turn), the fit and the background.
DecodeOptions decode_options_for(const RenderOptions& ro, const Limits& limits = {});

// decode_file and render in one: what `show` puts on the panel.
Result<PanelPicture> render_file(const std::string& path, const RenderOptions& ro,
                                 const Limits& limits = {});

} // namespace vx3260::picture
