// The launcher's signals: those it passes on to the program, and those that
// end it, which take its private folder away first.
#pragma once

#include <csignal>

namespace vx3260emu::launcher {

// The program while it runs, and a passed-on signal that came when there was
// none to pass it to (the run then stops before the program starts).
extern volatile sig_atomic_t g_child;
extern volatile sig_atomic_t g_pending;

// Gives SIGINT, SIGTERM, SIGHUP and SIGQUIT a handler that passes them on to
// the program, and every other signal that would end the launcher (and is
// not ignored) one that removes the private folder and kills the program.
void catch_signals();

// In a new child, before anything else: the dispositions it was born with.
void default_signals();

} // namespace vx3260emu::launcher
