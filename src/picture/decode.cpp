/*
 * Turns a path, an open descriptor or bytes in memory into a gray picture, and on request into one
 * rendered for the panel. Control runs down one chain: render_file, decode_file, decode_fd,
 * decode_memory, then the decoder chosen by the leading bytes, whose result is oriented on the way
 * back. Errors gain context as they climb: decode_memory puts the format in front, decode_fd the
 * file name. The detail functions at the top serve the format decoders, which check sizes, choose
 * a reduced scale and turn rows to gray through them.
 */
#include "vx3260/picture/decode.h"

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <sys/stat.h>
#include <unistd.h>

#include "decoders.h"
#include "vx3260/common/unique_fd.h"

namespace vx3260::picture {

namespace detail {

// Both limits are inclusive. A caller can switch the pixel limit off by setting max_pixels to the
// largest 64-bit value, as decode_jpeg does for the size before scaling.
Result<void> check_size(std::uint64_t w, std::uint64_t h, const Limits& limits) {
    const std::string size = std::to_string(w) + " x " + std::to_string(h);
    if (w == 0 || h == 0)
        return Error{"picture of " + size + " pixels holds nothing"};
    if (w > limits.max_side || h > limits.max_side)
        return Error{"picture of " + size + " pixels is too large: at most " +
                     std::to_string(limits.max_side) + " pixels a side"};
    // Multiplied in 64 bits: sides that come from 32-bit header fields cannot overflow here.
    if (w * h > limits.max_pixels)
        return Error{"picture of " + size + " pixels is too large: at most " +
                     std::to_string(limits.max_pixels) + " pixels"};
    return {};
}

// Channels are gray, gray + alpha, RGB or RGBA, one byte a sample. Any count other than 1, 2 or 3
// is read as four bytes a pixel, so the caller must rule out others first, as decode_png does.
void row_to_gray(const std::uint8_t* src, unsigned channels, std::uint32_t w,
                 std::uint8_t background, std::uint8_t* dst) {
    switch (channels) {
    case 1:
        std::memcpy(dst, src, w);
        break;
    case 2:
        for (std::uint32_t x = 0; x < w; ++x, src += 2)
            dst[x] = over(src[0], src[1], background);
        break;
    case 3:
        for (std::uint32_t x = 0; x < w; ++x, src += 3)
            dst[x] = luma(src[0], src[1], src[2]);
        break;
    default:
        // Luma comes before blending, so each pixel is blended once against the gray background
        // instead of three times.
        for (std::uint32_t x = 0; x < w; ++x, src += 4)
            dst[x] = over(luma(src[0], src[1], src[2]), src[3], background);
        break;
    }
}

// Rounds the needed scale up to whole eighths, so the decoded picture is never smaller than
// needed: 300/1000 gives (2400 + 999) / 1000 = 3, and 3/8 is at least 0.3. A zero denominator or a
// need of full size or more gives 8, no scaling.
unsigned eighths_needed(const ScaleNeed& need) {
    if (need.den == 0 || need.num >= need.den)
        return 8;
    const std::uint64_t m = (8 * need.num + need.den - 1) / need.den;
    return static_cast<unsigned>(m < 1 ? 1 : m);
}

// A box with a zero side means no target size is known, so the picture is decoded at full size.
ScaleNeed shrink_need(std::uint32_t w, std::uint32_t h, Orientation o, const DecodeOptions& d) {
    if (d.box_w == 0 || d.box_h == 0)
        return {1, 1};
    // The box is measured on the oriented picture, while w and h are the stored sides; a quarter
    // turn has to be applied to them before comparing.
    if (swaps_sides(o))
        std::swap(w, h);
    return scale_needed(w, h, d.box_w, d.box_h, d.fit);
}

} // namespace detail

namespace {

using detail::Bytes;

// The length test comes first, so input shorter than the magic gives false and is not read past
// its end.
bool starts_with(Bytes d, std::initializer_list<std::uint8_t> magic, std::size_t at = 0) {
    if (d.size() < at + magic.size())
        return false;
    return std::equal(magic.begin(), magic.end(), d.begin() + static_cast<std::ptrdiff_t>(at));
}

Result<Decoded> failed(const std::string& name, const std::string& message) {
    return Error{name.empty() ? message : name + ": " + message};
}

} // namespace

const char* format_name(Format f) {
    switch (f) {
    case Format::jpeg:
        return "JPEG";
    case Format::png:
        return "PNG";
    case Format::webp:
        return "WebP";
    case Format::tiff:
        return "TIFF";
    case Format::gif:
        return "GIF";
    case Format::bmp:
        return "BMP";
    case Format::pnm:
        return "PNM";
    }
    return "?";
}

// Goes by content alone; the file name plays no part.
std::optional<Format> sniff_format(std::span<const std::uint8_t> d) {
    if (starts_with(d, {0xFF, 0xD8, 0xFF}))
        return Format::jpeg;
    if (starts_with(d, {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'}))
        return Format::png;
    // Bytes 4 to 7 of a RIFF file hold its length, so the WEBP tag is looked for at offset 8.
    if (starts_with(d, {'R', 'I', 'F', 'F'}) && starts_with(d, {'W', 'E', 'B', 'P'}, 8))
        return Format::webp;
    // II marks little-endian and MM big-endian files; 42 is classic TIFF, 43 BigTIFF.
    if (starts_with(d, {'I', 'I', 42, 0}) || starts_with(d, {'M', 'M', 0, 42}) ||
        starts_with(d, {'I', 'I', 43, 0}) || starts_with(d, {'M', 'M', 0, 43}))
        return Format::tiff;
    if (starts_with(d, {'G', 'I', 'F', '8', '7', 'a'}) ||
        starts_with(d, {'G', 'I', 'F', '8', '9', 'a'}))
        return Format::gif;
    if (starts_with(d, {'B', 'M'}))
        return Format::bmp;
    // P and a digit alone would match ordinary text too easily, so white space must follow.
    if (d.size() >= 3 && d[0] == 'P' && d[1] >= '1' && d[1] <= '7' &&
        (d[2] == ' ' || d[2] == '\t' || d[2] == '\n' || d[2] == '\r'))
        return Format::pnm;
    return std::nullopt;
}

Result<Decoded> decode_memory(std::span<const std::uint8_t> data, const DecodeOptions& o) {
    if (data.empty())
        return Error{"empty input"};
    if (data.size() > o.limits.max_input_bytes)
        return Error{"input larger than " + std::to_string(o.limits.max_input_bytes) + " bytes"};
    const std::optional<Format> f = sniff_format(data);
    if (!f)
        return Error{"not a picture in a known format (PNG, JPEG, WebP, TIFF, GIF, BMP, PNM)"};
    try {
        // Placeholder only: each format's case below assigns the real result.
        Result<detail::Stored> s = Error{};
        switch (*f) {
        case Format::jpeg:
            s = detail::decode_jpeg(data, o);
            break;
        case Format::png:
            s = detail::decode_png(data, o);
            break;
        case Format::webp:
            s = detail::decode_webp(data, o);
            break;
        case Format::tiff:
            s = detail::decode_tiff(data, o);
            break;
        case Format::gif:
            s = detail::decode_gif(data, o);
            break;
        case Format::bmp:
            s = detail::decode_stb(data, *f, o);
            break;
        case Format::pnm:
            s = detail::decode_pnm(data, o);
            break;
        }
        if (!s)
            return Error{std::string(format_name(*f)) + ": " + s.error()};
        Decoded d;
        d.format = *f;
        // The size as stored in the file, before any scaling by the decoder or turning; d.picture
        // may have other sides.
        d.source_width = s->width;
        d.source_height = s->height;
        d.orientation = s->orientation;
        d.picture = orient(s->picture, s->orientation);
        return d;
    } catch (const std::bad_alloc&) {
        return Error{std::string(format_name(*f)) + ": out of memory"};
    }
}

// Reads from the descriptor's current position to its end and leaves closing to the caller. A
// failed fstat is not an error: the size is only a hint, and the loop enforces the limit by
// itself.
Result<Decoded> decode_fd(int fd, const std::string& name, const DecodeOptions& o) {
    std::vector<std::uint8_t> data;
    struct stat st {};
    if (fstat(fd, &st) == 0) {
        if (S_ISDIR(st.st_mode))
            return failed(name, "is a directory");
        if (S_ISREG(st.st_mode) &&
            static_cast<std::uint64_t>(st.st_size) > o.limits.max_input_bytes)
            return failed(name, "input larger than " + std::to_string(o.limits.max_input_bytes) +
                                    " bytes");
        if (S_ISREG(st.st_mode))
            data.reserve(static_cast<std::size_t>(st.st_size) +
                         1); // + 1: the end seen without growing
    }
    try {
        std::size_t used = 0;
        for (;;) {
            // data.size() is the room, used the part filled. The buffer must grow before it is
            // full at a read, since a read of zero bytes would return 0 and pass for the end of
            // input. A file of 100000 bytes gets room for 100001, so the second read finds the end
            // in the spare byte.
            if (used == data.size())
                data.resize(std::max<std::size_t>(data.capacity(), used + 65536));
            const ssize_t n = read(fd, data.data() + used, data.size() - used);
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                return failed(name, std::strerror(errno));
            }
            if (n == 0)
                break;
            used += static_cast<std::size_t>(n);
            // Checked after each read because pipes announce no size and a file may grow after
            // fstat.
            if (used > o.limits.max_input_bytes)
                return failed(name, "input larger than " +
                                        std::to_string(o.limits.max_input_bytes) + " bytes");
        }
        // Cuts off the unused room, which would otherwise reach the decoder as trailing zeros.
        data.resize(used);
    } catch (const std::bad_alloc&) {
        return failed(name, "out of memory");
    }
    Result<Decoded> d = decode_memory(data, o);
    if (!d)
        return failed(name, d.error());
    return d;
}

Result<Decoded> decode_file(const std::string& path, const DecodeOptions& o) {
    if (path == "-")
        return decode_fd(STDIN_FILENO, "standard input", o);
    const unique_fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd)
        return failed(path, std::strerror(errno));
    return decode_fd(fd.get(), path, o);
}

// Passes the target box on so that a decoder able to scale, such as decode_jpeg, can produce fewer
// pixels.
DecodeOptions decode_options_for(const RenderOptions& ro, const Limits& limits) {
    DecodeOptions d;
    fit_box(ro, d.box_w, d.box_h);
    d.fit = ro.fit;
    d.background = ro.background;
    d.limits = limits;
    return d;
}

Result<PanelPicture> render_file(const std::string& path, const RenderOptions& ro,
                                 const Limits& limits) {
    // Bad options are reported before the file is opened.
    if (auto c = check(ro); !c)
        return Error{c.error()};
    Result<Decoded> d = decode_file(path, decode_options_for(ro, limits));
    if (!d)
        return Error{d.error()};
    return render(d->picture, ro);
}

} // namespace vx3260::picture
