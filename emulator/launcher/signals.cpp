#include "signals.h"

#include <vector>

#include "private_folder.h"

namespace vx3260emu::launcher {

volatile sig_atomic_t g_child = 0;
volatile sig_atomic_t g_pending = 0;

namespace {

constexpr int kForwarded[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

void forward(int sig) {
    g_pending = sig;
    if (g_child > 0)
        kill(static_cast<pid_t>(g_child), sig);
}

// Signals that end the launcher without being passed on: the private folder
// goes first, then the launcher dies of the signal (and the program of its
// death signal).
void die_clean(int sig) {
    if (g_folder != nullptr)
        g_folder->remove();
    if (g_child > 0)
        kill(static_cast<pid_t>(g_child), SIGKILL);
    raise(sig); // the handler was reset: delivered with the default action on return
}

std::vector<int> fatal_signals() {
    std::vector<int> sigs = {SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF, SIGPIPE,
                             SIGXCPU, SIGXFSZ, SIGIO,   SIGPWR,    SIGABRT};
#ifdef SIGSTKFLT
    sigs.push_back(SIGSTKFLT);
#endif
    for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig)
        sigs.push_back(sig);
    return sigs;
}

// The signals given a handler of ours; the others keep what the launcher
// was started with.
std::vector<int> g_caught;

} // namespace

void catch_signals() {
    struct sigaction sa {};
    sigfillset(&sa.sa_mask);
    sa.sa_handler = forward;
    sa.sa_flags = SA_RESTART;
    for (int sig : kForwarded) {
        sigaction(sig, &sa, nullptr);
        g_caught.push_back(sig);
    }
    // A signal the launcher was started ignoring cannot end it; the program
    // inherits it ignored, as it would without the launcher.
    sa.sa_handler = die_clean;
    sa.sa_flags = SA_RESETHAND;
    for (int sig : fatal_signals()) {
        struct sigaction now {};
        if (sigaction(sig, nullptr, &now) == 0 && now.sa_handler == SIG_IGN)
            continue;
        sigaction(sig, &sa, nullptr);
        g_caught.push_back(sig);
    }
}

void default_signals() {
    struct sigaction sa {};
    sa.sa_handler = SIG_DFL;
    sigemptyset(&sa.sa_mask);
    for (int sig : g_caught)
        sigaction(sig, &sa, nullptr);
}

} // namespace vx3260emu::launcher
