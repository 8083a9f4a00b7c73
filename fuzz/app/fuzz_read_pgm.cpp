// read_pgm on any stream: never past a buffer, never stuck at the end of file,
// and a picture it accepts has its raw data.
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "pgm_file.h"

namespace {

// Header numbers above 4096 would let one input allocate gigabytes; the
// reader's size limits are not what this target explores.
bool small_header(const std::uint8_t* data, std::size_t size) {
    unsigned long value = 0;
    for (std::size_t i = 0; i < size && i < 512; ++i) {
        if (std::isdigit(data[i])) {
            value = value * 10 + (data[i] - '0');
            if (value > 4096)
                return false;
        } else {
            value = 0;
        }
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool quiet = std::freopen("/dev/null", "w", stdout) != nullptr;
    (void)quiet;
    if (!small_header(data, size))
        return 0;
    FILE* in = fmemopen(const_cast<std::uint8_t*>(data), size, "rb");
    if (!in)
        return 0;
    PGM_File pgm{};
    read_pgm(in, &pgm);
    std::fclose(in);
    if (pgm.raw_data) {
        if (pgm.width <= 0 || pgm.height <= 0)
            std::abort();
        volatile std::uint8_t last =
            pgm.raw_data[static_cast<std::size_t>(pgm.width) * pgm.height - 1];
        (void)last;
    }
    std::free(pgm.raw_data);
    return 0;
}
