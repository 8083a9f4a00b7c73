/*
 * Turns environment variables into settings, keeps run counters in a memory-mapped file shared
 * between processes, and writes pictures and controller state to disk. Small parsers check each
 * piece of text and hand errors back as text in a Result. Counters are touched through stats_add
 * and stats_get, which hide the fixed byte order and make each access atomic. Frames and saved
 * state both go through write_replacing, so a reader of the final name never meets a partial file;
 * load_state and last_frame_number read back what those leave. Counter, picture and state files
 * are opened through a function the caller supplies.
 */
#include "session.h"

#include "pgm_file.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#ifdef VX_WITH_PNG
#include "vx3260/graypng.h"
#endif

namespace vx3260emu {

using vx3260::fail;

namespace {

// Reversing the bytes is its own inverse, so the same call converts to little-endian and back.
std::uint64_t to_le(std::uint64_t v) {
    if constexpr (std::endian::native == std::endian::little)
        return v;
    std::uint64_t r = 0;
    // The lowest byte of v is taken first and pushed up by the later ones: 0x0102 becomes
    // 0x0201000000000000.
    for (int i = 0; i < 8; ++i)
        r = (r << 8) | ((v >> (8 * i)) & 0xFF);
    return r;
}

bool parse_u32(std::string_view s, std::uint32_t& out) {
    // Nine digits at most keep the value at or below 999999999, so the sum below cannot overflow
    // 32 bits. On failure `out` is left untouched.
    if (s.empty() || s.size() > 9)
        return false;
    std::uint32_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9')
            return false;
        v = v * 10 + static_cast<std::uint32_t>(c - '0');
    }
    out = v;
    return true;
}

} // namespace

vx3260::Result<PanelSize> parse_panel(std::string_view text) {
    auto x = text.find('x');
    std::uint32_t pw, ph;
    // The order matters: the npos test guards x + 1, and pw and ph are compared only once they
    // have been parsed. A second 'x' fails too, since "800x600x2" leaves "600x2", which is not all
    // digits.
    if (x == std::string_view::npos || !parse_u32(text.substr(0, x), pw) ||
        !parse_u32(text.substr(x + 1), ph) || pw == 0 || ph == 0 || pw > kMaxPanelSide ||
        ph > kMaxPanelSide)
        return fail("bad panel size '" + std::string(text) + "' (WxH, each 1..4096)");
    return PanelSize{pw, ph};
}

// A bad value does not stop the pass: the remaining variables are still read, and when several are
// bad the last error is the one returned. List settings are appended, so calling this twice on one
// Settings doubles them.
vx3260::Result<void> settings_from_env(Settings& s) {
    vx3260::Result<void> error;
    // A variable set to an empty text counts as unset, so it leaves the default alone.
    auto get = [](const char* name) -> const char* {
        const char* v = std::getenv(name);
        return v != nullptr && *v != '\0' ? v : nullptr;
    };
    if (const char* v = get(env::node))
        s.node = v;
    if (const char* v = get(env::panel)) {
        if (auto p = parse_panel(v)) {
            s.config.panel_width = p->width;
            s.config.panel_height = p->height;
        } else {
            error = fail(p.error());
        }
    }
    if (const char* v = get(env::temperature)) {
        std::uint32_t t;
        if (parse_u32(v, t) && t <= 255)
            s.config.temperature = static_cast<int>(t);
        else
            error = fail("bad temperature '" + std::string(v) + "' (0..255)");
    }
    if (const char* v = get(env::faults)) {
        // The raw text is kept whole, even when one of its specs fails to parse below.
        s.fault_text = v;
        std::string_view all = v;
        while (!all.empty()) {
            auto semi = all.find(';');
            std::string_view one = all.substr(0, semi);
            if (!one.empty()) {
                if (auto f = parse_fault(one))
                    s.faults.push_back(std::move(*f));
                else
                    error = fail(f.error());
            }
            // Without a further ';' the view becomes empty and the loop ends. Empty pieces are
            // skipped, so "a;;b;" gives just a and b.
            all = semi == std::string_view::npos ? std::string_view{} : all.substr(semi + 1);
        }
    }
    if (const char* v = get(env::out))
        s.out_dir = v;
    // Any non-empty value other than exactly "0" turns this on, "no" included.
    if (const char* v = get(env::realtime))
        s.realtime = std::strcmp(v, "0") != 0;
    if (const char* v = get(env::signage))
        s.signage = v;
    if (const char* v = get(env::stats))
        s.stats_path = v;
    if (const char* v = get(env::run))
        s.run_tag = v;
    if (const char* v = get(env::other_nodes)) {
        std::string_view all = v;
        while (!all.empty()) {
            const auto semi = all.find(';');
            const std::string_view one = all.substr(0, semi);
            if (!one.empty()) {
                if (auto node = parse_other_node(one))
                    s.other_nodes.push_back(std::move(*node));
                else
                    error = fail(node.error());
            }
            all = semi == std::string_view::npos ? std::string_view{} : all.substr(semi + 1);
        }
    }
    if (const char* v = get(env::sysfs))
        s.sysfs_dir = v;
    if (const char* v = get(env::state))
        s.state_dir = v;
    return error;
}

vx3260::Result<NodeSetting> parse_other_node(std::string_view text) {
    // The last '=' splits, so a path may hold one itself if the kind is spelled out:
    // "/tmp/a=b=disk" gives "/tmp/a=b". Without any '=', the substr below takes the whole text.
    const auto eq = text.rfind('=');
    const std::string_view path = text.substr(0, eq);
    NodeKind kind = NodeKind::disk;
    if (eq != std::string_view::npos) {
        const auto k = parse_node_kind(text.substr(eq + 1));
        if (!k)
            return fail("unknown node kind '" + std::string(text.substr(eq + 1)) +
                        "' (disk, reader or lookalike)");
        kind = *k;
    }
    // settings_from_env splits its list at ';', so a path holding one could not be passed on
    // intact.
    if (path.empty() || path.find(';') != std::string_view::npos)
        return fail("bad node path '" + std::string(path) + "'");
    return NodeSetting{std::string(path), kind};
}

std::string sg_entry_name(std::string_view path) {
    constexpr std::string_view dev = "/dev/";
    // "/dev/sg" is 7 characters long, so a bare prefix is refused and the digits are checked from
    // index 7: "/dev/sg12" gives "sg12", "/dev/sg1a" an empty text.
    if (!path.starts_with("/dev/sg") || path.size() == 7 ||
        path.find_first_not_of("0123456789", 7) != std::string_view::npos)
        return {};
    return std::string(path.substr(dev.size()));
}

std::uint64_t stats_add(std::uint64_t& counter, std::uint64_t v) {
    std::atomic_ref<std::uint64_t> ref(counter);
    // Relaxed order is enough to lose no increments, but it orders no other memory: a reader must
    // not infer one counter from another.
    if constexpr (std::endian::native == std::endian::little)
        return ref.fetch_add(v, std::memory_order_relaxed);
    std::uint64_t old = ref.load(std::memory_order_relaxed);
    // Hardware cannot add in the foreign byte order, so the sum is made in native order and
    // swapped back. A failed exchange reloads `old`, and the next try starts from the fresh value.
    while (!ref.compare_exchange_weak(old, to_le(to_le(old) + v), std::memory_order_relaxed)) {
    }
    return to_le(old);
}

std::uint64_t stats_get(const std::uint64_t& counter) {
    // atomic_ref needs a non-const object; only a load follows, so the counter is not changed.
    std::atomic_ref<std::uint64_t> ref(const_cast<std::uint64_t&>(counter));
    return to_le(ref.load(std::memory_order_relaxed));
}

SharedStats* map_stats(const char* path, OpenFn open_fn, CloseFn close_fn) {
    int fd = open_fn(path, O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    struct stat st {};
    void* p = MAP_FAILED;
    // A file shorter than the struct is refused, because touching mapped pages past its end would
    // raise SIGBUS.
    if (fstat(fd, &st) == 0 && st.st_size >= static_cast<off_t>(sizeof(SharedStats)))
        p = mmap(nullptr, sizeof(SharedStats), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    // The mapping outlives the descriptor, so it can be closed at once.
    close_fn(fd);
    if (p == MAP_FAILED)
        return nullptr;
    auto* s = static_cast<SharedStats*>(p);
    return stats_get(s->magic) == kStatsMagic ? s : nullptr;
}

std::string format_summary(const SharedStats& s) {
    std::string out;
    char line[160];
    auto add = [&](const char* fmt, auto... v) {
        // Text without values goes through "%s", so a percent sign in it would be printed as it
        // stands. Each line is cut at 159 characters.
        if constexpr (sizeof...(v) == 0)
            std::snprintf(line, sizeof line, "%s", fmt);
        else
            std::snprintf(line, sizeof line, fmt, v...);
        out += line;
    };
    // The cast makes the argument match %llu on platforms where uint64_t is unsigned long.
    // Counters are loaded one by one, so totals taken during a run may not agree with each other.
    auto u = [](const std::uint64_t& c) { return static_cast<unsigned long long>(stats_get(c)); };
    add("vx3260-emu summary\n");
    add("  requests            %llu (%llu refused by the driver, %llu not GOOD)\n", u(s.requests),
        u(s.failed_ioctls), u(s.check_conditions));
    for (unsigned op = 0; op < 256; ++op) {
        if (stats_get(s.per_opcode[op]) == 0)
            continue;
        add("    0x%02X %-14s %llu\n", op, command_name(static_cast<std::uint8_t>(op)),
            u(s.per_opcode[op]));
    }
    add("  bytes to device     %llu\n", u(s.bytes_to_device));
    add("  bytes from device   %llu\n", u(s.bytes_from_device));
    // Nanoseconds to milliseconds: 1500000 prints as 1.500.
    add("  modelled transfer   %.3f ms\n", static_cast<double>(stats_get(s.transfer_ns)) / 1e6);
    add("  modelled refresh    %.3f ms (%llu refreshes)\n",
        static_cast<double>(stats_get(s.refresh_ns)) / 1e6, u(s.refreshes));
    add("  frames written      %llu\n", u(s.frames));
    add("  requests to non-controller nodes: %llu\n", u(s.other_requests));
    add("  vendor commands sent to non-controller nodes: %llu\n", u(s.other_vendor_commands));
    return out;
}

std::string format_other_node_line(const LogEntry& e, std::string_view node, NodeKind kind) {
    std::string line = format_log_line(e);
    line += " node=";
    line += node;
    line += " (";
    line += node_kind_name(kind);
    line += ", not a controller)";
    // The length is tested first, so byte 0 of an empty block is not looked at.
    if (e.cdb_len >= 1 && e.cdb[0] == op::vendor)
        line += " VENDOR COMMAND TO A NON-CONTROLLER";
    return line;
}

std::string format_descriptor_line(std::string_view what, std::string_view node, int fd) {
    return std::string(what) + " " + std::string(node) + " fd=" + std::to_string(fd) +
           " pid=" + std::to_string(getpid());
}

std::string part_suffix(std::string_view tag) {
    // Appended piece by piece: "." + std::string(...) draws a false
    // -Wrestrict from g++ 12 at -O2.
    std::string suffix(1, '.');
    suffix += tag;
    suffix += ".part";
    return suffix;
}

vx3260::Result<void> write_replacing(const std::string& path, std::string_view tag, OpenFn open_fn,
                                     CloseFn close_fn, const std::function<bool(FILE*)>& fill) {
    const std::size_t slash = path.rfind('/');
    // The folder keeps its slash, and the temporary file goes in the same folder so that rename
    // stays within one directory. "out/a.pgm" with tag "r1" is written as "out/.a.pgm.r1.part".
    const std::string dir = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    std::string own(tag);
    // Without a tag the process id keeps concurrent writers apart: process 123 uses "p123".
    if (own.empty())
        own = std::to_string(getpid()).insert(0, 1, 'p');
    std::string part = dir;
    part += '.';
    part += name;
    part += part_suffix(own);
    // O_EXCL makes this fail if the temporary name already exists, rather than writing into
    // another writer's file.
    const int fd = open_fn(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0)
        return fail("cannot create " + part + ": " + std::strerror(errno));
    FILE* f = fdopen(fd, "wb");
    if (f == nullptr) {
        // errno is saved first, as closing and unlinking may change it. The descriptor still
        // belongs to this function when fdopen fails.
        const int e = errno;
        close_fn(fd);
        ::unlink(part.c_str());
        return fail("cannot write " + part + ": " + std::strerror(e));
    }
    // fflush must come before fsync: it moves stdio's buffer to the kernel, and fsync pushes that
    // to disk. The ferror test catches write errors `fill` did not report.
    bool ok = fill(f) && std::fflush(f) == 0 && !std::ferror(f) && ::fsync(fd) == 0;
    int e = errno;
    // fclose stands first so that it runs even after a failure; it closes fd as well, so close_fn
    // must not be called here.
    ok = std::fclose(f) == 0 && ok;
    if (ok && std::rename(part.c_str(), path.c_str()) == 0)
        return {};
    e = ok ? errno : e;
    ::unlink(part.c_str());
    return fail("cannot write " + path + ": " + std::strerror(e));
}

vx3260::Result<void> write_frame(const std::string& dir, std::uint64_t index, std::string_view tag,
                                 std::span<const std::uint8_t> panel, std::uint32_t width,
                                 std::uint32_t height, OpenFn open_fn, CloseFn close_fn) {
    char name[32];
    // Four digits is a minimum, not a limit: 7 gives frame-0007 and 12345 gives frame-12345.
    std::snprintf(name, sizeof name, "frame-%04llu", static_cast<unsigned long long>(index));
    const std::string base = dir + "/" + name;
    auto pgm = [&](FILE* f) {
        // Only the data pointer is passed on, so the caller must supply a span covering width
        // times height pixels.
        PGM_File picture{{'P', '5'},
                         static_cast<int>(width),
                         static_cast<int>(height),
                         255,
                         const_cast<unsigned char*>(panel.data())};
        write_pgm(f, &picture);
        // Stream errors are left to the ferror and fflush checks in write_replacing.
        return true;
    };
    if (auto written = write_replacing(base + ".pgm", tag, open_fn, close_fn, pgm); !written)
        return written;
#ifdef VX_WITH_PNG
    auto png = [&](FILE* f) { return vx3260::graypng::write(f, panel, width, height).ok(); };
    if (auto written = write_replacing(base + ".png", tag, open_fn, close_fn, png); !written)
        return written;
#endif
    return {};
}

bool read_state_file(const std::string& dir, std::vector<std::uint8_t>& bytes, OpenFn open_fn,
                     CloseFn close_fn) {
    const std::string path = dir + "/" + kStateFile;
    const int fd = open_fn(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    bytes.clear();
    struct stat st {};
    // The size is just a hint for the allocation; the read loop decides how much is taken.
    if (fstat(fd, &st) == 0 && st.st_size > 0)
        bytes.reserve(static_cast<std::size_t>(st.st_size));
    std::uint8_t buf[1 << 16];
    ssize_t n;
    // A read interrupted by a signal is retried; the loop ends at end of file (0) or on another
    // error.
    while ((n = ::read(fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
        if (n > 0)
            bytes.insert(bytes.end(), buf, buf + n);
    // load_state tells a missing file from a real error by errno, so close_fn must not disturb it.
    const int e = errno;
    close_fn(fd);
    errno = e;
    return n == 0;
}

vx3260::Result<void> load_state(const std::string& dir, Controller& c, OpenFn open_fn,
                                CloseFn close_fn) {
    std::vector<std::uint8_t> bytes;
    const std::string path = dir + "/" + kStateFile;
    if (!read_state_file(dir, bytes, open_fn, close_fn)) {
        // No file yet is success, and `c` is left as it was.
        if (errno == ENOENT)
            return {};
        return fail(path + ": " + std::strerror(errno));
    }
    if (auto loaded = c.load_state(bytes); !loaded)
        return fail(path + ": " + loaded.error());
    return {};
}

vx3260::Result<void> save_state(const std::string& dir, std::string_view tag, const Controller& c,
                                OpenFn open_fn, CloseFn close_fn) {
    const std::vector<std::uint8_t> bytes = c.save_state();
    // A short write counts as failure, so write_replacing keeps the previous state file.
    auto fill = [&](FILE* f) { return std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size(); };
    return write_replacing(dir + "/" + kStateFile, tag, open_fn, close_fn, fill);
}

std::uint64_t last_frame_number(const std::string& dir) {
    DIR* d = opendir(dir.c_str());
    if (d == nullptr)
        return 0;
    std::uint64_t last = 0;
    while (const dirent* e = readdir(d)) {
        const std::string_view name = e->d_name;
        if (!name.starts_with("frame-") || !(name.ends_with(".pgm") || name.ends_with(".png")))
            continue;
        // The 10 is "frame-" plus a four-character extension: "frame-0012.pgm" has 14 characters,
        // leaving "0012". Names that pass the test above have at least 10, so this cannot wrap.
        const std::string_view digits = name.substr(6, name.size() - 10);
        std::uint32_t n = 0;
        // Fewer than four digits is not a name write_frame makes, and parse_u32 ignores numbers of
        // more than nine.
        if (digits.size() >= 4 && parse_u32(digits, n))
            last = std::max<std::uint64_t>(last, n);
    }
    closedir(d);
    return last;
}

std::string default_listing(std::string_view node) {
    // Columns as lsscsi -g prints them: tuple, type, vendor, model, revision,
    // block node padded to 11, generic node from column 64.
    std::string line = "[0:0:0:0]    disk    VXSYS    VX3260 EPD CTRL  0102  /dev/sda   ";
    // The text above is exactly 64 characters, which puts the node at offset 64; a change to any
    // column must keep that length.
    line += node;
    return line;
}

} // namespace vx3260emu
