// Running a program to its end as the launcher's child: its own signal
// dispositions, a death signal tied to the launcher, and its exit status.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "vx3260/common/result.h"

namespace vx3260emu::launcher {

// A command line and the changes to the environment it runs with.
struct Run {
    std::vector<std::string> argv;
    std::vector<std::pair<std::string, std::string>> env;
    std::vector<std::string> unset;
};

// Starts the run and waits for its end: its exit status, 128 + N when killed
// by signal N, or why it could not start (errno's text). With `capture`, the
// child's standard output goes to that file.
vx3260::Result<int> run_to_end(const Run& run, const std::string& capture);

} // namespace vx3260emu::launcher
