// vx3260-emu: runs a program against the emulated VX3260 controller.
#include "session.h"
#include "vx3260emu/controller.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <ftw.h>
#include <sys/mman.h>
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
  --listing TEXT      first line printed by the stand-in `lsscsi` (default: a
                      realistic `lsscsi -g` line with the node at column 64);
                      an empty TEXT prints nothing
  --no-lsscsi         the stand-in behaves like a missing command: nothing on
                      stdout, "lsscsi: not found" on stderr, exit status 127
  --signage FILE      opens of /tmp/slide_show_signage.xml open FILE instead
  --out DIR           after every refresh write DIR/frame-NNNN.pgm (and .png),
                      numbered from 0001; log every request to DIR/commands.log;
                      write the summary to DIR/summary.txt too
  --realtime          sleep the modelled time of every request and refresh
  --temperature C     temperature sensor reading, 0..255 (default 25)
  --fault SPEC        inject a fault (repeatable), SPEC is one of
                        status@K[:op=0xNN][:status=0xNN][:sense=HEX]
                        refuse@K[:op=0xNN]
                        host@K[:op=0xNN][:code=0xNN]
                        disconnect@K
                      K counts requests from 1, all of them, or only those of
                      opcode op (byte 6 of a vendor block, else byte 0).
                      status: the request completes with that SCSI status
                      (default 0x02) and moves no data; sense bytes default to
                      70 00 04 00 00 00 00 0A 00 00 00 00 44 00 00 00 00 00
                      (HARDWARE ERROR, internal target failure).
                      refuse: the ioctl fails with EIO.
                      host: the request completes with SCSI status 0 but the
                      link failed: host_status CODE (default 0x01
                      DID_NO_CONNECT), no data moved.
                      disconnect: every request after the K-th fails with ENODEV
                      (disconnect@0: from the first request on).
  --preload PATH      the interposer to use (default: libvx3260emu.so next to
                      this program, or in ../lib or ../lib/<multiarch>)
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
The summary (requests per command, bytes each way, modelled transfer and
refresh time, frames) goes to standard error, also when PROGRAM is killed.
Exit status: PROGRAM's, 128+N when it was killed by signal N (SIGINT, SIGTERM,
SIGHUP and SIGQUIT are passed on to it), 2 for a usage error, 125 when the run
cannot be set up, 127 when PROGRAM cannot be started.

The controller model (see the emulator's README.md for all of it):
  INQUIRY: vendor "VXSYS", product "VX3260 EPD CTRL", revision "0102", VPD
    pages 00, 80 (serial VX3260EMU0001) and 83; honours the allocation length.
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
    if (std::strlen(VX_MULTIARCH) > 0) // the package's private folder goes first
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

volatile sig_atomic_t g_child = 0;

void forward(int sig) {
    if (g_child > 0)
        kill(static_cast<pid_t>(g_child), sig);
}

struct Run {
    std::vector<std::string> argv;
    std::vector<std::pair<std::string, std::string>> env;
    std::vector<std::string> unset;
};

// Starts the run; returns the child or -1 with errno when it could not start.
// With `capture`, the child's standard output goes to that file.
pid_t start(const Run& run, const std::string& capture = {}) {
    int pipefd[2];
    if (pipe2(pipefd, O_CLOEXEC) != 0)
        return -1;
    pid_t pid = fork();
    if (pid < 0) {
        ::close(pipefd[0]);
        ::close(pipefd[1]);
        return -1;
    }
    if (pid == 0) {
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
    ::close(pipefd[1]);
    int e = 0;
    ssize_t n;
    while ((n = ::read(pipefd[0], &e, sizeof e)) < 0 && errno == EINTR) {
    }
    ::close(pipefd[0]);
    if (n == static_cast<ssize_t>(sizeof e)) {
        int st;
        while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
        }
        errno = e;
        return -1;
    }
    return pid;
}

int wait_for(pid_t pid) {
    int st = 0;
    while (waitpid(pid, &st, 0) < 0) {
        if (errno != EINTR)
            return kSetup;
    }
    if (WIFSIGNALED(st))
        return 128 + WTERMSIG(st);
    return WEXITSTATUS(st);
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

// Removes the private folder and everything in it.
struct TempDir {
    std::string path;
    ~TempDir() {
        if (!path.empty())
            nftw(
                path.c_str(),
                [](const char* p, const struct stat*, int, FTW*) { return ::remove(p); }, 16,
                FTW_DEPTH | FTW_PHYS);
    }
};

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

} // namespace

int main(int argc, char** argv) {
    Settings s;
    std::string listing;
    bool listing_given = false, no_lsscsi = false;
    std::string preload, wrapper;
    std::vector<std::string> faults;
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
            return 0;
        } else if (a == "--panel") {
            if (auto e = parse_panel(value("--panel"), s.config.panel_width, s.config.panel_height))
                usage_error(*e);
        } else if (a == "--node") {
            s.node = value("--node");
            if (s.node.empty())
                usage_error("--node needs a path");
        } else if (a == "--listing") {
            listing = value("--listing");
            listing_given = true;
        } else if (a == "--no-lsscsi") {
            no_lsscsi = true;
        } else if (a == "--signage") {
            s.signage = absolute(value("--signage"));
        } else if (a == "--out") {
            s.out_dir = value("--out");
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
            faults.push_back(f);
        } else if (a == "--preload") {
            preload = absolute(value("--preload"));
        } else if (a == "--exec-wrapper") {
            wrapper = value("--exec-wrapper");
        } else if (!a.empty() && a[0] == '-') {
            usage_error("unknown option '" + a + "'");
        } else {
            break;
        }
    }
    if (i >= argc)
        usage_error("no program to run");
    std::vector<std::string> program(argv + i, argv + argc);

    if (preload.empty())
        preload = find_preload();
    if (preload.empty() || !readable(preload)) {
        std::fprintf(stderr,
                     "vx3260-emu: cannot find the interposer libvx3260emu.so%s%s; refusing to "
                     "run %s\n",
                     preload.empty() ? "" : " at ", preload.c_str(), program[0].c_str());
        return kSetup;
    }

    if (!s.out_dir.empty()) {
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
    }

    // Private folder: the stand-in lsscsi, its listing and the shared counters.
    TempDir tmp;
    {
        const char* base = std::getenv("TMPDIR");
        std::string templ =
            std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/vx3260-emu.XXXXXX";
        if (mkdtemp(templ.data()) == nullptr) {
            std::fprintf(stderr, "vx3260-emu: cannot create a private folder: %s\n",
                         std::strerror(errno));
            return kSetup;
        }
        tmp.path = templ;
    }
    const std::string listing_path = tmp.path + "/listing";
    std::string listing_text;
    if (!listing_given)
        listing_text = default_listing(s.node) + "\n";
    else if (!listing.empty())
        listing_text = listing + "\n";
    const std::string script = no_lsscsi
                                   ? "#!/bin/sh\necho 'lsscsi: not found' >&2\nexit 127\n"
                                   : "#!/bin/sh\nexec cat " + shell_quote(listing_path) + "\n";
    s.stats_path = tmp.path + "/stats";
    if (!write_file(listing_path, listing_text, 0644) ||
        !write_file(tmp.path + "/lsscsi", script, 0755) ||
        !write_file(s.stats_path, std::string(sizeof(SharedStats), '\0'), 0644)) {
        std::fprintf(stderr, "vx3260-emu: cannot write in %s\n", tmp.path.c_str());
        return kSetup;
    }
    SharedStats* stats = map_stats(s.stats_path.c_str(), ::open, ::close);
    if (stats == nullptr) {
        // A fresh file has no magic yet: map it raw and stamp it.
        int fd = ::open(s.stats_path.c_str(), O_RDWR | O_CLOEXEC);
        void* p =
            fd >= 0 ? mmap(nullptr, sizeof(SharedStats), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0)
                    : MAP_FAILED;
        if (fd >= 0)
            ::close(fd);
        if (p == MAP_FAILED) {
            std::fprintf(stderr, "vx3260-emu: cannot map %s\n", s.stats_path.c_str());
            return kSetup;
        }
        stats = static_cast<SharedStats*>(p);
        stats_add(stats->magic, kStatsMagic);
    }

    Run run;
    const char* path = std::getenv("PATH");
    run.env = {
        {"PATH", tmp.path + (path != nullptr && *path != '\0' ? ":" + std::string(path) : "")},
        {env::node, s.node},
        {env::panel,
         std::to_string(s.config.panel_width) + "x" + std::to_string(s.config.panel_height)},
        {env::temperature, std::to_string(s.config.temperature)},
        {env::stats, s.stats_path},
        {env::realtime, s.realtime ? "1" : "0"},
    };
    std::string fault_text;
    for (const auto& f : faults)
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
    const char* asan = std::getenv("ASAN_OPTIONS");
    run.env.emplace_back(
        "ASAN_OPTIONS",
        std::string(asan != nullptr && *asan != '\0' ? std::string(asan) + ":" : "") +
            "verify_asan_link_order=0");
    if (wrapper.empty()) {
        // A sanitizer runtime the user preloads has to stay first.
        const char* old = std::getenv("LD_PRELOAD");
        std::string list = preload;
        if (old != nullptr && *old != '\0')
            list = std::strstr(old, "asan") != nullptr ? std::string(old) + ":" + preload
                                                       : preload + ":" + old;
        run.env.emplace_back("LD_PRELOAD", list);
        run.argv = program;
    } else {
        // The wrapper (qemu-user) passes variables to the program only with -E.
        // The program's native children (the shell of popen, lsscsi) inherit
        // the variable too: through the loader's $LIB each process picks the
        // interposer of its own machine from a private folder.
        run.argv = split_blanks(wrapper);
        if (run.argv.empty())
            usage_error("empty --exec-wrapper");
        std::string list = preload;
        if (const std::string guest = multiarch_of(preload); !guest.empty()) {
            const std::string dir = tmp.path + "/preload";
            const std::string native = find_preload();
            std::vector<std::pair<std::string, std::string>> links = {
                {"lib", preload}, {"lib64", preload}, {"lib/" + guest, preload}};
            const std::string host = VX_MULTIARCH;
            if (!native.empty() && !host.empty() && host != guest)
                links.emplace_back("lib/" + host, native);
            bool ok = mkdir(dir.c_str(), 0700) == 0;
            for (const auto& [sub, target] : links) {
                const std::string folder = dir + "/" + sub;
                ok = ok && (mkdir(folder.c_str(), 0700) == 0 || errno == EEXIST) &&
                     symlink(target.c_str(), (folder + "/libvx3260emu.so").c_str()) == 0;
            }
            if (!ok) {
                std::fprintf(stderr, "vx3260-emu: cannot write in %s\n", tmp.path.c_str());
                return kSetup;
            }
            list = dir + "/$LIB/libvx3260emu.so";
        }
        run.argv.push_back("-E");
        run.argv.push_back("LD_PRELOAD=" + list);
        run.argv.insert(run.argv.end(), program.begin(), program.end());
    }

    struct sigaction sa {};
    sa.sa_handler = forward;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT})
        sigaction(sig, &sa, nullptr);

    // The interposer must be in the program before anything of it runs: the
    // dynamic loader lists what it would load, without running the program.
    {
        const std::string file = resolve(program[0], run.env[0].second);
        if (std::string why = unreachable(file); !why.empty()) {
            std::fprintf(stderr,
                         "vx3260-emu: %s: the interposer cannot reach it; refusing to run it\n",
                         why.c_str());
            return kSetup;
        }
        Run probe = run;
        if (wrapper.empty()) {
            probe.env.emplace_back("LD_TRACE_LOADED_OBJECTS", "1");
        } else {
            const auto at = probe.argv.end() - static_cast<std::ptrdiff_t>(program.size());
            probe.argv.insert(at, {"-E", "LD_TRACE_LOADED_OBJECTS=1"});
        }
        const std::string listed = tmp.path + "/loaded";
        pid_t pid = start(probe, listed);
        if (pid < 0) {
            std::fprintf(stderr, "vx3260-emu: cannot run %s: %s\n", run.argv[0].c_str(),
                         std::strerror(errno));
            return kNoProgram;
        }
        g_child = pid;
        const int rc = wait_for(pid);
        g_child = 0;
        std::string objects;
        if (int fd = ::open(listed.c_str(), O_RDONLY | O_CLOEXEC); fd >= 0) {
            char buf[4096];
            ssize_t n;
            while ((n = ::read(fd, buf, sizeof buf)) > 0)
                objects.append(buf, static_cast<std::size_t>(n));
            ::close(fd);
        }
        // The loader lists "NAME => PATH (ADDRESS)" for $LIB names, else "PATH (ADDRESS)".
        const bool loaded = objects.find(preload + " (") != std::string::npos ||
                            objects.find(" => " + tmp.path + "/preload/") != std::string::npos;
        if (rc != 0 || !loaded) {
            std::fprintf(stderr,
                         "vx3260-emu: the interposer %s does not load into %s; refusing to run "
                         "it\n",
                         preload.c_str(), program[0].c_str());
            return kSetup;
        }
    }

    pid_t pid = start(run);
    if (pid < 0) {
        std::fprintf(stderr, "vx3260-emu: cannot run %s: %s\n", run.argv[0].c_str(),
                     std::strerror(errno));
        return kNoProgram;
    }
    g_child = pid;
    const int rc = wait_for(pid);
    g_child = 0;

    const std::string summary = format_summary(*stats);
    std::fputs(summary.c_str(), stderr);
    if (!s.out_dir.empty() && !write_file(s.out_dir + "/summary.txt", summary, 0644))
        std::fprintf(stderr, "vx3260-emu: cannot write %s/summary.txt\n", s.out_dir.c_str());
    return rc;
}
