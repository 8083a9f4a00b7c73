// vx3260: the controller from the shell. The command line is CLI11's; each
// command lives in a cmd_*.cpp file.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <exception>
#include <new>
#include <string>

#include "commands.h"
#include "guarded_main.h"

#ifndef VX_VERSION
#define VX_VERSION "unknown"
#endif

namespace vx3260::cli {

namespace {

void add_device_options(CLI::App* cmd, DeviceOptions& d) {
    cmd->add_option("-d,--device", d.device,
                    "The controller's SCSI generic node (default: the one controller attached)");
    cmd->add_flag("--force", d.force,
                  "Skip the safety checks: talk to a --device node that does not identify as a "
                  "controller; flash: allow the waveform block; mem: allow ranges past the "
                  "buffers");
}

void add_flash_options(CLI::App* cmd, FlashOptions& f) {
    add_device_options(cmd, f.device);
    cmd->add_option("--flash-size", f.flash_size,
                    "Size of the serial flash in bytes (default 0x400000, 4 MiB)");
}

// "vx3260 mem": the program and the command words before argv[end].
std::string command_path_of(const CLI::App& app, char** argv, int end) {
    std::string path = app.get_name();
    for (int i = 1; i < end; ++i)
        path += std::string(" ") + argv[i];
    return path;
}

// "vx3260 flash write": the command that the parser had reached.
std::string command_path(const CLI::App& app) {
    std::string path = app.get_name();
    const CLI::App* at = &app;
    for (bool deeper = true; deeper;) {
        deeper = false;
        for (const CLI::App* sub : at->get_subcommands({})) {
            if (sub->parsed() > 0) {
                path += " " + sub->get_name();
                at = sub;
                deeper = true;
                break;
            }
        }
    }
    return path;
}

// A word where a command is due that names none: CLI11 would only say that a
// command is required.
void check_command_words(const CLI::App& app, int argc, char** argv) {
    const CLI::App* at = &app;
    for (int i = 1; i < argc && argv[i][0] != '-'; ++i) {
        const auto subs = at->get_subcommands({});
        if (subs.empty())
            return;
        const CLI::App* next = nullptr;
        std::string names;
        for (const CLI::App* sub : subs) {
            if (!names.empty())
                names += ", ";
            names += sub->get_name();
            if (sub->get_name() == argv[i])
                next = sub;
        }
        if (!next)
            fail(status::usage, "unknown command '" + std::string(argv[i]) + "' (" + names +
                                    "; see " + command_path_of(app, argv, i) + " --help)");
        at = next;
    }
}

} // namespace

int main(int argc, char** argv) {
    CLI::App app{"vx3260: the VX3260 electronic-paper display controller from the shell.\n"
                 "Exit status: 0 success, 1 the device, a transfer or an input failed, 2 usage "
                 "error or refused, 3 no controller found.",
                 "vx3260"};
    app.set_version_flag("--version", VX_VERSION);
    app.require_subcommand(1);
    int code = status::ok;
    std::function<int()> action;

    bool json = false;
    auto* list = app.add_subcommand("list", "List the controllers attached, one line each");
    list->add_flag("--json", json, "Print a JSON array");
    list->callback([&] { action = [&] { return run_list(json); }; });

    DeviceOptions info_d;
    auto* info = app.add_subcommand(
        "info", "Print inquiry data, system information, registers and temperature");
    add_device_options(info, info_d);
    info->add_flag("--json", json, "Print a JSON record");
    info->callback([&] { action = [&] { return run_info(info_d, json); }; });

    ShowOptions show_o;
    auto* show = app.add_subcommand("show", "Put a picture on the panel (PNG, JPEG, WebP, TIFF, "
                                            "GIF, BMP, PBM/PGM/PPM), or preview it with --out");
    add_device_options(show, show_o.device);
    show->add_option("FILE", show_o.file, "The picture; - reads standard input")->required();
    show->add_option("--fit", show_o.fit, "contain (default), cover, stretch or none");
    show->add_option("--background", show_o.background,
                     "Gray around and under the picture, 0 black to 255 white (default 255)")
        ->check(CLI::Range(0, 255));
    show->add_option("--rotate", show_o.rotate, "Turn clockwise by 0, 90, 180 or 270 degrees")
        ->check(CLI::IsMember({0, 90, 180, 270}));
    show->add_flag("--mirror", show_o.mirror, "Mirror left to right (after turning)");
    show->add_flag("--flip", show_o.flip, "Flip top to bottom (after mirroring)");
    show->add_option("--dither", show_o.dither,
                     "fs (Floyd-Steinberg, default), atkinson, "
                     "ordered or none");
    show->add_option("--gamma", show_o.gamma, "Gamma of the picture, 0.5 to 3.0 (default 2.2)");
    show->add_option("--mode", show_o.mode,
                     "Waveform mode by number or name: 0 INIT, 1 DU, 2 GC16 (default), 3 GL16, "
                     "4 A2, 5 DU4");
    show->add_option("--area", show_o.area,
                     "X,Y,W,H: load and refresh only this rectangle of the panel");
    auto* no_refresh =
        show->add_flag("--no-refresh", show_o.no_refresh, "Load the picture, do not refresh");
    auto* out = show->add_option("--out", show_o.out,
                                 "Write what the panel would show to FILE.png or FILE.pgm, "
                                 "without any device");
    auto* panel =
        show->add_option("--panel", show_o.panel, "Panel size WxH for --out (default 1600x1200)");
    panel->needs(out);
    out->excludes(no_refresh);
    out->excludes("--device");
    out->excludes("--force");
    show->callback([&] { action = [&] { return run_show(show_o); }; });

    DeviceOptions clear_d;
    std::string clear_mode = "INIT";
    auto* clear = app.add_subcommand("clear", "Make the whole panel white");
    add_device_options(clear, clear_d);
    clear->add_option("--mode", clear_mode, "Waveform mode (default INIT)");
    clear->callback([&] { action = [&] { return run_clear(clear_d, clear_mode); }; });

    DeviceOptions temp_d;
    std::optional<unsigned> temp_set;
    auto* temp = app.add_subcommand("temp", "Print the temperature (C), or force it with --set");
    add_device_options(temp, temp_d);
    temp->add_option("--set", temp_set, "Force the temperature to C (0 to 255)")
        ->check(CLI::Range(0u, 255u));
    temp->add_flag("--json", json, "Print a JSON record");
    temp->callback([&] { action = [&] { return run_temp(temp_d, temp_set, json); }; });

    PlayOptions play_o;
    auto* play = app.add_subcommand(
        "play", "Play a playlist (a signage file, or its URL) until stopped; for a service");
    add_device_options(play, play_o.device);
    play->add_option("PLAYLIST", play_o.playlist,
                     "The playlist file, or an http:// or https:// URL of one")
        ->required();
    play->add_option("--pictures", play_o.pictures,
                     "Folder of the pictures (default: the playlist's folder)");
    play->add_option("--status", play_o.status,
                     "Serve a read-only status page on [ADDR:]PORT (ADDR default 127.0.0.1)");
    play->add_option("--cache", play_o.cache,
                     "Remote playlist: folder of the local mirror (default /var/cache/vx3260)");
    play->add_option("--every", play_o.every,
                     "Remote playlist: seconds between checks (default 300, at least 10)");
    play->add_option("--ca-file", play_o.ca_file,
                     "Remote playlist: PEM file of certificate authorities to trust as well");
    play->callback([&] { action = [&] { return run_play(play_o); }; });

    std::string address, length, value, output, input = "-";

    DeviceOptions reg_d;
    auto* reg = app.add_subcommand("reg", "Read or write a controller register");
    reg->require_subcommand(1);
    auto* reg_read = reg->add_subcommand("read", "Print the register at ADDR");
    add_device_options(reg_read, reg_d);
    reg_read->add_option("ADDR", address, "Register address")->required();
    reg_read->callback([&] { action = [&] { return run_reg_read(reg_d, address); }; });
    auto* reg_write = reg->add_subcommand("write", "Set the register at ADDR to VALUE");
    add_device_options(reg_write, reg_d);
    reg_write->add_option("ADDR", address, "Register address")->required();
    reg_write->add_option("VALUE", value, "32-bit value")->required();
    reg_write->callback([&] { action = [&] { return run_reg_write(reg_d, address, value); }; });

    DeviceOptions mem_d;
    auto* mem = app.add_subcommand("mem", "Read or write controller memory");
    mem->require_subcommand(1);
    auto* mem_read = mem->add_subcommand("read", "Dump LEN bytes of memory from ADDR");
    add_device_options(mem_read, mem_d);
    mem_read->add_option("ADDR", address, "Memory address")->required();
    mem_read->add_option("LEN", length, "Bytes to read")->required();
    mem_read->add_option("-o,--output", output,
                         "Write to FILE (whole or not at all) instead of standard output");
    mem_read->callback(
        [&] { action = [&] { return run_mem_read(mem_d, address, length, output); }; });
    auto* mem_write = mem->add_subcommand("write", "Write FILE (or standard input) to ADDR");
    add_device_options(mem_write, mem_d);
    mem_write->add_option("ADDR", address, "Memory address")->required();
    mem_write->add_option("FILE", input, "The bytes to write (default -: standard input)");
    mem_write->callback([&] { action = [&] { return run_mem_write(mem_d, address, input); }; });

    FlashOptions flash_o;
    auto* flash = app.add_subcommand("flash", "Read, erase or write the serial flash");
    flash->require_subcommand(1);
    auto* flash_read = flash->add_subcommand("read", "Dump LEN bytes of flash from ADDR");
    add_flash_options(flash_read, flash_o);
    flash_read->add_option("ADDR", address, "Flash address")->required();
    flash_read->add_option("LEN", length, "Bytes to read")->required();
    flash_read->add_option("-o,--output", output,
                           "Write to FILE (whole or not at all) instead of standard output");
    flash_read->callback(
        [&] { action = [&] { return run_flash_read(flash_o, address, length, output); }; });
    auto* flash_erase =
        flash->add_subcommand("erase", "Erase the 128 KiB blocks that hold LEN bytes from ADDR");
    add_flash_options(flash_erase, flash_o);
    flash_erase->add_option("ADDR", address, "Flash address")->required();
    flash_erase->add_option("LEN", length, "Bytes to erase")->required();
    flash_erase->add_flag("-y,--yes", flash_o.yes, "Really erase");
    flash_erase->callback(
        [&] { action = [&] { return run_flash_erase(flash_o, address, length); }; });
    auto* flash_write = flash->add_subcommand(
        "write", "Write FILE (or standard input) to ADDR: erase, write, read back");
    add_flash_options(flash_write, flash_o);
    flash_write->add_option("ADDR", address, "Flash address")->required();
    flash_write->add_option("FILE", input, "The bytes to write (default -: standard input)");
    flash_write->add_flag("-y,--yes", flash_o.yes, "Really write");
    flash_write->callback(
        [&] { action = [&] { return run_flash_write(flash_o, address, input); }; });

    try {
        check_command_words(app, argc, argv);
    } catch (const Exit& e) {
        note(e.message);
        return e.code;
    }
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForVersion& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        note(std::string(e.what()) + " (see " + command_path(app) + " --help)");
        return status::usage;
    }
    try {
        code = action();
    } catch (const Exit& e) {
        note(e.message);
        code = e.code;
    } catch (const std::bad_alloc&) {
        note("out of memory");
        code = status::failed;
    }
    return code;
}

} // namespace vx3260::cli

// Whatever escapes the commands ends the tool with one line and status 1,
// never with an abort.
int main(int argc, char** argv) {
    return vx3260::tool::guarded_main("vx3260", [&] { return vx3260::cli::main(argc, argv); }, vx3260::cli::status::failed);
}
