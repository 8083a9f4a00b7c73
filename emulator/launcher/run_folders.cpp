/*
 * Prepares the files and folders of a run, and maps and prints its counters. The functions that
 * return int give 0 to go on, or an exit status after a line on standard error. They hand on their
 * results by changing Options and Settings, from which environment later builds the program's
 * variables, so they have to run before it. make_private_folder sets the run tag and the path of
 * the counters, which map_run_stats, sweep_parts and summary depend on.
 */
#include "run_folders.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string_view>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "exit_status.h"
#include "paths.h"
#include "vx3260emu/controller.h"
#include "words.h"

namespace vx3260emu::launcher {

// Needs a program in o, which parse_options guarantees except after --help. A --preload that
// cannot be read is an error; the installed interposer does not take its place.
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

int prepare_out(Settings& s) {
    if (s.out_dir.empty())
        return 0;
    // Makes only the last folder of the path; a missing parent is an error. EEXIST also covers a
    // plain file of that name, which the write below then trips over.
    if (mkdir(s.out_dir.c_str(), 0755) != 0 && errno != EEXIST) {
        std::fprintf(stderr, "vx3260-emu: cannot create %s: %s\n", s.out_dir.c_str(),
                     std::strerror(errno));
        return kSetup;
    }
    // Comes after mkdir because realpath resolves only what exists.
    s.out_dir = absolute(s.out_dir);
    // Empties the log of an earlier run and shows at the same time that the folder can be written.
    if (!write_file(s.out_dir + "/commands.log", "", 0644)) {
        std::fprintf(stderr, "vx3260-emu: cannot write in %s: %s\n", s.out_dir.c_str(),
                     std::strerror(errno));
        return kSetup;
    }
    return 0;
}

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
        // No saved state is a normal first start, and the new folder stays. Other read errors end
        // the launch.
        if (errno == ENOENT)
            return 0;
        std::fprintf(stderr, "vx3260-emu: %s: %s\n", path.c_str(), std::strerror(errno));
        return kUsage;
    }
    // The saved size counts only when --panel was not given and both sides lie in 1 to
    // kMaxPanelSide; a saved 0x600 is ignored.
    if (const auto panel = state_panel(bytes);
        panel && !o.panel_given && panel->first >= 1 && panel->first <= kMaxPanelSide &&
        panel->second >= 1 && panel->second <= kMaxPanelSide) {
        s.config.panel_width = panel->first;
        s.config.panel_height = panel->second;
    }
    // A throwaway controller loads the bytes, so that a bad state is reported before the program
    // starts. It is built from the configuration, so the panel size has to be settled above.
    Controller check(s.config);
    if (auto loaded = check.load_state(bytes); !loaded) {
        std::fprintf(stderr, "vx3260-emu: %s: %s\n", path.c_str(), loaded.error().c_str());
        return kUsage;
    }
    return 0;
}

// What stands in for the folder of SCSI generic nodes: one entry per
// emulated node named /dev/sgN, a link to an empty folder as in sysfs.
namespace {

// For the entry name sg3 this makes the folder devices/sg3 and the link scsi_generic/sg3 to
// ../devices/sg3, which is resolved from the folder the link is in. Both parents are recorded
// first, so remove takes them last.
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
        // A node without an entry name is skipped and is no failure. After a real failure the
        // remaining nodes are passed over too.
        if (!ok || name.empty())
            continue;
        const std::string target = folder.add("devices/" + name, true);
        const std::string entry = folder.add("scsi_generic/" + name, false);
        ok = !target.empty() && !entry.empty() && mkdir(target.c_str(), 0755) == 0 &&
             symlink(("../devices/" + name).c_str(), entry.c_str()) == 0;
    }
    return ok;
}

} // namespace

int make_private_folder(Options& o, PrivateFolder& folder) {
    const char* env_base = std::getenv("TMPDIR");
    const std::string base = env_base != nullptr && *env_base != '\0' ? env_base : "/tmp";
    sweep_stale_folders(base);
    if (!folder.create(base)) {
        std::fprintf(stderr, "vx3260-emu: cannot create a private folder in %s: %s\n", base.c_str(),
                     std::strerror(errno));
        return kSetup;
    }
    // A folder /tmp/vx3260-emu.Ab12Cd gives the tag Ab12Cd.
    o.s.run_tag = folder.path().substr(folder.path().size() - 6);
    const std::string listing_path = folder.add("listing", false);
    const std::string lsscsi = folder.add("lsscsi", false);
    o.s.stats_path = folder.add("stats", false);
    std::string listing_text;
    if (!o.listing_given)
        listing_text = default_listing(o.s.node) + "\n";
    else if (!o.listing.empty())
        listing_text = o.listing + "\n";
    // The path is quoted because TMPDIR may hold blanks or other characters special to the shell.
    // 127 is the status a shell gives for a command it cannot find.
    const std::string script = o.no_lsscsi
                                   ? "#!/bin/sh\necho 'lsscsi: not found' >&2\nexit 127\n"
                                   : "#!/bin/sh\nexec cat " + shell_quote(listing_path) + "\n";
    const bool listed = list_nodes(o.s, folder);
    // Failed add calls from above are caught here in one place. The counters file gets its full
    // size now, since touching a mapped page past the end of a file raises SIGBUS.
    if (!listed || listing_path.empty() || lsscsi.empty() || o.s.stats_path.empty() ||
        !write_file(listing_path, listing_text, 0644) || !write_file(lsscsi, script, 0755) ||
        !write_file(o.s.stats_path, std::string(sizeof(SharedStats), '\0'), 0644)) {
        std::fprintf(stderr, "vx3260-emu: cannot write in %s\n", folder.path().c_str());
        return kSetup;
    }
    return 0;
}

SharedStats* map_run_stats(const std::string& path) {
    SharedStats* stats = map_stats(path.c_str(), ::open, ::close);
    if (stats == nullptr) {
        // A fresh file has no magic yet: map it raw and stamp it.
        int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
        void* p =
            fd >= 0 ? mmap(nullptr, sizeof(SharedStats), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0)
                    : MAP_FAILED;
        // The mapping stays valid after its descriptor is closed.
        if (fd >= 0)
            ::close(fd);
        if (p == MAP_FAILED) {
            std::fprintf(stderr, "vx3260-emu: cannot map %s\n", path.c_str());
            return nullptr;
        }
        stats = static_cast<SharedStats*>(p);
        // Adding gives the right magic only from zero, which is what make_private_folder wrote
        // there.
        stats_add(stats->magic, kStatsMagic);
    }
    return stats;
}

void sweep_parts(const Settings& s, const std::string& dir) {
    if (dir.empty())
        return;
    DIR* d = opendir(dir.c_str());
    if (d == nullptr)
        return;
    // Built from this run's tag, so it has to be set before this is called.
    const std::string suffix = part_suffix(s.run_tag);
    while (const dirent* e = readdir(d)) {
        const std::string_view name = e->d_name;
        // The length test asks for at least one character besides the suffix.
        if (name.size() > suffix.size() && name[0] == '.' && name.ends_with(suffix))
            unlinkat(dirfd(d), e->d_name, 0);
    }
    closedir(d);
}

void summary(const SharedStats& stats, const Settings& s) {
    const std::string text = format_summary(stats);
    std::fputs(text.c_str(), stderr);
    if (s.out_dir.empty())
        return;
    auto fill = [&](FILE* f) { return std::fputs(text.c_str(), f) >= 0; };
    // A summary file that cannot be written is only reported: the text is already on standard
    // error, and the caller gets no status.
    if (auto written =
            write_replacing(s.out_dir + "/summary.txt", s.run_tag, ::open, ::close, fill);
        !written)
        std::fprintf(stderr, "vx3260-emu: %s\n", written.error().c_str());
}

} // namespace vx3260emu::launcher
