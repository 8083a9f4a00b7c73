// One whole 1600 x 1200 frame through the controller model (32 memory writes
// of the image load, then the refresh), against a plain memcpy of the same
// 1.92 MB in the same run.
#include "vx3260emu/controller.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

namespace {

// Builds the requests of one full frame once, outside the timed loop, then replays them against a
// single Controller and reports time and throughput. The command blocks and data pointers sit in
// one vector, so a timed pass only fills a SCSI header per request and calls handle. A second
// benchmark copies the same number of bytes, which gives the yardstick for the first.
constexpr std::uint32_t kW = 1600, kH = 1200;
// Whole rows only: 61440 / 1600 rounds down to 38 rows, or 60800 bytes, which still fits the
// 16-bit length in the command.
constexpr std::uint32_t kRows = 61440 / kW; // rows per memory write

struct Request {
    std::uint8_t cdb[16];
    std::uint8_t* data;
    std::uint32_t len;
};

// Most significant byte first, whatever the host's byte order: 0x01020304 is stored as 01 02 03
// 04.
void put32(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 24);
    p[1] = static_cast<std::uint8_t>(v >> 16);
    p[2] = static_cast<std::uint8_t>(v >> 8);
    p[3] = static_cast<std::uint8_t>(v);
}

void BM_FrameThroughController(benchmark::State& state) {
    vx3260emu::Config cfg;
    cfg.log_capacity = 0;
    vx3260emu::Controller c(cfg);
    const std::uint32_t base = c.image_buffer_base();
    std::vector<std::uint8_t> picture(std::size_t{kW} * kH);
    for (std::size_t i = 0; i < picture.size(); ++i)
        picture[i] = static_cast<std::uint8_t>(i * 7 + i / kW);
    std::uint8_t display[28];
    const std::uint32_t words[7] = {base, 2, 0, 0, kW, kH, 1};
    for (int k = 0; k < 7; ++k)
        put32(display + 4 * k, words[k]);

    std::vector<Request> reqs;
    for (std::uint32_t y = 0; y < kH; y += kRows) {
        // 1200 is no multiple of 38: 31 writes cover 1178 rows and the last carries the remaining
        // 22, which is 35200 bytes.
        const std::uint32_t n = std::min(kRows, kH - y);
        Request r{};
        r.cdb[0] = 0xFE;
        put32(r.cdb + 2, base + y * kW);
        r.cdb[6] = 0xA5;
        // High byte, then low byte: 60800 is 0xED80, stored as ED 80.
        r.cdb[7] = static_cast<std::uint8_t>((n * kW) >> 8);
        r.cdb[8] = static_cast<std::uint8_t>(n * kW);
        r.data = picture.data() + std::size_t{y} * kW;
        r.len = n * kW;
        reqs.push_back(r);
    }
    Request refresh{};
    refresh.cdb[0] = 0xFE;
    refresh.cdb[6] = 0x94;
    refresh.data = display;
    refresh.len = 28;
    reqs.push_back(refresh);

    std::uint8_t sense[32];
    for (auto _ : state) {
        for (auto& r : reqs) {
            // Zeroed anew for each request, because the status tested below is read back from this
            // header.
            sg_io_hdr_t h{};
            h.interface_id = 'S';
            h.cmd_len = 16;
            h.cmdp = r.cdb;
            h.dxfer_direction = SG_DXFER_TO_DEV;
            h.dxferp = r.data;
            h.dxfer_len = r.len;
            h.sbp = sense;
            h.mx_sb_len = sizeof sense;
            if (c.handle(h) != 0 || h.status != 0)
                state.SkipWithError("request failed");
        }
        benchmark::DoNotOptimize(c.panel().data());
    }
    state.counters["requests"] = static_cast<double>(reqs.size());
    // Counts the pixels only, without commands or the 28-byte refresh block, so the rate compares
    // directly with the memcpy below.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kW * kH);
}
BENCHMARK(BM_FrameThroughController)->Unit(benchmark::kMicrosecond);

void BM_MemcpyFrame(benchmark::State& state) {
    std::vector<std::uint8_t> src(std::size_t{kW} * kH, 0x5A), dst(src.size());
    for (auto _ : state) {
        std::memcpy(dst.data(), src.data(), src.size());
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kW * kH);
}
BENCHMARK(BM_MemcpyFrame)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
