// The launcher's command line.
#pragma once

#include <string>
#include <vector>

#include "session.h"
#include "vx3260/common/result.h"

namespace vx3260emu::launcher {

struct Options {
    bool help = false; // --help: the text and nothing else
    Settings s;
    bool panel_given = false;
    std::string listing;
    bool listing_given = false;
    bool no_lsscsi = false;
    std::string preload, wrapper;
    std::vector<std::string> faults;
    std::vector<std::string> program; // the program and its arguments
};

// Reads the command line: the options up to the first word that is none
// (or up to "--"), then the program and its arguments as they are. A usage
// error is one line; nothing is printed and nothing made.
vx3260::Result<Options> parse_options(int argc, char** argv);

} // namespace vx3260emu::launcher
