// A connection to one controller: owns the descriptor of its SCSI generic node
// and its request header, runs every controller operation and returns what
// happened. It never prints and never ends the process.
//
// Signals: an SG_IO request interrupted by a signal (EINTR) is issued again.
// Every command of this controller is idempotent (the same block twice has the
// effect of once), and the interrupted request may already be on its way, so
// the repeat only makes sure the caller gets an answer. A player that stops on
// SIGTERM thus finishes the transfer and refresh it started and decides
// between pictures.
//
// Unit attention: a controller answers the first request after a bus reset
// or a power event with CHECK CONDITION, UNIT ATTENTION, and does not run
// it. With set_retry_unit_attention(true) such a request is issued once
// more (every request of every operation, in this one place); a second unit
// attention in a row, and every other failure, is returned as it came. Off
// by default: a caller that reports each unit attention keeps seeing it.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <scsi/sg.h>
#include <span>
#include <string>
#include <vector>

#include "vx3260/device/command.h"
#include "vx3260/device/result.h"
#include "vx3260/device/system_info.h"

namespace vx3260::device {

// Called after each request of a long transfer with the payload bytes done
// so far and in all.
using Progress = std::function<void(std::uint64_t done, std::uint64_t total)>;

// The controller's answer to a question: how the requests ended and, when
// they ended good, the value they brought.
template <class T> struct [[nodiscard]] Answer {
    Result result;
    T value{};

    bool ok() const { return result.ok(); }
};

// What the standard INQUIRY and the serial number page (VPD 0x80) tell.
struct Identity {
    std::uint8_t peripheral_qualifier = 0;
    std::uint8_t peripheral_type = 0; // 0: direct access
    std::string vendor;               // texts without the padding blanks
    std::string product;
    std::string revision;
    std::string serial; // empty when the device has no page 0x80
};

class Connection {
  public:
    static constexpr unsigned kDefaultTimeoutMs = 30000;

    // A closed connection.
    Connection() = default;
    // Opens `path` read-write with O_CLOEXEC. On failure the value is closed
    // and the result is an OS error (ENOENT, EACCES, ...).
    static Answer<Connection> open(const std::string& path);
    // Takes over an open descriptor of a SCSI generic node; it is closed with
    // the connection.
    static Connection adopt(int fd);

    Connection(Connection&& other) noexcept;
    Connection& operator=(Connection&& other) noexcept;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection();

    bool is_open() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    // Gives up the descriptor without closing it; the connection is closed.
    [[nodiscard]] int release();

    // Time limit of each request in milliseconds (0: the driver's default).
    void set_timeout_ms(unsigned ms) { timeout_ms_ = ms; }
    unsigned timeout_ms() const { return timeout_ms_; }

    // Issue a request that ends in UNIT ATTENTION once more (see above).
    void set_retry_unit_attention(bool on) { retry_unit_attention_ = on; }
    bool retry_unit_attention() const { return retry_unit_attention_; }

    // One request: `cmd` with its data-in buffer (filled by the device) or its
    // data-out buffer (sent). The direction is the command's.
    Result request_in(const Command& cmd, std::span<std::uint8_t> in);
    Result request_out(const Command& cmd, std::span<const std::uint8_t> out);

    // Standard INQUIRY, then page 0x80; a device without the page (CHECK
    // CONDITION) leaves the serial empty.
    Answer<Identity> inquiry();

    // Reads, decodes and keeps the system information. The value also comes
    // back when the panel size is not drivable: check panel_drivable().
    Answer<SystemInformation> system_info();
    // The last system information read with good status, if any.
    const std::optional<SystemInformation>& known_system_info() const { return info_; }

    // Controller memory, any length, in requests of at most 61,440 bytes.
    Result read_memory(std::uint32_t address, std::span<std::uint8_t> out,
                       const Progress& progress = {});
    Result write_memory(std::uint32_t address, std::span<const std::uint8_t> data,
                        const Progress& progress = {});

    Answer<std::uint32_t> read_register(std::uint32_t address);
    Result write_register(std::uint32_t address, std::uint32_t value);

    // The temperature in degrees C (first reply byte).
    Answer<std::uint8_t> read_temperature();
    // Forces the temperature until changed; the value is the first reply byte.
    Answer<std::uint8_t> force_temperature(std::uint8_t celsius);

    // Loads a compact area.width x area.height picture (top row first, stride
    // area.width) into the image buffer at `buffer_address`, with the same
    // chunks and paths as VX3260_LoadImageArea_API. Needs the system
    // information (read when not known yet) for the panel; the area must lie
    // on the panel. Stops at the first request that is not good.
    Result load_image_area(std::uint32_t buffer_address, const Area& area,
                           std::span<const std::uint8_t> pixels, const Progress& progress = {});
    // The same into the image buffer that the system information names.
    Result load_image_area(const Area& area, std::span<const std::uint8_t> pixels,
                           const Progress& progress = {});

    // Refreshes `area` of the panel from image memory at `buffer_address` with
    // waveform `mode`; `wait_ready` travels as the engine index.
    Result refresh(const Area& area, std::uint32_t mode, std::uint32_t buffer_address,
                   std::uint32_t wait_ready = 1);
    // The same from the image buffer that the system information names.
    Result refresh(const Area& area, std::uint32_t mode);

    // Serial flash. Erasing sends one 0x20000-byte block erase per block that
    // `size` bytes from `address` need (address as given). Reading and writing
    // go in pages of 0x8000 bytes staged through the start of the image buffer
    // (which they overwrite); writing does not erase, and reads each page
    // back: a difference ends it with verify_failed.
    Result erase_flash(std::uint32_t address, std::uint32_t size, const Progress& progress = {});
    Result read_flash(std::uint32_t address, std::span<std::uint8_t> out,
                      const Progress& progress = {});
    Result write_flash(std::uint32_t address, std::span<const std::uint8_t> data,
                       const Progress& progress = {});

  private:
    explicit Connection(int fd);
    Result send(const Command& cmd, void* data, std::size_t length);
    // One SG_IO request of `cmd`, issued again when a signal interrupts it.
    Result issue(const Command& cmd, void* data, unsigned length);
    // The system information, read now when it is not known.
    Answer<SystemInformation> need_system_info();
    Result read_flash_page(std::uint32_t flash_address, std::uint32_t staging,
                           std::span<std::uint8_t> out);
    void close_fd();

    int fd_ = -1;
    unsigned timeout_ms_ = kDefaultTimeoutMs;
    bool retry_unit_attention_ = false;
    sg_io_hdr_t hdr_{};
    std::array<std::uint8_t, 255> sense_{};
    std::optional<SystemInformation> info_;
    std::vector<std::uint8_t> staging_; // one load-image transfer or one flash page
};

} // namespace vx3260::device
