// WebP through libwebp: stills scaled while decoding towards the fit, the
// first frame of an animation on its canvas, EXIF from the container.
#include <algorithm>
#include <cstring>
#include <memory>

#include <webp/decode.h>
#include <webp/demux.h>

#include "decoders.h"

namespace vx3260::picture::detail {

namespace {

// Decodes WebP data to gray, taking one of two paths after the header and the orientation have
// been read. An animation goes to first_frame, which renders its first canvas at full size; a
// still goes through WebPDecode, scaled down during decoding when shrink_need allows it. Both
// paths end in rgba_to_gray, which writes into a picture already allocated at the final size. The
// status codes libwebp returns on the still path become error text through status_text.
const char* status_text(VP8StatusCode s) {
    switch (s) {
    case VP8_STATUS_OK:
        return "no error";
    case VP8_STATUS_OUT_OF_MEMORY:
        return "out of memory";
    case VP8_STATUS_INVALID_PARAM:
        return "invalid parameter";
    case VP8_STATUS_BITSTREAM_ERROR:
        return "corrupt data";
    case VP8_STATUS_UNSUPPORTED_FEATURE:
        return "unsupported feature";
    case VP8_STATUS_SUSPENDED:
        return "decoding suspended";
    case VP8_STATUS_USER_ABORT:
        return "decoding aborted";
    case VP8_STATUS_NOT_ENOUGH_DATA:
        return "file ends early";
    }
    return "unknown error";
}

// Never fails the decode: a container that cannot be parsed, or one without EXIF, gives the normal
// orientation.
Orientation container_orientation(const WebPData& wd) {
    Orientation o = Orientation::normal;
    WebPDemuxer* dmx = WebPDemux(&wd);
    if (!dmx)
        return o;
    WebPChunkIterator it;
    // Chunk numbers start at 1. The iterator is released only inside this branch, where it was
    // filled, and before the demuxer it belongs to is deleted.
    if ((WebPDemuxGetI(dmx, WEBP_FF_FORMAT_FLAGS) & EXIF_FLAG) &&
        WebPDemuxGetChunk(dmx, "EXIF", 1, &it)) {
        const Bytes payload(it.chunk.bytes, it.chunk.size);
        // The size test keeps memcmp within a short payload. A payload without the six-byte header
        // gets one in a copy, so exif_orientation receives the same form either way.
        if (payload.size() >= 6 && std::memcmp(payload.data(), "Exif\0\0", 6) == 0) {
            o = exif_orientation(payload);
        } else {
            std::vector<std::uint8_t> block{'E', 'x', 'i', 'f', 0, 0};
            block.insert(block.end(), payload.begin(), payload.end());
            o = exif_orientation(block);
        }
        WebPDemuxReleaseChunkIterator(&it);
    }
    WebPDemuxDelete(dmx);
    return o;
}

// Takes the size from `out`, so the source must hold at least that many rows and pixels. The
// stride is in bytes and may exceed width * channels.
void rgba_to_gray(const std::uint8_t* src, std::size_t stride, unsigned channels,
                  const DecodeOptions& o, GrayPicture& out) {
    for (std::uint32_t y = 0; y < out.height; ++y)
        row_to_gray(src + stride * y, channels, out.width, o.background,
                    &out.pixels[std::size_t{y} * out.width]);
}

Result<void> first_frame(const WebPData& wd, const DecodeOptions& o, Stored& out) {
    WebPAnimDecoderOptions opts;
    if (!WebPAnimDecoderOptionsInit(&opts))
        return Error{"libwebp version mismatch"};
    // MODE_RGBA leaves the colors unmultiplied by alpha; row_to_gray does the blending over the
    // background.
    opts.color_mode = MODE_RGBA;
    opts.use_threads = 0;
    const std::unique_ptr<WebPAnimDecoder, void (*)(WebPAnimDecoder*)> dec(
        WebPAnimDecoderNew(&wd, &opts), WebPAnimDecoderDelete);
    WebPAnimInfo info;
    if (!dec || !WebPAnimDecoderGetInfo(dec.get(), &info))
        return Error{"corrupt animation"};
    // The caller has checked only the sides, so the pixel limit is applied here, to the full
    // canvas, before it is allocated.
    if (auto c = check_size(info.canvas_width, info.canvas_height, o.limits); !c)
        return c;
    out.picture = GrayPicture(info.canvas_width, info.canvas_height);
    std::uint8_t* canvas = nullptr;
    int timestamp = 0;
    // The canvas belongs to the decoder and goes away with it, so it is converted before `dec`
    // leaves scope.
    if (!WebPAnimDecoderGetNext(dec.get(), &canvas, &timestamp))
        return Error{"corrupt first frame"};
    rgba_to_gray(canvas, std::size_t{info.canvas_width} * 4, 4, o, out.picture);
    return {};
}

} // namespace

Result<Stored> decode_webp(Bytes data, const DecodeOptions& o) {
    WebPBitstreamFeatures f;
    if (VP8StatusCode s = WebPGetFeatures(data.data(), data.size(), &f); s != VP8_STATUS_OK)
        return Error{status_text(s)};
    Stored out;
    out.width = static_cast<std::uint32_t>(f.width);
    out.height = static_cast<std::uint32_t>(f.height);
    // The pixel limit is lifted for now, since a still over it may fit once scaled. The limit is
    // applied later to the size really decoded.
    Limits sides_only = o.limits;
    sides_only.max_pixels = ~std::uint64_t{0};
    if (auto c = check_size(out.width, out.height, sides_only); !c)
        return Error{c.error()};
    const WebPData wd{data.data(), data.size()};
    // Must precede shrink_need, which takes the orientation into account.
    out.orientation = container_orientation(wd);

    if (f.has_animation) {
        if (auto r = first_frame(wd, o, out); !r)
            return Error{r.error()};
        return out;
    }

    WebPDecoderConfig cfg;
    if (!WebPInitDecoderConfig(&cfg))
        return Error{"libwebp version mismatch"};
    std::uint32_t w = out.width, h = out.height;
    const ScaleNeed need = shrink_need(w, h, out.orientation, o);
    // Sides are rounded up, so scaling does not fall below the need: at 3/8, a width of 1001 gives
    // (3003 + 7) / 8 = 376, where the exact value is 375.375. out.width and out.height keep the
    // declared size.
    if (need.num < need.den) {
        w = static_cast<std::uint32_t>(
            std::max<std::uint64_t>(1, (w * need.num + need.den - 1) / need.den));
        h = static_cast<std::uint32_t>(
            std::max<std::uint64_t>(1, (h * need.num + need.den - 1) / need.den));
        cfg.options.use_scaling = 1;
        cfg.options.scaled_width = static_cast<int>(w);
        cfg.options.scaled_height = static_cast<int>(h);
    }
    if (auto c = check_size(w, h, o.limits); !c)
        return Error{c.error()};
    // The channel count must match the color mode chosen on the next line, as it sets the pixel
    // step in rgba_to_gray.
    const unsigned channels = f.has_alpha ? 4 : 3;
    cfg.output.colorspace = f.has_alpha ? MODE_RGBA : MODE_RGB;
    out.picture = GrayPicture(w, h); // before the decoder's buffer, which nothing would free
    // libwebp allocates the output buffer itself, so each return from here on has to free it
    // first.
    if (VP8StatusCode s = WebPDecode(data.data(), data.size(), &cfg); s != VP8_STATUS_OK) {
        WebPFreeDecBuffer(&cfg.output);
        return Error{status_text(s)};
    }
    // rgba_to_gray trusts the size of out.picture; a smaller decoded buffer would be read past its
    // end.
    if (cfg.output.width != static_cast<int>(w) || cfg.output.height != static_cast<int>(h)) {
        WebPFreeDecBuffer(&cfg.output);
        return Error{"decoder gave an unexpected size"};
    }
    rgba_to_gray(cfg.output.u.RGBA.rgba, static_cast<std::size_t>(cfg.output.u.RGBA.stride),
                 channels, o, out.picture);
    WebPFreeDecBuffer(&cfg.output);
    return out;
}

} // namespace vx3260::picture::detail
