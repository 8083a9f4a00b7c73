/*
 * Builds the tool's command line by passing one parser and one shared Run to each setup function
 * in turn. It also supplies the standard error line and the controller options that the commands
 * have in common.
 */
#include "cli.h"

#include <CLI/CLI.hpp>
#include <cstdio>

#include "commands.h"

namespace vx3260::cli {

void note(const std::string& line) {
    std::fprintf(stderr, "vx3260: %s\n", line.c_str());
}

void add_commands(CLI::App& app, Run& run) {
    static constexpr Setup kCommands[] = {setup_list,  setup_info, setup_show,
                                          setup_clear, setup_temp, setup_play,
                                          setup_reg,   setup_mem,  setup_flash};
    for (const Setup setup : kCommands)
        setup(app, run);
}

// The parser writes straight into d during the parse, so d must outlive this call; the mem and
// flash setups keep it in a shared_ptr for that reason.
void add_device_options(CLI::App& cmd, DeviceOptions& d) {
    cmd.add_option("-d,--device", d.device,
                   "The controller's SCSI generic node (default: the one controller attached)");
    cmd.add_flag("--force", d.force,
                 "Skip the safety checks: talk to a --device node that does not identify as a "
                 "controller; flash: allow the waveform block; mem: allow ranges past the "
                 "buffers");
}

} // namespace vx3260::cli
