/*
 * Finds the browser program, starts it as the leader of its own process group, watches for its end
 * and measures the memory of its process tree. The path from find_browser goes to spawn, which
 * returns an object owning the child by its pid and, where the kernel offers one, a pidfd. running
 * and wait_exit only observe, leaving the child unreaped, because kill_and_reap relies on the pid
 * still being held when it signals the group. The destructor and move assignment both end in
 * kill_and_reap, so dropping the object ends the browser.
 */
#include "process.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <poll.h>
#include <spawn.h>
#include <sstream>
#include <string_view>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>

extern char** environ;

namespace vx3260::web {

namespace {

// A directory can pass the X_OK test too, hence the check for a regular file; stat follows links,
// so a link to a program counts.
bool executable_file(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
           ::access(path.c_str(), X_OK) == 0;
}

// The process's end as a descriptor to poll; none on kernels before 5.3.
unique_fd open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
    return unique_fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
#else
    (void)pid;
    return unique_fd();
#endif
}

std::string errno_text(int e) {
    return std::strerror(e);
}

// posix_spawn's attributes and file actions, released however spawn ends.
struct SpawnSetup {
    posix_spawnattr_t attr{};
    posix_spawn_file_actions_t actions{};
    SpawnSetup() {
        ::posix_spawnattr_init(&attr);
        ::posix_spawn_file_actions_init(&actions);
    }
    ~SpawnSetup() {
        ::posix_spawn_file_actions_destroy(&actions);
        ::posix_spawnattr_destroy(&attr);
    }
    // A copy would destroy the same attributes and actions twice.
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
};

} // namespace

Result<std::string> find_browser(const std::string& executable) {
    const std::string name = executable.empty() ? "chromium" : executable;
    const std::string install = "install it with apt-get install chromium";
    if (name.find('/') != std::string::npos) {
        if (executable_file(name))
            return name;
        return fail(name + ": no such program (the browser; " + install + ")");
    }
    const char* path = std::getenv("PATH");
    // The fallback serves only an unset PATH; one that is set but empty gives no directories, and
    // the search fails.
    std::istringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
    for (std::string dir; std::getline(dirs, dir, ':');) {
        // An empty element means the current directory: "/usr/bin::/bin" tries /usr/bin, then ".",
        // then /bin.
        std::string candidate = dir.empty() ? std::string(".") : dir;
        candidate += '/';
        candidate += name;
        if (executable_file(candidate))
            return candidate;
    }
    return fail(name + " not found: " + install);
}

Result<BrowserProcess> BrowserProcess::spawn(const std::string& program,
                                             const std::vector<std::string>& args,
                                             const std::vector<std::string>& env, int child_end) {
    // The child's end moves above 4 first, so that putting it on 3 and 4
    // cannot overwrite it (dup2 onto itself would also keep close-on-exec).
    unique_fd high(::fcntl(child_end, F_DUPFD_CLOEXEC, 10));
    if (!high)
        return fail("browser: " + errno_text(errno));
    SpawnSetup s;
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    // Signals the caller blocks or ignores (a player waiting on a signalfd)
    // are the browser's defaults again.
    ::posix_spawnattr_setsigmask(&s.attr, &none);
    ::posix_spawnattr_setsigdefault(&s.attr, &all);
    ::posix_spawnattr_setpgroup(&s.attr, 0);
    ::posix_spawnattr_setflags(&s.attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK |
                                            POSIX_SPAWN_SETSIGDEF);
    ::posix_spawn_file_actions_addopen(&s.actions, 0, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_addopen(&s.actions, 1, "/dev/null", O_WRONLY, 0);
    ::posix_spawn_file_actions_addopen(&s.actions, 2, "/dev/null", O_WRONLY, 0);
    ::posix_spawn_file_actions_adddup2(&s.actions, high.get(), 3);
    ::posix_spawn_file_actions_adddup2(&s.actions, high.get(), 4);
    // The pointers borrow from program, args and env, which outlive the posix_spawn call; the
    // const_cast only suits its signature.
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& e : env)
        envp.push_back(const_cast<char*>(e.c_str()));
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string_view var(*e);
        // The comparison includes the "=": for "HOME=/x", eq is 4 and the five characters "HOME="
        // must match, so HOMEPAGE is kept. An entry without "=" gives npos and replaces nothing.
        const bool replaced = std::any_of(env.begin(), env.end(), [&](const std::string& mine) {
            const auto eq = mine.find('=');
            return var.size() > eq && var.compare(0, eq + 1, mine, 0, eq + 1) == 0;
        });
        if (!replaced)
            envp.push_back(*e);
    }
    envp.push_back(nullptr);
    pid_t pid = -1;
    const int e =
        ::posix_spawn(&pid, program.c_str(), &s.actions, &s.attr, argv.data(), envp.data());
    // posix_spawn returns its error number instead of setting errno.
    if (e != 0)
        return fail(program + ": " + errno_text(e));
    BrowserProcess p;
    p.pid_ = pid;
    p.pidfd_ = open_pidfd(pid);
    return p;
}

// The source is left with pid -1, so its destructor does not kill the browser that has just
// changed hands.
BrowserProcess::BrowserProcess(BrowserProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), pidfd_(std::move(other.pidfd_)) {}

BrowserProcess& BrowserProcess::operator=(BrowserProcess&& other) noexcept {
    if (this != &other) {
        // The process held so far is killed and reaped first, or its pid would be lost.
        kill_and_reap();
        pid_ = std::exchange(other.pid_, -1);
        pidfd_ = std::move(other.pidfd_);
    }
    return *this;
}

bool BrowserProcess::running() const {
    if (pid_ <= 0)
        return false;
    if (pidfd_) {
        pollfd p{pidfd_.get(), POLLIN, 0};
        // A zero timeout only asks: 0 means not readable yet, so still running.
        return ::poll(&p, 1, 0) == 0;
    }
    siginfo_t info{};
    // WNOWAIT leaves an ended child to be reaped later, and si_pid stays 0 while it has not ended.
    return ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == 0;
}

bool BrowserProcess::wait_exit(std::chrono::steady_clock::time_point deadline) const {
    if (!pidfd_)
        return !running();
    for (;;) {
        const auto now = std::chrono::steady_clock::now();
        // Rounding up turns 0.4 ms left into 1, where 0 would make the loop spin until the
        // deadline.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
        pollfd p{pidfd_.get(), POLLIN, 0};
        // The clamp keeps the value within int: with 90 s left, poll waits 60 s, then the loop
        // comes round for the other 30. A past deadline still gets one check.
        const int r = ::poll(&p, 1, static_cast<int>(std::clamp<long long>(left, 0, 60000)));
        if (r > 0)
            return true;
        if (r < 0 && errno != EINTR)
            return !running();
        if (r == 0 && std::chrono::steady_clock::now() >= deadline)
            return false;
    }
}

void BrowserProcess::kill_and_reap() {
    // Makes repeated calls harmless; without it, a pid_ of -1 would turn the kill below into a
    // signal to process 1.
    if (pid_ <= 0)
        return;
    // The group is still ours while its leader is unreaped: its number
    // cannot have gone to anyone else.
    ::kill(-pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    // Once reaped, the number may be given to another process, so it must not be used again.
    pid_ = -1;
    pidfd_.reset();
}

// Takes one snapshot of parent and child pids from /proc, then walks down from root, adding up
// each process's figure.
std::size_t tree_resident_bytes(pid_t root) {
    std::multimap<pid_t, pid_t> children;
    if (DIR* d = ::opendir("/proc")) {
        while (const dirent* e = ::readdir(d)) {
            char* end = nullptr;
            const long pid = std::strtol(e->d_name, &end, 10);
            if (pid <= 0 || *end != '\0')
                continue;
            std::ifstream stat(std::string("/proc/") + e->d_name + "/stat");
            std::string line;
            std::getline(stat, line);
            // The command name stands in parentheses and may itself hold spaces or ")": in "42 (a)
            // b) S 7" only the last ")" leads to state S and parent 7.
            const auto close = line.rfind(')');
            // A process that ended since readdir leaves an empty line and is skipped.
            if (close == std::string::npos)
                continue;
            std::istringstream rest(line.substr(close + 1));
            char state = 0;
            long ppid = 0;
            if (rest >> state >> ppid)
                children.emplace(static_cast<pid_t>(ppid), static_cast<pid_t>(pid));
        }
        ::closedir(d);
    }
    std::size_t total = 0;
    std::vector<pid_t> todo{root};
    while (!todo.empty()) {
        const pid_t p = todo.back();
        todo.pop_back();
        const auto [first, last] = children.equal_range(p);
        for (auto i = first; i != last; ++i)
            todo.push_back(i->second);
        const std::string base = "/proc/" + std::to_string(p);
        std::size_t kb = 0;
        for (const auto& [file, key] :
             {std::pair{"/smaps_rollup", "Pss:"}, {"/status", "VmRSS:"}}) {
            std::ifstream in(base + file);
            for (std::string word; in >> word;)
                if (word == key && in >> kb)
                    break;
            // The second file is read only when the first gave nothing; a process that has gone
            // gives 0 from both.
            if (kb != 0)
                break;
        }
        total += kb * 1024;
    }
    return total;
}

} // namespace vx3260::web
