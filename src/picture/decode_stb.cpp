// BMP and binary PNM through stb_image (Debian's libstb): one small decoder
// that reads from memory, reports failures as text and never exits, for two
// formats no larger library serves better. netpbm's library ends the process
// on bad input.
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

// stb_image reads the missing pixel bytes of a short BMP or PNM as zero; a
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

// Likewise for the samples of a binary PNM: the header's numbers (separated
// by white space and # comments) give their size.
bool pnm_ends_early(Bytes d) {
    std::size_t at = 2;
    std::uint64_t n[3] = {};
    for (std::uint64_t& value : n) {
        for (;;) {
            while (at < d.size() && (d[at] == ' ' || (d[at] >= '\t' && d[at] <= '\r')))
                ++at;
            if (at < d.size() && d[at] == '#') {
                while (at < d.size() && d[at] != '\n')
                    ++at;
                continue;
            }
            break;
        }
        if (at >= d.size() || d[at] < '0' || d[at] > '9')
            return false; // a broken header: the decoder says what is wrong
        while (at < d.size() && d[at] >= '0' && d[at] <= '9' && value < (std::uint64_t{1} << 40))
            value = value * 10 + (d[at++] - '0');
    }
    ++at; // the one white-space character before the samples
    const std::uint64_t channels = d[1] == '6' ? 3 : 1;
    const std::uint64_t bytes = n[2] > 255 ? 2 : 1;
    return at > d.size() || d.size() - at < n[0] * n[1] * channels * bytes;
}

} // namespace

Result<Stored> decode_stb(Bytes data, Format f, const DecodeOptions& o) {
    if (f == Format::Pnm && data.size() >= 2 && data[1] != '5' && data[1] != '6')
        return Error{"only binary PGM and PPM (P5, P6) are supported"};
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
    if ((f == Format::Bmp && bmp_ends_early(data)) || (f == Format::Pnm && pnm_ends_early(data)))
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
