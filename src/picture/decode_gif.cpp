// GIF through giflib, record by record up to the first picture only, so an
// animation costs one frame. The frame lies on the logical screen filled with
// our background, as browsers show it, its transparent colour left open.
#include <algorithm>
#include <array>
#include <cstring>

#include <gif_lib.h>

#include "decoders.h"
#include "vx3260/common/c_handle.h"

namespace vx3260::picture::detail {

namespace {

struct Source {
    Bytes data;
    std::size_t pos = 0;
};

int read_from(GifFileType* gif, GifByteType* out, int n) {
    Source& s = *static_cast<Source*>(gif->UserData);
    const std::size_t take =
        std::min(static_cast<std::size_t>(std::max(n, 0)), s.data.size() - s.pos);
    std::memcpy(out, s.data.data() + s.pos, take);
    s.pos += take;
    return static_cast<int>(take);
}

// giflib's closer also reports how it went, which is of no use once the file
// is done with.
void close_gif(GifFileType* g) {
    int err = 0;
    DGifCloseFile(g, &err);
}
using gif_ptr = vx3260::c_ptr<GifFileType, close_gif>;

Error gif_error(int code) {
    const char* text = GifErrorString(code);
    return Error{text ? text : "corrupt file"};
}

// An extension record: a graphics control block gives the transparent
// colour index; the index after the record.
Result<int> read_extension(GifFileType* gif, int transparent) {
    int code = 0;
    GifByteType* block = nullptr;
    if (DGifGetExtension(gif, &code, &block) == GIF_ERROR)
        return gif_error(gif->Error);
    if (code == GRAPHICS_EXT_FUNC_CODE && block) {
        GraphicsControlBlock gcb;
        if (DGifExtensionToGCB(block[0], block + 1, &gcb) == GIF_OK)
            transparent = gcb.TransparentColor;
    }
    while (block) {
        if (DGifGetExtensionNext(gif, &block) == GIF_ERROR)
            return gif_error(gif->Error);
    }
    return transparent;
}

// Gray of every colour index; the transparent one and those past the table
// are background.
std::array<std::uint8_t, 256> gray_of_indices(const ColorMapObject& map, int transparent,
                                              std::uint8_t background) {
    std::array<std::uint8_t, 256> gray{};
    for (int i = 0; i < 256; ++i) {
        if (i == transparent || i >= map.ColorCount) {
            gray[static_cast<std::size_t>(i)] = background;
        } else {
            const GifColorType& c = map.Colors[i];
            gray[static_cast<std::size_t>(i)] = luma(c.Red, c.Green, c.Blue);
        }
    }
    return gray;
}

// The frame whose descriptor comes next, on the logical screen in `out`.
Result<void> read_frame(GifFileType* gif, const DecodeOptions& o, int transparent, Stored& out) {
    if (DGifGetImageDesc(gif) == GIF_ERROR)
        return gif_error(gif->Error);
    const GifImageDesc& d = gif->Image;
    const ColorMapObject* map = d.ColorMap ? d.ColorMap : gif->SColorMap;
    if (!map || !map->Colors)
        return Error{"no colour table"};
    if (d.Width <= 0 || d.Height <= 0 || d.Left < 0 || d.Top < 0)
        return Error{"frame of no size"};
    const std::uint32_t fw = static_cast<std::uint32_t>(d.Width);
    const std::uint32_t fh = static_cast<std::uint32_t>(d.Height);
    if (auto c = check_size(fw, fh, o.limits); !c)
        return Error{"frame: " + c.error()};

    const std::array<std::uint8_t, 256> gray = gray_of_indices(*map, transparent, o.background);
    out.picture = GrayPicture(out.width, out.height, o.background);
    std::vector<GifPixelType> line(fw);
    auto put = [&](std::uint32_t row) {
        const std::uint64_t y = std::uint64_t{static_cast<std::uint32_t>(d.Top)} + row;
        if (y >= out.height)
            return;
        const std::uint32_t left = static_cast<std::uint32_t>(d.Left);
        for (std::uint32_t x = 0; x < fw && std::uint64_t{left} + x < out.width; ++x)
            out.picture.at(left + x, static_cast<std::uint32_t>(y)) = gray[line[x]];
    };
    if (d.Interlace) {
        static constexpr std::uint32_t start[] = {0, 4, 2, 1}, step[] = {8, 8, 4, 2};
        for (int pass = 0; pass < 4; ++pass)
            for (std::uint32_t row = start[pass]; row < fh; row += step[pass]) {
                if (DGifGetLine(gif, line.data(), d.Width) == GIF_ERROR)
                    return gif_error(gif->Error);
                put(row);
            }
    } else {
        for (std::uint32_t row = 0; row < fh; ++row) {
            if (DGifGetLine(gif, line.data(), d.Width) == GIF_ERROR)
                return gif_error(gif->Error);
            put(row);
        }
    }
    return {};
}

} // namespace

Result<Stored> decode_gif(Bytes data, const DecodeOptions& o) {
    Source src{data, 0};
    int err = 0;
    const gif_ptr gif(DGifOpen(&src, read_from, &err));
    if (!gif)
        return gif_error(err);
    Stored out;
    out.width = static_cast<std::uint32_t>(std::max(gif->SWidth, 0));
    out.height = static_cast<std::uint32_t>(std::max(gif->SHeight, 0));
    if (auto c = check_size(out.width, out.height, o.limits); !c)
        return Error{c.error()};

    int transparent = NO_TRANSPARENT_COLOR;
    for (;;) {
        GifRecordType type;
        if (DGifGetRecordType(gif.get(), &type) == GIF_ERROR)
            return gif_error(gif->Error);
        if (type == TERMINATE_RECORD_TYPE)
            return Error{"no picture in the file"};
        if (type == EXTENSION_RECORD_TYPE) {
            const Result<int> after = read_extension(gif.get(), transparent);
            if (!after)
                return Error{after.error()};
            transparent = *after;
        } else if (type == IMAGE_DESC_RECORD_TYPE) {
            if (auto r = read_frame(gif.get(), o, transparent, out); !r)
                return Error{r.error()};
            return out;
        }
    }
}

} // namespace vx3260::picture::detail
