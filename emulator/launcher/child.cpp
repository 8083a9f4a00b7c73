#include "child.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "exit_status.h"
#include "signals.h"

namespace vx3260emu::launcher {

namespace {

// In the child: the program in place of the launcher's copy, or errno on
// `report` and exit status 127.
[[noreturn]] void exec_child(const Run& run, const std::string& capture, pid_t parent,
                             const sigset_t& old, int report) {
    default_signals();
    // The program must not outlive the launcher, whatever ends it. The
    // death signal survives the exec (of the program or of a wrapper
    // that execs it); the launcher may have died before it was asked for.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent)
        _exit(kSetup);
    sigprocmask(SIG_SETMASK, &old, nullptr);
    for (const auto& [k, v] : run.env)
        setenv(k.c_str(), v.c_str(), 1);
    for (const auto& k : run.unset)
        unsetenv(k.c_str());
    if (!capture.empty()) {
        int out = ::open(capture.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (out < 0 || dup2(out, STDOUT_FILENO) < 0)
            _exit(kSetup);
    }
    std::vector<char*> argv;
    for (const auto& a : run.argv)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    int e = errno;
    [[maybe_unused]] auto n = ::write(report, &e, sizeof e);
    _exit(kNoProgram);
}

// In the launcher: the child's exec failure read from `report` (which the
// child's exec closes), then its end.
vx3260::Result<int> wait_child(pid_t pid, int report) {
    int e = 0;
    ssize_t n;
    while ((n = ::read(report, &e, sizeof e)) < 0 && errno == EINTR) {
    }
    ::close(report);
    int st = 0;
    pid_t waited;
    while ((waited = waitpid(pid, &st, 0)) < 0 && errno == EINTR) {
    }
    g_child = 0;
    if (n == static_cast<ssize_t>(sizeof e))
        return vx3260::fail(std::strerror(e));
    if (waited < 0)
        return kSetup;
    return WIFSIGNALED(st) ? 128 + WTERMSIG(st) : WEXITSTATUS(st);
}

} // namespace

vx3260::Result<int> run_to_end(const Run& run, const std::string& capture) {
    int pipefd[2];
    if (pipe2(pipefd, O_CLOEXEC) != 0)
        return vx3260::fail(std::strerror(errno));
    // No handler of ours may run in the child before its exec, and the
    // parent knows the child before any signal can be passed on.
    sigset_t all, old;
    sigfillset(&all);
    sigprocmask(SIG_BLOCK, &all, &old);
    if (g_pending != 0) {
        // Stopped before it could start.
        sigprocmask(SIG_SETMASK, &old, nullptr);
        ::close(pipefd[0]);
        ::close(pipefd[1]);
        return 128 + g_pending;
    }
    const pid_t parent = getpid();
    pid_t pid = fork();
    if (pid < 0) {
        const int e = errno;
        sigprocmask(SIG_SETMASK, &old, nullptr);
        ::close(pipefd[0]);
        ::close(pipefd[1]);
        return vx3260::fail(std::strerror(e));
    }
    if (pid == 0) {
        ::close(pipefd[0]);
        exec_child(run, capture, parent, old, pipefd[1]);
    }
    g_child = pid;
    sigprocmask(SIG_SETMASK, &old, nullptr);
    ::close(pipefd[1]);
    return wait_child(pid, pipefd[0]);
}

} // namespace vx3260emu::launcher
