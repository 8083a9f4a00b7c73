// Conversion of one 1600 x 1200 picture in each orientation, beside memcpy of
// its 5.76 MB of stored pixels and the plain double-precision loop. Prints the
// ratios to memcpy at the end, in CPU time so that other load on the machine
// weighs less (target: exact conversion at most 3x memcpy).
#include "gray_convert.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace {

using vx3260::image::GrayKernel;

// Times a set of conversions over one shared picture and relates each to a plain copy of the same
// input. The copy is registered statically, while the double loop and the kernels are registered
// in main, because the kernel list depends on the processor. The reporter stores each time under
// its benchmark's name while the benchmarks run, and main then looks up the copy by name and
// divides the others by it.
constexpr std::size_t W = 1600;
constexpr std::size_t H = 1200;

struct Orientation {
    const char* name;
    bool mirror;
    bool flip;
};
constexpr Orientation kOrientations[] = {{"normal", false, false},
                                         {"mirror", true, false},
                                         {"flip", false, true},
                                         {"rotate", true, true}};

// A photo-like picture: smooth gradients with noise, so no colour repeats for long.
const std::vector<std::uint8_t>& picture() {
    // Built on the first call and then shared, so no benchmark pays for it inside its timed loop.
    // The fixed seed gives every run of the program the same pixels.
    static const std::vector<std::uint8_t> bgr = [] {
        std::vector<std::uint8_t> v(3 * W * H);
        std::mt19937 rng(1);
        for (std::size_t y = 0; y < H; ++y)
            for (std::size_t x = 0; x < W; ++x) {
                const std::size_t i = 3 * (y * W + x);
                v[i] = static_cast<std::uint8_t>(x / 7 + (rng() & 15));
                v[i + 1] = static_cast<std::uint8_t>(y / 5 + (rng() & 15));
                // The cast wraps modulo 256: in the far corner (1599 + 1199) / 11 is 254, and
                // noise of 15 makes 269, stored as 13.
                v[i + 2] = static_cast<std::uint8_t>((x + y) / 11 + (rng() & 15));
            }
        return v;
    }();
    return bgr;
}

void BM_memcpy(benchmark::State& state) {
    const auto& src = picture();
    std::vector<std::uint8_t> dst(src.size());
    for (auto _ : state) {
        std::memcpy(dst.data(), src.data(), src.size());
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * src.size()));
}
// main finds the baseline by this exact name, so the two strings must change together.
BENCHMARK(BM_memcpy)->Name("memcpy_5.76MB")->Unit(benchmark::kMicrosecond)->MinTime(0.5);

// The formula pixel by pixel with the destination index of each orientation.
void plain_double(const std::uint8_t* bgr, std::uint8_t* y8, bool mirror, bool flip) {
    for (std::size_t r = 0; r < H; ++r)
        for (std::size_t j = 0; j < W; ++j) {
            const std::uint8_t* p = bgr + 3 * (r * W + j);
            const double gray = 0.3 * p[2] + 0.587 * p[1] + 0.114 * p[0];
            // The cast drops the fraction: B 10, G 20, R 200 gives 60 + 11.74 + 1.14 = 72.88,
            // stored as 72.
            auto v = static_cast<std::uint8_t>(gray);
            // Without flip the rows are reversed, so source row 0 lands in destination row 1199;
            // with flip they keep their order.
            const std::size_t row = flip ? r : H - 1 - r;
            const std::size_t col = mirror ? W - 1 - j : j;
            // The normal orientation alone clears the low four bits: 72 (0x48) becomes 64 (0x40).
            if (!mirror && !flip)
                v &= 0xF0;
            y8[row * W + col] = v;
        }
}

void BM_double(benchmark::State& state, Orientation o) {
    const auto& src = picture();
    std::vector<std::uint8_t> dst(W * H);
    for (auto _ : state) {
        plain_double(src.data(), dst.data(), o.mirror, o.flip);
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    // Counts the bytes read, three per pixel, rather than the one written, so the rate is on the
    // same scale as the memcpy.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * src.size()));
}

void BM_convert(benchmark::State& state, GrayKernel k, Orientation o) {
    const auto& src = picture();
    std::vector<std::uint8_t> dst(W * H);
    for (auto _ : state) {
        vx3260::image::bgr_to_gray(k, src.data(), dst.data(), W, H, o.mirror, o.flip);
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * src.size()));
}

// Keeps the console output and remembers each run's time per iteration.
class RatioReporter : public benchmark::ConsoleReporter {
  public:
    std::map<std::string, double> times;
    void ReportRuns(const std::vector<Run>& runs) override {
        // Failed runs and aggregates such as means are left out. A repeated benchmark overwrites
        // its entry, so the last repetition counts. The key is function_name, which leaves out
        // suffixes such as the minimum time, so the lookup in main matches.
        for (const Run& r : runs)
            if (!r.error_occurred && r.run_type == Run::RT_Iteration)
                times[r.run_name.function_name] = r.GetAdjustedCPUTime();
        ConsoleReporter::ReportRuns(runs);
    }
};

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    std::vector<GrayKernel> kernels;
    // Kernels this processor lacks are dropped here, before anything is registered, so BM_convert
    // is never handed one that cannot run.
    for (GrayKernel k :
         {GrayKernel::Avx512, GrayKernel::Avx2, GrayKernel::Neon, GrayKernel::Scalar})
        if (vx3260::image::gray_kernel_available(k))
            kernels.push_back(k);
    for (const Orientation& o : kOrientations) {
        benchmark::RegisterBenchmark((std::string("double_loop/") + o.name).c_str(), BM_double, o)
            ->Unit(benchmark::kMicrosecond)
            ->MinTime(0.5);
        for (GrayKernel k : kernels)
            benchmark::RegisterBenchmark(
                (std::string("convert_") + vx3260::image::gray_kernel_name(k) + "/" + o.name)
                    .c_str(),
                BM_convert, k, o)
                ->Unit(benchmark::kMicrosecond)
                ->MinTime(0.5);
    }
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const auto base = reporter.times.find("memcpy_5.76MB");
    // A command-line filter can leave the memcpy out; there is then nothing to divide by, and the
    // program ends without ratios.
    if (base == reporter.times.end() || base->second <= 0)
        return 0;
    std::printf("\nratio to memcpy of the 5.76 MB input (best kernel: %s)\n",
                vx3260::image::gray_kernel_name(vx3260::image::gray_kernel_best()));
    // Both times are in microseconds, as every benchmark here sets that unit, so the quotient has
    // none: 1500 against 500 prints 3.00x. The map yields the lines in name order, not in the
    // order they ran.
    for (const auto& [name, t] : reporter.times)
        if (name != base->first)
            std::printf("  %-24s %6.2fx\n", name.c_str(), t / base->second);
    benchmark::Shutdown();
    return 0;
}
