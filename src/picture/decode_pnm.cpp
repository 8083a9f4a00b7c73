// The PNM family: PBM, PGM and PPM, plain (P1, P2, P3) and raw (P4, P5, P6),
// with any maxval up to 65535. stb_image reads only P5 and P6, and keeps the
// low byte of each 16-bit sample; netpbm's library ends the process on bad
// input. The format is a few numbers and the samples, so it is read here.
#include <algorithm>
#include <cstdint>
#include <string>

#include "decoders.h"

namespace vx3260::picture::detail {

namespace {

bool blank(std::uint8_t c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}

bool digit(std::uint8_t c) {
    return c >= '0' && c <= '9';
}

class Reader {
  public:
    explicit Reader(Bytes d) : d_(d) {}

    // Skips white space and # comments (to the end of their line).
    void skip() {
        for (;;) {
            while (at_ < d_.size() && blank(d_[at_]))
                ++at_;
            if (at_ < d_.size() && d_[at_] == '#') {
                while (at_ < d_.size() && d_[at_] != '\n' && d_[at_] != '\r')
                    ++at_;
                continue;
            }
            return;
        }
    }

    bool at_end() const { return at_ >= d_.size(); }
    std::uint8_t peek() const { return d_[at_]; }
    std::size_t left() const { return d_.size() - at_; }
    const std::uint8_t* here() const { return d_.data() + at_; }
    void advance(std::size_t n) { at_ += n; }

    // A decimal number after white space and comments. Values past `cap`
    // become cap + 1, so that nothing overflows.
    enum class Got { number, end, other };
    Got number(std::uint64_t cap, std::uint64_t& value) {
        skip();
        if (at_end())
            return Got::end;
        if (!digit(d_[at_]))
            return Got::other;
        value = 0;
        while (at_ < d_.size() && digit(d_[at_])) {
            value = value * 10 + (d_[at_++] - '0');
            if (value > cap)
                value = cap + 1;
        }
        return Got::number;
    }

  private:
    Bytes d_;
    std::size_t at_ = 0;
};

// What the header says, and where the samples start.
struct Header {
    bool plain = false;
    bool bitmap = false;
    unsigned channels = 1;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    unsigned maxval = 1;

    std::uint64_t samples() const { return std::uint64_t{width} * height * channels; }
    std::uint8_t eight_bits(unsigned v) const {
        return static_cast<std::uint8_t>((v * 255u + maxval / 2) / maxval);
    }
};

// The magic number, the sizes and the maxval; the reader is left at the
// first sample (raw) or after the last header number (plain), and a file too
// short for its samples is refused before their memory is taken.
Result<Header> read_header(Bytes data, Reader& in, const DecodeOptions& o) {
    if (data.size() < 2 || data[0] != 'P' || data[1] < '1' || data[1] > '6')
        return Error{"only PBM, PGM and PPM (P1 to P6) are supported"};
    const int kind = data[1] - '0';
    Header h;
    h.plain = kind <= 3;
    h.bitmap = kind == 1 || kind == 4;
    h.channels = kind == 3 || kind == 6 ? 3 : 1;

    in.advance(2);
    constexpr std::uint64_t kCap = std::uint64_t{1} << 40;
    std::uint64_t n[3] = {0, 0, 1};
    const char* names[3] = {"width", "height", "maxval"};
    for (int i = 0; i < (h.bitmap ? 2 : 3); ++i) {
        switch (in.number(kCap, n[i])) {
        case Reader::Got::number:
            break;
        case Reader::Got::end:
            return Error{"file ends early (in the header, before the " + std::string(names[i]) +
                         ")"};
        case Reader::Got::other:
            return Error{std::string("header: the ") + names[i] + " is not a number"};
        }
    }
    if (n[2] < 1 || n[2] > 65535)
        return Error{"header: maxval " + std::to_string(n[2]) + " is not from 1 to 65535"};
    if (auto c = check_size(n[0], n[1], o.limits); !c)
        return Error{c.error()};
    h.width = static_cast<std::uint32_t>(n[0]);
    h.height = static_cast<std::uint32_t>(n[1]);
    h.maxval = static_cast<unsigned>(n[2]);

    if (!h.plain) {
        // One white-space character ends the header; the samples follow.
        if (in.at_end())
            return Error{"file ends early (no samples)"};
        if (!blank(in.peek()))
            return Error{"header: no white space before the samples"};
        in.advance(1);
        const std::uint64_t bytes_per_sample = h.maxval > 255 ? 2 : 1;
        const std::uint64_t row = h.bitmap ? (std::uint64_t{h.width} + 7) / 8
                                           : std::uint64_t{h.width} * h.channels * bytes_per_sample;
        if (in.left() < row * h.height)
            return Error{"file ends early"};
    }
    // Plain samples take a character each at the least (a digit and a space
    // but for bitmaps).
    if (h.plain && in.left() < (h.bitmap ? h.samples() : 2 * h.samples() - 1))
        return Error{"file ends early"};
    return h;
}

// Raw samples: bytes (two, most significant first, past a maxval of 255), or
// bits for a bitmap; the length was checked with the header.
void read_raw(const Header& h, const std::uint8_t* p, std::uint8_t* dst) {
    const bool wide = h.maxval > 255;
    const auto sample = [&p, wide, &h]() -> unsigned {
        unsigned v = *p++;
        if (wide)
            v = v << 8 | *p++;
        return h.eight_bits(std::min(v, h.maxval));
    };
    for (std::uint32_t y = 0; y < h.height; ++y) {
        if (h.bitmap) {
            for (std::uint32_t x = 0; x < h.width; ++x)
                *dst++ = (p[x / 8] >> (7 - x % 8) & 1) != 0 ? 0 : 255;
            p += (h.width + 7) / 8;
            continue;
        }
        for (std::uint32_t x = 0; x < h.width; ++x) {
            if (h.channels == 1) {
                *dst++ = static_cast<std::uint8_t>(sample());
            } else {
                const unsigned r = sample();
                const unsigned g = sample();
                const unsigned b = sample();
                *dst++ = luma(r, g, b);
            }
        }
    }
}

// Plain: decimal samples between white space; in P1 each is one digit,
// with or without space between.
Result<void> read_plain(const Header& h, Reader& in, std::uint8_t* dst) {
    unsigned rgb[3] = {};
    const std::uint64_t samples = h.samples();
    for (std::uint64_t i = 0; i < samples; ++i) {
        if (h.bitmap) {
            in.skip();
            if (in.at_end())
                return Error{"file ends early"};
            const std::uint8_t c = in.peek();
            if (c != '0' && c != '1')
                return Error{"a pixel of a plain PBM is neither 0 nor 1"};
            in.advance(1);
            *dst++ = c == '1' ? 0 : 255;
            continue;
        }
        std::uint64_t value = 0;
        switch (in.number(65535, value)) {
        case Reader::Got::number:
            break;
        case Reader::Got::end:
            return Error{"file ends early"};
        case Reader::Got::other:
            return Error{"a sample is not a number"};
        }
        if (value > h.maxval)
            return Error{"a sample is over the maxval " + std::to_string(h.maxval)};
        const unsigned v = h.eight_bits(static_cast<unsigned>(value));
        if (h.channels == 1) {
            *dst++ = static_cast<std::uint8_t>(v);
            continue;
        }
        rgb[i % 3] = v;
        if (i % 3 == 2)
            *dst++ = luma(rgb[0], rgb[1], rgb[2]);
    }
    return {};
}

} // namespace

Result<Stored> decode_pnm(Bytes data, const DecodeOptions& o) {
    Reader in(data);
    auto header = read_header(data, in, o);
    if (!header)
        return Error{header.error()};
    const Header& h = *header;
    Stored out;
    out.width = h.width;
    out.height = h.height;
    out.picture = GrayPicture(h.width, h.height);
    std::uint8_t* dst = out.picture.pixels.data();
    if (!h.plain) {
        read_raw(h, in.here(), dst);
        return out;
    }
    if (auto r = read_plain(h, in, dst); !r)
        return Error{r.error()};
    return out;
}

} // namespace vx3260::picture::detail
