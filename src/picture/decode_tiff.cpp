// TIFF through libtiff's RGBA interface, the first page, read in bands of
// whole strips or tiles, rows in stored order; the orientation tag is applied
// afterwards like EXIF's. libtiff's messages come to us, not to stderr.
#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include <tiffio.h>

#include "decoders.h"

namespace vx3260::picture::detail {

namespace {

// Turns the first page of an in-memory TIFF into 8-bit gray. libtiff pulls its bytes through
// callbacks that share one Source, which holds the read position, the first error text and a flag
// for reads past the end. decode_tiff opens the file on those callbacks, checks the size, begins
// an RGBA image and then fetches band after band into one reused raster, blending each pixel over
// the background. When a step fails, the flag and the stored text decide which message the caller
// gets.
constexpr const char* kName = "picture";

struct Source {
    Bytes data;
    std::uint64_t pos = 0;
    std::string message;
    bool ended = false; // a read reached past the end of the data
};

// Copies what is left and flags a request for more. With 100 bytes, pos 90 and n 20, it copies 10,
// sets `ended` and leaves pos at 100.
tmsize_t read_proc(thandle_t h, void* buf, tmsize_t n) {
    Source& s = *static_cast<Source*>(h);
    if (n < 0)
        return 0;
    // seek_proc accepts positions past the end, where the plain subtraction would wrap to a huge
    // count.
    const std::uint64_t left = s.pos >= s.data.size() ? 0 : s.data.size() - s.pos;
    if (static_cast<std::uint64_t>(n) > left)
        s.ended = true;
    if (left == 0)
        return 0;
    const std::uint64_t take = std::min<std::uint64_t>(static_cast<std::uint64_t>(n), left);
    std::memcpy(buf, s.data.data() + s.pos, take);
    s.pos += take;
    return static_cast<tmsize_t>(take);
}

tmsize_t write_proc(thandle_t, void*, tmsize_t) {
    return -1;
}

toff_t seek_proc(thandle_t h, toff_t off, int whence) {
    Source& s = *static_cast<Source*>(h);
    std::uint64_t base = 0;
    if (whence == SEEK_CUR)
        base = s.pos;
    else if (whence == SEEK_END)
        base = s.data.size();
    // Compared before adding, so that base + off cannot wrap. A position past the end of the data
    // is accepted; reads there return 0 bytes.
    if (off > ~std::uint64_t{0} - base)
        return static_cast<toff_t>(-1);
    s.pos = base + off;
    return s.pos;
}

int close_proc(thandle_t) {
    return 0;
}
toff_t size_proc(thandle_t h) {
    return static_cast<Source*>(h)->data.size();
}
// Returning 0 says the data cannot be mapped, so libtiff goes through read_proc, which is what
// keeps `ended` correct.
int map_proc(thandle_t, void**, toff_t*) {
    return 0;
}
void unmap_proc(thandle_t, void*, toff_t) {}

int on_error(TIFF*, void* user, const char*, const char* fmt, va_list ap) {
    Source& s = *static_cast<Source*>(user);
    // Only the first message is kept, cut to 511 characters; later errors do not replace it. The
    // prefix removed below is the name and two more characters: "picture: bad tag" becomes "bad
    // tag".
    if (s.message.empty()) {
        char text[512];
        std::vsnprintf(text, sizeof text, fmt, ap);
        s.message = text;
        // libtiff names the file first; ours has no name worth showing.
        if (s.message.rfind(kName, 0) == 0 && s.message.size() > std::strlen(kName) + 2)
            s.message.erase(0, std::strlen(kName) + 2);
    }
    // 1 marks the message as handled, which keeps libtiff from passing it to its global handler.
    return 1;
}

int on_warning(TIFF*, void*, const char*, const char*, va_list) {
    return 1;
}

// The RGBA image refers to the open TIFF, so it is ended before the TIFF is closed. Closing still
// calls back into the Source, which must therefore be declared before the Handles.
struct Handles {
    TIFF* tif = nullptr;
    TIFFRGBAImage img{};
    bool img_begun = false;
    ~Handles() {
        if (img_begun)
            TIFFRGBAImageEnd(&img);
        if (tif)
            TIFFClose(tif);
    }
};

} // namespace

Result<Stored> decode_tiff(Bytes data, const DecodeOptions& o) {
    Source src;
    src.data = data;
    TIFFOpenOptions* opts = TIFFOpenOptionsAlloc();
    if (!opts)
        return Error{"out of memory"};
    // Limits each single allocation libtiff makes for this file, not their sum.
    TIFFOpenOptionsSetMaxSingleMemAlloc(opts, static_cast<tmsize_t>(o.limits.max_work_bytes));
    TIFFOpenOptionsSetErrorHandlerExtR(opts, on_error, &src);
    TIFFOpenOptionsSetWarningHandlerExtR(opts, on_warning, &src);
    Handles h;
    h.tif = TIFFClientOpenExt(kName, "r", &src, read_proc, write_proc, seek_proc, close_proc,
                              size_proc, map_proc, unmap_proc, opts);
    TIFFOpenOptionsFree(opts);
    // A file cut short makes libtiff speak of what it could not read; the
    // cause is the end of the file.
    const auto failed = [&src](const char* what) {
        if (src.ended)
            return Error{"file ends early"};
        return Error{src.message.empty() ? std::string(what) : src.message};
    };
    if (!h.tif)
        return failed("unreadable header");

    Stored out;
    std::uint32_t w = 0, ht = 0;
    if (!TIFFGetField(h.tif, TIFFTAG_IMAGEWIDTH, &w) ||
        !TIFFGetField(h.tif, TIFFTAG_IMAGELENGTH, &ht))
        return failed("no picture size");
    out.width = w;
    out.height = ht;
    // Comes before the picture and the raster are allocated, as both are sized from these header
    // values.
    if (auto c = check_size(w, ht, o.limits); !c)
        return Error{c.error()};
    std::uint16_t orientation = ORIENTATION_TOPLEFT;
    TIFFGetFieldDefaulted(h.tif, TIFFTAG_ORIENTATION, &orientation);
    out.orientation = orientation_from_tag(orientation);

    char emsg[1024] = {};
    // The reason for a refusal arrives in emsg, not through on_error, so `failed` is not used
    // here. The argument 1 makes libtiff stop at the first read error instead of carrying on with
    // the remaining data.
    if (!TIFFRGBAImageOK(h.tif, emsg) || !TIFFRGBAImageBegin(&h.img, h.tif, 1, emsg))
        return src.ended ? Error{"file ends early"}
                         : Error{emsg[0] ? std::string(emsg) : "unsupported layout"};
    h.img_begun = true;
    // The file's own orientation asked for: libtiff then keeps the stored order.
    h.img.req_orientation = orientation;

    // Without a rows-per-strip tag the default is 4294967295, which the clamp turns into the whole
    // height; a stored 0 becomes 1. The clamp itself needs ht to be at least 1.
    std::uint32_t band = 0;
    if (TIFFIsTiled(h.tif))
        TIFFGetFieldDefaulted(h.tif, TIFFTAG_TILELENGTH, &band);
    else
        TIFFGetFieldDefaulted(h.tif, TIFFTAG_ROWSPERSTRIP, &band);
    const std::uint64_t row_bytes = std::uint64_t{w} * 4;
    band = static_cast<std::uint32_t>(std::clamp<std::uint64_t>(band, 1, ht));
    // A band over the memory limit is cut to the rows that fit, but at least one. At w = 1000 a
    // row takes 4000 bytes, so a limit of 1000000 gives 250 rows, which may be only part of a
    // strip or tile.
    if (band * row_bytes > o.limits.max_work_bytes)
        band = static_cast<std::uint32_t>(
            std::max<std::uint64_t>(1, o.limits.max_work_bytes / row_bytes));

    out.picture = GrayPicture(w, ht);
    std::vector<std::uint32_t> raster(std::size_t{band} * w);
    for (std::uint32_t r = 0; r < ht; r += band) {
        // The last band may be shorter: 1000 rows in bands of 300 end with n = 100.
        const std::uint32_t n = std::min(band, ht - r);
        h.img.row_offset = static_cast<int>(r);
        h.img.col_offset = 0;
        if (!TIFFRGBAImageGet(&h.img, raster.data(), w, n))
            return failed("corrupt picture data");
        for (std::uint32_t y = 0; y < n; ++y) {
            const std::uint32_t* p = &raster[std::size_t{y} * w];
            std::uint8_t* d = &out.picture.pixels[std::size_t{r + y} * w];
            for (std::uint32_t x = 0; x < w; ++x) {
                // Alpha comes premultiplied: the background fills what is left.
                const unsigned a = TIFFGetA(p[x]);
                // Gray 100 with alpha 128 over a background of 255 gives 100 + 127 = 227. The min
                // below catches colors larger than their alpha allows, which would otherwise wrap
                // in the byte.
                const unsigned v = luma(TIFFGetR(p[x]), TIFFGetG(p[x]), TIFFGetB(p[x])) +
                                   (o.background * (255 - a) + 127) / 255;
                d[x] = static_cast<std::uint8_t>(std::min(v, 255u));
            }
        }
    }
    // An error reported at any time since opening refuses the picture, even if every band was
    // delivered. Warnings do not count, as on_warning stores nothing.
    if (!src.message.empty())
        return failed("corrupt picture data");
    return out;
}

} // namespace vx3260::picture::detail
