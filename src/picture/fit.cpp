// Scaling in light with integer weights: the filter positions are exact
// rationals, so every architecture builds the same weights and the same
// picture. A triangle has no negative lobe, hence no halo for the dither to
// draw around edges.
#include "vx3260/picture/fit.h"

#include <algorithm>
#include <cstdlib>
#include <string>

#include "text.h"

namespace vx3260::picture {

namespace {

constexpr int kWeightBits = 24;
constexpr std::int64_t kWeightOne = std::int64_t{1} << kWeightBits;

// Weights of one axis: output i takes source[first[i] + j] x weight[start[i] + j]
// for j < count[i], in units of 2^-24 that add up to exactly one (fine enough for
// a shrink by thousands).
struct Taps {
    std::vector<std::uint32_t> first;
    std::vector<std::uint32_t> count;
    std::vector<std::size_t> start;
    std::vector<std::int32_t> weight;
};

// n source samples, from offset `off`, onto dn outputs. With M = max(n, dn),
// the triangle of radius M / dn source samples centred on output i's centre
// ((2i + 1) n / dn - 1) / 2 gives sample j the weight 2M - |2 j dn - (2i + 1) n
// + dn|, scaled by 2 dn: all integers. Samples past the ends are left out and
// the rest renormalised.
Taps make_taps(std::uint32_t n, std::uint32_t off, std::uint32_t dn) {
    Taps t;
    t.first.resize(dn);
    t.count.resize(dn);
    t.start.resize(dn);
    const std::int64_t N = n, D = dn, M = std::max(N, D);
    std::vector<std::int64_t> raw;
    for (std::int64_t i = 0; i < D; ++i) {
        const std::int64_t centre2 = (2 * i + 1) * N - D; // 2 D x centre
        // Samples within the radius: |2 j D - centre2| < 2 M.
        std::int64_t lo = (centre2 - 2 * M) / (2 * D) - 1;
        std::int64_t hi = (centre2 + 2 * M) / (2 * D) + 1;
        lo = std::max<std::int64_t>(lo, 0);
        hi = std::min<std::int64_t>(hi, N - 1);
        raw.clear();
        std::int64_t sum = 0, j0 = -1;
        for (std::int64_t j = lo; j <= hi; ++j) {
            const std::int64_t w = 2 * M - std::llabs(2 * j * D - centre2);
            if (w <= 0) {
                if (j0 >= 0)
                    break;
                continue;
            }
            if (j0 < 0)
                j0 = j;
            raw.push_back(w);
            sum += w;
        }
        // Rounded shares, then the rounding remainder to the largest weight.
        t.first[static_cast<std::size_t>(i)] = static_cast<std::uint32_t>(off + j0);
        t.count[static_cast<std::size_t>(i)] = static_cast<std::uint32_t>(raw.size());
        t.start[static_cast<std::size_t>(i)] = t.weight.size();
        std::int64_t given = 0;
        std::size_t largest = 0;
        for (std::size_t k = 0; k < raw.size(); ++k) {
            const std::int64_t q = (2 * raw[k] * kWeightOne + sum) / (2 * sum);
            t.weight.push_back(static_cast<std::int32_t>(q));
            given += q;
            if (raw[k] > raw[largest])
                largest = k;
        }
        t.weight[t.start[static_cast<std::size_t>(i)] + largest] +=
            static_cast<std::int32_t>(kWeightOne - given);
    }
    return t;
}

// The crop (cx, cy, cw, ch) of the gray source, in light, scaled to dw x dh,
// written into `out` at (ox, oy).
void scale_into(const GrayPicture& src, const Tone& tone, std::uint32_t cx, std::uint32_t cy,
                std::uint32_t cw, std::uint32_t ch, LinearPicture& out, std::uint32_t ox,
                std::uint32_t oy, std::uint32_t dw, std::uint32_t dh) {
    const auto& lin = tone.table();
    if (cw == dw && ch == dh) {
        for (std::uint32_t y = 0; y < dh; ++y) {
            const std::uint8_t* s = &src.pixels[std::size_t{cy + y} * src.width + cx];
            std::uint32_t* d = &out.pixels[std::size_t{oy + y} * out.width + ox];
            for (std::uint32_t x = 0; x < dw; ++x)
                d[x] = lin[s[x]];
        }
        return;
    }
    const Taps hx = make_taps(cw, cx, dw);
    const Taps vy = make_taps(ch, cy, dh);
    // Rows across first, only the source rows some output row reads.
    const std::uint32_t row0 = vy.first.front();
    const std::uint32_t row1 = vy.first.back() + vy.count.back();
    std::vector<std::uint32_t> across(std::size_t{row1 - row0} * dw);
    std::vector<std::uint32_t> lrow(src.width);
    for (std::uint32_t r = row0; r < row1; ++r) {
        const std::uint8_t* s = &src.pixels[std::size_t{r} * src.width];
        for (std::uint32_t x = cx; x < cx + cw; ++x)
            lrow[x] = lin[s[x]];
        std::uint32_t* a = &across[std::size_t{r - row0} * dw];
        for (std::uint32_t x = 0; x < dw; ++x) {
            const std::uint32_t* p = &lrow[hx.first[x]];
            const std::int32_t* w = &hx.weight[hx.start[x]];
            std::uint64_t acc = 0;
            for (std::uint32_t k = 0; k < hx.count[x]; ++k)
                acc += std::uint64_t{p[k]} * static_cast<std::uint32_t>(w[k]);
            a[x] = static_cast<std::uint32_t>((acc + (kWeightOne >> 1)) >> kWeightBits);
        }
    }
    std::vector<std::uint64_t> acc(dw);
    for (std::uint32_t y = 0; y < dh; ++y) {
        std::fill(acc.begin(), acc.end(), 0);
        const std::int32_t* w = &vy.weight[vy.start[y]];
        for (std::uint32_t k = 0; k < vy.count[y]; ++k) {
            const std::uint32_t* a = &across[std::size_t{vy.first[y] + k - row0} * dw];
            const std::uint64_t wk = static_cast<std::uint32_t>(w[k]);
            for (std::uint32_t x = 0; x < dw; ++x)
                acc[x] += a[x] * wk;
        }
        std::uint32_t* d = &out.pixels[std::size_t{oy + y} * out.width + ox];
        for (std::uint32_t x = 0; x < dw; ++x)
            d[x] = static_cast<std::uint32_t>((acc[x] + (kWeightOne >> 1)) >> kWeightBits);
    }
}

// round(a x b / c), at least 1.
std::uint32_t scaled_side(std::uint64_t a, std::uint64_t b, std::uint64_t c) {
    return static_cast<std::uint32_t>(std::max<std::uint64_t>(1, (2 * a * b + c) / (2 * c)));
}

} // namespace

Result<Fit> parse_fit(std::string_view name) {
    for (Fit f : {Fit::contain, Fit::cover, Fit::stretch, Fit::none})
        if (equal_ignoring_case(name, fit_name(f)))
            return f;
    return Error{"unknown fit '" + std::string(name) + "' (contain, cover, stretch, none)"};
}

const char* fit_name(Fit f) {
    switch (f) {
    case Fit::contain:
        return "contain";
    case Fit::cover:
        return "cover";
    case Fit::stretch:
        return "stretch";
    case Fit::none:
        return "none";
    }
    return "?";
}

ScaleNeed scale_needed(std::uint32_t w, std::uint32_t h, std::uint32_t box_w, std::uint32_t box_h,
                       Fit fit) {
    if (fit == Fit::none || w == 0 || h == 0)
        return {1, 1};
    // box_w / w against box_h / h: the smaller for contain, else the larger.
    const bool width_smaller = std::uint64_t{box_w} * h <= std::uint64_t{box_h} * w;
    const bool use_width = fit == Fit::contain ? width_smaller : !width_smaller;
    return use_width ? ScaleNeed{box_w, w} : ScaleNeed{box_h, h};
}

LinearPicture fit(const GrayPicture& src, const Tone& tone, std::uint32_t box_w,
                  std::uint32_t box_h, Fit fit, std::uint8_t background) {
    LinearPicture out(box_w, box_h, tone.linear(background));
    if (src.empty() || box_w == 0 || box_h == 0)
        return out;
    const std::uint64_t sw = src.width, sh = src.height;
    switch (fit) {
    case Fit::stretch:
        scale_into(src, tone, 0, 0, src.width, src.height, out, 0, 0, box_w, box_h);
        break;
    case Fit::contain: {
        std::uint32_t dw = box_w, dh = box_h;
        if (sw * box_h <= sh * box_w)
            dw = std::min(box_w, scaled_side(sw, box_h, sh));
        else
            dh = std::min(box_h, scaled_side(sh, box_w, sw));
        scale_into(src, tone, 0, 0, src.width, src.height, out, (box_w - dw) / 2, (box_h - dh) / 2,
                   dw, dh);
        break;
    }
    case Fit::cover: {
        std::uint32_t cw = src.width, ch = src.height;
        if (sw * box_h > sh * box_w)
            cw = std::min(src.width, scaled_side(sh, box_w, box_h));
        else
            ch = std::min(src.height, scaled_side(sw, box_h, box_w));
        scale_into(src, tone, (src.width - cw) / 2, (src.height - ch) / 2, cw, ch, out, 0, 0, box_w,
                   box_h);
        break;
    }
    case Fit::none: {
        const std::uint32_t w = std::min(src.width, box_w), h = std::min(src.height, box_h);
        scale_into(src, tone, (src.width - w) / 2, (src.height - h) / 2, w, h, out, (box_w - w) / 2,
                   (box_h - h) / 2, w, h);
        break;
    }
    }
    return out;
}

} // namespace vx3260::picture
