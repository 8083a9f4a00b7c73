// The commands of the vx3260 tool. Each cmd_*.cpp file declares its
// commands with a setup_* function: the options (in a struct of the
// command's own), the help text, and what the command runs. Adding a command
// is one file and one row of the table in add_commands.
//
// A command runs once the whole line is parsed, so that a usage error and a
// failing command stay apart: its callback only hands main the work to do.
// The work returns the exit status, or throws Exit with a line for the user.
#pragma once

#include <functional>

#include "cli.h"

namespace CLI {
class App;
} // namespace CLI

namespace vx3260::cli {

// The work of the command the line chose; empty until one was parsed.
using Run = std::function<int()>;

// One entry of the command table: adds its commands to `app`; the callback
// of each sets `run`, which must outlive the parse.
using Setup = void (*)(CLI::App& app, Run& run);

void setup_list(CLI::App& app, Run& run);  // cmd_info.cpp
void setup_info(CLI::App& app, Run& run);  // cmd_info.cpp
void setup_show(CLI::App& app, Run& run);  // cmd_show.cpp
void setup_clear(CLI::App& app, Run& run); // cmd_show.cpp
void setup_temp(CLI::App& app, Run& run);  // cmd_info.cpp
void setup_play(CLI::App& app, Run& run);  // cmd_play.cpp
void setup_reg(CLI::App& app, Run& run);   // cmd_info.cpp
void setup_mem(CLI::App& app, Run& run);   // cmd_data.cpp
void setup_flash(CLI::App& app, Run& run); // cmd_data.cpp

// Every command, added in the order `vx3260 --help` lists them.
void add_commands(CLI::App& app, Run& run);

// --device and --force, for every command that talks to a controller.
void add_device_options(CLI::App& cmd, DeviceOptions& d);

} // namespace vx3260::cli
