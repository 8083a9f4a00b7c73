// vx3260-emu: runs a program against the emulated VX3260 controller.
#include "session.h"
#include "vx3260emu/controller.h"
#include "guarded_main.h"

#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <string>
#include <string_view>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

using namespace vx3260emu;

namespace {

constexpr int kUsage = 2;
constexpr int kSetup = 125; // the launcher could not set the run up
constexpr int kNoProgram = 127;

const char* const kHelp = R"(Usage: vx3260-emu [OPTIONS] -- PROGRAM [ARGS...]

Runs PROGRAM with a virtual VX3260 e-paper controller on a SCSI generic node.
The interposer libvx3260emu.so is preloaded; opens of the node give an
emulated descriptor, SG_IO requests on it go to the controller model.

Options:
  --panel WxH         panel size, each side 1..4096 (default 1600x1200)
  --node PATH         emulated node path (default /dev/sg0)
  --other-node PATH[=KIND]
                      one more emulated node that is not a controller
                      (repeatable). KIND: disk (default; "Generic" "Flash
                      Disk" "8.07"), reader ("Generic" "Card Reader" "1.00"),
                      lookalike ("VXSYS" "VX3260 LOADER" "0100"). It answers
                      TEST UNIT READY and INQUIRY (pages 00, 80, 83) and
                      refuses every other command (ILLEGAL REQUEST, ASC 20h);
                      requests to it are logged with the node named, vendor
                      blocks (FE ..) flagged and counted in the summary
  --listing TEXT      first line printed by the stand-in `lsscsi` (default: a
                      realistic `lsscsi -g` line with the node at column 64);
                      an empty TEXT prints nothing
  --no-lsscsi         the stand-in behaves like a missing command: nothing on
                      stdout, "lsscsi: not found" on stderr, exit status 127
  --signage FILE      opens of /tmp/slide_show_signage.xml for reading open
                      FILE instead; opens for writing fail with EROFS
  --out DIR           after every refresh write DIR/frame-NNNN.pgm (and .png),
                      numbered from 0001, or after the highest number of the
                      frames already in DIR; log every request to
                      DIR/commands.log (emptied first);
                      write the summary to DIR/summary.txt too. Pictures and
                      the summary go to a hidden temporary name first and are
                      renamed into place when whole
  --state DIR         keep the controller in DIR from run to run: its memory,
                      registers, flash, forced temperature and panel are
                      loaded from DIR/controller.state when the program first
                      opens the node and saved there (written beside, flushed,
                      renamed) when it closes the node's last descriptor or
                      exits, if anything changed. A missing DIR is made; a
                      missing or empty DIR is a new controller. Without
                      --panel the panel is the kept one's; a different
                      --panel, or a damaged state file, is a usage error (2)
  --realtime          sleep the modelled time of every request and refresh
  --temperature C     temperature sensor reading, 0..255 (default 25)
  --fault SPEC        inject a fault (repeatable), SPEC is one of
                        status@K[:op=0xNN][:status=0xNN][:sense=HEX]
                        refuse@K[:op=0xNN]
                        host@K[:op=0xNN][:code=0xNN]
                        unit-attention@K[:op=0xNN]
                        disconnect@K
                      K counts requests from 1, all of them, or only those of
                      opcode op (byte 6 of a vendor block, else byte 0).
                      status: the request completes with that SCSI status
                      (default 0x02) and moves no data; sense bytes default to
                      70 00 04 00 00 00 00 0A 00 00 00 00 44 00 00 00 00 00
                      (HARDWARE ERROR, internal target failure).
                      unit-attention: CHECK CONDITION, sense key 6 UNIT
                      ATTENTION, ASC 0x29 ASCQ 0x00 (power on, reset, or bus
                      device reset occurred), no data moved.
                      refuse: the ioctl fails with EIO.
                      host: the request completes with SCSI status 0 but the
                      link failed: host_status CODE (default 0x01
                      DID_NO_CONNECT), no data moved.
                      disconnect: every request after the K-th fails with ENODEV
                      (disconnect@0: from the first request on).
  --preload PATH      the interposer to use (default: libvx3260emu.so in
                      ../lib/<multiarch>/vx3260-emu, next to this program, or
                      in ../lib or ../lib/<multiarch>)
  --exec-wrapper CMD  run CMD -E LD_PRELOAD=PATH PROGRAM ARGS (CMD split at
                      blanks), e.g. 'qemu-aarch64 -L /usr/aarch64-linux-gnu'
                      with --preload naming the target's interposer; qemu-user
                      sets -E variables for the program only. The variable
                      names PRIVATE/preload/$LIB/libvx3260emu.so, so native
                      children of the program load the native interposer
  --help              this text

Before the run the launcher refuses a statically linked PROGRAM (or a script
run by one) and starts PROGRAM once with LD_TRACE_LOADED_OBJECTS=1: the
dynamic loader lists what it would load and exits without running it.
Without the interposer in that list the program is not run (exit status 125).
Under the emulator every other /dev/sgN and /dev/bsg node is refused (ENOENT),
and SG_IO on any descriptor that is not the emulated one fails with ENOTTY.
Opens of /sys/class/scsi_generic (opendir, open, openat) list exactly the
emulated nodes named /dev/sgN, so tools find them as on a real machine;
nothing else about folders is intercepted. DIR/commands.log also gets a line
when an emulated descriptor is opened and when it is closed.
The summary (requests per command, bytes each way, modelled transfer and
refresh time, frames) goes to standard error, also when PROGRAM is killed.
Exit status: PROGRAM's, 128+N when it was killed by signal N (SIGINT, SIGTERM,
SIGHUP and SIGQUIT are passed on to it), 2 for a usage error (an unusable
--state file included), 125 when the run cannot be set up, 127 when PROGRAM
cannot be started, 1 when the launcher itself fails unexpectedly. PROGRAM never outlives
the launcher (its parent-death signal is SIGKILL). Other signals that end the
launcher remove its private folder first; after a SIGKILL the next launcher
started with the same TMPDIR removes it.

The controller model (see the emulator's README.md for all of it):
  INQUIRY: vendor "VXSYS", product "VX3260 EPD CTRL", revision "0102", VPD
    pages 00, 80 (serial VX3260EMU0001) and 83; honours the allocation length.
  TEST UNIT READY: GOOD.
  Memory from address 0: image buffer at 0x00200000 (W x H bytes), update
    buffer after it on the next 64 KiB boundary; anything else out of range.
  Registers 0x18000000..0x1800FFFC (4-aligned), reset 0, read/write; read-only:
    0x18000000 = 0x00003260, 0x1800110C = 0x32600102.
  Temperature: reply byte 0 = temperature, byte 1 = 1 when forced; a forced
    value sticks for the rest of the run.
  Flash: 4 MiB NOR, erased 0xFF, programming ANDs; erase clears every
    0x20000 block from the one holding the address for ceil(length/0x20000)
    blocks (unaligned addresses erase their whole block); pages up to 0x8000.
  Waveform modes: 0 INIT clears to white 2000 ms; 1 DU 2 levels 260 ms;
    2 GC16 16 levels 450 ms; 3 GL16 16 levels 450 ms; 4 A2 2 levels 120 ms;
    5 DU4 4 levels 290 ms. Levels keep the top bits of each pixel.
  Malformed requests: CHECK CONDITION, fixed sense 70h, ILLEGAL REQUEST,
    ASC 20h (opcode), 24h (field, direction, length), 21h (out of range).
  Timing: 250 us per command plus 40 MB/s bus time; refresh as per mode.
)";

[[noreturn]] void usage_error(const std::string& text) {
    std::fprintf(stderr, "vx3260-emu: %s\nTry 'vx3260-emu --help'.\n", text.c_str());
    std::exit(kUsage);
}

std::string self_dir() {
    char buf[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0)
        return ".";
    std::string p(buf, static_cast<std::size_t>(n));
    return p.substr(0, p.rfind('/'));
}

bool readable(const std::string& p) {
    return access(p.c_str(), R_OK) == 0;
}

std::string find_preload() {
    const std::string dir = self_dir();
    std::vector<std::string> candidates = {dir + "/libvx3260emu.so",
                                           dir + "/../lib/libvx3260emu.so"};
#ifdef VX_MULTIARCH
    if (std::strlen(VX_MULTIARCH) > 0)
        candidates.push_back(dir + "/../lib/" VX_MULTIARCH "/libvx3260emu.so");
    if (std::strlen(VX_MULTIARCH) > 0) // the packages' private folder comes first
        candidates.insert(candidates.begin(),
                          dir + "/../lib/" VX_MULTIARCH "/vx3260-emu/libvx3260emu.so");
#endif
    for (const auto& c : candidates)
        if (readable(c)) {
            char real[PATH_MAX];
            return realpath(c.c_str(), real) != nullptr ? std::string(real) : c;
        }
    return {};
}

std::string absolute(const std::string& p) {
    char real[PATH_MAX];
    if (realpath(p.c_str(), real) != nullptr)
        return real;
    if (!p.empty() && p[0] == '/')
        return p;
    char cwd[PATH_MAX];
    return getcwd(cwd, sizeof cwd) != nullptr ? std::string(cwd) + "/" + p : p;
}

bool write_file(const std::string& path, const std::string& text, mode_t mode) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0)
        return false;
    bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    return ::close(fd) == 0 && ok;
}

std::string shell_quote(const std::string& s) {
    std::string q = "'";
    for (char c : s)
        q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

std::vector<std::string> split_blanks(const std::string& s) {
    std::vector<std::string> out;
    std::size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && (s[i] == ' ' || s[i] == '\t'))
            ++i;
        std::size_t j = i;
        while (j < s.size() && s[j] != ' ' && s[j] != '\t')
            ++j;
        if (j > i)
            out.push_back(s.substr(i, j - i));
        i = j;
    }
    return out;
}

// The program while it runs, and a passed-on signal that came when there was
// none to pass it to (the run then stops before the program starts).
volatile sig_atomic_t g_child = 0;
volatile sig_atomic_t g_pending = 0;

constexpr int kForwarded[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

void forward(int sig) {
    g_pending = sig;
    if (g_child > 0)
        kill(static_cast<pid_t>(g_child), sig);
}

// The launcher's private folder. Everything put into it is recorded before
// it is made, so that a signal handler can take it all away with unlink and
// rmdir alone. While the launcher lives it holds a lock on `owner.lock`, which
// the kernel drops however the launcher ends: a later launcher takes a folder
// whose lock it can get for one left by a launcher killed with SIGKILL.
class PrivateFolder;
PrivateFolder* volatile g_folder = nullptr; // for the signal handlers

class PrivateFolder {
  public:
    static constexpr const char* kPrefix = "vx3260-emu.";
    static constexpr const char* kLock = "owner.lock";

    PrivateFolder() = default;
    PrivateFolder(const PrivateFolder&) = delete;
    PrivateFolder& operator=(const PrivateFolder&) = delete;
    ~PrivateFolder() {
        if (root_ == nullptr)
            return;
        remove();
        if (rmdir(root_) != 0 && errno != ENOENT)
            remove_tree(root_); // something put there behind our back
        if (lock_ >= 0)
            ::close(lock_);
        if (g_folder == this)
            g_folder = nullptr;
        signal_fence();
        const sig_atomic_t n = count_;
        count_ = 0;
        for (sig_atomic_t i = 0; i < n; ++i)
            std::free(entries_[static_cast<std::size_t>(i)].path);
        std::free(root_);
    }

    // Makes the folder in `base` and takes its lock. False with errno.
    bool create(const std::string& base) {
        std::string templ = base + "/" + kPrefix + "XXXXXX";
        if (mkdtemp(templ.data()) == nullptr)
            return false;
        path_ = templ;
        root_ = strdup(templ.c_str());
        if (root_ == nullptr)
            return false;
        // The lock is taken under another name and then renamed, so that no
        // other launcher ever sees an owner.lock that nobody holds yet.
        const std::string fresh = add(std::string(kLock) + ".new", false);
        const std::string lock = add(kLock, false);
        if (fresh.empty() || lock.empty())
            return false;
        lock_ = ::open(fresh.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        return lock_ >= 0 && flock(lock_, LOCK_EX) == 0 &&
               std::rename(fresh.c_str(), lock.c_str()) == 0;
    }

    const std::string& path() const { return path_; }

    // Records NAME (relative to the folder) as something to remove and
    // returns its full path; an empty text when the record is full.
    std::string add(const std::string& name, bool folder) {
        const std::size_t n = static_cast<std::size_t>(count_);
        const std::string full = path_ + "/" + name;
        if (n >= entries_.size())
            return {};
        char* copy = strdup(full.c_str());
        if (copy == nullptr)
            return {};
        entries_[n] = {copy, folder};
        signal_fence();
        count_ = static_cast<sig_atomic_t>(n + 1);
        return full;
    }

    // Removes what was recorded and the folder itself, newest first. Safe in
    // a signal handler.
    void remove() const {
        for (sig_atomic_t i = count_; i > 0; --i) {
            const Entry& e = entries_[static_cast<std::size_t>(i - 1)];
            if (e.folder)
                rmdir(e.path);
            else
                unlink(e.path);
        }
        if (root_ != nullptr)
            rmdir(root_);
    }

    static void remove_tree(const char* path) {
        nftw(
            path, [](const char* p, const struct stat*, int, FTW*) { return ::remove(p); }, 16,
            FTW_DEPTH | FTW_PHYS);
    }

  private:
    struct Entry {
        char* path;
        bool folder;
    };
    static void signal_fence() { std::atomic_signal_fence(std::memory_order_seq_cst); }

    std::string path_;
    char* root_ = nullptr;
    int lock_ = -1;
    std::array<Entry, 256> entries_{};
    volatile sig_atomic_t count_ = 0;
};

// Private folders in `base` whose launcher is gone: ours (same user, not a
// link) with a lock nobody holds.
void sweep_stale_folders(const std::string& base) {
    DIR* d = opendir(base.c_str());
    if (d == nullptr)
        return;
    const std::string_view prefix = PrivateFolder::kPrefix;
    while (const dirent* e = readdir(d)) {
        const std::string_view name = e->d_name;
        if (name.size() != prefix.size() + 6 || !name.starts_with(prefix))
            continue;
        const int folder =
            openat(dirfd(d), e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (folder < 0)
            continue;
        struct stat st {};
        const int lock =
            fstat(folder, &st) == 0 && st.st_uid == geteuid()
                ? openat(folder, PrivateFolder::kLock, O_RDONLY | O_NOFOLLOW | O_CLOEXEC)
                : -1;
        if (lock >= 0 && flock(lock, LOCK_EX | LOCK_NB) == 0)
            PrivateFolder::remove_tree((base + "/" + e->d_name).c_str());
        if (lock >= 0)
            ::close(lock);
        ::close(folder);
    }
    closedir(d);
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

// In a new child, before anything else: the dispositions it was born with.
void default_signals() {
    struct sigaction sa {};
    sa.sa_handler = SIG_DFL;
    sigemptyset(&sa.sa_mask);
    for (int sig : g_caught)
        sigaction(sig, &sa, nullptr);
}

struct Run {
    std::vector<std::string> argv;
    std::vector<std::pair<std::string, std::string>> env;
    std::vector<std::string> unset;
};

// Starts the run and waits for its end. False with errno when it could not
// start; otherwise `status` is its exit status, 128 + N when killed by signal
// N. With `capture`, the child's standard output goes to that file.
bool run_to_end(const Run& run, const std::string& capture, int& status) {
    int pipefd[2];
    if (pipe2(pipefd, O_CLOEXEC) != 0)
        return false;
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
        status = 128 + g_pending;
        return true;
    }
    const pid_t parent = getpid();
    pid_t pid = fork();
    if (pid < 0) {
        const int e = errno;
        sigprocmask(SIG_SETMASK, &old, nullptr);
        ::close(pipefd[0]);
        ::close(pipefd[1]);
        errno = e;
        return false;
    }
    if (pid == 0) {
        default_signals();
        // The program must not outlive the launcher, whatever ends it. The
        // death signal survives the exec (of the program or of a wrapper
        // that execs it); the launcher may have died before it was asked for.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent)
            _exit(kSetup);
        sigprocmask(SIG_SETMASK, &old, nullptr);
        ::close(pipefd[0]);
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
        [[maybe_unused]] auto n = ::write(pipefd[1], &e, sizeof e);
        _exit(kNoProgram);
    }
    g_child = pid;
    sigprocmask(SIG_SETMASK, &old, nullptr);
    ::close(pipefd[1]);
    int e = 0;
    ssize_t n;
    while ((n = ::read(pipefd[0], &e, sizeof e)) < 0 && errno == EINTR) {
    }
    ::close(pipefd[0]);
    int st = 0;
    pid_t waited;
    while ((waited = waitpid(pid, &st, 0)) < 0 && errno == EINTR) {
    }
    g_child = 0;
    if (n == static_cast<ssize_t>(sizeof e)) {
        errno = e;
        return false;
    }
    if (waited < 0)
        status = kSetup;
    else
        status = WIFSIGNALED(st) ? 128 + WTERMSIG(st) : WEXITSTATUS(st);
    return true;
}

// The file `name` runs as, searched on `path` like execvp does.
std::string resolve(const std::string& name, const std::string& path) {
    if (name.find('/') != std::string::npos)
        return name;
    std::size_t i = 0;
    while (i <= path.size()) {
        std::size_t j = path.find(':', i);
        if (j == std::string::npos)
            j = path.size();
        std::string dir = j > i ? path.substr(i, j - i) : ".";
        std::string c = dir + "/" + name;
        if (access(c.c_str(), X_OK) == 0)
            return c;
        i = j + 1;
    }
    return name;
}

// Why the dynamic loader would never load a preload into `file` (a static
// executable, or a script run by one), or an empty text.
std::string unreachable(const std::string& file, int depth = 0) {
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return {}; // exec reports it
    unsigned char h[256] = {};
    const ssize_t n = ::pread(fd, h, sizeof h, 0);
    std::string why;
    if (n >= 2 && h[0] == '#' && h[1] == '!') {
        std::string line(reinterpret_cast<char*>(h) + 2, static_cast<std::size_t>(n - 2));
        auto words = split_blanks(line.substr(0, line.find('\n')));
        if (!words.empty() && depth == 0)
            why = unreachable(words[0], 1);
    } else if (n >= 64 && h[0] == 0x7F && h[1] == 'E' && h[2] == 'L' && h[3] == 'F') {
        const bool wide = h[4] == 2, big = h[5] == 2;
        auto get = [&](const unsigned char* p, int bytes) {
            std::uint64_t v = 0;
            for (int k = 0; k < bytes; ++k)
                v |= std::uint64_t{p[big ? bytes - 1 - k : k]} << (8 * k);
            return v;
        };
        const std::uint64_t phoff = wide ? get(h + 32, 8) : get(h + 28, 4);
        const std::uint64_t phentsize = get(h + (wide ? 54 : 42), 2);
        const std::uint64_t phnum = get(h + (wide ? 56 : 44), 2);
        bool interp = false;
        unsigned char ph[64];
        for (std::uint64_t k = 0; k < phnum && k < 4096 && phentsize >= 4 && phentsize <= 64; ++k) {
            if (::pread(fd, ph, phentsize, static_cast<off_t>(phoff + k * phentsize)) !=
                static_cast<ssize_t>(phentsize))
                break;
            if (get(ph, 4) == 3) // PT_INTERP
                interp = true;
        }
        if (!interp)
            why = file + " is statically linked";
    }
    ::close(fd);
    return why;
}

// The multiarch folder name of the ELF library `file` ("aarch64-linux-gnu"),
// or an empty text when the machine is not one we know.
std::string multiarch_of(const std::string& file) {
    unsigned char h[20] = {};
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    const ssize_t n = fd >= 0 ? ::pread(fd, h, sizeof h, 0) : -1;
    if (fd >= 0)
        ::close(fd);
    if (n < 20 || h[0] != 0x7F || h[1] != 'E' || h[2] != 'L' || h[3] != 'F')
        return {};
    const bool wide = h[4] == 2, big = h[5] == 2;
    const unsigned machine = big ? (h[18] << 8 | h[19]) : (h[19] << 8 | h[18]);
    switch (machine) {
    case 62:
        return "x86_64-linux-gnu";
    case 183:
        return "aarch64-linux-gnu";
    case 22:
        return wide ? "s390x-linux-gnu" : "";
    case 40:
        return "arm-linux-gnueabihf";
    case 3:
        return "i386-linux-gnu";
    case 21:
        return big ? "" : "powerpc64le-linux-gnu";
    case 243:
        return wide ? "riscv64-linux-gnu" : "";
    default:
        return {};
    }
}

struct Options {
    Settings s;
    bool panel_given = false;
    std::string listing;
    bool listing_given = false;
    bool no_lsscsi = false;
    std::string preload, wrapper;
    std::vector<std::string> faults;
    std::vector<std::string> program;
};

// Reads the command line; usage errors end the launcher here, before it has
// made anything. Returns false after --help.
bool parse_options(int argc, char** argv, Options& o) {
    Settings& s = o.s;
    int i = 1;
    auto value = [&](const char* opt) -> std::string {
        if (i + 1 >= argc)
            usage_error(std::string("option ") + opt + " needs a value");
        return argv[++i];
    };
    for (; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--") {
            ++i;
            break;
        }
        if (a == "--help" || a == "-h") {
            std::fputs(kHelp, stdout);
            return false;
        } else if (a == "--panel") {
            if (auto e = parse_panel(value("--panel"), s.config.panel_width, s.config.panel_height))
                usage_error(*e);
            o.panel_given = true;
        } else if (a == "--node") {
            s.node = value("--node");
            if (s.node.empty())
                usage_error("--node needs a path");
        } else if (a == "--other-node") {
            NodeSetting node;
            if (auto e = parse_other_node(value("--other-node"), node))
                usage_error(*e);
            o.s.other_nodes.push_back(node);
        } else if (a == "--listing") {
            o.listing = value("--listing");
            o.listing_given = true;
        } else if (a == "--no-lsscsi") {
            o.no_lsscsi = true;
        } else if (a == "--signage") {
            s.signage = absolute(value("--signage"));
        } else if (a == "--out") {
            s.out_dir = value("--out");
        } else if (a == "--state") {
            s.state_dir = value("--state");
            if (s.state_dir.empty())
                usage_error("--state needs a folder");
        } else if (a == "--realtime") {
            s.realtime = true;
        } else if (a == "--temperature") {
            std::string t = value("--temperature");
            char* end = nullptr;
            long v = std::strtol(t.c_str(), &end, 10);
            if (t.empty() || *end != '\0' || v < 0 || v > 255)
                usage_error("bad temperature '" + t + "' (0..255)");
            s.config.temperature = static_cast<int>(v);
        } else if (a == "--fault") {
            std::string f = value("--fault");
            Fault parsed;
            if (auto e = parse_fault(f, parsed))
                usage_error(*e);
            if (f.find(';') != std::string::npos)
                usage_error("one fault per --fault");
            o.faults.push_back(f);
        } else if (a == "--preload") {
            o.preload = absolute(value("--preload"));
        } else if (a == "--exec-wrapper") {
            o.wrapper = value("--exec-wrapper");
            if (split_blanks(o.wrapper).empty())
                usage_error("empty --exec-wrapper");
        } else if (!a.empty() && a[0] == '-') {
            usage_error("unknown option '" + a + "'");
        } else {
            break;
        }
    }
    for (std::size_t k = 0; k < s.other_nodes.size(); ++k) {
        const std::string& path = s.other_nodes[k].path;
        if (path == s.node)
            usage_error("--other-node " + path + " is the controller's node");
        for (std::size_t j = 0; j < k; ++j)
            if (s.other_nodes[j].path == path)
                usage_error("--other-node " + path + " given twice");
    }
    if (i >= argc)
        usage_error("no program to run");
    o.program.assign(argv + i, argv + argc);
    return true;
}

// The interposer to preload: the one given, or the one found beside us.
int find_interposer(Options& o) {
    if (o.preload.empty())
        o.preload = find_preload();
    if (o.preload.empty() || !readable(o.preload)) {
        std::fprintf(stderr,
                     "vx3260-emu: cannot find the interposer libvx3260emu.so%s%s; refusing to "
                     "run %s\n",
                     o.preload.empty() ? "" : " at ", o.preload.c_str(), o.program[0].c_str());
        return kSetup;
    }
    return 0;
}

// --out: the folder exists and its commands.log is empty.
int prepare_out(Settings& s) {
    if (s.out_dir.empty())
        return 0;
    if (mkdir(s.out_dir.c_str(), 0755) != 0 && errno != EEXIST) {
        std::fprintf(stderr, "vx3260-emu: cannot create %s: %s\n", s.out_dir.c_str(),
                     std::strerror(errno));
        return kSetup;
    }
    s.out_dir = absolute(s.out_dir);
    if (!write_file(s.out_dir + "/commands.log", "", 0644)) {
        std::fprintf(stderr, "vx3260-emu: cannot write in %s: %s\n", s.out_dir.c_str(),
                     std::strerror(errno));
        return kSetup;
    }
    return 0;
}

// --state: the folder exists, and what it keeps is a controller this run can
// model (the kept panel when no --panel was given).
int prepare_state(Options& o) {
    Settings& s = o.s;
    if (s.state_dir.empty())
        return 0;
    if (mkdir(s.state_dir.c_str(), 0755) != 0 && errno != EEXIST) {
        std::fprintf(stderr, "vx3260-emu: cannot create %s: %s\n", s.state_dir.c_str(),
                     std::strerror(errno));
        return kSetup;
    }
    s.state_dir = absolute(s.state_dir);
    const std::string path = s.state_dir + "/" + kStateFile;
    std::vector<std::uint8_t> bytes;
    if (!read_state_file(s.state_dir, bytes, ::open, ::close)) {
        if (errno == ENOENT)
            return 0;
        std::fprintf(stderr, "vx3260-emu: %s: %s\n", path.c_str(), std::strerror(errno));
        return kUsage;
    }
    if (const auto panel = state_panel(bytes); panel && !o.panel_given &&
                                               panel->first >= 1 && panel->first <= kMaxPanelSide &&
                                               panel->second >= 1 && panel->second <= kMaxPanelSide) {
        s.config.panel_width = panel->first;
        s.config.panel_height = panel->second;
    }
    Controller check(s.config);
    if (auto error = check.load_state(bytes)) {
        std::fprintf(stderr, "vx3260-emu: %s: %s\n", path.c_str(), error->c_str());
        return kUsage;
    }
    return 0;
}

// What stands in for the folder of SCSI generic nodes: one entry per
// emulated node named /dev/sgN, a link to an empty folder as in sysfs.
bool list_nodes(Settings& s, PrivateFolder& folder) {
    const std::string devices = folder.add("devices", true);
    s.sysfs_dir = folder.add("scsi_generic", true);
    bool ok = !devices.empty() && !s.sysfs_dir.empty() && mkdir(devices.c_str(), 0755) == 0 &&
              mkdir(s.sysfs_dir.c_str(), 0755) == 0;
    std::vector<std::string> nodes = {s.node};
    for (const NodeSetting& n : s.other_nodes)
        nodes.push_back(n.path);
    for (const std::string& node : nodes) {
        const std::string name = sg_entry_name(node);
        if (!ok || name.empty())
            continue;
        const std::string target = folder.add("devices/" + name, true);
        const std::string entry = folder.add("scsi_generic/" + name, false);
        ok = !target.empty() && !entry.empty() && mkdir(target.c_str(), 0755) == 0 &&
             symlink(("../devices/" + name).c_str(), entry.c_str()) == 0;
    }
    return ok;
}

// Private folder: the stand-in lsscsi, its listing and the shared counters.
int make_private_folder(Options& o, PrivateFolder& folder, SharedStats*& stats) {
    const char* env_base = std::getenv("TMPDIR");
    const std::string base = env_base != nullptr && *env_base != '\0' ? env_base : "/tmp";
    sweep_stale_folders(base);
    if (!folder.create(base)) {
        std::fprintf(stderr, "vx3260-emu: cannot create a private folder in %s: %s\n", base.c_str(),
                     std::strerror(errno));
        return kSetup;
    }
    o.s.run_tag = folder.path().substr(folder.path().size() - 6);
    const std::string listing_path = folder.add("listing", false);
    const std::string lsscsi = folder.add("lsscsi", false);
    o.s.stats_path = folder.add("stats", false);
    std::string listing_text;
    if (!o.listing_given)
        listing_text = default_listing(o.s.node) + "\n";
    else if (!o.listing.empty())
        listing_text = o.listing + "\n";
    const std::string script = o.no_lsscsi
                                   ? "#!/bin/sh\necho 'lsscsi: not found' >&2\nexit 127\n"
                                   : "#!/bin/sh\nexec cat " + shell_quote(listing_path) + "\n";
    const bool listed = list_nodes(o.s, folder);
    if (!listed || listing_path.empty() || lsscsi.empty() || o.s.stats_path.empty() ||
        !write_file(listing_path, listing_text, 0644) || !write_file(lsscsi, script, 0755) ||
        !write_file(o.s.stats_path, std::string(sizeof(SharedStats), '\0'), 0644)) {
        std::fprintf(stderr, "vx3260-emu: cannot write in %s\n", folder.path().c_str());
        return kSetup;
    }
    stats = map_stats(o.s.stats_path.c_str(), ::open, ::close);
    if (stats == nullptr) {
        // A fresh file has no magic yet: map it raw and stamp it.
        int fd = ::open(o.s.stats_path.c_str(), O_RDWR | O_CLOEXEC);
        void* p =
            fd >= 0 ? mmap(nullptr, sizeof(SharedStats), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0)
                    : MAP_FAILED;
        if (fd >= 0)
            ::close(fd);
        if (p == MAP_FAILED) {
            std::fprintf(stderr, "vx3260-emu: cannot map %s\n", o.s.stats_path.c_str());
            return kSetup;
        }
        stats = static_cast<SharedStats*>(p);
        stats_add(stats->magic, kStatsMagic);
    }
    return 0;
}

// The program's environment: PATH with the stand-in first, the settings for
// the interposer, and what sanitizer runtimes need to accept the preload.
Run environment(const Options& o, const std::string& folder) {
    const Settings& s = o.s;
    Run run;
    const char* path = std::getenv("PATH");
    run.env = {
        {"PATH", folder + (path != nullptr && *path != '\0' ? ":" + std::string(path) : "")},
        {env::node, s.node},
        {env::panel,
         std::to_string(s.config.panel_width) + "x" + std::to_string(s.config.panel_height)},
        {env::temperature, std::to_string(s.config.temperature)},
        {env::stats, s.stats_path},
        {env::realtime, s.realtime ? "1" : "0"},
        {env::run, s.run_tag},
    };
    std::string fault_text;
    for (const auto& f : o.faults)
        fault_text += (fault_text.empty() ? "" : ";") + f;
    auto set_or_unset = [&](const char* key, const std::string& v) {
        if (v.empty())
            run.unset.push_back(key);
        else
            run.env.emplace_back(key, v);
    };
    set_or_unset(env::faults, fault_text);
    set_or_unset(env::out, s.out_dir);
    set_or_unset(env::signage, s.signage);
    std::string other_text;
    for (const NodeSetting& n : s.other_nodes)
        other_text += (other_text.empty() ? "" : ";") + n.path + "=" + node_kind_name(n.kind);
    set_or_unset(env::other_nodes, other_text);
    set_or_unset(env::sysfs, s.sysfs_dir);
    set_or_unset(env::state, s.state_dir);
    const char* asan = std::getenv("ASAN_OPTIONS");
    run.env.emplace_back(
        "ASAN_OPTIONS",
        std::string(asan != nullptr && *asan != '\0' ? std::string(asan) + ":" : "") +
            "verify_asan_link_order=0");
    return run;
}

// The command line, and how the preload reaches the program: LD_PRELOAD
// directly, or through the exec wrapper's -E.
int preload_links(const Options& o, PrivateFolder& folder, Run& run) {
    if (o.wrapper.empty()) {
        // A sanitizer runtime the user preloads has to stay first.
        const char* old = std::getenv("LD_PRELOAD");
        std::string list = o.preload;
        if (old != nullptr && *old != '\0')
            list = std::strstr(old, "asan") != nullptr ? std::string(old) + ":" + o.preload
                                                       : o.preload + ":" + old;
        run.env.emplace_back("LD_PRELOAD", list);
        run.argv = o.program;
        return 0;
    }
    // The wrapper (qemu-user) passes variables to the program only with -E.
    // The program's native children (the shell of popen, lsscsi) inherit the
    // variable too: through the loader's $LIB each process picks the
    // interposer of its own machine from a private folder.
    run.argv = split_blanks(o.wrapper);
    std::string list = o.preload;
    if (const std::string guest = multiarch_of(o.preload); !guest.empty()) {
        const std::string dir = folder.add("preload", true);
        const std::string native = find_preload();
        std::vector<std::pair<std::string, std::string>> links = {
            {"lib", o.preload}, {"lib64", o.preload}, {"lib/" + guest, o.preload}};
        const std::string host = VX_MULTIARCH;
        if (!native.empty() && !host.empty() && host != guest)
            links.emplace_back("lib/" + host, native);
        bool ok = !dir.empty() && mkdir(dir.c_str(), 0700) == 0;
        for (const auto& [sub, target] : links) {
            // "lib" comes before "lib/<guest>": every folder is made before
            // anything in it, so it is removed after it.
            const std::string sub_dir = dir + "/" + sub;
            if (ok && access(sub_dir.c_str(), F_OK) != 0)
                ok = !folder.add("preload/" + sub, true).empty() &&
                     mkdir(sub_dir.c_str(), 0700) == 0;
            const std::string link = folder.add("preload/" + sub + "/libvx3260emu.so", false);
            ok = ok && !link.empty() && symlink(target.c_str(), link.c_str()) == 0;
        }
        if (!ok) {
            std::fprintf(stderr, "vx3260-emu: cannot write in %s\n", folder.path().c_str());
            return kSetup;
        }
        list = dir + "/$LIB/libvx3260emu.so";
    }
    run.argv.push_back("-E");
    run.argv.push_back("LD_PRELOAD=" + list);
    run.argv.insert(run.argv.end(), o.program.begin(), o.program.end());
    return 0;
}

// The interposer must be in the program before anything of it runs: the
// dynamic loader lists what it would load, without running the program.
int load_check(const Options& o, const Run& run, PrivateFolder& folder) {
    const std::string file = resolve(o.program[0], run.env[0].second);
    if (std::string why = unreachable(file); !why.empty()) {
        std::fprintf(stderr, "vx3260-emu: %s: the interposer cannot reach it; refusing to run it\n",
                     why.c_str());
        return kSetup;
    }
    Run probe = run;
    if (o.wrapper.empty()) {
        probe.env.emplace_back("LD_TRACE_LOADED_OBJECTS", "1");
    } else {
        const auto at = probe.argv.end() - static_cast<std::ptrdiff_t>(o.program.size());
        probe.argv.insert(at, {"-E", "LD_TRACE_LOADED_OBJECTS=1"});
    }
    const std::string listed = folder.add("loaded", false);
    int rc = 0;
    if (listed.empty() || !run_to_end(probe, listed, rc)) {
        std::fprintf(stderr, "vx3260-emu: cannot run %s: %s\n", run.argv[0].c_str(),
                     std::strerror(errno));
        return kNoProgram;
    }
    if (g_pending != 0)
        return 128 + g_pending; // stopped before the program ran
    std::string objects;
    if (int fd = ::open(listed.c_str(), O_RDONLY | O_CLOEXEC); fd >= 0) {
        char buf[4096];
        ssize_t n;
        while ((n = ::read(fd, buf, sizeof buf)) > 0)
            objects.append(buf, static_cast<std::size_t>(n));
        ::close(fd);
    }
    // The loader lists "NAME => PATH (ADDRESS)" for $LIB names, else "PATH (ADDRESS)".
    const bool loaded = objects.find(o.preload + " (") != std::string::npos ||
                        objects.find(" => " + folder.path() + "/preload/") != std::string::npos;
    if (rc != 0 || !loaded) {
        std::fprintf(stderr,
                     "vx3260-emu: the interposer %s does not load into %s; refusing to run it\n",
                     o.preload.c_str(), o.program[0].c_str());
        return kSetup;
    }
    return 0;
}

// Temporary files of this run that a killed program left in `dir`.
void sweep_parts(const Settings& s, const std::string& dir) {
    if (dir.empty())
        return;
    DIR* d = opendir(dir.c_str());
    if (d == nullptr)
        return;
    const std::string suffix = part_suffix(s.run_tag);
    while (const dirent* e = readdir(d)) {
        const std::string_view name = e->d_name;
        if (name.size() > suffix.size() && name[0] == '.' && name.ends_with(suffix))
            unlinkat(dirfd(d), e->d_name, 0);
    }
    closedir(d);
}

// The summary on standard error and in DIR/summary.txt.
void summary(const SharedStats& stats, const Settings& s) {
    const std::string text = format_summary(stats);
    std::fputs(text.c_str(), stderr);
    if (s.out_dir.empty())
        return;
    auto fill = [&](FILE* f) { return std::fputs(text.c_str(), f) >= 0; };
    if (auto error = write_replacing(s.out_dir + "/summary.txt", s.run_tag, ::open, ::close, fill))
        std::fprintf(stderr, "vx3260-emu: %s\n", error->c_str());
}

int run_launcher(int argc, char** argv) {
    Options o;
    if (!parse_options(argc, argv, o))
        return 0;
    if (int rc = find_interposer(o); rc != 0)
        return rc;
    if (int rc = prepare_state(o); rc != 0)
        return rc;
    if (int rc = prepare_out(o.s); rc != 0)
        return rc;
    PrivateFolder folder;
    g_folder = &folder;
    SharedStats* stats = nullptr;
    if (int rc = make_private_folder(o, folder, stats); rc != 0)
        return rc;
    // Frames already in DIR stay: this run's are numbered after them.
    if (!o.s.out_dir.empty())
        stats_add(stats->frame_numbers, last_frame_number(o.s.out_dir));
    Run run = environment(o, folder.path());
    if (int rc = preload_links(o, folder, run); rc != 0)
        return rc;
    if (int rc = load_check(o, run, folder); rc != 0)
        return rc;

    int status = 0;
    if (!run_to_end(run, {}, status)) {
        std::fprintf(stderr, "vx3260-emu: cannot run %s: %s\n", run.argv[0].c_str(),
                     std::strerror(errno));
        return kNoProgram;
    }
    sweep_parts(o.s, o.s.out_dir);
    sweep_parts(o.s, o.s.state_dir);
    summary(*stats, o.s);
    return status;
}

} // namespace

int main(int argc, char** argv) {
    // Before anything is made: whatever ends the launcher from here on that
    // can run code removes its private folder.
    catch_signals();
    // Nothing thrown leaves here: one line, and the run failed.
    return vx3260::tool::guarded_main("vx3260-emu", [&] { return run_launcher(argc, argv); });
}
