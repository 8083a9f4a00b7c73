/*
 * Builds picture files in memory for decoder tests, using the real format libraries where there is
 * one and writing BMP and the PNM family by hand. Most encoders take a Samples, interleaved 8-bit
 * channels with the top row first, which cells() can fill with flat gray squares of predictable
 * value; GIF takes palette indices and PBM takes black flags. exif_block() supplies the
 * orientation for JPEG, PNG and WebP, while TIFF has a tag of its own. TIFF output goes through a
 * temporary file that is read back. The header-only functions announce a size without storing the
 * pixels for it. Checked library failures end in fail(), which throws.
 */
#include "fixtures.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include <gif_lib.h>
#include <jpeglib.h>
#include <libexif/exif-data.h>
#include <png.h>
#include <tiffio.h>
#include <webp/encode.h>
#include <webp/mux.h>

#include "vx3260/test/files.h"

namespace vxpicturetest {

namespace {

[[noreturn]] void fail(const std::string& what) {
    throw std::runtime_error(what);
}

Bytes read_all(const std::string& path) {
    const std::string bytes = vx3260::test::read_file(path);
    return Bytes(bytes.begin(), bytes.end());
}

} // namespace

// Numbers the cells row by row and steps the gray by 37, modulo 256. With 3 columns, cell (1, 1)
// is number 4 and gets 16 + 148 = 164. Number 7 wraps from 275 to 19, but since 37 is odd no gray
// repeats within the first 256 cells.
std::uint8_t cell_gray(unsigned i, unsigned j, unsigned cols) {
    return static_cast<std::uint8_t>(16 + 37 * (j * cols + i));
}

Samples cells(unsigned cols, unsigned rows, unsigned cell, unsigned channels) {
    Samples s(cols * cell, rows * cell, channels);
    for (std::uint32_t y = 0; y < s.h; ++y)
        for (std::uint32_t x = 0; x < s.w; ++x) {
            const std::uint8_t g = cell_gray(x / cell, y / cell, cols);
            std::uint8_t* p = s.at(x, y);
            for (unsigned c = 0; c < channels; ++c)
                p[c] = g;
            // With two or four channels the last one is alpha: it received the gray in the loop
            // above and is now made opaque.
            if (channels == 2 || channels == 4)
                p[channels - 1] = 255;
        }
    return s;
}

// Returns "Exif\0\0" followed by a big-endian TIFF structure whose IFD 0 holds the orientation.
// JPEG stores the block whole; PNG and WebP skip the first six bytes.
Bytes exif_block(int orientation) {
    ExifData* ed = exif_data_new();
    exif_data_set_byte_order(ed, EXIF_BYTE_ORDER_MOTOROLA);
    ExifEntry* e = exif_entry_new();
    // The entry has to join its directory before it is initialized, because libexif finds the byte
    // order through the parent. Initializing then allocates the data that exif_set_short fills, in
    // the same byte order as the block.
    exif_content_add_entry(ed->ifd[EXIF_IFD_0], e);
    exif_entry_initialize(e, EXIF_TAG_ORIENTATION);
    exif_set_short(e->data, EXIF_BYTE_ORDER_MOTOROLA, static_cast<ExifShort>(orientation));
    // The directory holds its own reference, so this drops only the local one; exif_data_unref
    // later frees the entry with the rest.
    exif_entry_unref(e);
    unsigned char* buf = nullptr;
    unsigned int len = 0;
    exif_data_save_data(ed, &buf, &len);
    exif_data_unref(ed);
    if (!buf)
        fail("exif_data_save_data");
    Bytes out(buf, buf + len);
    std::free(buf);
    return out;
}

// Takes one channel (gray) or three (RGB); orientation 0 leaves the EXIF marker out. The standard
// error handler ends the process on a fatal libjpeg error, so nothing here checks for one.
Bytes encode_jpeg(const Samples& s, int quality, int orientation, bool progressive) {
    jpeg_compress_struct c{};
    jpeg_error_mgr err{};
    c.err = jpeg_std_error(&err);
    jpeg_create_compress(&c);
    unsigned char* buf = nullptr;
    unsigned long len = 0;
    jpeg_mem_dest(&c, &buf, &len);
    c.image_width = s.w;
    c.image_height = s.h;
    c.input_components = static_cast<int>(s.channels);
    c.in_color_space = s.channels == 1 ? JCS_GRAYSCALE : JCS_RGB;
    // The defaults depend on the input colour space, so that is set first, and the quality and
    // progressive settings that adjust the defaults come after.
    jpeg_set_defaults(&c);
    jpeg_set_quality(&c, quality, TRUE);
    if (progressive)
        jpeg_simple_progression(&c);
    jpeg_start_compress(&c, TRUE);
    if (orientation) {
        const Bytes exif = exif_block(orientation);
        // Extra markers are accepted only between jpeg_start_compress and the first scanline. APP1
        // is the EXIF marker and keeps the "Exif\0\0" prefix.
        jpeg_write_marker(&c, JPEG_APP0 + 1, exif.data(), static_cast<unsigned>(exif.size()));
    }
    std::vector<std::uint8_t> row;
    // The library advances next_scanline with each row written, which ends the loop. Rows are
    // copied because it takes a non-const pointer.
    while (c.next_scanline < c.image_height) {
        row.assign(s.px.begin() + static_cast<std::ptrdiff_t>(c.next_scanline * s.w * s.channels),
                   s.px.begin() +
                       static_cast<std::ptrdiff_t>((c.next_scanline + 1) * s.w * s.channels));
        JSAMPROW r = row.data();
        jpeg_write_scanlines(&c, &r, 1);
    }
    jpeg_finish_compress(&c);
    jpeg_destroy_compress(&c);
    // jpeg_mem_dest allocates and regrows the buffer, so `buf` and `len` are final only after
    // jpeg_finish_compress, and freeing it is left to the caller.
    Bytes out(buf, buf + len);
    std::free(buf);
    return out;
}

namespace {

// libpng delivers the file in many pieces, so each is added at the end of the Bytes passed as the
// I/O pointer.
void png_append(png_structp png, png_bytep data, png_size_t n) {
    auto* out = static_cast<Bytes*>(png_get_io_ptr(png));
    out->insert(out->end(), data, data + n);
}
// With a null flush function libpng would use its default, which treats the I/O pointer as a FILE.
void png_flush_nothing(png_structp) {}

} // namespace

// Without a jump buffer libpng aborts on an error: a failed test.
Bytes encode_png(const Samples& s, bool interlaced, int orientation, bool sixteen_bits) {
    Bytes out;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    png_set_write_fn(png, &out, png_append, png_flush_nothing);
    // Indexed by channel count, 1 to 4; entry 0 is only a filler.
    const int types[] = {0, PNG_COLOR_TYPE_GRAY, PNG_COLOR_TYPE_GRAY_ALPHA, PNG_COLOR_TYPE_RGB,
                         PNG_COLOR_TYPE_RGB_ALPHA};
    png_set_IHDR(png, info, s.w, s.h, sixteen_bits ? 16 : 8, types[s.channels],
                 interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    Bytes exif;
    if (orientation) {
        exif = exif_block(orientation);
        // Has to precede png_write_info, which writes the chunks ahead of the pixels. The eXIf
        // chunk starts at the TIFF structure, hence the 6 bytes skipped.
        png_set_eXIf_1(png, info, static_cast<png_uint_32>(exif.size() - 6), exif.data() + 6);
    }
    png_write_info(png, info);
    const std::size_t row_samples = std::size_t{s.w} * s.channels;
    std::vector<png_bytep> rows(s.h);
    Bytes wide;
    if (sixteen_bits) {
        // Each sample v as v x 257, big-endian, as PNG stores it.
        wide.resize(s.px.size() * 2);
        // 257 v is 256 v + v, so both bytes equal v and no byte swap is needed: 16 becomes 0x10
        // 0x10, which is 4112.
        for (std::size_t i = 0; i < s.px.size(); ++i)
            wide[2 * i] = wide[2 * i + 1] = s.px[i];
        for (std::uint32_t y = 0; y < s.h; ++y)
            rows[y] = &wide[y * row_samples * 2];
    } else {
        for (std::uint32_t y = 0; y < s.h; ++y)
            rows[y] = const_cast<png_bytep>(&s.px[y * row_samples]);
    }
    // Takes the whole table of rows because it makes the seven Adam7 passes over it itself when
    // the picture is interlaced.
    png_write_image(png, rows.data());
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return out;
}

// The cost does not grow with w and h, since no pixel row is built. The file has no real pixel
// data and no IEND, so it suits tests that stop at the announced size. libpng's own limits on
// width and height still apply.
Bytes png_header_only(std::uint32_t w, std::uint32_t h) {
    Bytes out;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    png_set_write_fn(png, &out, png_append, png_flush_nothing);
    png_set_IHDR(png, info, w, h, 8, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    // A first IDAT chunk of nothing much, so that the header reads complete.
    const std::uint8_t junk[16] = {};
    png_write_chunk(png, reinterpret_cast<png_const_bytep>("IDAT"), junk, sizeof junk);
    png_destroy_write_struct(&png, &info);
    return out;
}

Bytes encode_webp(const Samples& s, bool lossless, int orientation) {
    std::uint8_t* buf = nullptr;
    std::size_t len = 0;
    const int stride = static_cast<int>(s.w * s.channels);
    const int w = static_cast<int>(s.w), h = static_cast<int>(s.h);
    if (s.channels == 3)
        len = lossless ? WebPEncodeLosslessRGB(s.px.data(), w, h, stride, &buf)
                       : WebPEncodeRGB(s.px.data(), w, h, stride, 90, &buf);
    else if (s.channels == 4)
        len = lossless ? WebPEncodeLosslessRGBA(s.px.data(), w, h, stride, &buf)
                       : WebPEncodeRGBA(s.px.data(), w, h, stride, 90, &buf);
    else
        fail("WebP fixtures are RGB or RGBA");
    // The WebP encoders report failure as a length of 0.
    if (!len)
        fail("WebP encode");
    Bytes out(buf, buf + len);
    WebPFree(buf);
    if (!orientation)
        return out;
    // The EXIF chunk holds the TIFF structure without "Exif\0\0".
    const Bytes exif = exif_block(orientation);
    WebPMux* mux = WebPMuxNew();
    const WebPData image{out.data(), out.size()};
    const WebPData chunk{exif.data() + 6, exif.size() - 6};
    WebPData assembled{};
    // The chain stops at the first step that fails. The 1 asks the mux to copy the data instead of
    // pointing into `out` and `exif`.
    if (WebPMuxSetImage(mux, &image, 1) != WEBP_MUX_OK ||
        WebPMuxSetChunk(mux, "EXIF", &chunk, 1) != WEBP_MUX_OK ||
        WebPMuxAssemble(mux, &assembled) != WEBP_MUX_OK)
        fail("WebP mux");
    // The assembled file is a separate allocation, copied out before it is cleared.
    Bytes with_exif(assembled.bytes, assembled.bytes + assembled.size);
    WebPDataClear(&assembled);
    WebPMuxDelete(mux);
    return with_exif;
}

Bytes encode_tiff(const Samples& s, int orientation, bool tiled) {
    // Declared first so that the directory outlives the read at the end of the function.
    const vx3260::test::TempDir dir;
    const std::string path = dir / "picture.tif";
    TIFF* t = TIFFOpen(path.c_str(), "w");
    if (!t)
        fail("TIFFOpen");
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, s.w);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, s.h);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, s.channels);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC,
                 s.channels >= 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK);
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_LZW);
    // Readers get the orientation from this tag, whose values run from 1 to 8, so no EXIF block is
    // added.
    TIFFSetField(t, TIFFTAG_ORIENTATION, orientation);
    if (s.channels == 2 || s.channels == 4) {
        // Declares the last channel as alpha that is not multiplied into the colours; without this
        // tag a reader sees one sample more than the photometric type explains.
        const std::uint16_t extra = EXTRASAMPLE_UNASSALPHA;
        TIFFSetField(t, TIFFTAG_EXTRASAMPLES, 1, &extra);
    }
    const std::size_t row = std::size_t{s.w} * s.channels;
    if (tiled) {
        // TIFF requires tile sides to be multiples of 16, so this is the smallest tile.
        constexpr std::uint32_t kTile = 16;
        TIFFSetField(t, TIFFTAG_TILEWIDTH, kTile);
        TIFFSetField(t, TIFFTAG_TILELENGTH, kTile);
        std::vector<std::uint8_t> tile(kTile * kTile * s.channels);
        for (std::uint32_t ty = 0; ty < s.h; ty += kTile)
            for (std::uint32_t tx = 0; tx < s.w; tx += kTile) {
                // Tiles are stored at full size even at the right and bottom edges. A width of 40
                // gives tiles at 0, 16 and 32, the last with 8 real columns; clearing keeps the
                // previous tile's pixels out of the padding.
                std::fill(tile.begin(), tile.end(), 0);
                for (std::uint32_t y = 0; y < kTile && ty + y < s.h; ++y)
                    for (std::uint32_t x = 0; x < kTile && tx + x < s.w; ++x)
                        std::memcpy(&tile[(y * kTile + x) * s.channels],
                                    &s.px[(ty + y) * row + (tx + x) * s.channels], s.channels);
                TIFFWriteTile(t, tile.data(), tx, ty, 0, 0);
            }
    } else {
        // Splits taller pictures into several strips: 12 rows make strips of 5, 5 and 2.
        TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, 5);
        std::vector<std::uint8_t> line(row);
        for (std::uint32_t y = 0; y < s.h; ++y) {
            std::memcpy(line.data(), &s.px[y * row], row);
            TIFFWriteScanline(t, line.data(), y, 0);
        }
    }
    // Closing writes the directory, so the file is complete only after this and must not be read
    // earlier.
    TIFFClose(t);
    return read_all(path);
}

Bytes tiff_header_only(std::uint32_t w, std::uint32_t h) {
    const vx3260::test::TempDir dir;
    const std::string path = dir / "picture.tif";
    TIFF* t = TIFFOpen(path.c_str(), "w");
    if (!t)
        fail("TIFFOpen");
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, w);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, h);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
    // Puts the full height into a single strip, so a huge h adds neither strips nor memory; only
    // the width costs a buffer.
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, h);
    // One row of the one strip: enough for a complete directory.
    std::vector<std::uint8_t> row(w);
    TIFFWriteScanline(t, row.data(), 0, 0);
    TIFFClose(t);
    return read_all(path);
}

namespace {

int gif_append(GifFileType* gif, const GifByteType* data, int n) {
    auto* out = static_cast<Bytes*>(gif->UserData);
    out->insert(out->end(), data, data + n);
    // giflib takes a count other than n for a write error.
    return n;
}

} // namespace

// Each frame holds w * h palette indices and covers the whole screen. The palette is RGB triples,
// and their number must be a power of two, or giflib makes no colour map. A negative `transparent`
// means no transparent colour.
Bytes encode_gif(std::uint32_t w, std::uint32_t h,
                 const std::vector<std::vector<std::uint8_t>>& frames,
                 const std::vector<std::uint8_t>& palette_rgb, int transparent, bool interlaced) {
    Bytes out;
    int err = 0;
    GifFileType* gif = EGifOpen(&out, gif_append, &err);
    if (!gif)
        fail("EGifOpen");
    // Graphics control extensions belong to GIF89a, so the version is chosen before the screen
    // descriptor writes the signature.
    EGifSetGifVersion(gif, true);
    const int colours = static_cast<int>(palette_rgb.size() / 3);
    ColorMapObject* map = GifMakeMapObject(colours, nullptr);
    for (int i = 0; i < colours; ++i)
        map->Colors[i] = {palette_rgb[3 * i], palette_rgb[3 * i + 1], palette_rgb[3 * i + 2]};
    if (EGifPutScreenDesc(gif, static_cast<int>(w), static_cast<int>(h), 8, 0, map) == GIF_ERROR)
        fail("EGifPutScreenDesc");
    for (const auto& frame : frames) {
        // A control block applies only to the image that follows it, so it is written again for
        // each frame.
        if (transparent >= 0) {
            GraphicsControlBlock gcb{};
            gcb.DisposalMode = DISPOSAL_UNSPECIFIED;
            gcb.DelayTime = 10;
            gcb.TransparentColor = transparent;
            GifByteType ext[4];
            const std::size_t n = EGifGCBToExtension(&gcb, ext);
            EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, static_cast<int>(n), ext);
        }
        if (EGifPutImageDesc(gif, 0, 0, static_cast<int>(w), static_cast<int>(h), interlaced,
                             nullptr) == GIF_ERROR)
            fail("EGifPutImageDesc");
        std::vector<GifPixelType> line(w);
        const auto put = [&](std::uint32_t y) {
            std::memcpy(line.data(), &frame[std::size_t{y} * w], w);
            EGifPutLine(gif, line.data(), static_cast<int>(w));
        };
        if (interlaced) {
            // giflib only records the interlace flag; the rows must arrive in stored order. For h
            // = 10 the four passes send 0 8, then 4, then 2 6, then 1 3 5 7 9.
            const std::uint32_t start[] = {0, 4, 2, 1}, step[] = {8, 8, 4, 2};
            for (int pass = 0; pass < 4; ++pass)
                for (std::uint32_t y = start[pass]; y < h; y += step[pass])
                    put(y);
        } else {
            for (std::uint32_t y = 0; y < h; ++y)
                put(y);
        }
    }
    GifFreeMapObject(map);
    // Writes the trailer through gif_append, so `out` is not a complete file until here.
    EGifCloseFile(gif, &err);
    return out;
}

Bytes encode_bmp(const Samples& s) {
    // BMP rows are padded to a multiple of 4 bytes: 5 pixels take 15 bytes and are stored as 16.
    // The padding stays 0 from the initial fill.
    const std::uint32_t row = (s.w * 3 + 3) / 4 * 4;
    const std::uint32_t size = 54 + row * s.h;
    Bytes out(size, 0);
    const auto le32 = [&out](std::size_t at, std::uint32_t v) {
        for (int i = 0; i < 4; ++i)
            out[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
    };
    out[0] = 'B';
    out[1] = 'M';
    le32(2, size);
    le32(10, 54);
    le32(14, 40);
    le32(18, s.w);
    le32(22, s.h);
    // One plane and 24 bits per pixel, each the low byte of a 16-bit field whose high byte is
    // already 0, as is the compression field.
    out[26] = 1;
    out[28] = 24;
    le32(34, row * s.h);
    for (std::uint32_t y = 0; y < s.h; ++y)
        for (std::uint32_t x = 0; x < s.w; ++x) {
            const std::uint8_t* p = &s.px[(std::size_t{y} * s.w + x) * s.channels];
            // Rows are stored bottom first, so y = 0 goes into the last one. Pixels are blue,
            // green, red; one or two channels repeat the gray three times, and alpha is dropped.
            std::uint8_t* d = &out[54 + (s.h - 1 - y) * row + x * 3];
            const bool rgb = s.channels >= 3;
            d[0] = rgb ? p[2] : p[0];
            d[1] = rgb ? p[1] : p[0];
            d[2] = p[0];
        }
    return out;
}

// Takes one channel for P2 and P5 or three for P3 and P6, as each sample is written, alpha
// included. The comment line in the header makes readers skip one.
Bytes encode_pnm(const Samples& s, unsigned maxval, bool plain) {
    const char* magic = s.channels == 1 ? (plain ? "P2" : "P5") : (plain ? "P3" : "P6");
    const std::string head = std::string(magic) + "\n# fixture\n" + std::to_string(s.w) + " " +
                             std::to_string(s.h) + "\n" + std::to_string(maxval) + "\n";
    Bytes out(head.begin(), head.end());
    std::string text;
    for (std::size_t i = 0; i < s.px.size(); ++i) {
        // Scales 0..255 to 0..maxval, rounded to nearest: 128 with maxval 15 gives (1920 + 127) /
        // 255 = 8.
        const unsigned v = (s.px[i] * maxval + 127) / 255;
        if (plain) {
            text += std::to_string(v);
            text += (i + 1) % 12 == 0 ? '\n' : ' ';
        } else {
            // Above 255 a binary sample takes two bytes, high byte first.
            if (maxval > 255)
                out.push_back(static_cast<std::uint8_t>(v >> 8));
            out.push_back(static_cast<std::uint8_t>(v & 0xFF));
        }
    }
    out.insert(out.end(), text.begin(), text.end());
    return out;
}

// Any nonzero entry of `black` is a black pixel, which PBM writes as 1, the reverse of a gray
// scale.
Bytes encode_pbm(std::uint32_t w, std::uint32_t h, const std::vector<std::uint8_t>& black,
                 bool plain) {
    const std::string head = std::string(plain ? "P1" : "P4") + "\n# fixture\n" +
                             std::to_string(w) + " " + std::to_string(h) + "\n";
    Bytes out(head.begin(), head.end());
    for (std::uint32_t y = 0; y < h; ++y) {
        std::uint8_t byte = 0;
        for (std::uint32_t x = 0; x < w; ++x) {
            const bool b = black[std::size_t{y} * w + x] != 0;
            if (plain) {
                out.push_back(b ? '1' : '0');
                if (x % 2 == 1) // with and without space between
                    out.push_back(' ');
                continue;
            }
            // The leftmost pixel goes into the highest bit. A row always ends its byte: with w =
            // 10 the second byte holds columns 8 and 9 in its top two bits and zeros below, and
            // the next row starts a new byte.
            byte = static_cast<std::uint8_t>(byte | (b ? 0x80 >> (x % 8) : 0));
            if (x % 8 == 7 || x + 1 == w) {
                out.push_back(byte);
                byte = 0;
            }
        }
        if (plain)
            out.push_back('\n');
    }
    return out;
}

} // namespace vxpicturetest
