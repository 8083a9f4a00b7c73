// Decoding every format to gray, EXIF orientation, shrink-on-load, and
// hostile files: each ends in one clear line, without a crash, a partial
// picture or a large allocation.
#include "vx3260/picture/decode.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "fixtures.h"
#include "vx3260/test/files.h"

namespace {

using namespace vx3260::picture;
using namespace vxpicturetest;

// The grid behind most of the fixtures: with 8-pixel cells the picture is 24 x 16. The unequal
// sides make a quarter turn show up as a swapped width and height.
constexpr unsigned kCols = 3, kRows = 2;

// The ideal cells picture in gray, as stored.
GrayPicture ideal_cells(unsigned cell) {
    // Integer division maps each pixel to its cell: with cell 8, pixel (17, 9) belongs to cell (2,
    // 1).
    GrayPicture p(kCols * cell, kRows * cell);
    for (std::uint32_t y = 0; y < p.height; ++y)
        for (std::uint32_t x = 0; x < p.width; ++x)
            p.at(x, y) = cell_gray(x / cell, y / cell, kCols);
    return p;
}

// Compares the centre of every cell-sized block; `tolerance` 0 compares every
// pixel.
void expect_picture(const GrayPicture& got, const GrayPicture& want, unsigned cell, int tolerance,
                    const std::string& what) {
    // The sizes have to agree before any pixel is read, because the loops below walk the wanted
    // size and index both pictures with it. A failed ASSERT leaves only this helper; the calling
    // test carries on.
    ASSERT_EQ(got.width, want.width) << what;
    ASSERT_EQ(got.height, want.height) << what;
    if (tolerance == 0) {
        EXPECT_EQ(got.pixels, want.pixels) << what;
        return;
    }
    // Starts half a cell in and steps a whole cell, so cell 8 samples x = 4, 12, 20: one point per
    // cell, away from the edges where lossy compression mixes neighbouring grays.
    for (std::uint32_t y = cell / 2; y < want.height; y += cell)
        for (std::uint32_t x = cell / 2; x < want.width; x += cell)
            EXPECT_NEAR(got.at(x, y), want.at(x, y), tolerance) << what << " at " << x << "," << y;
}

// `make` is a function rather than the bytes, so a file is encoded only when the loop reaches its
// row.
struct FormatCase {
    const char* name;
    std::function<Bytes()> make;
    Format format;
    int tolerance; // 0: lossless, every pixel exact
};

// Each row goes through the same three steps: the bytes alone must reveal the format, the decoder
// must report that same format, and the pixels must match the ideal picture within the tolerance
// of the row. Gray, RGB and alpha variants share one expected picture because the cells are gray
// and the result is always compared as gray.
TEST(Decode, EveryFormatGivesTheGrayOfItsPixels) {
    constexpr unsigned cell = 8;
    const FormatCase cases[] = {
        {"png gray", [] { return encode_png(cells(kCols, kRows, cell, 1)); }, Format::png, 0},
        {"png rgb", [] { return encode_png(cells(kCols, kRows, cell, 3)); }, Format::png, 0},
        {"png rgba", [] { return encode_png(cells(kCols, kRows, cell, 4)); }, Format::png, 0},
        {"png 16 bits", [] { return encode_png(cells(kCols, kRows, cell, 3), false, 0, true); },
         Format::png, 0},
        {"png interlaced", [] { return encode_png(cells(kCols, kRows, cell, 2), true); },
         Format::png, 0},
        {"jpeg gray", [] { return encode_jpeg(cells(kCols, kRows, cell, 1), 95); }, Format::jpeg,
         3},
        {"jpeg rgb", [] { return encode_jpeg(cells(kCols, kRows, cell, 3), 95); }, Format::jpeg, 3},
        {"jpeg progressive", [] { return encode_jpeg(cells(kCols, kRows, cell, 3), 95, 0, true); },
         Format::jpeg, 3},
        {"webp lossless", [] { return encode_webp(cells(kCols, kRows, cell, 3), true); },
         Format::webp, 0},
        {"webp lossy", [] { return encode_webp(cells(kCols, kRows, cell, 3), false); },
         Format::webp, 4},
        {"tiff rgb strips", [] { return encode_tiff(cells(kCols, kRows, cell, 3)); }, Format::tiff,
         0},
        {"tiff gray tiles", [] { return encode_tiff(cells(kCols, kRows, cell, 1), 1, true); },
         Format::tiff, 0},
        {"bmp", [] { return encode_bmp(cells(kCols, kRows, cell, 3)); }, Format::bmp, 0},
        {"pgm", [] { return encode_pnm(cells(kCols, kRows, cell, 1)); }, Format::pnm, 0},
        {"ppm", [] { return encode_pnm(cells(kCols, kRows, cell, 3)); }, Format::pnm, 0},
        {"gif",
         [] {
             // Palette entry i holds the gray of cell i counted row by row, and each pixel stores
             // the number of its cell: pixel (17, 9) gets 1 * 3 + 2 = 5, the last of the six.
             std::vector<std::uint8_t> idx(kCols * kRows * cell * cell);
             std::vector<std::uint8_t> pal;
             for (unsigned i = 0; i < kCols * kRows; ++i)
                 for (int c = 0; c < 3; ++c)
                     pal.push_back(cell_gray(i % kCols, i / kCols, kCols));
             // A GIF colour table has a power of two entries, so the six colours (18 bytes) are
             // padded with black to eight (24 bytes).
             pal.resize(3 * 8, 0);
             for (std::uint32_t y = 0; y < kRows * cell; ++y)
                 for (std::uint32_t x = 0; x < kCols * cell; ++x)
                     idx[y * kCols * cell + x] =
                         static_cast<std::uint8_t>((y / cell) * kCols + x / cell);
             return encode_gif(kCols * cell, kRows * cell, {idx}, pal, -1, true);
         },
         Format::gif, 0},
    };
    for (const FormatCase& c : cases) {
        const Bytes file = c.make();
        // The later lines dereference the result, so these checks are ASSERTs: the first row that
        // fails ends the test.
        ASSERT_EQ(sniff_format(file), c.format) << c.name;
        const auto d = decode_memory(file, DecodeOptions{});
        ASSERT_TRUE(d.ok()) << c.name << ": " << d.error();
        EXPECT_EQ(d->format, c.format);
        EXPECT_EQ(d->source_width, kCols * cell);
        expect_picture(d->picture, ideal_cells(cell), cell, c.tolerance, c.name);
    }
}

// Every kind of PNM gives the picture its samples stand for: plain or raw,
// 1 to 16 bits a sample; in a bitmap 1 is black.
TEST(Decode, EveryKindOfPnmGivesTheGrayOfItsPixels) {
    constexpr unsigned cell = 8;
    const Samples gray = cells(kCols, kRows, cell, 1), rgb = cells(kCols, kRows, cell, 3);
    // 16 bits whose low bytes differ from the high ones: 256 v + 128 for v.
    Bytes wide = encode_pnm(gray, 65535);
    // The samples are the last two bytes per pixel of the file, high byte first, so the + 1 lands
    // on the first low byte and the step of 2 visits only low bytes. Scaled back to 255 the new
    // value is v + (128 - v) / 257, which rounds to v; simply cutting off the fraction would lose
    // one level for v above 128.
    for (std::size_t i = wide.size() - gray.px.size() * 2 + 1; i < wide.size(); i += 2)
        wide[i] = 0x80;
    // All rows describe the same cells, so one exact expected picture serves for every encoding.
    const struct {
        const char* name;
        Bytes file;
    } same[] = {
        {"P5", encode_pnm(gray)},
        {"P5 16 bits", encode_pnm(gray, 65535)},
        {"P5 16 bits, low bytes 0x80", wide},
        {"P5 maxval 1000", encode_pnm(gray, 1000)},
        {"P2", encode_pnm(gray, 255, true)},
        {"P2 16 bits", encode_pnm(gray, 65535, true)},
        {"P6", encode_pnm(rgb)},
        {"P6 16 bits", encode_pnm(rgb, 65535)},
        {"P3", encode_pnm(rgb, 255, true)},
    };
    for (const auto& c : same) {
        ASSERT_EQ(sniff_format(c.file), Format::pnm) << c.name;
        const auto d = decode_memory(c.file, DecodeOptions{});
        ASSERT_TRUE(d.ok()) << c.name << ": " << d.error();
        expect_picture(d->picture, ideal_cells(cell), cell, 0, c.name);
    }

    // A few levels: maxval 3 spreads them over 0 to 255.
    const std::string four = "P2 4 1 3\n0 1 2 3\n";
    // Level k of maxval 3 becomes k * 255 / 3, that is 85 per step.
    const auto d = decode_memory(Bytes(four.begin(), four.end()), DecodeOptions{});
    ASSERT_TRUE(d.ok()) << d.error();
    EXPECT_EQ(d->picture.pixels, (std::vector<std::uint8_t>{0, 85, 170, 255}));

    // Bitmaps 10 pixels wide: the rows of P4 end on a byte boundary.
    const std::uint32_t w = 10, h = 3;
    // A P4 row of 10 pixels takes two bytes, the last 6 bits being padding. A reader that ran the
    // rows together would take those bits for the start of the next row.
    std::vector<std::uint8_t> black(w * h), want(w * h);
    for (std::uint32_t i = 0; i < w * h; ++i) {
        // Gives rows that differ from each other, so a shifted or repeated row is noticed: black
        // falls on columns 0, 5, 7, 9, then 4, 6, 8, then 3, 5, 7.
        black[i] = (i * 7 + i / 3) % 3 == 0;
        want[i] = black[i] ? 0 : 255;
    }
    for (const bool plain : {false, true}) {
        const auto b = decode_memory(encode_pbm(w, h, black, plain), DecodeOptions{});
        ASSERT_TRUE(b.ok()) << plain << ": " << b.error();
        EXPECT_EQ(b->picture.width, w);
        EXPECT_EQ(b->picture.pixels, want) << (plain ? "P1" : "P4");
    }
}

// A transparent pixel shows the background; an opaque one its own gray.
TEST(Decode, TransparencyShowsTheBackground) {
    Samples rgba(2, 1, 4);
    // Two RGBA pixels: an opaque 10, and a 250 with alpha 0 whose gray must not show through.
    const std::uint8_t px[] = {10, 10, 10, 255, 250, 250, 250, 0};
    std::copy(std::begin(px), std::end(px), rgba.px.begin());
    Samples half = rgba;
    half.px[7] = 128; // white at half opacity over the background
    // GIF has no alpha channel, so its row names palette index 1 as the transparent one; the
    // second pixel uses it.
    const std::pair<const char*, Bytes> cases[] = {
        {"png", encode_png(rgba)},
        {"webp", encode_webp(rgba, true)},
        {"tiff", encode_tiff(rgba)},
        {"gif", encode_gif(2, 1, {{0, 1}}, {10, 10, 10, 250, 250, 250}, 1)},
    };
    DecodeOptions o;
    // Differs from both 10 and 250, so the second pixel tells whether the background or the hidden
    // gray was taken.
    o.background = 60;
    for (const auto& [name, file] : cases) {
        const auto d = decode_memory(file, o);
        ASSERT_TRUE(d.ok()) << name << ": " << d.error();
        EXPECT_EQ(d->picture.at(0, 0), 10) << name;
        EXPECT_EQ(d->picture.at(1, 0), 60) << name;
    }
    const auto d = decode_memory(encode_png(half), o);
    ASSERT_TRUE(d.ok());
    // Alpha 128 weighs the pixel and 127 the background; adding 127 before the division rounds to
    // nearest. Here (32000 + 7620 + 127) / 255 gives 155.
    EXPECT_EQ(d->picture.at(1, 0), (250 * 128 + 60 * 127 + 127) / 255);
}

TEST(Decode, GifShowsItsFirstFrameOnly) {
    // Frame one is all index 0 (gray 30) and frame two all index 1 (gray 200), so any pixel taken
    // from the second frame stands out.
    const Bytes gif =
        encode_gif(4, 4, {std::vector<std::uint8_t>(16, 0), std::vector<std::uint8_t>(16, 1)},
                   {30, 30, 30, 200, 200, 200});
    const auto d = decode_memory(gif, DecodeOptions{});
    ASSERT_TRUE(d.ok()) << d.error();
    for (std::uint8_t v : d->picture.pixels)
        EXPECT_EQ(v, 30);
}

// `make` takes the orientation tag, so one row covers all eight values.
struct OrientationCase {
    const char* name;
    std::function<Bytes(int tag)> make;
    int tolerance;
};

// Each of the eight EXIF orientations (TIFF: its own tag) shows the picture
// upright: exactly what turning the stored picture gives.
TEST(Decode, AppliesTheOrientationOfEveryFormat) {
    constexpr unsigned cell = 16;
    const OrientationCase cases[] = {
        {"jpeg", [](int t) { return encode_jpeg(cells(kCols, kRows, cell, 3), 95, t); }, 3},
        {"png", [](int t) { return encode_png(cells(kCols, kRows, cell, 3), false, t); }, 0},
        {"webp", [](int t) { return encode_webp(cells(kCols, kRows, cell, 3), true, t); }, 0},
        {"tiff", [](int t) { return encode_tiff(cells(kCols, kRows, cell, 3), t); }, 0},
    };
    const GrayPicture stored = ideal_cells(cell);
    for (const OrientationCase& c : cases)
        for (int tag = 1; tag <= 8; ++tag) {
            const std::string what = std::string(c.name) + " orientation " + std::to_string(tag);
            const auto d = decode_memory(c.make(tag), DecodeOptions{});
            ASSERT_TRUE(d.ok()) << what << ": " << d.error();
            EXPECT_EQ(d->orientation, orientation_from_tag(tag)) << what;
            // Tags 5 to 8 swap the sides, turning 48 x 32 into 32 x 48, so the size check already
            // catches a missing turn. The wanted picture comes from `orient`, which makes this a
            // test that the decoder and that function agree.
            expect_picture(d->picture, orient(stored, orientation_from_tag(tag)), cell, c.tolerance,
                           what);
        }
}

// JPEG shrinks in the DCT domain, WebP while decoding, never below what the
// fit needs; the orientation counts.
TEST(Decode, ShrinksWhileLoadingTowardsTheFit) {
    // Each source is 800 x 600 as stored; with orientation 6 it stands upright as 600 x 800.
    const Bytes jpeg = encode_jpeg(cells(8, 6, 100, 3), 90);
    const Bytes jpeg_turned = encode_jpeg(cells(8, 6, 100, 3), 90, 6);
    const Bytes webp = encode_webp(cells(8, 6, 100, 3), true);
    // `file` points at the byte vectors above, which must outlive the table. A box of 0 x 0 means
    // no box, so the picture keeps its full size.
    struct Case {
        const char* name;
        const Bytes* file;
        std::uint32_t box_w, box_h;
        Fit fit;
        std::uint32_t w, h; // decoded, upright
    };
    // JPEG shrinks in coarse steps: 160 x 120 asks for 1/5, so 1/4 is used and gives 200 x 150,
    // since 1/8 would be too small. A 50 x 50 box asks for 1/16 but stops at 1/8. The turned file
    // compares its box with 600 x 800. WebP reaches the size itself: stretch to 100 x 200 needs
    // 1/8 across and 1/3 down, and the larger factor applied to both sides gives 267 x 200.
    const Case cases[] = {
        {"jpeg contain", &jpeg, 160, 120, Fit::contain, 200, 150},
        {"jpeg contain, 1/8", &jpeg, 50, 50, Fit::contain, 100, 75},
        {"jpeg cover", &jpeg, 120, 120, Fit::cover, 200, 150},
        {"jpeg none", &jpeg, 160, 120, Fit::none, 800, 600},
        {"jpeg no box", &jpeg, 0, 0, Fit::contain, 800, 600},
        {"jpeg larger box", &jpeg, 1600, 1200, Fit::contain, 800, 600},
        {"jpeg turned", &jpeg_turned, 120, 160, Fit::contain, 150, 200},
        {"webp contain", &webp, 160, 120, Fit::contain, 160, 120},
        {"webp stretch", &webp, 100, 200, Fit::stretch, 267, 200},
    };
    for (const Case& c : cases) {
        DecodeOptions o;
        o.box_w = c.box_w;
        o.box_h = c.box_h;
        o.fit = c.fit;
        const auto d = decode_memory(*c.file, o);
        ASSERT_TRUE(d.ok()) << c.name << ": " << d.error();
        EXPECT_EQ(d->picture.width, c.w) << c.name;
        EXPECT_EQ(d->picture.height, c.h) << c.name;
        // Holds for the turned file as well: the source width is that of the stored picture,
        // before shrinking and orientation.
        EXPECT_EQ(d->source_width, 800u) << c.name;
    }
}

// Growth of the peak resident size while `f` runs in a child process, in
// bytes; a crash of the child fails the test.
long peak_growth(const std::function<void()>& f) {
    int fds[2];
    if (pipe(fds) != 0)
        return -1;
    // The peak resident size of a process never falls, so measuring in the test process would hide
    // a run behind a larger earlier one. Each call gets a child of its own, which also keeps a
    // crash away from the other tests.
    const pid_t pid = fork();
    if (pid == 0) {
        rusage before{}, after{};
        getrusage(RUSAGE_SELF, &before);
        f();
        getrusage(RUSAGE_SELF, &after);
        // Linux reports ru_maxrss in kilobytes.
        const long grown = (after.ru_maxrss - before.ru_maxrss) * 1024;
        const ssize_t n = write(fds[1], &grown, sizeof grown);
        // Leaves without running the exit handlers or flushing the stdio buffers that the child
        // inherited from the test process.
        _exit(n == sizeof grown ? 0 : 1);
    }
    // The parent must drop its write end before reading. Otherwise a child that dies without
    // writing would leave the pipe open and the read would wait forever; this way it returns 0
    // bytes and the result becomes -1.
    close(fds[1]);
    long grown = -1;
    const ssize_t n = read(fds[0], &grown, sizeof grown);
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child died, status " << status;
    return n == sizeof grown ? grown : -1;
}

// Keeps the leading share of the file, rounded down to whole bytes.
Bytes cut(Bytes b, double keep) {
    b.resize(static_cast<std::size_t>(static_cast<double>(b.size()) * keep));
    return b;
}

// Works on its own copy, so one good file can serve several cases. A patch that runs past the end
// throws from `at` instead of writing outside the vector.
Bytes patched(Bytes b, std::size_t at, std::initializer_list<std::uint8_t> bytes) {
    for (std::uint8_t v : bytes)
        b.at(at++) = v;
    return b;
}

// Gives the offset of the 0xFF byte. The search starts after the two-byte start-of-image marker,
// so 0 can only mean that nothing was found.
std::size_t find_marker(const Bytes& b, std::uint8_t marker) {
    for (std::size_t i = 2; i + 1 < b.size(); ++i)
        if (b[i] == 0xFF && b[i + 1] == marker)
            return i;
    return 0;
}

// Width and height in a VP8L header, keeping its other bits.
Bytes webp_lossless_size(Bytes b, std::uint32_t w, std::uint32_t h) {
    // The RIFF header (12 bytes), chunk header (8) and signature byte (1) put the size field at
    // byte 21, which holds only when VP8L is the first chunk. The field is little-endian: 14 bits
    // of width - 1, 14 bits of height - 1, then four other bits that the mask keeps. Sizes must
    // lie between 1 and 16384; 16384 is stored as 0x3FFF.
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i)
        v |= std::uint32_t{b.at(21 + static_cast<std::size_t>(i))} << (8 * i);
    v = (v & 0xF0000000u) | (w - 1) | (h - 1) << 14;
    for (int i = 0; i < 4; ++i)
        b[21 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
    return b;
}

// `name` doubles as the property key under which the message is recorded.
struct HostileCase {
    const char* name;
    Bytes file;
    const char* says; // part of the message; nullptr: any
};

// Starts from small valid files and breaks one thing in each, so the failure comes from that
// change. Both tests of hostile files use this list.
std::vector<HostileCase> hostile_cases() {
    const Samples small = cells(kCols, kRows, 8, 3);
    const Bytes png = encode_png(small), jpeg = encode_jpeg(small, 90),
                gif =
                    encode_gif(4, 4, {std::vector<std::uint8_t>(16, 1)}, {0, 0, 0, 255, 255, 255});
    const Bytes bmp = encode_bmp(small), tiff = encode_tiff(small), webp = encode_webp(small, true);
    const Bytes pgm = encode_pnm(cells(kCols, kRows, 8, 1));
    // From the frame header marker, the marker (2 bytes), length (2) and precision (1) come first,
    // so the height is at + 5 and the width at + 7, high byte first. That is why 4000 x 3000 is
    // written as 0x0BB8, 0x0FA0.
    const std::size_t sof = find_marker(jpeg, 0xC0);
    Bytes big_bmp = bmp;
    // BMP keeps its width at byte 18 and its height at 22, each in four bytes, low byte first.
    big_bmp = patched(big_bmp, 18, {0xFF, 0xFF, 0, 0});
    big_bmp = patched(big_bmp, 22, {0xFF, 0xFF, 0, 0});
    // The header promises 10000 samples and ten follow.
    const std::string lying_pgm = "P5\n100 100\n255\n0123456789";
    const auto text = [](const std::string& t) { return Bytes(t.begin(), t.end()); };
    // Sizes are picked to hit one limit each: 20000 x 20000 passes the limit per side but exceeds
    // the 67108864 pixels in total, while 8000 x 8000 (64000000) passes both and has to fail for
    // lack of data.
    return {
        {"empty", {}, "empty input"},
        {"unknown", {'h', 'e', 'l', 'l', 'o'}, "not a picture in a known format"},
        {"png 65535 x 65535", png_header_only(65535, 65535), "at most 32768 pixels a side"},
        {"png 20000 x 20000", png_header_only(20000, 20000), "at most 67108864 pixels"},
        {"png cut", cut(png, 0.6), nullptr},
        {"png magic then junk",
         patched(Bytes(64, 'x'), 0, {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'}), nullptr},
        {"jpeg 65500 x 65500", patched(jpeg, sof + 5, {0xFF, 0xDC, 0xFF, 0xDC}),
         "at most 32768 pixels a side"},
        {"jpeg 4000 x 3000 of 24 x 16 data", patched(jpeg, sof + 5, {0x0B, 0xB8, 0x0F, 0xA0}),
         nullptr},
        {"jpeg cut", cut(jpeg, 0.7), nullptr},
        {"jpeg header only", cut(jpeg, 0.2), nullptr},
        {"gif 65535 x 65535", patched(gif, 6, {0xFF, 0xFF, 0xFF, 0xFF}),
         "at most 32768 pixels a side"},
        {"gif cut", cut(gif, 0.6), nullptr},
        {"bmp 65535 x 65535", big_bmp, "at most 32768 pixels a side"},
        {"bmp 100 x 100 of 24 x 16 data", patched(bmp, 18, {100, 0, 0, 0, 100, 0, 0, 0}),
         "file ends early"},
        {"bmp cut", cut(bmp, 0.5), nullptr},
        {"pgm of 10 bytes for 100 x 100", Bytes(lying_pgm.begin(), lying_pgm.end()), nullptr},
        {"pgm cut", cut(pgm, 0.5), nullptr},
        {"pgm 16 bits cut", cut(encode_pnm(cells(kCols, kRows, 8, 1), 65535), 0.8),
         "file ends early"},
        {"pbm cut", cut(encode_pbm(64, 64, Bytes(64 * 64, 1)), 0.5), "file ends early"},
        {"plain pgm cut", text("P2\n2 2\n255\n0 255 7"), "file ends early"},
        {"plain pbm cut", text("P1\n4 2\n0101 01"), "file ends early"},
        {"pgm header cut", text("P5\n12"), "file ends early"},
        {"pgm no maxval", text("P5\n12 4\n"), "file ends early"},
        {"pgm width not a number", text("P5\nwide 4\n255\n"), "header: the width is not a number"},
        {"pgm maxval 0", text("P5\n1 1\n0\n\x01"), "maxval 0 is not from 1 to 65535"},
        {"pgm maxval 65536", text("P5\n1 1\n65536\n\x01\x02"), "maxval 65536 is not from"},
        {"plain pgm sample over maxval", text("P2\n2 1\n15\n0 16\n"), "over the maxval 15"},
        {"plain pbm of 2s", text("P1\n2 1\n12\n"), "neither 0 nor 1"},
        {"pgm 65535 x 65535", text("P5\n65535 65535\n255\n"), "at most 32768 pixels a side"},
        {"plain pgm 8000 x 8000 of 3 samples", text("P2\n8000 8000\n255\n1 2 3\n"),
         "file ends early"},
        {"pam", text("P7\nWIDTH 1\n"), "only PBM, PGM and PPM"},
        {"tiff 65535 x 65535", tiff_header_only(65535, 65535), "at most 32768 pixels a side"},
        {"tiff cut", cut(tiff, 0.5), "file ends early"},
        {"tiff cut in its directory", cut(tiff, 0.97), "file ends early"},
        {"webp 16384 x 16384", webp_lossless_size(webp, 16384, 16384), "at most 67108864 pixels"},
        {"webp cut", cut(webp, 0.5), nullptr},
    };
}

TEST(Decode, HostileFilesEndInOneClearError) {
    for (const HostileCase& c : hostile_cases()) {
        const auto d = decode_memory(c.file, DecodeOptions{});
        // The message reads the picture only when the assertion fails, which is exactly when there
        // is one.
        ASSERT_FALSE(d.ok()) << c.name << " decoded as " << d->picture.width << "x"
                             << d->picture.height;
        const std::string& m = d.error();
        EXPECT_FALSE(m.empty()) << c.name;
        EXPECT_EQ(m.find('\n'), std::string::npos) << c.name << ": " << m;
        if (c.says) {
            EXPECT_NE(m.find(c.says), std::string::npos) << c.name << ": " << m;
        }
        // Once the bytes are recognised, the message has to begin with the name of the format:
        // rfind from position 0 can match only at the start. Empty and unknown input have no
        // format to name.
        if (const auto f = sniff_format(c.file)) {
            EXPECT_EQ(m.rfind(format_name(*f), 0), 0u) << c.name << ": " << m;
        }
        // Keeps the actual wording in the test report, also for the rows that accept any message.
        RecordProperty(c.name, m);
    }
}

// Refused before any large allocation: a child process decoding each hostile
// file grows by less than 48 MB (a 65535 x 65535 gray picture is 4 GB).
TEST(Decode, HostileFilesTakeLittleMemory) {
    for (const HostileCase& c : hostile_cases()) {
        const long grown = peak_growth([&c] {
            const auto d = decode_memory(c.file, DecodeOptions{});
            // An assertion failing here would be recorded only in the child's memory. The exit
            // code carries the news instead: `peak_growth` sees a nonzero status and, with nothing
            // written to the pipe, returns -1.
            if (d.ok())
                _exit(3);
        });
        // Needed beside the upper bound, since the -1 of a failed run would pass that one.
        EXPECT_GE(grown, 0) << c.name;
        EXPECT_LT(grown, 48L << 20) << c.name;
    }
}

TEST(Decode, LimitsAreTheCallers) {
    const Bytes png = encode_png(cells(kCols, kRows, 8, 1));
    DecodeOptions o;
    // The picture is 24 x 16, so only its width breaks this limit.
    o.limits.max_side = 20;
    auto d = decode_memory(png, o);
    ASSERT_FALSE(d.ok());
    EXPECT_NE(d.error().find("at most 20 pixels a side"), std::string::npos) << d.error();
    // Back to the defaults, so that the next refusal can come only from the input size.
    o = DecodeOptions{};
    o.limits.max_input_bytes = 10;
    d = decode_memory(png, o);
    ASSERT_FALSE(d.ok());
    EXPECT_NE(d.error().find("input larger than 10 bytes"), std::string::npos) << d.error();
}

TEST(DecodeFile, NamesThePathInEveryError) {
    vx3260::test::TempDir dir;
    const std::string missing = dir.file("missing.png");
    auto d = decode_file(missing, DecodeOptions{});
    ASSERT_FALSE(d.ok());
    EXPECT_EQ(d.error(), missing + ": No such file or directory");
    d = decode_file(dir.path(), DecodeOptions{});
    ASSERT_FALSE(d.ok());
    EXPECT_EQ(d.error(), dir.path() + ": is a directory");
    dir.write("cut.png", cut(encode_png(cells(kCols, kRows, 8, 1)), 0.5));
    d = decode_file(dir.file("cut.png"), DecodeOptions{});
    ASSERT_FALSE(d.ok());
    // Checks the fixed start of the message, path and then format; the detail after it is left
    // open.
    EXPECT_EQ(d.error().rfind(dir.file("cut.png") + ": PNG: ", 0), 0u) << d.error();
    // The content decides the format, not the name.
    dir.write("really-a-png.jpg", encode_png(cells(kCols, kRows, 8, 1)));
    d = decode_file(dir.file("really-a-png.jpg"), DecodeOptions{});
    ASSERT_TRUE(d.ok()) << d.error();
    EXPECT_EQ(d->format, Format::png);
}

// "-" reads standard input: here a pipe put in its place for the test.
class StdinFromPipe {
  public:
    explicit StdinFromPipe(const Bytes& content) {
        int fds[2];
        EXPECT_EQ(pipe(fds), 0);
        EXPECT_LE(content.size(), 60000u); // fits the pipe without a reader
        EXPECT_EQ(write(fds[1], content.data(), content.size()),
                  static_cast<ssize_t>(content.size()));
        // With the write end closed, the reader meets the end of input after the content; left
        // open, it would wait for more.
        close(fds[1]);
        // The original standard input must be duplicated before dup2 replaces it, or it could not
        // be restored.
        saved_ = dup(STDIN_FILENO);
        dup2(fds[0], STDIN_FILENO);
        close(fds[0]);
    }
    ~StdinFromPipe() {
        dup2(saved_, STDIN_FILENO);
        close(saved_);
    }

  private:
    // Descriptor of the original standard input, owned by this object until the destructor puts it
    // back and closes it.
    int saved_;
};

TEST(DecodeFile, DashReadsStandardInput) {
    {
        // With no content the pipe is at its end at once. The block ends the object's life, so the
        // real standard input is back before the next pipe takes its place.
        StdinFromPipe in({});
        const auto d = decode_file("-", DecodeOptions{});
        ASSERT_FALSE(d.ok());
        EXPECT_EQ(d.error(), "standard input: empty input");
    }
    {
        StdinFromPipe in(encode_png(cells(kCols, kRows, 8, 1)));
        const auto d = decode_file("-", DecodeOptions{});
        ASSERT_TRUE(d.ok()) << d.error();
        EXPECT_EQ(d->picture.pixels, ideal_cells(8).pixels);
    }
}

TEST(RenderFile, GivesThePanelPictureOfAFile) {
    vx3260::test::TempDir dir;
    // Stored as 400 x 300, upright 300 x 400 after orientation 6: a shape unlike the 300 x 200
    // asked for, yet the result must have exactly the requested size.
    dir.write("p.jpg", encode_jpeg(cells(8, 6, 50, 3), 90, 6));
    RenderOptions o;
    o.width = 300;
    o.height = 200;
    o.mode = 5; // DU4
    const auto p = render_file(dir.file("p.jpg"), o);
    ASSERT_TRUE(p.ok()) << p.error();
    EXPECT_EQ(p->bytes.width, 300u);
    EXPECT_EQ(p->bytes.height, 200u);
    EXPECT_EQ(p->levels, 4);
    // Four levels spread evenly over 0 to 255 lie 255 / 3 = 85 apart; any other value means a
    // pixel was not reduced to a panel level.
    for (std::uint8_t b : p->bytes.pixels)
        ASSERT_TRUE(b == 0 || b == 85 || b == 170 || b == 255) << int{b};
    // Same file and size as before, so the mode alone causes the refusal.
    o.mode = 7;
    const auto bad = render_file(dir.file("p.jpg"), o);
    ASSERT_FALSE(bad.ok());
    EXPECT_NE(bad.error().find("unknown waveform mode"), std::string::npos);
}

} // namespace
