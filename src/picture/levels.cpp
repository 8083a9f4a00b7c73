// The dithering kernels. Integer arithmetic throughout, so x86-64, ARM64 and
// big-endian hosts give the same bytes; the error diffusion passes on exactly
// the error it measured (Floyd-Steinberg) or exactly 6 x floor(e / 8)
// (Atkinson), with arithmetic shifts that round toward minus infinity.
#include "vx3260/picture/levels.h"

#include <algorithm>
#include <array>
#include <bit>
#include <limits>
#include <string>
#include <vector>

#include "text.h"

namespace vx3260::picture {

namespace {

constexpr std::array<WaveformMode, 6> kModes = {{
    {0, "INIT", 0},
    {1, "DU", 2},
    {2, "GC16", 16},
    {3, "GL16", 16},
    {4, "A2", 2},
    {5, "DU4", 4},
}};

constexpr std::int32_t kWhite = static_cast<std::int32_t>(kLinearWhite);

// The light and the byte of each level, for one level count and tone.
struct Levels {
    unsigned n = 0;
    std::array<std::int32_t, 16> light{};
    std::array<std::uint8_t, 16> byte{};

    Levels(unsigned levels, const Tone& tone) : n(levels) {
        for (unsigned k = 0; k < n; ++k) {
            byte[k] = level_byte(k, n);
            light[k] = static_cast<std::int32_t>(tone.linear(byte[k]));
        }
    }
};

// Which level a light value goes to, without a branch: the picture's noise
// would make every branch a guess. Level k gives way to k + 1 from light
// up[k] on; a table holds the level at the start of each bin of 2^shift light
// values, and the bins are narrower than the distance between two `up`
// values, so one comparison finishes the job.
class Snap {
  public:
    explicit Snap(const Levels& lv, std::array<std::int32_t, 16> up) {
        for (unsigned k = lv.n - 1; k < up.size(); ++k)
            up[k] = kWhite + 1; // never reached
        std::int32_t gap = kWhite;
        for (unsigned k = 0; k + 2 < lv.n; ++k)
            gap = std::min(gap, up[k + 1] - up[k]);
        while (shift_ > 0 && (std::int32_t{1} << shift_) > gap)
            --shift_;
        // Each bin: its first level k and where k + 1 starts, in one word,
        // so that the level takes one load.
        start_.resize((kLinearWhite >> shift_) + 1);
        unsigned k = 0;
        for (std::size_t i = 0; i < start_.size(); ++i) {
            while (static_cast<std::int64_t>(i << shift_) >= up[k])
                ++k;
            start_[i] = static_cast<std::uint32_t>(up[k]) << 5 | k;
        }
    }
    // Light from 0 to white.
    unsigned operator()(std::int32_t c) const {
        const std::uint32_t v = start_[static_cast<std::uint32_t>(c) >> shift_];
        return (v & 31) + (static_cast<std::uint32_t>(c) >= v >> 5);
    }

  private:
    int shift_ = 8;
    std::vector<std::uint32_t> start_;
};

// Nearest level in light; halfway goes up.
Snap nearest_light(const Levels& lv) {
    std::array<std::int32_t, 16> up{};
    for (unsigned k = 0; k + 1 < lv.n; ++k)
        up[k] = (lv.light[k] + lv.light[k + 1] + 1) / 2;
    return Snap(lv, up);
}

// Rows of light: a linear picture's own, or a gray picture's through the tone
// table, a few rows at a time into a small buffer (no linear copy of the
// whole picture, whose fresh pages cost more than the lookups).
class LightRows {
  public:
    explicit LightRows(const LinearPicture& p) : w_(p.width), h_(p.height), linear_(&p) {}
    LightRows(const GrayPicture& p, const Tone& tone)
        : w_(p.width), h_(p.height), gray_(&p), table_(tone.table().data()) {}

    std::uint32_t width() const { return w_; }
    std::uint32_t height() const { return h_; }
    // Rows y to y + n - 1, one after the other; valid until the next call.
    const std::uint32_t* rows(std::uint32_t y, std::uint32_t n) {
        if (linear_)
            return &linear_->pixels[std::size_t{y} * w_];
        buffer_.resize(std::size_t{n} * w_);
        const std::uint8_t* g = &gray_->pixels[std::size_t{y} * w_];
        for (std::size_t i = 0; i < buffer_.size(); ++i)
            buffer_[i] = table_[g[i]];
        return buffer_.data();
    }

  private:
    std::uint32_t w_, h_;
    const LinearPicture* linear_ = nullptr;
    const GrayPicture* gray_ = nullptr;
    const std::uint32_t* table_ = nullptr;
    std::vector<std::uint32_t> buffer_;
};

inline std::int32_t clamp_light(std::int32_t v) {
    return std::clamp(v, 0, kWhite);
}

// Floyd-Steinberg walks a band of R rows at once, each row kLag pixels behind
// the one above (from two on, all that row's pixel x needs from above is
// known), so the rows' error chains overlap in time instead of following each
// other.
// Bands alternate direction. What the next row is owed builds up in
// registers: cell x - D is complete once pixel x has added its 3/16.
constexpr std::size_t kBand = 4;
// Two pixels behind would do for the values; four keep a row from waiting on
// the store the row above made in the same step.
constexpr std::int64_t kLag = 4;

// The state of one row in a band.
struct FsRow {
    const std::uint32_t* in;
    std::uint8_t* out;
    const std::int32_t* here; // what this row is owed
    std::int32_t* below;      // what the next row is owed
    std::int32_t carry = 0, owed_back = 0, owed_here = 0;
};

// Pixel i of a row (x its column), D the direction.
template <int D>
inline void fs_pixel(FsRow& s, std::int64_t x, const Levels& lv, const Snap& snap) {
    const std::int32_t c = clamp_light(static_cast<std::int32_t>(s.in[x]) + s.carry);
    const unsigned k = snap(c);
    s.out[x] = lv.byte[k];
    const std::int32_t e = c - lv.light[k];
    const std::int32_t e7 = (e * 7) >> 4, e3 = (e * 3) >> 4, e5 = (e * 5) >> 4;
    s.below[x - D] = s.owed_back + e3;
    s.owed_back = s.owed_here + e5;
    s.owed_here = e - e7 - e3 - e5;
    s.carry = s.here[x + D] + e7;
}

// Step t of the band: each row's pixel t - kLag r, where there is one. The
// rows' first and last pixels take their extra work only where `Edges`.
template <int D, std::size_t R, bool Edges>
inline void fs_step(std::array<FsRow, R>& rows, std::int64_t t, std::int64_t w, const Levels& lv,
                    const Snap& snap) {
    const std::int64_t first = D > 0 ? 0 : w - 1;
    for (std::size_t r = 0; r < R; ++r) {
        const std::int64_t i = t - kLag * static_cast<std::int64_t>(r);
        if (Edges && (i < 0 || i >= w))
            continue;
        const std::int64_t x = first + D * i;
        if (Edges && i == 0)
            rows[r].carry = rows[r].here[x];
        fs_pixel<D>(rows[r], x, lv, snap);
        if (Edges && i == w - 1)
            rows[r].below[x] = rows[r].owed_back;
    }
}

template <int D, std::size_t R>
void fs_band(const std::uint32_t* const* in, std::uint8_t* const* out, std::int32_t* const* err,
             std::int64_t w, const Levels& lv, const Snap& snap) {
    std::array<FsRow, R> rows;
    for (std::size_t r = 0; r < R; ++r)
        rows[r] = FsRow{in[r], out[r], err[r], err[r + 1]};
    const std::int64_t end = w + kLag * static_cast<std::int64_t>(R - 1);
    // Every row inside its picture row, none at its first or last pixel.
    const std::int64_t steady0 = kLag * static_cast<std::int64_t>(R - 1) + 1;
    const std::int64_t steady1 = w - 1;
    std::int64_t t = 0;
    for (; t < std::min(steady0, end); ++t)
        fs_step<D, R, true>(rows, t, w, lv, snap);
    for (; t < steady1; ++t)
        fs_step<D, R, false>(rows, t, w, lv, snap);
    for (; t < end; ++t)
        fs_step<D, R, true>(rows, t, w, lv, snap);
}

template <int D, std::size_t R>
void fs_band(std::size_t rows, const std::uint32_t* const* in, std::uint8_t* const* out,
             std::int32_t* const* err, std::int64_t w, const Levels& lv, const Snap& snap) {
    if constexpr (R > 0) {
        if (rows == R)
            fs_band<D, R>(in, out, err, w, lv, snap);
        else
            fs_band<D, R - 1>(rows, in, out, err, w, lv, snap);
    }
}

void floyd_steinberg(LightRows& p, const Levels& lv, std::uint8_t* out) {
    const Snap snap = nearest_light(lv);
    const std::int64_t w = p.width();
    // Errors owed to each row of the band and to the row after it, with a
    // spare cell at each end for what falls off the sides.
    std::array<std::vector<std::int32_t>, kBand + 1> store;
    std::array<std::int32_t*, kBand + 1> err{};
    for (std::size_t r = 0; r <= kBand; ++r) {
        store[r].assign(static_cast<std::size_t>(w) + 2, 0);
        err[r] = store[r].data() + 1;
    }
    std::array<const std::uint32_t*, kBand> in{};
    std::array<std::uint8_t*, kBand> o{};
    for (std::uint32_t y0 = 0, band = 0; y0 < p.height(); y0 += kBand, ++band) {
        const std::size_t rows = std::min<std::size_t>(kBand, p.height() - y0);
        const std::uint32_t* light = p.rows(y0, static_cast<std::uint32_t>(rows));
        for (std::size_t r = 0; r < rows; ++r) {
            in[r] = light + r * p.width();
            o[r] = out + (y0 + r) * p.width();
        }
        for (std::int32_t* e : err)
            e[-1] = e[w] = 0; // what fell off the sides
        if (band % 2 == 0)
            fs_band<1, kBand>(rows, in.data(), o.data(), err.data(), w, lv, snap);
        else
            fs_band<-1, kBand>(rows, in.data(), o.data(), err.data(), w, lv, snap);
        std::swap(err[0], err[rows]);
    }
}

template <int D>
void atkinson_row(const std::uint32_t* in, std::uint8_t* o, std::int32_t* r0, std::int32_t* r1,
                  std::int32_t* r2, std::int64_t w, const Levels& lv, const Snap& snap) {
    std::int64_t x = D > 0 ? 0 : w - 1;
    for (std::int64_t i = 0; i < w; ++i, x += D) {
        const std::int32_t c = clamp_light(static_cast<std::int32_t>(in[x]) + r0[x]);
        const unsigned k = snap(c);
        o[x] = lv.byte[k];
        const std::int32_t q = (c - lv.light[k]) >> 3;
        r0[x + D] += q;
        r0[x + 2 * D] += q;
        r1[x - D] += q;
        r1[x] += q;
        r1[x + D] += q;
        r2[x] += q;
    }
}

void atkinson(LightRows& p, const Levels& lv, std::uint8_t* out) {
    const Snap snap = nearest_light(lv);
    const std::int64_t w = p.width();
    std::array<std::vector<std::int32_t>, 3> rows;
    for (auto& r : rows)
        r.assign(static_cast<std::size_t>(w) + 4, 0);
    std::int32_t* r0 = rows[0].data() + 2;
    std::int32_t* r1 = rows[1].data() + 2;
    std::int32_t* r2 = rows[2].data() + 2;
    for (std::uint32_t y = 0; y < p.height(); ++y) {
        const std::uint32_t* in = p.rows(y, 1);
        std::uint8_t* o = out + std::size_t{y} * p.width();
        if (y % 2 == 0)
            atkinson_row<1>(in, o, r0, r1, r2, w, lv, snap);
        else
            atkinson_row<-1>(in, o, r0, r1, r2, w, lv, snap);
        std::int32_t* done = r0;
        r0 = r1;
        r1 = r2;
        r2 = done;
        std::fill(r2 - 2, r2 + w + 2, 0);
    }
}

// Bayer's matrix: each doubling puts 4M, 4M + 2, 4M + 3, 4M + 1 in the quadrants.
constexpr std::array<std::array<std::uint8_t, 16>, 16> make_bayer() {
    std::array<std::array<std::uint8_t, 16>, 16> m{};
    for (unsigned size = 1; size < 16; size *= 2)
        for (unsigned y = 0; y < size; ++y)
            for (unsigned x = 0; x < size; ++x) {
                const unsigned v = 4u * m[y][x];
                m[y][x] = static_cast<std::uint8_t>(v);
                m[y][x + size] = static_cast<std::uint8_t>(v + 2);
                m[y + size][x] = static_cast<std::uint8_t>(v + 3);
                m[y + size][x + size] = static_cast<std::uint8_t>(v + 1);
            }
    return m;
}
constexpr auto kBayer = make_bayer();

void ordered(LightRows& p, const Levels& lv, std::uint8_t* out) {
    // Level k, the highest at or below the light, gives way to k + 1 where the
    // fraction of the way there exceeds (T + 1/2) / 256:
    // (c - light[k]) x 512 > (2T + 1) x step.
    std::array<std::int32_t, 16> up{}, step{};
    for (unsigned k = 0; k + 1 < lv.n; ++k) {
        up[k] = lv.light[k + 1];
        step[k] = lv.light[k + 1] - lv.light[k];
    }
    const Snap below(lv, up);
    for (std::uint32_t y = 0; y < p.height(); ++y) {
        const std::uint32_t* in = p.rows(y, 1);
        std::uint8_t* o = out + std::size_t{y} * p.width();
        const auto& trow = kBayer[y % 16];
        for (std::uint32_t x = 0; x < p.width(); ++x) {
            const std::int32_t c = clamp_light(static_cast<std::int32_t>(in[x]));
            const unsigned k = below(c);
            const unsigned t = 2u * trow[x % 16] + 1;
            o[x] = lv.byte[k + ((c - lv.light[k]) * 512 > static_cast<std::int32_t>(t) * step[k])];
        }
    }
}

void nearest_code(LightRows& p, const Levels& lv, std::uint8_t* out, const Tone& tone) {
    // From the light halfway between the codes of k and k + 1 on, k + 1.
    std::array<std::int32_t, 16> up{};
    for (unsigned k = 0; k + 1 < lv.n; ++k)
        up[k] = static_cast<std::int32_t>(
            linear_of_ratio(unsigned{lv.byte[k]} + lv.byte[k + 1], 510, tone.gamma_milli()));
    const Snap snap(lv, up);
    for (std::uint32_t y = 0; y < p.height(); ++y) {
        const std::uint32_t* in = p.rows(y, 1);
        std::uint8_t* o = out + std::size_t{y} * p.width();
        for (std::uint32_t x = 0; x < p.width(); ++x)
            o[x] = lv.byte[snap(clamp_light(static_cast<std::int32_t>(in[x])))];
    }
}

bool valid_levels(int levels) {
    return levels == 2 || levels == 4 || levels == 16;
}

} // namespace

std::span<const WaveformMode> waveform_modes() {
    return kModes;
}

Result<WaveformMode> find_waveform_mode(std::string_view text) {
    for (const WaveformMode& m : kModes)
        if (equal_ignoring_case(text, m.name) ||
            (text.size() == 1 && text[0] == static_cast<char>('0' + m.number)))
            return m;
    return Error{"unknown waveform mode '" + std::string(text) +
                 "' (0 INIT, 1 DU, 2 GC16, 3 GL16, 4 A2, 5 DU4)"};
}

Result<Dither> parse_dither(std::string_view name) {
    for (Dither d : {Dither::FloydSteinberg, Dither::Atkinson, Dither::Ordered, Dither::None})
        if (equal_ignoring_case(name, dither_name(d)))
            return d;
    return Error{"unknown dither '" + std::string(name) + "' (fs, atkinson, ordered, none)"};
}

const char* dither_name(Dither d) {
    switch (d) {
    case Dither::FloydSteinberg:
        return "fs";
    case Dither::Atkinson:
        return "atkinson";
    case Dither::Ordered:
        return "ordered";
    case Dither::None:
        return "none";
    }
    return "?";
}

std::uint8_t level_byte(unsigned k, unsigned levels) {
    const int bits = std::countr_zero(levels);
    unsigned v = 0;
    for (int shift = 8 - bits; shift > -bits; shift -= bits)
        v |= shift >= 0 ? k << shift : k >> -shift;
    return static_cast<std::uint8_t>(v);
}

std::uint8_t panel_rendering(std::uint8_t v, unsigned levels) {
    return level_byte(unsigned{v} >> (8 - std::countr_zero(levels)), levels);
}

namespace {

Result<PanelPicture> quantize_rows(LightRows& p, const Tone& tone, int levels, Dither d) {
    if (!valid_levels(levels))
        return Error{"gray levels must be 2, 4 or 16, not " + std::to_string(levels)};
    const Levels lv(static_cast<unsigned>(levels), tone);
    PanelPicture out;
    out.levels = levels;
    out.bytes = GrayPicture(p.width(), p.height());
    std::uint8_t* o = out.bytes.pixels.data();
    switch (d) {
    case Dither::FloydSteinberg:
        floyd_steinberg(p, lv, o);
        break;
    case Dither::Atkinson:
        atkinson(p, lv, o);
        break;
    case Dither::Ordered:
        ordered(p, lv, o);
        break;
    case Dither::None:
        nearest_code(p, lv, o, tone);
        break;
    }
    return out;
}

Result<PanelPicture> for_mode(LightRows& p, const Tone& tone, const WaveformMode& mode, Dither d) {
    if (mode.levels == 0) {
        PanelPicture white;
        white.bytes = GrayPicture(p.width(), p.height(), 255);
        return white;
    }
    return quantize_rows(p, tone, mode.levels, d);
}

} // namespace

Result<PanelPicture> quantize(const LinearPicture& p, const Tone& tone, int levels, Dither d) {
    LightRows rows(p);
    return quantize_rows(rows, tone, levels, d);
}

Result<PanelPicture> quantize(const GrayPicture& p, const Tone& tone, int levels, Dither d) {
    LightRows rows(p, tone);
    return quantize_rows(rows, tone, levels, d);
}

Result<PanelPicture> quantize_for_mode(const LinearPicture& p, const Tone& tone,
                                       const WaveformMode& mode, Dither d) {
    LightRows rows(p);
    return for_mode(rows, tone, mode, d);
}

Result<PanelPicture> quantize_for_mode(const GrayPicture& p, const Tone& tone,
                                       const WaveformMode& mode, Dither d) {
    LightRows rows(p, tone);
    return for_mode(rows, tone, mode, d);
}

} // namespace vx3260::picture
