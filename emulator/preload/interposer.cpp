// libvx3260emu.so: loaded with LD_PRELOAD, it turns opens of the emulated node
// into harmless descriptors whose SG_IO requests go to the controller model,
// keeps every other SCSI generic node out of reach, and redirects the signage
// file. Settings come from the variables the launcher sets (session.h).
//
// Only the replacements below are exported (exports.map). Internally the real
// functions are always called through the pointers of real(), never through
// the exported names.
#include "session.h"
#include "vx3260emu/controller.h"
#include "vx3260emu/other_node.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <optional>
#include <scsi/sg.h>
#include <string>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <vector>

using namespace vx3260emu;

namespace {

using OpenatFn = int (*)(int, const char*, int, ...);
using Open2Fn = int (*)(const char*, int);
using IoctlFn = int (*)(int, unsigned long, ...);
using Openat2Fn = int (*)(int, const char*, int);
using FopenFn = FILE* (*)(const char*, const char*);
using OpendirFn = DIR* (*)(const char*);

struct Real {
    OpenFn open, open64;
    OpenatFn openat, openat64;
    Open2Fn open_2, open64_2;
    Openat2Fn openat_2, openat64_2;
    IoctlFn ioctl;
    CloseFn close;
    FopenFn fopen, fopen64;
    OpendirFn opendir;
};

template <class F> F next(const char* name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

const Real& real() {
    static const Real r = [] {
        Real x{};
        x.open = next<OpenFn>("open");
        x.open64 = next<OpenFn>("open64");
        x.openat = next<OpenatFn>("openat");
        x.openat64 = next<OpenatFn>("openat64");
        x.open_2 = next<Open2Fn>("__open_2");
        x.open64_2 = next<Open2Fn>("__open64_2");
        x.openat_2 = next<Openat2Fn>("__openat_2");
        x.openat64_2 = next<Openat2Fn>("__openat64_2");
        x.opendir = next<OpendirFn>("opendir");
        x.ioctl = next<IoctlFn>("ioctl");
        x.close = next<CloseFn>("close");
        x.fopen = next<FopenFn>("fopen");
        x.fopen64 = next<FopenFn>("fopen64");
        // Some C libraries alias the 64-bit names; fall back to the plain ones.
        if (x.open64 == nullptr)
            x.open64 = x.open;
        if (x.openat64 == nullptr)
            x.openat64 = x.openat;
        if (x.fopen64 == nullptr)
            x.fopen64 = x.fopen;
        return x;
    }();
    return r;
}

void say(const std::string& text) {
    std::string line = "vx3260-emu: " + text + "\n";
    [[maybe_unused]] auto n = ::write(STDERR_FILENO, line.data(), line.size());
}

// One emulated node: the controller, or a node that is not one.
struct Node {
    std::string path;             // normalised
    std::optional<NodeKind> kind; // none: the controller
    std::unique_ptr<OtherNode> other;
};

struct Device;

// Receives the requests of one node that is not a controller.
struct OtherObserver final : Observer {
    Device* device = nullptr;
    std::size_t node = 0;
    void request(const LogEntry& e) override;
    void refreshed(std::span<const std::uint8_t>, std::uint32_t, std::uint32_t) override {}
};

// The emulated devices of this process: one controller shared by every
// descriptor opened on its node, as one physical controller would be, and
// the nodes that are not controllers.
struct Device final : Observer {
    std::mutex lock;
    Settings settings;
    std::string signage;                  // normalised fixed signage path
    std::vector<Node> nodes;              // [0] is the controller's
    std::vector<OtherObserver> observers; // per node; [0] unused
    std::unique_ptr<Controller> controller;
    std::vector<std::pair<int, std::size_t>> fds; // emulated descriptor, its node
    SharedStats* stats = nullptr;
    bool stats_tried = false;
    int log_fd = -1;
    bool log_tried = false;
    std::uint64_t sequence = 0; // request lines of this process, all nodes
    std::uint64_t local_frames = 0;
    std::uint64_t pending_ns = 0; // modelled time to sleep with --realtime
    bool changed = false;         // the controller changed since its state was last kept

    SharedStats* shared() {
        if (!stats_tried && !settings.stats_path.empty())
            stats = map_stats(settings.stats_path.c_str(), real().open, real().close);
        stats_tried = true;
        return stats;
    }

    void log(const std::string& line) {
        if (!log_tried && !settings.out_dir.empty()) {
            const std::string path = settings.out_dir + "/commands.log";
            log_fd = real().open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
            if (log_fd < 0)
                say("cannot open " + path + ": " + std::strerror(errno));
        }
        log_tried = true;
        if (log_fd >= 0) {
            const std::string text = line + "\n";
            [[maybe_unused]] auto n = ::write(log_fd, text.data(), text.size());
        }
    }

    void request(const LogEntry& e) override {
        if (SharedStats* s = shared()) {
            stats_add(s->requests, 1);
            stats_add(s->per_opcode[opcode_of({e.cdb.data(), e.cdb_len})], 1);
            if (e.ended != IoctlEnd::completed)
                stats_add(s->failed_ioctls, 1);
            else if (e.status != 0)
                stats_add(s->check_conditions, 1);
            stats_add(e.direction == SG_DXFER_TO_DEV ? s->bytes_to_device : s->bytes_from_device,
                      e.transferred);
            stats_add(s->transfer_ns, e.transfer_ns);
            stats_add(s->refresh_ns, e.refresh_ns);
        }
        if (e.ended == IoctlEnd::completed && e.status == 0 && e.host_status == 0)
            switch (opcode_of({e.cdb.data(), e.cdb_len})) {
            case op::write_mem:
            case op::write_reg:
            case op::load_img:
            case op::display_area:
            case op::erase_block:
            case op::write_page:
            case op::set_temp:
                changed = true;
                break;
            default:
                break;
            }
        LogEntry numbered = e;
        numbered.sequence = ++sequence;
        log(format_log_line(numbered));
        if (settings.realtime)
            pending_ns += e.transfer_ns + e.refresh_ns;
    }

    void other_request(const LogEntry& e, std::size_t node) {
        if (SharedStats* s = shared()) {
            stats_add(s->other_requests, 1);
            if (e.cdb_len >= 1 && e.cdb[0] == op::vendor)
                stats_add(s->other_vendor_commands, 1);
        }
        LogEntry numbered = e;
        numbered.sequence = ++sequence;
        log(format_other_node_line(numbered, nodes[node].path, *nodes[node].kind));
    }

    void refreshed(std::span<const std::uint8_t> panel, std::uint32_t width,
                   std::uint32_t height) override {
        SharedStats* s = shared();
        if (s != nullptr)
            stats_add(s->refreshes, 1);
        if (settings.out_dir.empty())
            return;
        const std::uint64_t index =
            (s != nullptr ? stats_add(s->frame_numbers, 1) : local_frames++) + 1;
        if (auto written = write_frame(settings.out_dir, index, settings.run_tag, panel, width,
                                       height, real().open, real().close);
            !written)
            say(written.error());
        else if (s != nullptr)
            stats_add(s->frames, 1); // only once both files are in place
    }

    // Creates the model of `node` on first use; false when it cannot be modelled.
    bool ready(std::size_t node) {
        if (node != 0) {
            if (!nodes[node].other) {
                nodes[node].other =
                    std::make_unique<OtherNode>(*nodes[node].kind, static_cast<unsigned>(node));
                observers[node] = {};
                observers[node].device = this;
                observers[node].node = node;
                nodes[node].other->set_observer(&observers[node]);
            }
            return true;
        }
        if (controller)
            return true;
        try {
            // commands.log is written through the observer; an in-memory log
            // would grow for as long as an endless slide show runs.
            Config config = settings.config;
            config.log_capacity = 0;
            controller = std::make_unique<Controller>(config);
        } catch (const std::exception& e) {
            say(std::string("cannot model the controller: ") + e.what());
            return false;
        }
        if (!settings.state_dir.empty()) {
            if (auto loaded =
                    load_state(settings.state_dir, *controller, real().open, real().close);
                !loaded) {
                say(loaded.error());
                controller.reset();
                return false;
            }
            // A program that ends with the node still open keeps its changes too.
            static bool registered = false;
            if (!registered)
                std::atexit(keep_at_exit);
            registered = true;
        }
        for (const Fault& f : settings.faults)
            controller->add_fault(f);
        controller->set_observer(this);
        return true;
    }

    // --state: the controller's state back into its folder, when it changed.
    void keep() {
        if (!changed || !controller || settings.state_dir.empty())
            return;
        changed = false;
        // One process's temporary name; the run's tag last, so the launcher
        // sweeps what a killed process left.
        // Appended piece by piece: g++ 12 at -O3 warns wrongly (restrict) about
        // "p" + std::string.
        std::string tag = "p";
        tag += std::to_string(getpid());
        tag += '.';
        tag += settings.run_tag;
        if (auto saved =
                save_state(settings.state_dir, tag, *controller, real().open, real().close);
            !saved)
            say(saved.error());
    }

    static void keep_at_exit();

    // The node of an emulated descriptor, or nullptr.
    const std::pair<int, std::size_t>* emulated(int fd) const {
        auto it =
            std::find_if(fds.begin(), fds.end(), [&](const auto& p) { return p.first == fd; });
        return it == fds.end() ? nullptr : &*it;
    }

    // Forgets an emulated descriptor; `how` ends its close line.
    void release(int fd, const char* how) {
        auto it =
            std::find_if(fds.begin(), fds.end(), [&](const auto& p) { return p.first == fd; });
        if (it == fds.end())
            return;
        log(format_descriptor_line("close", nodes[it->second].path, fd) + how);
        const bool controller_node = it->second == 0;
        fds.erase(it);
        if (controller_node &&
            std::none_of(fds.begin(), fds.end(), [](const auto& p) { return p.second == 0; }))
            keep();
    }
};

Device& device();

void Device::keep_at_exit() {
    Device& d = device();
    // A thread still in a request at exit holds the lock: its state is not
    // whole, so it is not kept.
    if (d.lock.try_lock()) {
        d.keep();
        d.lock.unlock();
    }
}

void OtherObserver::request(const LogEntry& e) {
    device->other_request(e, node);
}

std::string normalise(int dirfd, const char* path);

Device& device() {
    // Never destroyed: descriptors may be closed by exit handlers after static
    // destructors would have run.
    static Device* d = [] {
        auto* x = new Device;
        if (auto read = settings_from_env(x->settings); !read)
            say(read.error());
        x->nodes.push_back({normalise(AT_FDCWD, x->settings.node.c_str()), std::nullopt, {}});
        for (const NodeSetting& n : x->settings.other_nodes)
            x->nodes.push_back({normalise(AT_FDCWD, n.path.c_str()), n.kind, {}});
        x->observers.resize(x->nodes.size());
        x->signage = kSignagePath;
        return x;
    }();
    return *d;
}

// The absolute path `path` names, worked out from the text alone (symbolic
// links are caught after the open by looking at what was opened).
std::string normalise(int dirfd, const char* path) {
    std::string full;
    if (path[0] != '/') {
        char dir[PATH_MAX];
        ssize_t n = -1;
        if (dirfd == AT_FDCWD) {
            if (getcwd(dir, sizeof dir) != nullptr)
                n = static_cast<ssize_t>(std::strlen(dir));
        } else {
            char link[64];
            std::snprintf(link, sizeof link, "/proc/self/fd/%d", dirfd);
            n = readlink(link, dir, sizeof dir - 1);
        }
        if (n > 0)
            full.assign(dir, static_cast<std::size_t>(n));
        full += '/';
    }
    full += path;
    std::vector<std::string> parts;
    std::size_t i = 0;
    while (i < full.size()) {
        std::size_t j = full.find('/', i);
        if (j == std::string::npos)
            j = full.size();
        std::string part = full.substr(i, j - i);
        if (part == "..") {
            if (!parts.empty())
                parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(std::move(part));
        }
        i = j + 1;
    }
    std::string out;
    for (const auto& p : parts)
        out += "/" + p;
    return out.empty() ? "/" : out;
}

// "/dev/sg<digits>" or anything under "/dev/bsg".
bool scsi_generic_path(const std::string& p) {
    if (p.rfind("/dev/bsg", 0) == 0 && (p.size() == 8 || p[8] == '/'))
        return true;
    if (p.rfind("/dev/sg", 0) != 0 || p.size() == 7)
        return false;
    return p.find_first_not_of("0123456789", 7) == std::string::npos;
}

// What was opened is a SCSI generic device (major 21) or a bsg node.
bool scsi_generic_fd(int fd) {
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode))
        return false;
    if (major(st.st_rdev) == 21)
        return true;
    char link[64], target[PATH_MAX];
    std::snprintf(link, sizeof link, "/sys/dev/char/%u:%u", major(st.st_rdev), minor(st.st_rdev));
    ssize_t n = readlink(link, target, sizeof target - 1);
    if (n <= 0)
        return false;
    target[n] = '\0';
    return std::strstr(target, "/bsg/") != nullptr;
}

enum class Route { pass, emulate, refuse, redirect };

// Where an open goes: to the path, to an emulated node, nowhere (errno), or
// to another path.
struct Decision {
    Route route = Route::pass;
    int error = 0;
    std::string target;
    std::size_t node = 0;
};

// Opens that can change the file (or make it).
bool writes(int flags) {
    return (flags & O_ACCMODE) != O_RDONLY || (flags & (O_CREAT | O_TRUNC)) != 0;
}

int fopen_flags(const char* mode) {
    if (mode == nullptr || (mode[0] == 'r' && std::strchr(mode, '+') == nullptr))
        return O_RDONLY;
    return O_RDWR | (mode[0] == 'r' ? 0 : O_CREAT);
}

Decision route(int dirfd, const char* path, int flags) {
    if (path == nullptr)
        return {};
    Device& d = device();
    const std::string p = normalise(dirfd, path);
    for (std::size_t i = 0; i < d.nodes.size(); ++i)
        if (p == d.nodes[i].path)
            return {Route::emulate, 0, {}, i};
    if (scsi_generic_path(p))
        return {Route::refuse, ENOENT, {}, 0};
    if (!d.settings.signage.empty() && p == d.signage) {
        // The program reads the user's file in place of the fixed one but
        // never writes it: under the emulator the fixed path is read-only.
        if (writes(flags))
            return {Route::refuse, EROFS, {}, 0};
        return {Route::redirect, 0, d.settings.signage, 0};
    }
    // The listing of SCSI generic nodes holds exactly the emulated ones.
    if (!d.settings.sysfs_dir.empty() && p == kSysfsClass)
        return {Route::redirect, 0, d.settings.sysfs_dir, 0};
    return {};
}

int open_emulated(std::size_t node, int flags) {
    Device& d = device();
    std::lock_guard g(d.lock);
    if (!d.ready(node)) {
        errno = ENXIO;
        return -1;
    }
    int fd = real().open("/dev/null", (flags & O_ACCMODE) | (flags & (O_CLOEXEC | O_NONBLOCK)));
    if (fd < 0)
        return fd;
    d.release(fd, " (not through close)");
    d.fds.emplace_back(fd, node);
    d.log(format_descriptor_line("open", d.nodes[node].path, fd));
    return fd;
}

// A descriptor number the kernel hands out again was closed behind our back
// (fclose of an emulated stream does not come through close()).
void forget(int fd) {
    Device& d = device();
    std::lock_guard g(d.lock);
    d.release(fd, " (not through close)");
}

// A pass-through open that reached a SCSI generic device after all (through a
// link, say) is undone.
int checked(int fd) {
    if (fd >= 0)
        forget(fd);
    if (fd >= 0 && scsi_generic_fd(fd)) {
        real().close(fd);
        errno = ENOENT;
        return -1;
    }
    return fd;
}

bool wants_mode(int flags) {
    return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
}

template <class Pass> int do_open(int dirfd, const char* path, int flags, Pass pass) {
    const Decision to = route(dirfd, path, flags);
    switch (to.route) {
    case Route::emulate:
        return open_emulated(to.node, flags);
    case Route::refuse:
        errno = to.error;
        return -1;
    case Route::redirect:
        return checked(pass(to.target.c_str()));
    case Route::pass:
        break;
    }
    return checked(pass(path));
}

FILE* do_fopen(const char* path, const char* mode, FopenFn pass) {
    const int flags = fopen_flags(mode);
    const Decision to = route(AT_FDCWD, path, flags);
    switch (to.route) {
    case Route::emulate: {
        int fd = open_emulated(to.node, flags & O_ACCMODE);
        if (fd < 0)
            return nullptr;
        FILE* f = fdopen(fd, mode);
        if (f == nullptr) {
            int e = errno;
            Device& d = device();
            std::lock_guard g(d.lock);
            d.release(fd, "");
            real().close(fd);
            errno = e;
        }
        return f;
    }
    case Route::refuse:
        errno = to.error;
        return nullptr;
    case Route::redirect:
        path = to.target.c_str();
        break;
    case Route::pass:
        break;
    }
    FILE* f = pass(path, mode);
    if (f != nullptr)
        forget(fileno(f));
    if (f != nullptr && scsi_generic_fd(fileno(f))) {
        std::fclose(f);
        errno = ENOENT;
        return nullptr;
    }
    return f;
}

void sleep_ns(std::uint64_t ns) {
    timespec t{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    while (nanosleep(&t, &t) != 0 && errno == EINTR) {
    }
}

// Resolve the real functions before the program can start threads.
__attribute__((constructor)) void start() {
    (void)real();
}

} // namespace

extern "C" {

__attribute__((visibility("default"))) int open(const char* path, int flags, ...) {
    mode_t mode = 0;
    if (wants_mode(flags)) {
        va_list ap;
        va_start(ap, flags);
        mode = va_arg(ap, mode_t);
        va_end(ap);
    }
    return do_open(AT_FDCWD, path, flags,
                   [&](const char* p) { return real().open(p, flags, mode); });
}

__attribute__((visibility("default"))) int open64(const char* path, int flags, ...) {
    mode_t mode = 0;
    if (wants_mode(flags)) {
        va_list ap;
        va_start(ap, flags);
        mode = va_arg(ap, mode_t);
        va_end(ap);
    }
    return do_open(AT_FDCWD, path, flags,
                   [&](const char* p) { return real().open64(p, flags, mode); });
}

__attribute__((visibility("default"))) int openat(int dirfd, const char* path, int flags, ...) {
    mode_t mode = 0;
    if (wants_mode(flags)) {
        va_list ap;
        va_start(ap, flags);
        mode = va_arg(ap, mode_t);
        va_end(ap);
    }
    return do_open(dirfd, path, flags,
                   [&](const char* p) { return real().openat(dirfd, p, flags, mode); });
}

__attribute__((visibility("default"))) int openat64(int dirfd, const char* path, int flags, ...) {
    mode_t mode = 0;
    if (wants_mode(flags)) {
        va_list ap;
        va_start(ap, flags);
        mode = va_arg(ap, mode_t);
        va_end(ap);
    }
    return do_open(dirfd, path, flags,
                   [&](const char* p) { return real().openat64(dirfd, p, flags, mode); });
}

__attribute__((visibility("default"))) int __open_2(const char* path, int flags) {
    return do_open(AT_FDCWD, path, flags, [&](const char* p) {
        return real().open_2 != nullptr ? real().open_2(p, flags) : real().open(p, flags);
    });
}

__attribute__((visibility("default"))) int __open64_2(const char* path, int flags) {
    return do_open(AT_FDCWD, path, flags, [&](const char* p) {
        return real().open64_2 != nullptr ? real().open64_2(p, flags) : real().open64(p, flags);
    });
}

__attribute__((visibility("default"))) FILE* fopen(const char* path, const char* mode) {
    return do_fopen(path, mode, real().fopen);
}

__attribute__((visibility("default"))) FILE* fopen64(const char* path, const char* mode) {
    return do_fopen(path, mode, real().fopen64);
}

__attribute__((visibility("default"))) int ioctl(int fd, unsigned long request, ...) {
    va_list ap;
    va_start(ap, request);
    void* arg = va_arg(ap, void*);
    va_end(ap);
    Device& d = device();
    std::uint64_t sleep_for = 0;
    {
        std::unique_lock g(d.lock);
        if (const auto* emulated = d.emulated(fd)) {
            const std::size_t node = emulated->second;
            int rc;
            if (request == SG_IO) {
                if (arg == nullptr) {
                    errno = EFAULT;
                    return -1;
                }
                auto& hdr = *static_cast<sg_io_hdr_t*>(arg);
                rc = node == 0 ? d.controller->handle(hdr) : d.nodes[node].other->handle(hdr);
            } else if (request == SG_GET_VERSION_NUM) {
                if (arg == nullptr) {
                    errno = EFAULT;
                    return -1;
                }
                *static_cast<int*>(arg) = kSgVersion;
                rc = 0;
            } else {
                errno = ENOTTY;
                return -1;
            }
            const int saved = errno;
            sleep_for = d.pending_ns;
            d.pending_ns = 0;
            g.unlock();
            if (sleep_for != 0)
                sleep_ns(sleep_for);
            errno = saved;
            return rc;
        }
    }
    // No request reaches a real SCSI device from under the emulator.
    if (request == SG_IO) {
        errno = ENOTTY;
        return -1;
    }
    return real().ioctl(fd, request, arg);
}

__attribute__((visibility("default"))) int close(int fd) {
    Device& d = device();
    {
        std::lock_guard g(d.lock);
        d.release(fd, "");
    }
    return real().close(fd);
}

__attribute__((visibility("default"))) int __openat_2(int dirfd, const char* path, int flags) {
    return do_open(dirfd, path, flags, [&](const char* p) {
        return real().openat_2 != nullptr ? real().openat_2(dirfd, p, flags)
                                          : real().openat(dirfd, p, flags);
    });
}

__attribute__((visibility("default"))) int __openat64_2(int dirfd, const char* path, int flags) {
    return do_open(dirfd, path, flags, [&](const char* p) {
        return real().openat64_2 != nullptr ? real().openat64_2(dirfd, p, flags)
                                            : real().openat64(dirfd, p, flags);
    });
}

// The C library's opendir opens its folder without coming through open().
// Only the folder of SCSI generic nodes is redirected; every other folder
// is the caller's business.
__attribute__((visibility("default"))) DIR* opendir(const char* path) {
    const Device& d = device();
    if (!d.settings.sysfs_dir.empty() && normalise(AT_FDCWD, path) == kSysfsClass)
        return real().opendir(d.settings.sysfs_dir.c_str());
    return real().opendir(path);
}

} // extern "C"
