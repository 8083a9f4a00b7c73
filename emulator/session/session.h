// What the launcher and the interposer share: the settings passed through the
// environment, the counters in a shared file, the summary and the pictures.
#pragma once

#include "vx3260emu/controller.h"
#include "vx3260emu/other_node.h"

#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vx3260emu {

// Environment variables set by the launcher, read by the interposer.
namespace env {
inline constexpr const char* node = "VX3260EMU_NODE";
inline constexpr const char* panel = "VX3260EMU_PANEL";             // WxH
inline constexpr const char* temperature = "VX3260EMU_TEMPERATURE"; // degrees C
inline constexpr const char* faults = "VX3260EMU_FAULTS";           // specs separated by ';'
inline constexpr const char* out = "VX3260EMU_OUT";                 // folder for pictures and logs
inline constexpr const char* realtime = "VX3260EMU_REALTIME";       // "1": sleep modelled time
inline constexpr const char* signage = "VX3260EMU_SIGNAGE";         // redirect target
inline constexpr const char* stats = "VX3260EMU_STATS";             // shared counter file
inline constexpr const char* run = "VX3260EMU_RUN"; // names this run's temporary files
inline constexpr const char* other_nodes = "VX3260EMU_OTHER_NODES"; // PATH=KIND separated by ';'
inline constexpr const char* sysfs = "VX3260EMU_SYSFS";             // folder listed for kSysfsClass
inline constexpr const char* state = "VX3260EMU_STATE";             // folder of the kept controller
} // namespace env

inline constexpr const char* kDefaultNode = "/dev/sg0";
inline constexpr const char* kSignagePath = "/tmp/slide_show_signage.xml";
// The folder whose entries name the SCSI generic nodes (sg0, sg1, ...).
inline constexpr const char* kSysfsClass = "/sys/class/scsi_generic";

struct NodeSetting {
    std::string path;
    NodeKind kind;
};

struct Settings {
    std::string node = kDefaultNode;
    Config config;
    std::vector<Fault> faults;
    std::string fault_text; // as passed on, ';'-separated
    std::string out_dir;    // empty: no pictures, no log
    bool realtime = false;
    std::string signage; // empty: no redirect
    std::string stats_path;
    std::string run_tag;                  // in the names of temporary files; empty: the process id
    std::vector<NodeSetting> other_nodes; // nodes that are not controllers
    std::string sysfs_dir;                // stands in for kSysfsClass; empty: no listing
    std::string state_dir;                // the controller's state lives here; empty: none
};

// "PATH[=KIND]" of --other-node (KIND disk when left out).
vx3260::Result<NodeSetting> parse_other_node(std::string_view text);
// "sgN" when `path` is "/dev/sgN", else an empty text.
std::string sg_entry_name(std::string_view path);

// "WxH" with both sides 1..4096.
struct PanelSize {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};
vx3260::Result<PanelSize> parse_panel(std::string_view text);
// Reads the settings from the environment; returns an error text for a
// malformed value (the defaults then stay in place for that value).
vx3260::Result<void> settings_from_env(Settings& s);

// Counters shared by every process of one run: plain 64-bit words kept
// little-endian, so a launcher and a program of another byte order (under
// qemu-user) read the same numbers.
struct SharedStats {
    std::uint64_t magic;
    std::uint64_t reserved;
    std::uint64_t requests;
    std::uint64_t failed_ioctls;
    std::uint64_t check_conditions;
    std::uint64_t bytes_to_device;
    std::uint64_t bytes_from_device;
    std::uint64_t transfer_ns;
    std::uint64_t refresh_ns;
    std::uint64_t refreshes;
    std::uint64_t frames; // complete frames: both files renamed into place
    std::uint64_t per_opcode[256];
    std::uint64_t frame_numbers;         // frame numbers handed out
    std::uint64_t other_requests;        // requests to nodes that are not controllers
    std::uint64_t other_vendor_commands; // vendor blocks (byte 0 0xFE) among them
};
inline constexpr std::uint64_t kStatsMagic = 0x5658333236305354ull; // "VX3260ST"

// Adds atomically to a little-endian counter; returns the previous value.
std::uint64_t stats_add(std::uint64_t& counter, std::uint64_t v);
std::uint64_t stats_get(const std::uint64_t& counter);

// Maps the counter file (created and sized by the launcher). The open and
// mmap functions are passed in so the interposer can hand its real ones.
using OpenFn = int (*)(const char*, int, ...);
using CloseFn = int (*)(int);
SharedStats* map_stats(const char* path, OpenFn open_fn, CloseFn close_fn);

// The summary of a run, several lines each ending in '\n'.
std::string format_summary(const SharedStats& s);

// commands.log: a request to a node that is not a controller (the request
// line, the node named, a vendor block flagged), and the opening and closing
// of an emulated descriptor. No line feed.
std::string format_other_node_line(const LogEntry& e, std::string_view node, NodeKind kind);
std::string format_descriptor_line(std::string_view what, std::string_view node, int fd);

// The end of the names of a run's temporary files: ".TAG.part" (the files
// themselves are hidden: ".NAME.TAG.part").
std::string part_suffix(std::string_view tag);

// Writes `path` so that it never exists half-written: `fill` writes a hidden
// temporary file beside it (named with `tag`), which is flushed to disk and
// renamed into place. On failure nothing stays under either name. Returns an
// error text on failure.
vx3260::Result<void> write_replacing(const std::string& path, std::string_view tag, OpenFn open_fn,
                                     CloseFn close_fn, const std::function<bool(FILE*)>& fill);

// Writes the panel as DIR/frame-NNNN.pgm (and .png when built with libpng),
// each through write_replacing. Returns an error text on failure.
vx3260::Result<void> write_frame(const std::string& dir, std::uint64_t index, std::string_view tag,
                                 std::span<const std::uint8_t> panel, std::uint32_t width,
                                 std::uint32_t height, OpenFn open_fn, CloseFn close_fn);

// --state DIR: the controller's state in DIR/controller.state.
inline constexpr const char* kStateFile = "controller.state";

// Reads DIR's state file whole into `bytes`. False with errno; ENOENT: there
// is none yet (a new controller).
bool read_state_file(const std::string& dir, std::vector<std::uint8_t>& bytes, OpenFn open_fn,
                     CloseFn close_fn);
// Loads the state kept in DIR into `c`: nothing to do when DIR has none. An
// error text names the file and what is wrong with it.
vx3260::Result<void> load_state(const std::string& dir, Controller& c, OpenFn open_fn,
                                CloseFn close_fn);
// Saves the state of `c` in DIR through write_replacing.
vx3260::Result<void> save_state(const std::string& dir, std::string_view tag, const Controller& c,
                                OpenFn open_fn, CloseFn close_fn);

// The highest N of the frame-NNNN.pgm and frame-NNNN.png files in DIR (0
// when there are none): a run writing into DIR numbers its frames after it.
std::uint64_t last_frame_number(const std::string& dir);

// The default first line of the stand-in lsscsi: a realistic `lsscsi -g`
// line with `node` starting at column 64.
std::string default_listing(std::string_view node);

} // namespace vx3260emu
