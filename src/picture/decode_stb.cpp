// BMP through stb_image (Debian's libstb): one small decoder that reads from
// memory, reports failures as text and never exits, for a format no larger
// library serves better.
#include <algorithm>
#include <climits>
#include <cstdlib>
#include <memory>

#include <stb_image.h>

#include "decoders.h"

namespace vx3260::picture::detail {

namespace {

std::uint32_t le(Bytes d, std::size_t at, int n) {
    std::uint32_t v = 0;
    for (int i = n - 1; i >= 0; --i)
        v = v << 8 | d[at + static_cast<std::size_t>(i)];
    return v;
}

// stb_image reads the missing pixel bytes of a short BMP as zero; a
// file shorter than its header says is refused here instead.
bool bmp_ends_early(Bytes d) {
    if (d.size() < 26)
        return false;
    const std::uint64_t offset = le(d, 10, 4);
    const std::uint32_t header = le(d, 14, 4);
    std::uint64_t w = 0, h = 0, bits = 0, compression = 0;
    if (header == 12) {
        w = le(d, 18, 2);
        h = le(d, 20, 2);
        bits = le(d, 24, 2);
    } else if (header >= 40 && d.size() >= 34) {
        const auto sw = static_cast<std::int32_t>(le(d, 18, 4));
        const auto sh = static_cast<std::int32_t>(le(d, 22, 4));
        w = static_cast<std::uint64_t>(std::abs(static_cast<std::int64_t>(sw)));
        h = static_cast<std::uint64_t>(std::abs(static_cast<std::int64_t>(sh)));
        bits = le(d, 28, 2);
        compression = le(d, 30, 4);
    } else {
        return false;
    }
    if (compression != 0 && compression != 3) // RLE and the like: the decoder's own checks
        return false;
    const std::uint64_t row = (w * bits + 31) / 32 * 4;
    return d.size() < offset + row * h;
}

} // namespace

Result<Stored> decode_stb(Bytes data, Format f, const DecodeOptions& o) {
    if (f != Format::bmp)
        return Error{"not a BMP"};
    if (data.size() > INT_MAX)
        return Error{"file too large"};
    const stbi_uc* bytes = data.data();
    const int len = static_cast<int>(data.size());
    int w = 0, h = 0, comp = 0;
    if (!stbi_info_from_memory(bytes, len, &w, &h, &comp))
        return Error{stbi_failure_reason() ? stbi_failure_reason() : "unreadable header"};
    Stored out;
    out.width = static_cast<std::uint32_t>(std::max(w, 0));
    out.height = static_cast<std::uint32_t>(std::max(h, 0));
    if (auto c = check_size(out.width, out.height, o.limits); !c)
        return Error{c.error()};
    if (bmp_ends_early(data))
        return Error{"file ends early"};
    const std::unique_ptr<stbi_uc, void (*)(void*)> pixels(
        stbi_load_from_memory(bytes, len, &w, &h, &comp, 0), stbi_image_free);
    if (!pixels)
        return Error{stbi_failure_reason() ? stbi_failure_reason() : "corrupt file"};

    if (static_cast<std::uint32_t>(w) != out.width || static_cast<std::uint32_t>(h) != out.height ||
        comp < 1 || comp > 4)
        return Error{"decoder gave an unexpected layout"};
    out.picture = GrayPicture(out.width, out.height);
    const unsigned channels = static_cast<unsigned>(comp);
    for (std::uint32_t y = 0; y < out.height; ++y)
        row_to_gray(pixels.get() + std::size_t{y} * out.width * channels, channels, out.width,
                    o.background, &out.picture.pixels[std::size_t{y} * out.width]);
    return out;
}

} // namespace vx3260::picture::detail
