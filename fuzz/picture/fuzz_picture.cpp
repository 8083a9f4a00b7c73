// The picture path of `show`, decode through dither, on any bytes. The input's
// size picks the options, so the seeds' variety reaches every fit, turn, mode
// and dither. A decode may fail, with one line; what renders must be exactly
// the box, in the mode's level bytes only.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "vx3260/picture/decode.h"
#include "vx3260/picture/render.h"

using namespace vx3260::picture;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    RenderOptions r;
    r.width = 96;
    r.height = 64;
    r.fit = static_cast<Fit>(size % 4);
    r.transform.rotate = static_cast<int>(90 * (size / 4 % 4));
    r.transform.mirror = size / 16 % 2;
    r.dither = static_cast<Dither>(size / 32 % 4);
    r.mode = static_cast<int>(size / 128 % 6);
    r.background = static_cast<std::uint8_t>(size);

    // Smaller limits than a real run, so that a large declared size is
    // refused quickly instead of decoded for long.
    Limits limits;
    limits.max_side = 4096;
    limits.max_pixels = std::uint64_t{1} << 22;
    limits.max_work_bytes = std::size_t{64} << 20;
    const auto d = decode_memory(std::span(data, size), decode_options_for(r, limits));
    if (!d) {
        if (d.error().empty() || d.error().find('\n') != std::string::npos)
            std::abort();
        return 0;
    }
    if (d->picture.width == 0 || d->picture.height == 0 ||
        d->picture.pixels.size() != std::size_t{d->picture.width} * d->picture.height)
        std::abort();
    const auto p = render(d->picture, r);
    if (!p || p->bytes.width != r.width || p->bytes.height != r.height)
        std::abort();
    for (std::uint8_t b : p->bytes.pixels)
        if (p->levels == 0 ? b != 255 : panel_rendering(b, static_cast<unsigned>(p->levels)) != b)
            std::abort();
    return 0;
}
