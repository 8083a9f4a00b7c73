// show and clear: a picture (or white) on the panel, or a preview of it.
#include <chrono>
#include <string>
#include <unistd.h>
#include <vector>

#include "commands.h"
#include "discovery.h"
#include "files.h"
#include "numbers.h"
#include "progress.h"
#include "vx3260/picture/decode.h"
#include "vx3260/picture/preview.h"

namespace vx3260::cli {

namespace {

namespace pic = vx3260::picture;

template <class T> T usage_value(pic::Result<T> r, const std::string& option) {
    if (!r)
        fail(status::usage, option + ": " + r.error());
    return std::move(r).value();
}

std::string size_text(std::uint32_t w, std::uint32_t h) {
    return std::to_string(w) + "x" + std::to_string(h);
}

bool lies_on(const device::Area& a, std::uint32_t w, std::uint32_t h) {
    return std::uint64_t{a.x} + a.width <= w && std::uint64_t{a.y} + a.height <= h;
}

std::string area_text(const device::Area& a) {
    return size_text(a.width, a.height) + " at " + std::to_string(a.x) + "," + std::to_string(a.y);
}

std::string mode_text(const pic::WaveformMode& m) {
    return std::string(m.name) + " (mode " + std::to_string(m.number) + ")";
}

void check(const device::Result& r, const std::string& node) {
    if (!r.ok())
        fail(status::failed, node + ": " + r.message());
}

// The controller and its panel size.
Controller controller_with_panel(const DeviceOptions& d) {
    Controller c = find_controller(d);
    const auto info = c.connection.system_info();
    check(info.result, c.node);
    if (!info.value.panel_drivable())
        fail(status::failed, c.node + ": the controller reports a panel of " +
                                 size_text(info.value.width, info.value.height) +
                                 " pixels, which no controller of this family drives (at most " +
                                 std::to_string(device::kMaxPanelSide) + " a side)");
    return c;
}

// Loads the picture into `area` and refreshes it: the whole of it reaches
// the panel, or nothing is refreshed.
long long load_and_refresh(Controller& c, const device::Area& area,
                           const std::vector<std::uint8_t>& pixels, int mode, bool refresh) {
    HoldStopSignals hold;
    const auto start = std::chrono::steady_clock::now();
    ProgressBar bar("load");
    const auto loaded = c.connection.load_image_area(area, pixels, bar.callback());
    bar.finish();
    check(loaded, c.node);
    if (refresh)
        check(c.connection.refresh(area, static_cast<std::uint32_t>(mode)), c.node);
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 start)
        .count();
}

// The picture of `file` rendered for the box.
pic::Result<pic::PanelPicture> render_into(const device::Area& box, pic::RenderOptions& ro,
                                           const std::string& file) {
    ro.width = box.width;
    ro.height = box.height;
    if (auto r = pic::check(ro); !r)
        fail(status::usage, r.error());
    auto p = pic::render_file(file, ro);
    if (!p)
        fail(status::failed, p.error());
    return p;
}

} // namespace

int run_show(const ShowOptions& o) {
    pic::RenderOptions ro;
    ro.fit = usage_value(pic::parse_fit(o.fit), "--fit");
    ro.dither = usage_value(pic::parse_dither(o.dither), "--dither");
    const pic::WaveformMode mode = usage_value(pic::find_waveform_mode(o.mode), "--mode");
    ro.mode = mode.number;
    ro.background = static_cast<std::uint8_t>(o.background);
    ro.transform = {o.rotate, o.mirror, o.flip};
    ro.gamma = o.gamma;
    std::optional<device::Area> area;
    if (o.area) {
        area = parse_area(*o.area);
        if (!area)
            fail(status::usage, "--area: '" + *o.area +
                                    "' is not X,Y,W,H (W and H at least 1; decimal or 0x hex)");
    }
    // Everything but the box is known now: a wrong option stops here,
    // before any device is asked.
    ro.width = ro.height = 1;
    if (auto r = pic::check(ro); !r)
        fail(status::usage, r.error());
    if (o.file == "-" && ::isatty(STDIN_FILENO) == 1)
        fail(status::usage, "standard input is a terminal; name a FILE or pipe a picture in");
    const std::string describe = std::string(mode.name) + ", dither " + pic::dither_name(ro.dither);

    if (o.out) {
        const std::string panel_text = o.panel.value_or("1600x1200");
        const auto panel = parse_size(panel_text);
        if (!panel)
            fail(status::usage, "--panel: '" + panel_text + "' is not WxH (for example 1600x1200)");
        const device::Area box = area.value_or(device::Area{0, 0, panel->first, panel->second});
        if (!lies_on(box, panel->first, panel->second))
            fail(status::usage, "--area " + area_text(box) + " does not lie on the " +
                                    size_text(panel->first, panel->second) + " panel");
        const auto p = render_into(box, ro, o.file);
        if (auto w = pic::write_preview(*o.out, *p); !w)
            fail(status::failed, w.error());
        note(*o.out + ": what the panel shows of " + (o.file == "-" ? "standard input" : o.file) +
             ", " + size_text(box.width, box.height) + ", " + describe);
        return status::ok;
    }

    Controller c = controller_with_panel(o.device);
    const auto& info = *c.connection.known_system_info();
    const device::Area box = area.value_or(device::Area{0, 0, info.width, info.height});
    if (!lies_on(box, info.width, info.height))
        fail(status::usage, "--area " + area_text(box) + " does not lie on the " +
                                size_text(info.width, info.height) + " panel of " + c.node);
    const auto p = render_into(box, ro, o.file);
    const long long ms = load_and_refresh(c, box, p->bytes.pixels, mode.number, !o.no_refresh);
    note((o.file == "-" ? std::string("standard input") : o.file) + " " +
         (o.no_refresh ? "loaded (not refreshed)" : "shown") + " on " + c.node + ": " +
         area_text(box) + ", " + describe + "; " + std::to_string(p->bytes.pixels.size()) +
         " bytes in " + std::to_string(ms) + " ms");
    return status::ok;
}

int run_clear(const DeviceOptions& d, const std::string& mode_name) {
    const pic::WaveformMode mode = usage_value(pic::find_waveform_mode(mode_name), "--mode");
    Controller c = controller_with_panel(d);
    const auto& info = *c.connection.known_system_info();
    const device::Area whole{0, 0, info.width, info.height};
    // White goes to the image buffer too, so that it holds what the panel
    // shows whatever the mode.
    const std::vector<std::uint8_t> white(std::size_t{info.width} * info.height, 255);
    const long long ms = load_and_refresh(c, whole, white, mode.number, true);
    note("cleared the " + size_text(info.width, info.height) + " panel of " + c.node + " with " +
         mode_text(mode) + " in " + std::to_string(ms) + " ms");
    return status::ok;
}

} // namespace vx3260::cli
