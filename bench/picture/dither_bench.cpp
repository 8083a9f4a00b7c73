// The dithering kernels alone on a 1600 x 1200 picture, 16 levels: the best of
// several runs of each, in milliseconds of CPU time (other load on a shared
// machine weighs less), one line per kernel. "fs" is what quantize runs (the
// fastest Floyd-Steinberg kernel this processor has); "fs_scalar" is the
// plain kernel that hosts without a vector one run. With a path, it first
// writes the gray picture as PGM, so that compare.sh can give Pillow the very
// same picture.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <vector>

#include "dither.h"
#include "test_pictures.h"
#include "vx3260/picture/levels.h"
#include "vx3260/picture/tone.h"

namespace {

using namespace vx3260::picture;
double cpu_ms() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

template <class F> double best_ms(int runs, F&& f) {
    double best = 1e30;
    for (int i = 0; i < runs; ++i) {
        const double t0 = cpu_ms();
        f();
        best = std::min(best, cpu_ms() - t0);
    }
    return best;
}

} // namespace

int main(int argc, char** argv) {
    constexpr std::uint32_t W = 1600, H = 1200;
    const GrayPicture gray = vxpicturetest::photo_like(W, H);
    if (argc > 1) {
        FILE* f = std::fopen(argv[1], "wb");
        if (!f || std::fprintf(f, "P5\n%u %u\n255\n", W, H) < 0 ||
            std::fwrite(gray.pixels.data(), 1, gray.pixels.size(), f) != gray.pixels.size() ||
            std::fclose(f) != 0) {
            std::fprintf(stderr, "dither_bench: cannot write %s\n", argv[1]);
            return 1;
        }
    }
    const int runs = argc > 2 ? std::atoi(argv[2]) : 15;
    const Tone tone = Tone::make(kDefaultGamma).value();
    LinearPicture light;
    std::printf("to_linear %.3f ms\n", best_ms(runs, [&] { light = to_linear(gray, tone); }));
    for (Dither d : {Dither::floyd_steinberg, Dither::atkinson, Dither::ordered, Dither::none}) {
        std::size_t sink = 0;
        const double ms = best_ms(runs, [&] {
            const PanelPicture p = quantize(light, tone, 16, d).value();
            sink += p.bytes.pixels[p.bytes.pixels.size() / 2];
        });
        std::printf("%s %.3f ms (%zu)\n", dither_name(d), ms, sink % 2);
    }
    const detail::Levels lv(16, tone);
    std::vector<std::uint8_t> out(gray.pixels.size());
    for (const detail::FsKernel k : detail::kFsKernels) {
        if (!detail::fs_kernel_available(k))
            continue;
        const double ms = best_ms(runs, [&] {
            detail::LightRows rows(light);
            detail::floyd_steinberg(rows, lv, out.data(), k);
        });
        std::printf("fs_%s %.3f ms (%u)\n", detail::fs_kernel_name(k), ms,
                    out[out.size() / 2] % 2u);
    }
    return 0;
}
