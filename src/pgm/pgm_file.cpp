#include "pgm_file.h"

#include <array>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr std::size_t kTextBuffer = 100; // one header number with its delimiter
constexpr int kMaxGray = 65535;
// Larger pictures are refused rather than allocated on a header's word.
constexpr std::size_t kMaxPixels = std::size_t{INT_MAX};

// Drops everything a failed read may have left, so callers can free and use
// the record without further checks.
void fail(PGM_File* pgm, const char* why) {
    std::free(pgm->raw_data);
    pgm->raw_data = nullptr;
    pgm->width = 0;
    pgm->height = 0;
    pgm->max_value = 0;
    std::printf("read_pgm: %s\n", why);
}

// Collects characters up to and including `stop` into `text` (kept
// terminated). False at end of file or when the text would not fit.
bool collect(FILE* in, std::array<char, kTextBuffer>& text, char stop) {
    text.fill('\0');
    for (std::size_t n = 0;; ++n) {
        int c = std::fgetc(in);
        if (c == EOF || n + 1 >= text.size())
            return false;
        text[n] = static_cast<char>(c);
        if (c == stop)
            return true;
    }
}

// The decimal number at the start of `text` after white space, within
// [0, limit]; false when there is none or it does not fit.
bool number(const std::array<char, kTextBuffer>& text, std::int64_t limit, int& out) {
    const char* p = text.data();
    while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r' || *p == '\v' || *p == '\f')
        ++p;
    if (*p == '+')
        ++p;
    if (*p < '0' || *p > '9')
        return false;
    std::int64_t v = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        v = v * 10 + (*p - '0');
        if (v > limit)
            return false;
    }
    out = static_cast<int>(v);
    return true;
}

} // namespace

extern "C" void read_pgm(FILE* pgm_img, PGM_File* _pgm_file) {
    if (_pgm_file == nullptr)
        return;
    PGM_File* pgm = _pgm_file;
    pgm->raw_data = nullptr;
    pgm->width = pgm->height = pgm->max_value = 0;
    std::memset(pgm->magic_num, 0, sizeof pgm->magic_num);
    if (pgm_img == nullptr)
        return fail(pgm, "no stream to read");

    for (std::size_t n = 0;; ++n) {
        int c = std::fgetc(pgm_img);
        if (c == EOF)
            return fail(pgm, "the file ends in the magic line");
        if (c == '\n')
            break;
        if (n >= sizeof pgm->magic_num)
            return fail(pgm, "the magic line is longer than two characters");
        pgm->magic_num[n] = static_cast<char>(c);
    }

    int c = std::fgetc(pgm_img);
    if (c == '#') {
        do
            c = std::fgetc(pgm_img);
        while (c != '\n' && c != EOF);
        if (c == EOF)
            return fail(pgm, "the file ends in the comment line");
    } else if (c == EOF || std::ungetc(c, pgm_img) == EOF) {
        return fail(pgm, "the file ends before the width");
    }

    std::array<char, kTextBuffer> text{};
    int width = 0, height = 0, max_value = 0;
    if (!collect(pgm_img, text, ' ') || !number(text, INT_MAX, width))
        return fail(pgm, "no width followed by a space");
    std::printf("width = %d\n", width);
    if (!collect(pgm_img, text, '\n') || !number(text, INT_MAX, height))
        return fail(pgm, "no height followed by a line feed");
    std::printf("height = %d\n", height);
    if (!collect(pgm_img, text, '\n') || !number(text, kMaxGray, max_value))
        return fail(pgm, "no maximum value (0..65535) followed by a line feed");
    std::printf("max_value = %d\n", max_value);

    pgm->width = width;
    pgm->height = height;
    pgm->max_value = max_value;
    const std::size_t w = static_cast<std::size_t>(width), h = static_cast<std::size_t>(height);
    if (w == 0 || h == 0)
        return;
    if (w > kMaxPixels / h)
        return fail(pgm, "the picture is too large");
    const std::size_t size = w * h;
    pgm->raw_data = static_cast<unsigned char*>(std::malloc(size));
    if (pgm->raw_data == nullptr)
        return fail(pgm, "out of memory for the pixels");
    if (std::fread(pgm->raw_data, 1, size, pgm_img) != size)
        return fail(pgm, "the file ends before the last pixel");
}

extern "C" void write_pgm(FILE* pgm_img, PGM_File* _pgm_file) {
    if (pgm_img == nullptr || _pgm_file == nullptr)
        return;
    const PGM_File* pgm = _pgm_file;
    std::fprintf(pgm_img, "P5\n%d %d\n%d\n", pgm->width, pgm->height, pgm->max_value);
    // Two negative sizes make a positive product that names no pixels.
    if (pgm->width > 0 && pgm->height > 0 && pgm->raw_data != nullptr)
        std::fwrite(pgm->raw_data, 1, std::size_t(pgm->width) * std::size_t(pgm->height), pgm_img);
}
