// How long the preview PNG takes and how large it is, per zlib level, zlib
// strategy, filter and bit depth, for one gray picture (a binary PGM, for
// instance a dithered preview written by `vx3260 show --out x.pgm`).
//   png_bench FRAME.pgm [RUNS]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <png.h>
#include <zlib.h>

#include "vx3260/graypng.h"

namespace {

bool read_pgm(const char* path, std::vector<std::uint8_t>& px, std::uint32_t& w,
              std::uint32_t& h) {
    std::FILE* f = std::fopen(path, "rb");
    if (f == nullptr)
        return false;
    unsigned width = 0, height = 0, max = 0;
    // The header's numbers end right before one whitespace byte, which fgetc consumes; without it
    // every pixel would sit one byte late. A maximum of 255 means one byte per pixel, which the
    // size below relies on.
    bool ok = std::fscanf(f, "P5 %u %u %u", &width, &height, &max) == 3 && max == 255 &&
              std::fgetc(f) != EOF && width > 0 && height > 0;
    if (ok) {
        // Widened before multiplying, so that the product is not computed in 32 bits.
        px.resize(std::size_t{width} * height);
        // A file with fewer pixels than its header promises is refused; bytes after the last pixel
        // are ignored.
        ok = std::fread(px.data(), 1, px.size(), f) == px.size();
        w = width;
        h = height;
    }
    std::fclose(f);
    return ok;
}

} // namespace

int main(int argc, char** argv) {
    using namespace vx3260::graypng;
    if (argc < 2) {
        std::fprintf(stderr, "usage: png_bench FRAME.pgm [RUNS]\n");
        return 2;
    }
    // atoi gives 0 for text that is not a number, so the lower bound of 1 makes sure that each row
    // is measured at least once.
    const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 7;
    std::vector<std::uint8_t> px;
    std::uint32_t w = 0, h = 0;
    if (!read_pgm(argv[1], px, w, h)) {
        std::fprintf(stderr, "png_bench: cannot read %s\n", argv[1]);
        return 1;
    }
    struct Row {
        const char* name;
        Tuning t;
    };
    // Neighbouring rows mostly differ in one setting, so that its effect can be read off; the last
    // row measures kTuning itself.
    const Row rows[] = {
        {"8bit level6 all-filters (libpng default)", {6, Z_FILTERED, PNG_ALL_FILTERS, 8}},
        {"8bit level1 none", {1, Z_DEFAULT_STRATEGY, PNG_FILTER_NONE, 8}},
        {"8bit level1 sub", {1, Z_DEFAULT_STRATEGY, PNG_FILTER_SUB, 8}},
        {"8bit level1 up", {1, Z_DEFAULT_STRATEGY, PNG_FILTER_UP, 8}},
        {"8bit level1 paeth", {1, Z_DEFAULT_STRATEGY, PNG_FILTER_PAETH, 8}},
        {"8bit level1 rle sub", {1, Z_RLE, PNG_FILTER_SUB, 8}},
        {"packed level1", {1, Z_DEFAULT_STRATEGY, PNG_FILTER_NONE, 0}},
        {"packed level1 rle", {1, Z_RLE, PNG_FILTER_NONE, 0}},
        {"packed level2", {2, Z_DEFAULT_STRATEGY, PNG_FILTER_NONE, 0}},
        {"packed level3", {3, Z_DEFAULT_STRATEGY, PNG_FILTER_NONE, 0}},
        {"packed level6", {6, Z_DEFAULT_STRATEGY, PNG_FILTER_NONE, 0}},
        {"chosen", kTuning},
    };
    std::printf("%ux%u, depth %d\n", w, h, depth_for(px));
    for (const Row& r : rows) {
        double best = 1e30;
        std::size_t size = 0;
        for (int i = 0; i < runs; ++i) {
            // A new string for every run, so growing the output buffer is part of each
            // measurement.
            std::string out;
            const auto t0 = std::chrono::steady_clock::now();
            if (auto e = encode_tuned(px, w, h, r.t, out); !e) {
                std::fprintf(stderr, "png_bench: %s\n", e.error().c_str());
                return 1;
            }
            const std::chrono::duration<double, std::milli> d =
                std::chrono::steady_clock::now() - t0;
            // The fastest run counts, because other load on the machine can only add time. The
            // size is taken from the last run.
            best = std::min(best, d.count());
            size = out.size();
        }
        std::printf("%-42s %8.2f ms %9zu bytes\n", r.name, best, size);
    }
    return 0;
}
