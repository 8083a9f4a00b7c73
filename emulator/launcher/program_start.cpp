#include "program_start.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "exit_status.h"
#include "paths.h"
#include "program_file.h"
#include "signals.h"
#include "words.h"

namespace vx3260emu::launcher {

namespace {

// LD_PRELOAD through an exec wrapper: the variable names the interposer in
// a private folder by the loader's $LIB, so that each process, the guest
// program or a native child of it, picks the one of its own machine. An
// empty text when the folder cannot be made.
std::string wrapped_preload(const Options& o, PrivateFolder& folder, const std::string& guest) {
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
            ok = !folder.add("preload/" + sub, true).empty() && mkdir(sub_dir.c_str(), 0700) == 0;
        const std::string link = folder.add("preload/" + sub + "/libvx3260emu.so", false);
        ok = ok && !link.empty() && symlink(target.c_str(), link.c_str()) == 0;
    }
    return ok ? dir + "/$LIB/libvx3260emu.so" : std::string();
}

// The whole file; what could be read of it.
std::string read_all(const std::string& path) {
    std::string text;
    if (int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC); fd >= 0) {
        char buf[4096];
        ssize_t n;
        while ((n = ::read(fd, buf, sizeof buf)) > 0)
            text.append(buf, static_cast<std::size_t>(n));
        ::close(fd);
    }
    return text;
}

} // namespace

Run environment(const Options& o, const std::string& folder) {
    const Settings& s = o.s;
    Run run;
    // The stand-in first. Appended, not "literal" + std::string, which GCC
    // 12 at -O2 takes for an overlapping copy.
    std::string search = folder;
    if (const char* path = std::getenv("PATH"); path != nullptr && *path != '\0')
        search.append(":").append(path);
    run.env = {
        {"PATH", search},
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
        fault_text.append(fault_text.empty() ? "" : ";").append(f);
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
        other_text.append(other_text.empty() ? "" : ";")
            .append(n.path)
            .append("=")
            .append(node_kind_name(n.kind));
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
    // variable too.
    run.argv = split_blanks(o.wrapper);
    std::string list = o.preload;
    if (const std::string guest = multiarch_of(o.preload); !guest.empty()) {
        list = wrapped_preload(o, folder, guest);
        if (list.empty()) {
            std::fprintf(stderr, "vx3260-emu: cannot write in %s\n", folder.path().c_str());
            return kSetup;
        }
    }
    run.argv.push_back("-E");
    run.argv.push_back("LD_PRELOAD=" + list);
    run.argv.insert(run.argv.end(), o.program.begin(), o.program.end());
    return 0;
}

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
    const vx3260::Result<int> rc =
        listed.empty() ? vx3260::fail(std::strerror(errno)) : run_to_end(probe, listed);
    if (!rc) {
        std::fprintf(stderr, "vx3260-emu: cannot run %s: %s\n", run.argv[0].c_str(),
                     rc.error().c_str());
        return kNoProgram;
    }
    if (g_pending != 0)
        return 128 + g_pending; // stopped before the program ran
    const std::string objects = read_all(listed);
    // The loader lists "NAME => PATH (ADDRESS)" for $LIB names, else "PATH (ADDRESS)".
    const bool loaded = objects.find(o.preload + " (") != std::string::npos ||
                        objects.find(" => " + folder.path() + "/preload/") != std::string::npos;
    if (*rc != 0 || !loaded) {
        std::fprintf(stderr,
                     "vx3260-emu: the interposer %s does not load into %s; refusing to run it\n",
                     o.preload.c_str(), o.program[0].c_str());
        return kSetup;
    }
    return 0;
}

} // namespace vx3260emu::launcher
