// The connection object: one request path, and every operation on top of it.
#include "vx3260/device/connection.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>
#include <utility>

#include "be_bytes.h"
#include "vx3260/device/plan.h"

namespace vx3260::device {

namespace {

// Memory requests: the largest multiple of 4 KiB that the 16-bit length holds.
constexpr std::uint32_t kMemoryChunk = 0xF000;
// The standard reply is asked for with room to spare; inquiry() decodes at most its first 36
// bytes.
constexpr std::uint16_t kInquiryBytes = 96;
constexpr std::uint16_t kVpdBytes = 252;
// Sent as the page code of the second INQUIRY and compared with byte 1 of the reply before the
// serial number is believed.
constexpr std::uint8_t kSerialPage = 0x80;

// Result for a request that is refused before any ioctl. The opcode names the command that would
// have gone out, so a caller can report it like a device failure.
Result not_sent(std::uint8_t op, const char* why) {
    Result r;
    r.ended = OperationEnd::not_sent;
    r.opcode = op;
    r.note = why;
    return r;
}

// Text of a fixed-width INQUIRY field without its padding.
std::string field(std::span<const std::uint8_t> bytes) {
    std::string s(bytes.begin(), bytes.end());
    // NUL counts as padding as well as space, and both ends are trimmed while blanks inside stay:
    // "  AB C \0" becomes "AB C". A field of nothing but padding is emptied by the first loop and
    // comes back as an empty string.
    const auto blank = [](char c) { return c == ' ' || c == '\0'; };
    while (!s.empty() && blank(s.back()))
        s.pop_back();
    std::size_t start = 0;
    while (start < s.size() && blank(s[start]))
        ++start;
    return s.substr(start);
}

// Runs `step(offset, length)` over `total` bytes in pieces of `unit`, stopping
// at the first result that is not good. The result covers the whole range.
template <class Step>
Result chunked(std::uint8_t op, std::uint32_t total, std::uint32_t unit, const Progress& progress,
               Step step) {
    // Each step replaces this Result whole, so the opcode set here survives only when there is no
    // piece to run.
    Result last;
    last.opcode = op;
    // Counts the bytes of good pieces only. With a unit of 0xF000 and a total of 0x1E001, a
    // failure in the third piece leaves 0x1E000 here.
    std::uint64_t done = 0;
    for (std::uint32_t k = 0; k < piece_count(total, unit); ++k) {
        const Piece p = piece(total, unit, k);
        last = step(p.offset, p.length);
        if (!last.ok())
            break;
        done += p.length;
        if (progress)
            progress(done, total);
    }
    // The last step's Result describes one piece; these two lines widen it to the whole range and
    // keep its status and error details.
    last.requested = total;
    last.transferred = done;
    return last;
}

// A range of `size` bytes from `address` that 32-bit addresses reach.
bool fits_32(std::uint32_t address, std::size_t size) {
    // The size is bounded first, which keeps the 64-bit sum from wrapping and makes the callers'
    // casts of the size to 32 bits lossless. A range may end exactly at the top: address
    // 0xFFFFFFF0 with 16 bytes passes, with 17 it does not.
    return size <= UINT32_MAX && std::uint64_t{address} + size <= std::uint64_t{1} << 32;
}

} // namespace

Connection::Connection(int fd) : fd_(fd) {}

// The descriptor is opened read-write and close-on-exec, and an open interrupted by a signal is
// repeated. On failure the result carries errno as an os_error.
Answer<Connection> Connection::open(const std::string& path) {
    Answer<Connection> out;
    int fd;
    do
        fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        out.result.category = Category::os_error;
        out.result.os_error = errno;
        return out;
    }
    // Anything but a SCSI generic node (a plain file, a tty) fails here, not
    // at the first command.
    int version = 0;
    if (::ioctl(fd, SG_GET_VERSION_NUM, &version) < 0) {
        out.result.category = Category::os_error;
        // errno is saved before the close, which may overwrite it.
        out.result.os_error = errno;
        ::close(fd);
        return out;
    }
    // The temporary hands its descriptor over in the move, so its destructor closes nothing.
    out.value = Connection(fd);
    return out;
}

// Takes ownership of a descriptor that is already open: the connection closes it unless release()
// is called first. The SG version check of open() is not made here.
Connection Connection::adopt(int fd) {
    return Connection(fd);
}

// The source is left with -1, so exactly one object closes the descriptor. The request header and
// sense buffer are not carried over, since issue() sets the header up anew for each request.
Connection::Connection(Connection&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), timeout_ms_(other.timeout_ms_),
      retry_unit_attention_(other.retry_unit_attention_), info_(std::move(other.info_)),
      staging_(std::move(other.staging_)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
    // Without this test a self-move would close the descriptor that the object is about to keep.
    if (this != &other) {
        close_fd();
        fd_ = std::exchange(other.fd_, -1);
        timeout_ms_ = other.timeout_ms_;
        retry_unit_attention_ = other.retry_unit_attention_;
        info_ = std::move(other.info_);
        staging_ = std::move(other.staging_);
    }
    return *this;
}

Connection::~Connection() {
    close_fd();
}

void Connection::close_fd() {
    if (fd_ >= 0)
        ::close(fd_);
    // The -1 makes a second call harmless and lets send() recognise a closed connection.
    fd_ = -1;
}

// Gives the descriptor to the caller, who must close it. The cached system information goes too,
// because it describes the device behind that descriptor. Later requests on this object end with
// EBADF.
int Connection::release() {
    info_.reset();
    return std::exchange(fd_, -1);
}

// The single way to the driver for both directions: it checks the descriptor and the length, then
// has issue() run the command, at most twice. The direction comes from the command, so the caller
// must pick the request_in or request_out wrapper that matches it.
Result Connection::send(const Command& cmd, void* data, std::size_t length) {
    if (fd_ < 0) {
        Result r;
        r.category = Category::os_error;
        r.os_error = EBADF;
        r.opcode = cmd.opcode();
        return r;
    }
    // The header's transfer length is an unsigned int; a larger size would be cut short by the
    // cast below.
    if (length > UINT_MAX)
        return not_sent(cmd.opcode(), "more data than one request carries");
    const auto n = static_cast<unsigned>(length);
    Result r = issue(cmd, data, n);
    // The device did not run the command; the data buffer is as it was.
    if (retry_unit_attention_ && r.retryable())
        r = issue(cmd, data, n);
    return r;
}

// Fills the header, runs the blocking SG_IO and lets classify() turn the outcome into a Result.
// Since hdr_ and sense_ belong to the object, a second request overwrites what the first left
// there.
Result Connection::issue(const Command& cmd, void* data, unsigned length) {
    // The block lives in this frame while the driver uses it.
    std::array<std::uint8_t, 16> block = cmd.block;
    // Must come before the assignments below, because it zeroes the whole header, including the
    // status fields of the previous request.
    init_header(hdr_);
    hdr_.cmd_len = cmd.length;
    hdr_.cmdp = block.data();
    hdr_.dxfer_direction = cmd.direction;
    hdr_.dxferp = data;
    hdr_.dxfer_len = length;
    hdr_.sbp = sense_.data();
    // The header field is one byte wide, so sense_ must not grow beyond 255 bytes.
    hdr_.mx_sb_len = static_cast<unsigned char>(sense_.size());
    hdr_.timeout = timeout_ms_;
    int rc;
    int err = 0;
    do {
        rc = ::ioctl(fd_, SG_IO, &hdr_);
        // errno is copied at once, before another call can change it, and is 0 when the ioctl
        // itself succeeded. Device and transport errors are then found in the header, not in rc.
        err = rc < 0 ? errno : 0;
    } while (rc < 0 && err == EINTR);
    Result r = classify(hdr_, rc, err);
    // The block dies with this frame while hdr_ lives on, so the pointer must not stay behind.
    hdr_.cmdp = nullptr;
    return r;
}

Result Connection::request_in(const Command& cmd, std::span<std::uint8_t> in) {
    return send(cmd, in.data(), in.size());
}

Result Connection::request_out(const Command& cmd, std::span<const std::uint8_t> out) {
    // The header has one non-const pointer for both directions; the driver
    // only reads a data-out buffer.
    return send(cmd, const_cast<std::uint8_t*>(out.data()), out.size());
}

// Sends two INQUIRYs: the standard one, which has to succeed, and then the serial number page,
// which a device may decline.
Answer<Identity> Connection::inquiry() {
    Answer<Identity> out;
    std::array<std::uint8_t, kInquiryBytes> data{};
    out.result = request_in(command::inquiry(kInquiryBytes, std::nullopt), std::span(data));
    if (!out.ok())
        return out;
    // Only bytes that arrived are decoded, so a short reply gives shortened or empty fields
    // instead of zeros read as data.
    const auto got = std::span(data).first(std::min<std::size_t>(out.result.transferred, 36));
    Identity& id = out.value;
    if (!got.empty()) {
        // The top three bits and the low five share byte 0: 0x7F splits into qualifier 3 and type
        // 0x1F.
        id.peripheral_qualifier = static_cast<std::uint8_t>(got[0] >> 5);
        id.peripheral_type = got[0] & 0x1F;
    }
    const auto text = [&](std::size_t from, std::size_t to) {
        // Clips the field to what arrived. With 20 bytes received, text(16, 32) yields bytes
        // 16..19 and text(32, 36) an empty string.
        return from < got.size() ? field(got.subspan(from, std::min(to, got.size()) - from)) : "";
    };
    id.vendor = text(8, 16);
    id.product = text(16, 32);
    id.revision = text(32, 36);

    std::array<std::uint8_t, kVpdBytes> page{};
    const Result serial = request_in(command::inquiry(kVpdBytes, kSerialPage), std::span(page));
    if (serial.category == Category::check_condition)
        return out; // no serial number page
    // Any other failure replaces the good result of the first INQUIRY, although the vendor,
    // product and revision already decoded stay in the value.
    if (!serial.ok()) {
        out.result = serial;
        return out;
    }
    const std::size_t moved = std::min<std::size_t>(serial.transferred, page.size());
    // Four header bytes come before the serial text. A reply that is shorter, or that names
    // another page, leaves the serial empty.
    if (moved >= 4 && page[1] == kSerialPage) {
        // The length the device declares is capped by what was received: a declared 32 in a
        // 20-byte reply gives 16 characters.
        const std::size_t length = std::min<std::size_t>(load_be16(&page[2]), moved - 4);
        id.serial = field(std::span(page).subspan(4, length));
    }
    return out;
}

// Asks the device on every call and renews the cache on success. A failed read leaves an earlier
// cached record in place.
Answer<SystemInformation> Connection::system_info() {
    Answer<SystemInformation> out;
    // Bytes that do not come stay 0, so a short reply reads as no panel.
    std::array<std::uint8_t, kSystemInfoBytes> record{};
    out.result = request_in(command::system_info(), std::span(record));
    if (!out.ok())
        return out;
    out.value = decode_system_info(record);
    info_ = out.value;
    return out;
}

// Returns the cached record under a default Result, which counts as good, or reads it now.
// Failures are not cached, so the next call asks the device again.
Answer<SystemInformation> Connection::need_system_info() {
    if (info_)
        return {Result{}, *info_};
    return system_info();
}

Result Connection::read_memory(std::uint32_t address, std::span<std::uint8_t> out,
                               const Progress& progress) {
    if (!fits_32(address, out.size()))
        return not_sent(opcode::read_memory, "the range runs past the 32-bit address space");
    // The chunk size keeps each length within 16 bits; a full 0x10000 would turn into 0 in the
    // cast below.
    return chunked(opcode::read_memory, static_cast<std::uint32_t>(out.size()), kMemoryChunk,
                   progress, [&](std::uint32_t off, std::uint32_t len) {
                       return request_in(
                           command::read_memory(address + off, static_cast<std::uint16_t>(len)),
                           out.subspan(off, len));
                   });
}

Result Connection::write_memory(std::uint32_t address, std::span<const std::uint8_t> data,
                                const Progress& progress) {
    if (!fits_32(address, data.size()))
        return not_sent(opcode::write_memory, "the range runs past the 32-bit address space");
    // Pieces go out in ascending order and the first failure ends the walk, so the memory before
    // `transferred` has been written and the rest has not been accepted.
    return chunked(opcode::write_memory, static_cast<std::uint32_t>(data.size()), kMemoryChunk,
                   progress, [&](std::uint32_t off, std::uint32_t len) {
                       return request_out(
                           command::write_memory(address + off, static_cast<std::uint16_t>(len)),
                           data.subspan(off, len));
                   });
}

// The register travels as four big-endian data bytes, decoded only after a good request; on
// failure the value keeps its default.
Answer<std::uint32_t> Connection::read_register(std::uint32_t address) {
    Answer<std::uint32_t> out;
    std::array<std::uint8_t, 4> wire{};
    out.result = request_in(command::read_register(address), std::span(wire));
    if (out.ok())
        out.value = load_be32(wire.data());
    return out;
}

Result Connection::write_register(std::uint32_t address, std::uint32_t value) {
    std::array<std::uint8_t, 4> wire{};
    store_be32(wire.data(), value);
    return request_out(command::write_register(address), std::span<const std::uint8_t>(wire));
}

Answer<std::uint8_t> Connection::read_temperature() {
    Answer<std::uint8_t> out;
    std::array<std::uint8_t, 2> reply{};
    // Option 0 only reads, so the second argument carries no temperature to set.
    out.result = request_in(command::set_temperature(0, 0), std::span(reply));
    if (out.ok())
        out.value = reply[0];
    return out;
}

Answer<std::uint8_t> Connection::force_temperature(std::uint8_t celsius) {
    Answer<std::uint8_t> out;
    std::array<std::uint8_t, 2> reply{};
    // The value to force travels in the command block, not as data. What the caller gets back is
    // the first reply byte, not a copy of the argument.
    out.result = request_in(command::set_temperature(1, celsius), std::span(reply));
    if (out.ok())
        out.value = reply[0];
    return out;
}

// Checks the area against the panel, then sends the pixels chunk by chunk as ImageLoadPlan lays
// them out, by memory writes or by load-image commands. Pixels are one byte each, rows packed
// without gaps. A failure stops the walk and leaves the chunks already sent in the controller's
// memory.
Result Connection::load_image_area(std::uint32_t buffer_address, const Area& area,
                                   std::span<const std::uint8_t> pixels, const Progress& progress) {
    const Answer<SystemInformation> info = need_system_info();
    if (!info.ok())
        return info.result;
    const std::uint8_t op = opcode::load_image;
    if (!info.value.panel_drivable())
        return not_sent(op, "the controller reports a panel size that no controller of this "
                            "family drives");
    // The sums are made in 64 bits: x = 0xFFFFFFFF with width 2 would wrap to 1 in 32 bits and
    // pass as lying on the panel.
    if (std::uint64_t{area.x} + area.width > info.value.width ||
        std::uint64_t{area.y} + area.height > info.value.height)
        return not_sent(op, "the area does not lie on the panel");
    const std::uint64_t total = std::uint64_t{area.width} * area.height;
    if (pixels.size() < total)
        return not_sent(op, "fewer pixels than the area holds");
    Result last;
    last.opcode = op;
    last.requested = total;
    // An empty area on the panel succeeds without a command, and no plan is made for it.
    if (total == 0)
        return last;
    // The width lies on the panel, so a row always fits a transfer.
    const auto plan = ImageLoadPlan::make(area.width, area.height, info.value.width);
    std::uint64_t done = 0;
    for (std::uint32_t k = 0; k < plan->chunk_count(); ++k) {
        const LoadChunk c = plan->chunk(k);
        const auto rows = pixels.subspan(plan->chunk_offset(c), plan->chunk_bytes(c));
        if (plan->path() == LoadPath::memory_write) {
            // This path sends bare pixels, so the position has to be in the address, which the
            // plan works out from the buffer, the area and the chunk.
            last = request_out(command::write_memory(plan->memory_address(buffer_address, area, c),
                                                     static_cast<std::uint16_t>(rows.size())),
                               rows);
        } else {
            // Each chunk is a rectangle of its own, moved down by its first row: an area at y 100
            // with a chunk starting at row 30 is sent as y 130.
            const auto arg =
                load_image_arg(buffer_address, {area.x, area.y + c.first_row, area.width, c.rows});
            // A request has one data pointer, so the argument and the pixels must lie in one
            // buffer, argument first. assign() drops the previous chunk and the member keeps its
            // storage for the next.
            staging_.assign(arg.begin(), arg.end());
            staging_.insert(staging_.end(), rows.begin(), rows.end());
            last = request_out(command::load_image(), std::span<const std::uint8_t>(staging_));
        }
        if (!last.ok())
            break;
        done += rows.size();
        if (progress)
            progress(done, total);
    }
    // `last` describes one chunk at this point; the caller is told about the whole area, with only
    // good chunks counted.
    last.requested = total;
    last.transferred = done;
    return last;
}

// Loads to the image buffer the controller reports. The call below looks the system information up
// again but finds it cached.
Result Connection::load_image_area(const Area& area, std::span<const std::uint8_t> pixels,
                                   const Progress& progress) {
    const Answer<SystemInformation> info = need_system_info();
    if (!info.ok())
        return info.result;
    return load_image_area(info.value.image_buffer, area, pixels, progress);
}

Result Connection::refresh(const Area& area, std::uint32_t mode, std::uint32_t buffer_address,
                           std::uint32_t wait_ready) {
    // wait_ready is sent as the last word of the argument, the one display_area_arg calls the
    // engine index.
    const auto arg = display_area_arg(buffer_address, mode, area, wait_ready);
    return request_out(command::display_area(), std::span<const std::uint8_t>(arg));
}

Result Connection::refresh(const Area& area, std::uint32_t mode) {
    const Answer<SystemInformation> info = need_system_info();
    if (!info.ok())
        return info.result;
    return refresh(area, mode, info.value.image_buffer);
}

Result Connection::erase_flash(std::uint32_t address, std::uint32_t size,
                               const Progress& progress) {
    // The step ignores its piece length and always names a full block, so a size of 0x20001 erases
    // 0x40000 bytes. Data after the requested range in that last block is lost too.
    return chunked(opcode::erase_block, size, kFlashEraseBlock, progress,
                   [&](std::uint32_t off, std::uint32_t) {
                       // Whole blocks from the address as given, the last one too.
                       const auto arg = flash_erase_arg(address + off, kFlashEraseBlock);
                       return request_out(command::erase_block(),
                                          std::span<const std::uint8_t>(arg));
                   });
}

// Works in two commands: the first has the controller copy the page from flash into its own memory
// at `staging`, the second fetches it from there. The order is fixed, and whatever was at
// `staging` is overwritten. The length must fit 16 bits; callers pass at most kFlashPage, 0x8000.
Result Connection::read_flash_page(std::uint32_t flash_address, std::uint32_t staging,
                                   std::span<std::uint8_t> out) {
    const auto length = static_cast<std::uint32_t>(out.size());
    const auto arg = flash_page_arg(flash_address, staging, length);
    Result r = request_out(command::read_page(), std::span<const std::uint8_t>(arg));
    if (!r.ok())
        return r;
    return request_in(command::read_memory(staging, static_cast<std::uint16_t>(length)), out);
}

Result Connection::read_flash(std::uint32_t address, std::span<std::uint8_t> out,
                              const Progress& progress) {
    if (!fits_32(address, out.size()))
        return not_sent(opcode::read_page, "the range runs past the 32-bit address space");
    const Answer<SystemInformation> info = need_system_info();
    if (!info.ok())
        return info.result;
    // Pages pass through the start of the image buffer, so an image loaded there does not survive
    // a flash read.
    const std::uint32_t staging = info.value.image_buffer;
    return chunked(opcode::read_page, static_cast<std::uint32_t>(out.size()), kFlashPage, progress,
                   [&](std::uint32_t off, std::uint32_t len) {
                       return read_flash_page(address + off, staging, out.subspan(off, len));
                   });
}

// Stages each page in controller memory, programs it, reads it back and compares. Nothing here
// erases; that is the separate erase_flash(). Since a page counts only after its comparison,
// `transferred` covers verified bytes.
Result Connection::write_flash(std::uint32_t address, std::span<const std::uint8_t> data,
                               const Progress& progress) {
    if (!fits_32(address, data.size()))
        return not_sent(opcode::write_page, "the range runs past the 32-bit address space");
    const Answer<SystemInformation> info = need_system_info();
    if (!info.ok())
        return info.result;
    const std::uint32_t staging = info.value.image_buffer;
    // One buffer serves all pages; a short last page uses only its front part.
    std::vector<std::uint8_t> back(kFlashPage);
    return chunked(opcode::write_page, static_cast<std::uint32_t>(data.size()), kFlashPage,
                   progress, [&](std::uint32_t off, std::uint32_t len) {
                       const auto page = data.subspan(off, len);
                       // The page has to be in controller memory before the write-page command,
                       // which carries only addresses and a length.
                       Result r = request_out(
                           command::write_memory(staging, static_cast<std::uint16_t>(len)), page);
                       if (!r.ok())
                           return r;
                       const auto arg = flash_page_arg(address + off, staging, len);
                       r = request_out(command::write_page(), std::span<const std::uint8_t>(arg));
                       if (!r.ok())
                           return r;
                       const auto readback = std::span(back).first(len);
                       // The read-back reloads the same staging memory from flash, so the
                       // comparison sees what the flash returns and not the copy staged above.
                       r = read_flash_page(address + off, staging, readback);
                       if (!r.ok())
                           return r;
                       const auto diff = std::mismatch(page.begin(), page.end(), readback.begin());
                       if (diff.first != page.end()) {
                           // The read-back itself went well, so the Result is turned into a
                           // failure of the write here. The position is an absolute flash address:
                           // address 0x10000, offset 0x8000 and a first difference at byte 5 give
                           // 0x18005.
                           r.ended = OperationEnd::verify_failed;
                           r.opcode = opcode::write_page;
                           r.mismatch_at = std::uint64_t{address} + off +
                                           static_cast<std::uint64_t>(diff.first - page.begin());
                       }
                       return r;
                   });
}

} // namespace vx3260::device
