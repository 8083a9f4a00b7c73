// The VX3260 controller model: executes SG_IO requests against a virtual
// controller (image memory, registers, temperature, NOR flash, panel). Used
// in-process by unit tests and by the LD_PRELOAD interposer of vx3260-emu.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <scsi/sg.h>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vx3260/common/result.h"

namespace vx3260emu {

// Vendor opcodes (byte 6 of a block whose byte 0 is 0xFE) and the INQUIRY.
namespace op {
inline constexpr std::uint8_t test_unit_ready = 0x00;
inline constexpr std::uint8_t inquiry = 0x12;
inline constexpr std::uint8_t vendor = 0xFE;
inline constexpr std::uint8_t system_info = 0x80;
inline constexpr std::uint8_t read_mem = 0x81;
inline constexpr std::uint8_t read_reg = 0x83;
inline constexpr std::uint8_t write_reg = 0x84;
inline constexpr std::uint8_t display_area = 0x94;
inline constexpr std::uint8_t erase_block = 0x96;
inline constexpr std::uint8_t read_page = 0x97;
inline constexpr std::uint8_t write_page = 0x98;
inline constexpr std::uint8_t load_img = 0xA2;
inline constexpr std::uint8_t set_temp = 0xA4;
inline constexpr std::uint8_t write_mem = 0xA5;
} // namespace op

// Additional sense codes the model reports (sense key ILLEGAL REQUEST).
namespace asc {
inline constexpr std::uint8_t invalid_opcode = 0x20;
inline constexpr std::uint8_t out_of_range = 0x21;
inline constexpr std::uint8_t invalid_field = 0x24;
} // namespace asc

inline constexpr std::uint32_t kRevisionRegister = 0x1800110C;
inline constexpr std::uint32_t kRevisionValue = 0x32600102;
inline constexpr std::uint32_t kRegisterBase = 0x18000000;
inline constexpr std::uint32_t kRegisterSpan = 0x00010000;
inline constexpr std::uint32_t kFlashBlock = 0x20000;
inline constexpr std::uint32_t kFlashPageMax = 0x8000;
inline constexpr std::uint32_t kMaxPanelSide = 4096;
inline constexpr int kSgVersion = 30536;

// What a device tells about itself: its standard INQUIRY data and its unit
// serial number (VPD page 0x80).
struct Identity {
    std::uint8_t peripheral_type; // 0: direct access
    bool removable;
    std::string vendor;   // 8 characters on the wire, blank-padded
    std::string product;  // 16
    std::string revision; // 4
    std::string serial;
};

// The controller's: "VXSYS", "VX3260 EPD CTRL", "0102", serial "VX3260EMU0001".
const Identity& controller_identity();

struct Config {
    std::uint32_t panel_width = 1600;
    std::uint32_t panel_height = 1200;
    // Image buffer address reported by the system information. Controller
    // memory starts at 0 and is sized to hold the image and update buffers.
    std::uint32_t image_buffer_base = 0x00200000;
    std::uint32_t flash_size = 0x00400000; // multiple of the erase block
    int temperature = 25;                  // sensor reading in degrees C, 0..255
    double usb_bytes_per_second = 40.0e6;  // modelled bulk rate of USB 2.0 high speed
    std::uint32_t round_trip_us = 250;     // modelled per-command cost (CBW + CSW)
    std::size_t log_capacity = 1u << 20;   // request log entries kept (the rest are counted)
};

// One waveform mode: how many gray levels it renders and how long it takes.
struct WaveformMode {
    std::uint32_t number;
    const char* name;
    unsigned levels; // 1 means: clears to white
    std::uint32_t refresh_ms;
};

// The modes the controller accepts; any other mode number is refused.
std::span<const WaveformMode> waveform_modes();
const WaveformMode* find_mode(std::uint32_t number);

// How the ioctl of a request ended.
enum class IoctlEnd : std::uint8_t {
    completed,    // the ioctl returned 0 (status may still be non-zero)
    refused,      // the ioctl returned -1 with EIO (injected)
    disconnected, // the ioctl returned -1 with ENODEV
    rejected,     // the ioctl returned -1: malformed header (errno in `error`)
};

struct LogEntry {
    std::uint64_t sequence;           // 1-based, every request counts
    std::array<std::uint8_t, 16> cdb; // as sent, zero-padded to 16 bytes
    std::uint8_t cdb_len;
    int direction;                 // dxfer_direction as sent
    std::uint32_t transfer_length; // dxfer_len as sent
    std::uint32_t transferred;     // bytes actually moved
    std::uint8_t status;           // SCSI status (0 when not completed)
    std::uint8_t host_status;      // non-zero: the link failed (injected)
    std::uint8_t sense_key;        // 0 unless status is CHECK CONDITION
    std::uint8_t asc;
    IoctlEnd ended;
    int error;                              // errno when the ioctl failed
    std::uint64_t transfer_ns;              // modelled bus time of this request
    std::uint64_t refresh_ns;               // modelled refresh time started by it
    std::array<std::uint8_t, 28> data_head; // first data-out bytes (argument records)
    std::uint8_t data_head_len;
};

// One line for commands.log: sequence, opcode, name, direction, lengths, the
// addresses of the block or argument record, and how it ended. No line feed.
std::string format_log_line(const LogEntry& e);

// The key a fault or a counter uses for a request: byte 6 of a vendor block,
// otherwise byte 0.
std::uint8_t opcode_of(std::span<const std::uint8_t> cdb);
// "SYSTEM_INFO", "WRITE_MEM", ... or "UNKNOWN".
const char* command_name(std::uint8_t opcode);

// Host status a link failure reports when a fault names none (DID_NO_CONNECT).
inline constexpr std::uint8_t kDidNoConnect = 0x01;

struct Fault {
    enum class Kind : std::uint8_t { status, refuse, disconnect, host, unit_attention };
    Kind kind = Kind::status;
    std::uint64_t k = 1; // 1-based request number (of `opcode` when set)
    std::optional<std::uint8_t> opcode;
    std::uint8_t status = 0x02;        // SCSI status for Kind::status
    std::vector<std::uint8_t> sense;   // empty: fixed format, HARDWARE ERROR, ASC 0x44
    std::uint8_t host = kDidNoConnect; // host_status for Kind::host
};

// Parses one fault text: "status@K[:op=0xNN][:status=0xNN][:sense=HEX]",
// "refuse@K[:op=0xNN]", "host@K[:op=0xNN][:code=0xNN]",
// "unit-attention@K[:op=0xNN]" or "disconnect@K". A unit attention completes
// with CHECK CONDITION, sense key UNIT ATTENTION, ASC 0x29 ASCQ 0x00 (power
// The fault SPEC of --fault, or what is wrong with it.
// request after a bus reset, and moves no data.
// Returns an error message on failure.
vx3260::Result<Fault> parse_fault(std::string_view text);

// Receives what the controller does, for logs and pictures outside the model.
class Observer {
  public:
    virtual ~Observer() = default;
    virtual void request(const LogEntry& entry) = 0;
    // After every successful refresh; `panel` is width x height, top row first.
    virtual void refreshed(std::span<const std::uint8_t> panel, std::uint32_t width,
                           std::uint32_t height) = 0;
};

struct Totals {
    std::uint64_t requests = 0;
    std::array<std::uint64_t, 256> per_opcode{};
    std::uint64_t bytes_to_device = 0;
    std::uint64_t bytes_from_device = 0;
    std::uint64_t check_conditions = 0;
    std::uint64_t failed_ioctls = 0;
    std::uint64_t transfer_ns = 0;
    std::uint64_t refresh_ns = 0;
    std::uint64_t refreshes = 0;
};

namespace detail {
struct Reply;
struct Request;
} // namespace detail

// The panel size a saved controller state was made for; nullopt when the
// bytes do not start like a state of this version.
std::optional<std::pair<std::uint32_t, std::uint32_t>>
state_panel(std::span<const std::uint8_t> bytes);
inline constexpr char kStateMagic[8] = {'V', 'X', '3', '2', '6', '0', 'C', 'S'};
inline constexpr std::uint32_t kStateVersion = 1;

class Controller {
  public:
    // Throws std::invalid_argument for a configuration it cannot model.
    explicit Controller(Config config = {});

    // Executes one request as the sg driver would: 0 with the header's output
    // fields set, or -1 with errno (refused, disconnected, malformed header).
    int handle(sg_io_hdr_t& hdr);

    const Config& config() const { return config_; }

    // Controller memory: addresses 0 .. memory().size() - 1.
    std::span<std::uint8_t> memory() { return memory_; }
    // `length` bytes at `address`, or an empty span when outside memory.
    std::span<std::uint8_t> memory_at(std::uint32_t address, std::size_t length);
    std::uint32_t image_buffer_base() const { return config_.image_buffer_base; }
    std::uint32_t update_buffer_base() const { return update_base_; }

    // The panel as last refreshed (starts white), width x height, top row first.
    std::span<const std::uint8_t> panel() const { return panel_; }
    std::uint8_t panel_pixel(std::uint32_t x, std::uint32_t y) const {
        return panel_[std::size_t{y} * config_.panel_width + x];
    }

    std::span<std::uint8_t> flash() { return flash_; }

    // Registers: any 4-aligned address in [kRegisterBase, +kRegisterSpan).
    // Returns nullopt outside that space.
    std::optional<std::uint32_t> reg(std::uint32_t address) const;
    bool set_reg(std::uint32_t address, std::uint32_t value);

    int temperature() const { return temperature_; }
    bool temperature_forced() const { return forced_; }
    // Changes the sensor reading (a forced value still wins).
    void set_sensor_temperature(int celsius) {
        sensor_ = celsius;
        refresh_temp();
    }

    std::span<const LogEntry> log() const { return log_; }
    void clear_log() { log_.clear(); }
    const Totals& totals() const { return totals_; }

    void add_fault(Fault f) { faults_.push_back(std::move(f)); }
    void clear_faults() { faults_.clear(); }
    // Every request after the next `after` requests fails with ENODEV.
    void disconnect_after(std::uint64_t after);
    bool disconnected() const { return disconnected_; }

    void set_observer(Observer* observer) { observer_ = observer; }

    // What a board keeps from one use to the next: memory, registers, flash,
    // a forced temperature and the panel, as bytes (kStateMagic, version
    // kStateVersion, the sizes, the contents, a checksum). The sensor
    // reading, faults, the log and the totals are not part of it.
    std::vector<std::uint8_t> save_state() const;
    // Takes over a state save_state() made. An error text (and nothing
    // changed) when the bytes are not such a state, are damaged, or belong to
    // a controller of another panel size, image buffer base or flash size.
    vx3260::Result<void> load_state(std::span<const std::uint8_t> bytes);

  private:
    using Reply = detail::Reply;
    using Request = detail::Request;
    struct Commands;
    friend const char* command_name(std::uint8_t opcode);

    // The steps of handle() that are the controller's own.
    bool match_faults(const LogEntry& e, const Fault*& hit);
    static void inject(const Fault& f, Reply& r);
    void execute(const Request& q, Reply& r);
    int finish(LogEntry& e, int error, IoctlEnd ended);
    void refresh_temp() { temperature_ = forced_ ? forced_value_ : sensor_; }

    Config config_;
    std::uint32_t update_base_ = 0;
    std::vector<std::uint8_t> memory_;
    std::vector<std::uint8_t> panel_;
    std::vector<std::uint8_t> flash_;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> regs_; // sorted by address
    int sensor_ = 25;
    int forced_value_ = 0;
    bool forced_ = false;
    int temperature_ = 25;
    std::vector<LogEntry> log_;
    Totals totals_;
    std::vector<Fault> faults_;
    std::vector<std::uint64_t> fault_seen_; // per-fault count of matching requests
    bool disconnected_ = false;
    std::optional<std::uint64_t> disconnect_at_;
    Observer* observer_ = nullptr;
};

} // namespace vx3260emu
