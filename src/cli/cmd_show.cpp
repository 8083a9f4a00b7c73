// show and clear: a picture (or white) on the panel, or a preview of it.
#include <CLI/CLI.hpp>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <vector>

#include "commands.h"
#include "discovery.h"
#include "files.h"
#include "numbers.h"
#include "progress.h"
#include "show_page.h"
#include "vx3260/graypng.h"
#include "vx3260/picture/decode.h"
#include "vx3260/picture/preview.h"
#include "vx3260/picture/tone.h"
#include "vx3260/common/unique_fd.h"

namespace vx3260::cli {

namespace {

namespace pic = vx3260::picture;

// CLI11 writes into these members while the line is parsed, so a default here stands for an option
// that was not given. The optional members keep "not given" apart from a given text; their
// contents are parsed later, in rendering_of and preview_panel.
struct ShowOptions {
    DeviceOptions device;
    std::string file;
    std::string fit = "contain";
    unsigned background = 255;
    int rotate = 0;
    bool mirror = false;
    bool flip = false;
    std::string dither = "fs";
    double gamma = 2.2;
    std::string mode = "GC16";
    std::optional<std::string> area;
    bool no_refresh = false;
    std::optional<std::string> out;
    // Accepted only along with --out; left out, preview_panel takes 1600x1200.
    std::optional<std::string> panel; // size of the preview without a device
    PageOptions page;                 // when FILE is a web page
};

// The mode here may be INIT, number 0, which rendering_of refuses for show.
struct ClearOptions {
    DeviceOptions device;
    std::string mode = "INIT";
};

// Unwraps a parsed option, or ends the command with the usage status and a line that starts with
// the option's name. value() is reached only when r holds one, because fail does not return.
template <class T> T usage_value(pic::Result<T> r, const std::string& option) {
    if (!r)
        fail(status::usage, option + ": " + r.error());
    return std::move(r).value();
}

std::string size_text(std::uint32_t w, std::uint32_t h) {
    return std::to_string(w) + "x" + std::to_string(h);
}

// The sums are made in 64 bits, so that an offset near the 32-bit limit cannot wrap round and seem
// to fit. The far edge may touch the panel's edge: x 1200 with width 400 lies on a panel 1600
// wide, x 1201 does not.
bool lies_on(const device::Area& a, std::uint32_t w, std::uint32_t h) {
    return std::uint64_t{a.x} + a.width <= w && std::uint64_t{a.y} + a.height <= h;
}

std::string area_text(const device::Area& a) {
    return size_text(a.width, a.height) + " at " + std::to_string(a.x) + "," + std::to_string(a.y);
}

std::string mode_text(const pic::WaveformMode& m) {
    return std::string(m.name) + " (mode " + std::to_string(m.number) + ")";
}

// Leaves with the failed status and the node's name in the line, so code after a call may count on
// the request having succeeded.
void check(const device::Result& r, const std::string& node) {
    if (!r.ok())
        fail(status::failed, node + ": " + r.message());
}

// The controller and its panel size.
Controller controller_with_panel(const DeviceOptions& d) {
    Controller c = find_controller(d);
    // show_on_panel and run_clear take the panel size from known_system_info() afterwards without
    // asking again, so this request must be made and checked before they go on.
    const auto info = c.connection.system_info();
    check(info.result, c.node);
    // Checked before the size is used: callers derive the box from it, and run_clear a buffer of
    // width times height bytes.
    if (!info.value.panel_drivable())
        fail(status::failed, c.node + ": the controller reports a panel of " +
                                 size_text(info.value.width, info.value.height) +
                                 " pixels, which no controller of this family drives (at most " +
                                 std::to_string(device::kMaxPanelSide) + " a side)");
    return c;
}

// Loads the picture into `area` and refreshes it: the whole of it reaches
// the panel, or nothing is refreshed. A stop signal waits until then, and
// the line it leaves says how far the panel got.
long long load_and_refresh(Controller& c, const device::Area& area,
                           const std::vector<std::uint8_t>& pixels, int mode, bool refresh,
                           const std::string& what) {
    // Declared first and so destroyed last: it covers the load, the refresh and the failures of
    // both.
    HoldStopSignals hold;
    // Each done() line is set once the step it tells of has succeeded. Whatever interrupts the
    // next step then finds the line for the state reached so far, so the calls must keep their
    // places between the checks.
    hold.done("nothing of " + what + " loaded on " + c.node);
    const auto start = std::chrono::steady_clock::now();
    ProgressBar bar("load");
    const auto loaded = c.connection.load_image_area(area, pixels, bar.callback());
    // Comes before the check, which does not return on a failed load; the bar is ended in that
    // case too.
    bar.finish();
    check(loaded, c.node);
    hold.done(what + " loaded on " + c.node + ", not refreshed");
    // Without a refresh the "not refreshed" line stays the last one, and the time returned is that
    // of the load alone.
    if (refresh) {
        check(c.connection.refresh(area, static_cast<std::uint32_t>(mode)), c.node);
        hold.done(what + " loaded and refreshed on " + c.node);
    }
    // Whole milliseconds, cut off and not rounded: 1999.6 gives 1999. The steady clock keeps the
    // figure right when the system time is set meanwhile.
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 start)
        .count();
}

// A picture opened before any device is asked: standard input, or a regular
// file (opened without blocking, so that a FIFO or a device cannot stall or
// feed it; its type checked on the descriptor).
class PictureFile {
  public:
    // For "-" nothing is opened and owned_ stays empty, which render_into reads as standard input.
    // name_ is what messages call the picture.
    explicit PictureFile(const std::string& file) : name_(file == "-" ? "standard input" : file) {
        if (file == "-")
            return;
        int fd = -1;
        do
            fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
        while (fd < 0 && errno == EINTR);
        if (fd < 0)
            fail(status::failed, name_ + ": " + std::generic_category().message(errno));
        // Handed over before the checks below: when one of them throws, the member already owns
        // the descriptor and closes it.
        owned_.reset(fd);
        // Asked of the open descriptor and not of the path, so the answer is about the very file
        // that will be decoded, even if the path is replaced in between.
        struct stat st {};
        if (::fstat(fd, &st) != 0)
            fail(status::failed, name_ + ": " + std::generic_category().message(errno));
        // Opening a directory read-only succeeds, so it gets this far; it is tested first to have
        // a clearer message than the one for other non-regular files.
        if (S_ISDIR(st.st_mode))
            fail(status::failed, name_ + ": is a directory");
        if (!S_ISREG(st.st_mode))
            fail(status::failed, name_ + ": not a regular file");
    }
    const std::string& name() const { return name_; }

    // The picture rendered for the box.
    pic::PanelPicture render_into(const device::Area& box, pic::RenderOptions& ro) const {
        // Replaces the 1 by 1 size that rendering_of left in the caller's options. It has to
        // happen before decode_options_for, which derives the decoder's settings from them.
        ro.width = box.width;
        ro.height = box.height;
        // rendering_of ran this check with a box of 1 by 1; now the real size is judged too. A
        // refusal still counts as wrong usage, while decoding and rendering errors below count as
        // failures.
        if (auto r = pic::check(ro); !r)
            fail(status::usage, r.error());
        // What is read from a pipe cannot be read again, so a picture from standard input can be
        // rendered once; both callers do just that.
        const int fd = owned_ ? owned_.get() : STDIN_FILENO;
        auto d = pic::decode_fd(fd, name_, pic::decode_options_for(ro));
        if (!d)
            fail(status::failed, d.error());
        auto p = pic::render(d->picture, ro);
        if (!p)
            fail(status::failed, name_ + ": " + p.error());
        return std::move(p).value();
    }

  private:
    std::string name_;
    unique_fd owned_; // none for standard input
};

// What show shows: a picture file, or a web page rendered at the size of
// the box. Either is opened (the browser started) when this is made.
class Source {
  public:
    // Exactly one of page_ and file_ is set here. name() and render_into() depend on it: they test
    // page_ and otherwise dereference file_ without a test.
    explicit Source(const ShowOptions& o) {
        if (web::is_page_address(o.file))
            page_.emplace(o.page, o.file);
        else
            file_.emplace(o.file);
    }
    const std::string& name() const { return page_ ? page_->name() : file_->name(); }
    // Both branches take ro as changeable; for a file, the box size is written into it.
    pic::PanelPicture render_into(const device::Area& box, pic::RenderOptions& ro) {
        return page_ ? page_->render_into(box.width, box.height, ro) : file_->render_into(box, ro);
    }

  private:
    std::optional<PictureFile> file_;
    std::optional<PageSource> page_;
};

// Lowers the letters of s only, so `end` must be given in lower case: "A.PNG" ends with ".png",
// but no name would end with ".PNG". Only A to Z are folded, whatever the locale.
bool ends_with_any_case(const std::string& s, const std::string& end) {
    // Keeps the index below from wrapping: the sizes are unsigned.
    if (s.size() < end.size())
        return false;
    for (std::size_t i = 0; i < end.size(); ++i) {
        char c = s[s.size() - end.size() + i];
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
        if (c != end[i])
            return false;
    }
    return true;
}

// The whole panel as the controller shows it after refreshing `area` of a
// white one.
pic::PanelPicture on_white_panel(const pic::PanelPicture& p, const device::Area& area,
                                 std::uint32_t w, std::uint32_t h) {
    // A picture that covers the panel needs no surround and is returned as it is.
    if (area.x == 0 && area.y == 0 && area.width == w && area.height == h)
        return p;
    pic::PanelPicture whole;
    // The levels of the rendered picture are kept for the whole panel, though white is added
    // around it.
    whole.levels = p.levels;
    whole.bytes = pic::GrayPicture(w, h);
    std::fill(whole.bytes.pixels.begin(), whole.bytes.pixels.end(), std::uint8_t{255});
    // Copies row by row, since the two pictures have different row lengths. On a 1600 wide panel
    // with a 400 wide area at 100,50, row 2 goes from offset 800 to (50 + 2) * 1600 + 100 = 83300.
    // The area must lie on the panel and p must have exactly its size, or the offsets leave the
    // buffers; show_preview checks the first with lies_on.
    for (std::uint32_t y = 0; y < area.height; ++y)
        std::copy_n(&p.bytes.pixels[std::size_t{y} * area.width], area.width,
                    &whole.bytes.pixels[std::size_t{area.y + y} * w + area.x]);
    return whole;
}

// The preview as PNG on standard output: encoded in memory by the same
// writer as a .png preview, then written out whole.
void preview_to_stdout(const pic::PanelPicture& p) {
    std::string png;
    // An encoding error ends the command here, before a byte has been written.
    if (auto e = vx3260::graypng::encode(p.bytes.pixels, p.bytes.width, p.bytes.height, png); !e)
        fail(status::failed, "standard output: " + e.error());
    write_output("-", std::span(reinterpret_cast<const std::uint8_t*>(png.data()), png.size()));
}

// What the options ask of the picture. Everything but the box is known
// from the command line alone.
struct Rendering {
    // Its width and height are 1 until render_into sets the box.
    pic::RenderOptions ro;
    pic::WaveformMode mode;
    // Empty means the whole panel, whose size is learned later from --panel or the controller.
    std::optional<device::Area> area;
    std::string describe; // "GC16, dither fs"
};

// The options read and checked: a wrong one stops here (status 2), before
// any file or device is looked at.
Rendering rendering_of(const ShowOptions& o) {
    Rendering r;
    pic::RenderOptions& ro = r.ro;
    ro.fit = usage_value(pic::parse_fit(o.fit), "--fit");
    ro.dither = usage_value(pic::parse_dither(o.dither), "--dither");
    r.mode = usage_value(pic::find_waveform_mode(o.mode), "--mode");
    // Tested by number, so that the mode is refused whether it was given as 0 or as INIT.
    if (r.mode.number == 0)
        fail(status::usage, "--mode: INIT clears the panel to white and shows no picture; to "
                            "clear it: vx3260 clear");
    ro.mode = r.mode.number;
    // Loses nothing: the option's range check in setup_show lets only 0 to 255 through.
    ro.background = static_cast<std::uint8_t>(o.background);
    ro.transform = {o.rotate, o.mirror, o.flip};
    ro.gamma = o.gamma;
    // The tone is made only to have gamma judged and is then dropped; what rendering uses is
    // ro.gamma.
    if (auto t = pic::Tone::make(o.gamma); !t) {
        std::string m = t.error();
        // The error may itself start with "gamma "; that word is cut so that the line does not
        // name it twice after "--gamma: ".
        if (m.rfind("gamma ", 0) == 0)
            m.erase(0, 6);
        fail(status::usage, "--gamma: " + m);
    }
    // Only the form is judged here. Whether the rectangle lies on the panel has to wait until the
    // panel's size is known, in show_preview or show_on_panel.
    if (o.area) {
        r.area = parse_area(*o.area);
        if (!r.area)
            fail(status::usage, "--area: '" + *o.area +
                                    "' is not X,Y,W,H (W and H at least 1; decimal or 0x hex)");
    }
    // The box is still unknown, and check wants a size. With 1 by 1 it can judge the other options
    // now, before a file is opened.
    ro.width = ro.height = 1;
    if (auto c = pic::check(ro); !c)
        fail(status::usage, c.error());
    check_page_options(o.page, o.file);
    // Without this the command would sit waiting for a picture to be typed at the keyboard.
    if (o.file == "-" && ::isatty(STDIN_FILENO) == 1)
        fail(status::usage, "standard input is a terminal; name a FILE or pipe a picture in");
    r.describe = std::string(r.mode.name) + ", dither " + pic::dither_name(ro.dither);
    return r;
}

// The panel size of --panel, checked.
std::pair<std::uint32_t, std::uint32_t> preview_panel(const ShowOptions& o) {
    const std::string panel_text = o.panel.value_or("1600x1200");
    const auto panel = parse_size(panel_text);
    if (!panel)
        fail(status::usage, "--panel: '" + panel_text + "' is not WxH (for example 1600x1200)");
    // The same limit that controller_with_panel sets for a real panel, so a preview is not made
    // for a size that could not be shown. A side of exactly kMaxPanelSide passes. It also bounds
    // the buffer that on_white_panel allocates.
    if (panel->first > device::kMaxPanelSide || panel->second > device::kMaxPanelSide)
        fail(status::usage, "--panel: " + size_text(panel->first, panel->second) +
                                " is more than the " + std::to_string(device::kMaxPanelSide) +
                                " pixels a side that a controller of this family drives");
    return *panel;
}

// show --out: what the panel would show, written to a file or standard
// output, without any device.
int show_preview(const ShowOptions& o, Rendering& r) {
    // Dereferenced without a test: run_show comes here only when --out was given.
    const std::string& out = *o.out;
    const bool to_stdout = out == "-";
    // The name is judged before anything is rendered, so a wrong ending costs no work. Capitals
    // are fine, as in OUT.PNG.
    if (!to_stdout && !ends_with_any_case(out, ".png") && !ends_with_any_case(out, ".pgm"))
        fail(status::usage, "--out: '" + out +
                                "' ends in neither .png nor .pgm (- writes PNG to standard "
                                "output)");
    if (to_stdout && ::isatty(STDOUT_FILENO) == 1)
        fail(status::usage, "--out -: standard output is a terminal; send the PNG to a file "
                            "or a pipe");
    const auto [width, height] = preview_panel(o);
    const device::Area box = r.area.value_or(device::Area{0, 0, width, height});
    // Can fail only with --area, since the default box is the panel itself.
    if (!lies_on(box, width, height))
        fail(status::usage, "--area " + area_text(box) + " does not lie on the " +
                                size_text(width, height) + " panel");
    // Opened after the output name, the panel size and the box have passed, because for a web page
    // this already starts the browser.
    Source picture(o);
    const pic::PanelPicture whole =
        on_white_panel(picture.render_into(box, r.ro), box, width, height);
    if (to_stdout) {
        preview_to_stdout(whole);
    } else if (auto w = pic::write_preview(out, whole); !w) {
        fail(status::failed, w.error());
    }
    // For instance "out.png: what the panel shows of a.jpg, 1600x1200, GC16, dither fs"; with
    // --area the rectangle is named after the size.
    note((to_stdout ? std::string("standard output") : out) + ": what the panel shows of " +
         picture.name() + ", " + size_text(width, height) +
         (r.area ? " (in " + area_text(box) + ", white around)" : std::string()) + ", " +
         r.describe);
    return status::ok;
}

// show: the picture loaded into the controller and refreshed.
int show_on_panel(const ShowOptions& o, Rendering& r) {
    // The picture must open before a controller is looked for: a missing
    // file is named, whatever is attached.
    Source picture(o);
    // Holds for a stop while the controller is looked for or the picture rendered. From
    // load_and_refresh on, the lines set there tell how far things got.
    note_stops("nothing of the picture " + picture.name() + " sent to the panel");
    Controller c = controller_with_panel(o.device);
    const auto& info = *c.connection.known_system_info();
    const device::Area box = r.area.value_or(device::Area{0, 0, info.width, info.height});
    // A usage error that can only be found now, once the controller has told its panel size.
    if (!lies_on(box, info.width, info.height))
        fail(status::usage, "--area " + area_text(box) + " does not lie on the " +
                                size_text(info.width, info.height) + " panel of " + c.node);
    // Rendered completely before loading begins: a picture that cannot be decoded leaves the
    // controller's buffer and the panel as they were. The time reported below therefore leaves
    // decoding out.
    const pic::PanelPicture p = picture.render_into(box, r.ro);
    const long long ms = load_and_refresh(c, box, p.bytes.pixels, r.mode.number, !o.no_refresh,
                                          "the picture " + picture.name());
    note(picture.name() + " " + (o.no_refresh ? "loaded (not refreshed)" : "shown") + " on " +
         c.node + ": " + area_text(box) + ", " + r.describe + "; " +
         std::to_string(p.bytes.pixels.size()) + " bytes in " + std::to_string(ms) + " ms");
    return status::ok;
}

// The options are checked the same way for both paths; then --out alone decides between a preview,
// which looks for no controller, and the panel. r is not const because rendering writes the box
// size into it.
int run_show(const ShowOptions& o) {
    Rendering r = rendering_of(o);
    return o.out ? show_preview(o, r) : show_on_panel(o, r);
}

// The mode is parsed before a controller is looked for, so a wrong name is reported whatever is
// attached. Any mode that find_waveform_mode accepts will do, not just INIT.
int run_clear(const DeviceOptions& d, const std::string& mode_name) {
    const pic::WaveformMode mode = usage_value(pic::find_waveform_mode(mode_name), "--mode");
    Controller c = controller_with_panel(d);
    const auto& info = *c.connection.known_system_info();
    const device::Area whole{0, 0, info.width, info.height};
    // White goes to the image buffer too, so that it holds what the panel
    // shows whatever the mode.
    const std::vector<std::uint8_t> white(std::size_t{info.width} * info.height, 255);
    const long long ms = load_and_refresh(c, whole, white, mode.number, true, "white");
    note("cleared the " + size_text(info.width, info.height) + " panel of " + c.node + " with " +
         mode_text(mode) + " in " + std::to_string(ms) + " ms");
    return status::ok;
}

} // namespace

// Only declares options; no work is done while the line is parsed. The options live in a
// shared_ptr because CLI11 keeps references to the members, which must stay valid after this
// function has returned.
void setup_show(CLI::App& app, Run& run) {
    auto o = std::make_shared<ShowOptions>();
    auto* show = app.add_subcommand("show", "Put a picture (PNG, JPEG, WebP, TIFF, GIF, BMP, "
                                            "PBM/PGM/PPM) or a web page on the panel, or preview "
                                            "it with --out");
    add_device_options(*show, o->device);
    show->add_option("FILE", o->file,
                     "The picture; - reads standard input. A web page: http://, https://, "
                     "file:// or a .html file, rendered at the panel's (or the area's) size")
        ->required();
    show->add_option("--fit", o->fit, "contain (default), cover, stretch or none");
    show->add_option("--background", o->background,
                     "Gray around and under the picture, 0 black to 255 white (default 255)")
        ->check(CLI::Range(0, 255));
    // Any other angle is refused during parsing, so rendering_of passes the value on without a
    // test of its own.
    show->add_option("--rotate", o->rotate, "Turn clockwise by 0, 90, 180 or 270 degrees")
        ->check(CLI::IsMember({0, 90, 180, 270}));
    show->add_flag("--mirror", o->mirror, "Mirror left to right (after turning)");
    show->add_flag("--flip", o->flip, "Flip top to bottom (after mirroring)");
    show->add_option("--dither", o->dither,
                     "fs (Floyd-Steinberg, default), atkinson, "
                     "ordered or none");
    show->add_option("--gamma", o->gamma, "Gamma of the picture, 0.5 to 3.0 (default 2.2)");
    show->add_option("--mode", o->mode,
                     "Waveform mode by number or name: 0 INIT, 1 DU, 2 GC16 (default), 3 GL16, "
                     "4 A2, 5 DU4");
    show->add_option("--area", o->area,
                     "X,Y,W,H: load and refresh only this rectangle of the panel");
    auto* no_refresh =
        show->add_flag("--no-refresh", o->no_refresh, "Load the picture, do not refresh");
    auto* out = show->add_option("--out", o->out,
                                 "Write what the panel would show to FILE.png or FILE.pgm, "
                                 "without any device");
    auto* panel =
        show->add_option("--panel", o->panel, "Panel size WxH for --out (default 1600x1200)");
    // --panel without --out is a usage error: with a device, the size comes from the controller.
    panel->needs(out);
    add_page_options(*show, o->page);
    out->excludes(no_refresh);
    // Found by name, so add_device_options must already have added --device and --force to this
    // subcommand; CLI11 throws for a name it does not know.
    out->excludes("--device");
    out->excludes("--force");
    // The outer callback runs at parse time and only stores the inner one. Each holds a copy of o,
    // which keeps the options alive until main calls run; `run` itself is held by reference and
    // must outlive the parse.
    show->callback([o, &run] { run = [o] { return run_show(*o); }; });
}

// Works as setup_show does: shared options, and a callback that only stores the work.
void setup_clear(CLI::App& app, Run& run) {
    auto o = std::make_shared<ClearOptions>();
    auto* clear = app.add_subcommand("clear", "Make the whole panel white");
    add_device_options(*clear, o->device);
    clear->add_option("--mode", o->mode, "Waveform mode (default INIT)");
    clear->callback([o, &run] { run = [o] { return run_clear(o->device, o->mode); }; });
}

} // namespace vx3260::cli
