/*
 * Models the controller at the level of SG_IO requests. handle() numbers and captures a request,
 * lets the driver check, a disconnection or a due fault end it, and otherwise finds its handler in
 * a table by opcode. The handlers work on shared state (memory, panel, registers, flash,
 * temperature) and describe the outcome in a Reply. Pixels take two steps: LOAD_IMG or WRITE_MEM
 * places them in memory, then DISPLAY_AREA renders them to the panel. handle() ends every request
 * through finish(), which logs it and tells the observer. Fault descriptions are parsed and log
 * entries formatted here too.
 */
#include "vx3260emu/controller.h"

#include "request.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace vx3260emu {

using detail::be16;
using detail::be32;
using detail::kCheckCondition;
using detail::kHardwareError;
using detail::put_be32;
using vx3260::fail;

namespace {

constexpr std::uint32_t kBufferAlign = 0x10000; // buffers start on 64 KiB boundaries

// Seeded by the constructor; a WRITE_REG to this register is accepted but changes nothing.
constexpr std::uint32_t kChipIdRegister = 0x18000000;
constexpr std::uint32_t kChipIdValue = 0x00003260;

// Number, name, gray levels and refresh time in milliseconds. The number is what DISPLAY_AREA
// carries, and the level count picks the branch in render_row(), so a mode with a new level count
// needs a case there too.
constexpr std::array<WaveformMode, 6> kModes{{
    {0, "INIT", 1, 2000},
    {1, "DU", 2, 260},
    {2, "GC16", 16, 450},
    {3, "GL16", 16, 450},
    {4, "A2", 2, 120},
    {5, "DU4", 4, 290},
}};
constexpr std::uint32_t kFrameMs = 20;         // one waveform frame
constexpr std::uint8_t kPowerOnOrReset = 0x29; // ASC of a unit attention, with ASCQ 0

// Rounds up to a multiple of `to`; exact multiples and 0 stay as they are. With `to` 0x10000,
// 0x12345 gives 0x20000. The sum is made in 64 bits, but the result has to fit in 32.
std::uint32_t round_up(std::uint64_t v, std::uint32_t to) {
    return static_cast<std::uint32_t>((v + to - 1) / to * to);
}

// True when [address, address + length) lies inside a space of `size` bytes.
bool inside(std::uint64_t address, std::uint64_t length, std::uint64_t size) {
    // The subtraction runs only once address <= size is known, so it cannot wrap, and no sum is
    // formed that could overflow. A zero length at address == size counts as inside, so callers
    // must not index there.
    return address <= size && length <= size - address;
}

// Renders `n` pixels with a mode of `levels` gray levels: the top bits of each
// pixel are kept and replicated, so 0 stays black and 255 stays white.
void render_row(std::uint8_t* dst, const std::uint8_t* src, std::size_t n, unsigned levels) {
    switch (levels) {
    case 1:
        // The source is not read: a one-level mode turns the area white whatever memory holds.
        std::memset(dst, 0xFF, n);
        break;
    case 2:
        for (std::size_t i = 0; i < n; ++i)
            dst[i] = static_cast<std::uint8_t>((src[i] & 0x80) ? 0xFF : 0x00);
        break;
    case 4:
        for (std::size_t i = 0; i < n; ++i) {
            // Two bits are kept and copied down three times: 0x9C keeps 0x80 and becomes
            // 0x80|0x20|0x08|0x02 = 0xAA.
            unsigned t = src[i] & 0xC0u;
            dst[i] = static_cast<std::uint8_t>(t | (t >> 2) | (t >> 4) | (t >> 6));
        }
        break;
    default: // 16
        for (std::size_t i = 0; i < n; ++i) {
            // Four bits are kept and copied once: 0x9C keeps 0x90 and becomes 0x99.
            unsigned t = src[i] & 0xF0u;
            dst[i] = static_cast<std::uint8_t>(t | (t >> 4));
        }
        break;
    }
}

// Reads a decimal or 0x number that must fill the whole text. `ok` turns true only at the end, so
// the 0 returned for empty, malformed or overflowing input can be told from a real 0.
std::uint64_t parse_number(std::string_view s, bool& ok) {
    ok = false;
    if (s.empty())
        return 0;
    int base = 10;
    // A bare "0x" is too short for this test, stays decimal and fails at the x.
    if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        base = 16;
        s.remove_prefix(2);
    }
    std::uint64_t v = 0;
    for (char c : s) {
        int d;
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (base == 16 && c >= 'a' && c <= 'f')
            d = c - 'a' + 10;
        else if (base == 16 && c >= 'A' && c <= 'F')
            d = c - 'A' + 10;
        else
            return 0;
        // Checks v * base + d against the 64-bit limit before computing it, by dividing the limit
        // instead of multiplying v.
        if (v > (UINT64_MAX - static_cast<unsigned>(d)) / static_cast<unsigned>(base))
            return 0;
        v = v * static_cast<unsigned>(base) + static_cast<unsigned>(d);
    }
    ok = true;
    return v;
}

// Value of one hex digit in either case, or -1, which parse_fault() uses to refuse a bad sense
// pair.
int hex_digit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

} // namespace

std::span<const WaveformMode> waveform_modes() {
    return kModes;
}

// Returns a pointer into the constant table, valid for the whole run, or null for an unknown
// number.
const WaveformMode* find_mode(std::uint32_t number) {
    for (const auto& m : kModes)
        if (m.number == number)
            return &m;
    return nullptr;
}

// The vendor opcode sits in byte 6, so seven bytes are enough here, while Commands::find() wants a
// block of 16 before it treats it as vendor. A shorter block yields its first byte, and an empty
// one yields 0, which callers must tell apart by the length.
std::uint8_t opcode_of(std::span<const std::uint8_t> cdb) {
    if (cdb.empty())
        return 0;
    if (cdb[0] == op::vendor && cdb.size() > 6)
        return cdb[6];
    return cdb[0];
}

namespace {

// A log line being written: printf pieces appended to a fixed buffer, cut
// off at its end.
class LineBuffer {
  public:
    template <class... Args> void add(const char* format, Args... args) {
        // snprintf returns the length it would have written, so n_ can pass the end of the buffer.
        // Once it has, or after an error made it negative, later pieces are dropped.
        if (n_ < 0 || static_cast<std::size_t>(n_) >= sizeof buf_)
            return;
        const std::size_t room = sizeof buf_ - static_cast<std::size_t>(n_);
        // Without arguments the text goes through %s, so a percent sign in it is not taken as a
        // conversion.
        if constexpr (sizeof...(args) == 0)
            n_ += std::snprintf(buf_ + n_, room, "%s", format);
        else
            n_ += std::snprintf(buf_ + n_, room, format, args...);
    }
    std::string text() const {
        // n_ may be larger than what was stored, so it is clamped to at most 319 characters,
        // leaving out the terminating zero.
        return std::string(buf_,
                           std::min(static_cast<std::size_t>(n_ < 0 ? 0 : n_), sizeof buf_ - 1));
    }

  private:
    char buf_[320];
    int n_ = 0;
};

const char* direction_name(int direction) {
    switch (direction) {
    case SG_DXFER_TO_DEV:
        return "to";
    case SG_DXFER_FROM_DEV:
        return "from";
    case SG_DXFER_NONE:
        return "none";
    default:
        return "other";
    }
}

// The addresses of a vendor block, or of the argument record it sends.
void add_vendor_fields(LineBuffer& line, const LogEntry& e, std::uint8_t code) {
    // Argument i as a big-endian word from the captured start of the data, or 0 when the capture
    // ends before it.
    auto arg = [&](int i) {
        return e.data_head_len >= 4 * (i + 1) ? be32(&e.data_head[4 * i]) : 0u;
    };
    // Whole words captured. The cases below test this count so that a short record logs no
    // arguments instead of made-up zeros.
    const unsigned words = e.data_head_len / 4u;
    switch (code) {
    case op::read_mem:
    case op::write_mem:
    case op::read_reg:
    case op::write_reg:
        // Address and length come from the command block, so they are logged even when no data was
        // captured; the value of a register write needs the data.
        line.add(" addr=0x%08X length=%u", be32(&e.cdb[2]), be16(&e.cdb[7]));
        if (code == op::write_reg && words >= 1)
            line.add(" value=0x%08X", arg(0));
        break;
    case op::set_temp:
        line.add(" option=%u value=%u", e.cdb[7], e.cdb[8]);
        break;
    case op::display_area:
        if (words >= 7)
            line.add(" mem=0x%08X mode=%u x=%u y=%u w=%u h=%u engine=%u", arg(0), arg(1), arg(2),
                     arg(3), arg(4), arg(5), arg(6));
        break;
    case op::load_img:
        if (words >= 5)
            line.add(" addr=0x%08X x=%u y=%u w=%u h=%u", arg(0), arg(1), arg(2), arg(3), arg(4));
        break;
    case op::erase_block:
        if (words >= 2)
            line.add(" spi=0x%08X length=0x%X", arg(0), arg(1));
        break;
    case op::read_page:
    case op::write_page:
        if (words >= 3)
            line.add(" spi=0x%08X dram=0x%08X length=0x%X", arg(0), arg(1), arg(2));
        break;
    default:
        break;
    }
}

// How the request ended.
void add_ending(LineBuffer& line, const LogEntry& e) {
    // host_status is tested before status because a link failure carries status 0 and would
    // otherwise be logged as a success.
    switch (e.ended) {
    case IoctlEnd::completed:
        if (e.host_status != 0)
            line.add(" status=0x%02X host=0x%02X (link failure)", e.status, e.host_status);
        else if (e.status == 0)
            line.add(" status=0x00");
        else
            line.add(" status=0x%02X sense=%X/%02X", e.status, e.sense_key, e.asc);
        break;
    case IoctlEnd::refused:
        line.add(" refused (EIO)");
        break;
    case IoctlEnd::disconnected:
        line.add(" disconnected (ENODEV)");
        break;
    case IoctlEnd::rejected:
        line.add(" rejected by the driver (errno %d)", e.error);
        break;
    }
}

} // namespace

std::string format_log_line(const LogEntry& e) {
    const std::uint8_t code = opcode_of(std::span<const std::uint8_t>(e.cdb.data(), e.cdb_len));
    LineBuffer line;
    // An empty command block gives opcode 0, which is also TEST UNIT READY, so the length decides
    // whether a name is looked up.
    line.add("%06llu 0x%02X %-12s %-4s len=%u moved=%u",
             static_cast<unsigned long long>(e.sequence), code,
             e.cdb_len == 0 ? "UNKNOWN" : command_name(code), direction_name(e.direction),
             e.transfer_length, e.transferred);
    // The length tests keep the reads within the bytes the request really sent: INQUIRY fields
    // reach byte 4, and the vendor fields are read only from a full 16-byte block.
    if (e.cdb_len >= 5 && e.cdb[0] == op::inquiry)
        line.add(" evpd=%u page=0x%02X alloc=%u", e.cdb[1] & 1u, e.cdb[2], be16(&e.cdb[3]));
    else if (e.cdb_len == 16 && e.cdb[0] == op::vendor)
        add_vendor_fields(line, e, code);
    add_ending(line, e);
    return line.text();
}

// Parses kind@K followed by any number of :key=value options. For example
// "status@5:op=0x12:status=2" gives kind status, k 5, opcode 0x12 and status 2. Options not
// allowed for the kind are errors, and a repeated option replaces the earlier one. `op` fits all
// kinds but disconnect, `status` and `sense` only status, `code` only host.
vx3260::Result<Fault> parse_fault(std::string_view text) {
    Fault f;
    auto at = text.find('@');
    if (at == std::string_view::npos)
        return fail("missing '@K' in fault '" + std::string(text) + "'");
    std::string_view kind = text.substr(0, at);
    if (kind == "status")
        f.kind = Fault::Kind::status;
    else if (kind == "refuse")
        f.kind = Fault::Kind::refuse;
    else if (kind == "disconnect")
        f.kind = Fault::Kind::disconnect;
    else if (kind == "host")
        f.kind = Fault::Kind::host;
    else if (kind == "unit-attention")
        f.kind = Fault::Kind::unit_attention;
    else
        return fail("unknown fault kind '" + std::string(kind) +
                    "' (status, refuse, host, unit-attention or disconnect)");
    std::string_view rest = text.substr(at + 1);
    auto colon = rest.find(':');
    bool ok;
    // With no colon the position is npos, and substr then takes the whole rest as the number.
    f.k = parse_number(rest.substr(0, colon), ok);
    // Requests are numbered from 1, so a K of 0 could never match. Only disconnect takes it, since
    // it strikes after K requests: disconnect@0 hits the first one.
    if (!ok || (f.k == 0 && f.kind != Fault::Kind::disconnect))
        return fail("bad request number in fault '" + std::string(text) + "'");
    // Each pass cuts off what came before the colon and finds the next one. A trailing colon
    // leaves an empty item, which has no '=' and is refused.
    while (colon != std::string_view::npos) {
        rest = rest.substr(colon + 1);
        colon = rest.find(':');
        std::string_view item = rest.substr(0, colon);
        auto eq = item.find('=');
        if (eq == std::string_view::npos)
            return fail("bad option '" + std::string(item) + "' in fault '" + std::string(text) +
                        "'");
        std::string_view key = item.substr(0, eq), value = item.substr(eq + 1);
        if (key == "op" && f.kind != Fault::Kind::disconnect) {
            auto v = parse_number(value, ok);
            if (!ok || v > 0xFF)
                return fail("bad opcode '" + std::string(value) + "'");
            f.opcode = static_cast<std::uint8_t>(v);
        } else if (key == "status" && f.kind == Fault::Kind::status) {
            auto v = parse_number(value, ok);
            if (!ok || v == 0 || v > 0xFF)
                return fail("bad status '" + std::string(value) + "' (1..0xFF)");
            f.status = static_cast<std::uint8_t>(v);
        } else if (key == "code" && f.kind == Fault::Kind::host) {
            auto v = parse_number(value, ok);
            if (!ok || v == 0 || v > 0xFF)
                return fail("bad host status '" + std::string(value) + "' (1..0xFF)");
            f.host = static_cast<std::uint8_t>(v);
        } else if (key == "sense" && f.kind == Fault::Kind::status) {
            // Two hex digits make one byte, so the limit is 252 sense bytes.
            if (value.size() % 2 != 0 || value.empty() || value.size() > 2 * 252)
                return fail("bad sense bytes '" + std::string(value) + "' (hex pairs)");
            // Cleared so that a second sense option replaces the first instead of being appended
            // to it.
            f.sense.clear();
            for (std::size_t i = 0; i < value.size(); i += 2) {
                int hi = hex_digit(value[i]), lo = hex_digit(value[i + 1]);
                if (hi < 0 || lo < 0)
                    return fail("bad sense bytes '" + std::string(value) + "' (hex pairs)");
                f.sense.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
            }
        } else {
            return fail("option '" + std::string(key) + "' not allowed in fault '" +
                        std::string(text) + "'");
        }
    }
    return f;
}

// Checks the configuration, then lays out memory. Any value out of range throws
// std::invalid_argument before the buffers are allocated.
Controller::Controller(Config config) : config_(config) {
    const auto w = config_.panel_width, h = config_.panel_height;
    if (w == 0 || h == 0 || w > kMaxPanelSide || h > kMaxPanelSide)
        throw std::invalid_argument("panel size must be 1..4096 x 1..4096");
    if (config_.flash_size == 0 || config_.flash_size % kFlashBlock != 0 ||
        config_.flash_size > 0x4000000)
        throw std::invalid_argument("flash size must be a multiple of 0x20000 up to 64 MiB");
    // Together with the panel limit this keeps the addresses in 32 bits: 0x10000000 plus two
    // frames of at most 0x1000000 each.
    if (config_.image_buffer_base > 0x10000000)
        throw std::invalid_argument("image buffer base must be at most 0x10000000");
    if (config_.temperature < 0 || config_.temperature > 255)
        throw std::invalid_argument("temperature must be 0..255");
    if (!(config_.usb_bytes_per_second > 0))
        throw std::invalid_argument("bus rate must be positive");
    // One byte per pixel. Memory holds what lies below the image buffer, the image buffer and then
    // the update buffer, each rounded up to 64 KiB. With base 0 and a 1000 x 1000 panel, a frame
    // is 0xF4240 bytes, update_base_ is 0x100000 and memory is 0x200000 bytes long.
    const std::uint64_t frame = std::uint64_t{w} * h;
    update_base_ = config_.image_buffer_base + round_up(frame, kBufferAlign);
    memory_.assign(std::size_t{update_base_} + round_up(frame, kBufferAlign), 0);
    // The panel starts white, and the flash starts erased, with all bits set.
    panel_.assign(frame, 0xFF);
    flash_.assign(config_.flash_size, 0xFF);
    // reg() and set_reg() search this list by bisection, so it must stay sorted by address, these
    // first entries included.
    regs_ = {{kChipIdRegister, kChipIdValue}, {kRevisionRegister, kRevisionValue}};
    sensor_ = temperature_ = config_.temperature;
    // Only the first reservation is capped at 4096 entries; the log can still grow to
    // log_capacity.
    log_.reserve(std::min<std::size_t>(config_.log_capacity, 4096));
}

// A view of device memory, empty when the range does not fit. A zero length gives an empty view
// too, so emptiness alone does not mean a bad address.
std::span<std::uint8_t> Controller::memory_at(std::uint32_t address, std::size_t length) {
    if (!inside(address, length, memory_.size()))
        return {};
    return std::span<std::uint8_t>(memory_).subspan(address, length);
}

// No value means that the address is outside the register window or not a multiple of 4. A valid
// register that was never written reads as 0, so only written ones take up room in the list.
std::optional<std::uint32_t> Controller::reg(std::uint32_t address) const {
    // The first comparison must stay in front: below the base, the subtraction would wrap to a
    // large number.
    if (address < kRegisterBase || address - kRegisterBase >= kRegisterSpan || address % 4 != 0)
        return std::nullopt;
    auto it = std::lower_bound(regs_.begin(), regs_.end(), address,
                               [](const auto& p, std::uint32_t a) { return p.first < a; });
    return it != regs_.end() && it->first == address ? it->second : 0u;
}

// Returns false and stores nothing for an address that reg() does not accept.
bool Controller::set_reg(std::uint32_t address, std::uint32_t value) {
    if (!reg(address))
        return false;
    auto it = std::lower_bound(regs_.begin(), regs_.end(), address,
                               [](const auto& p, std::uint32_t a) { return p.first < a; });
    if (it != regs_.end() && it->first == address)
        it->second = value;
    else
        regs_.insert(it, {address, value});
    // Both paths keep the order: a known address is overwritten in place, a new one was inserted
    // at its lower bound.
    return true;
}

// Counts from the requests already seen. After 10 requests, disconnect_after(3) lets 11 to 13
// through and request 14 gets ENODEV. With 0 the device is gone at once; any other value also
// brings a disconnected one back.
void Controller::disconnect_after(std::uint64_t after) {
    disconnect_at_ = totals_.requests + after;
    disconnected_ = after == 0;
}

// One handler per command, and the table that maps opcodes to them.
struct Controller::Commands {
    using Handler = void (*)(Controller&, const Request&, Reply&);
    struct Entry {
        std::uint8_t opcode;
        bool vendor; // opcode in byte 6 of an FE block, else in byte 0
        const char* name;
        Handler run;
    };
    static const std::array<Entry, 13> table;

    // Returns null when no entry matches. The block must not be empty, since its first byte is
    // read unchecked.
    static Handler find(std::span<const std::uint8_t> cdb);
    static void inquiry(Controller& c, const Request& q, Reply& r);
    static void test_unit_ready(Controller& c, const Request& q, Reply& r);
    static void system_info(Controller& c, const Request& q, Reply& r);
    static void memory(Controller& c, const Request& q, Reply& r);
    static void reg(Controller& c, const Request& q, Reply& r);
    static void set_temp(Controller& c, const Request& q, Reply& r);
    static void display_area(Controller& c, const Request& q, Reply& r);
    static void load_img(Controller& c, const Request& q, Reply& r);
    static void erase_block(Controller& c, const Request& q, Reply& r);
    static void page(Controller& c, const Request& q, Reply& r);
};

// memory, reg and page each serve two opcodes and tell them apart by byte 6 of the block. A new
// command needs an entry here, and the array size in both declarations has to follow.
constexpr std::array<Controller::Commands::Entry, 13> Controller::Commands::table{{
    {op::test_unit_ready, false, "TEST_UNIT_READY", &test_unit_ready},
    {op::inquiry, false, "INQUIRY", &inquiry},
    {op::system_info, true, "SYSTEM_INFO", &system_info},
    {op::read_mem, true, "READ_MEM", &memory},
    {op::write_mem, true, "WRITE_MEM", &memory},
    {op::read_reg, true, "READ_REG", &reg},
    {op::write_reg, true, "WRITE_REG", &reg},
    {op::display_area, true, "DISPLAY_AREA", &display_area},
    {op::load_img, true, "LOAD_IMG", &load_img},
    {op::set_temp, true, "SET_TEMP", &set_temp},
    {op::erase_block, true, "ERASE_BLOCK", &erase_block},
    {op::read_page, true, "READ_PAGE", &page},
    {op::write_page, true, "WRITE_PAGE", &page},
}};

// Looks at the opcode alone, not at the vendor flag, so if a standard and a vendor command shared
// an opcode, the first in the table would give the name.
const char* command_name(std::uint8_t opcode) {
    for (const auto& c : Controller::Commands::table)
        if (c.opcode == opcode)
            return c.name;
    return "UNKNOWN";
}

Controller::Commands::Handler Controller::Commands::find(std::span<const std::uint8_t> cdb) {
    // A vendor block shorter than 16 bytes is looked up as a standard command by its first byte.
    // No standard entry has that opcode, so it ends as an invalid opcode.
    const bool vendor = cdb[0] == op::vendor && cdb.size() >= 16;
    const std::uint8_t code = vendor ? cdb[6] : cdb[0];
    for (const auto& c : table)
        if (c.vendor == vendor && c.opcode == code)
            return c.run;
    return nullptr;
}

const Identity& controller_identity() {
    static const Identity id{0x00, true, "VXSYS", "VX3260 EPD CTRL", "0102", "VX3260EMU0001"};
    return id;
}

// The order of the checks matters. The request is counted first, so even one the driver rejects
// uses up a sequence number. The driver check comes before the faults, so a rejected request does
// not advance the per-opcode fault counters.
int Controller::handle(sg_io_hdr_t& hdr) {
    LogEntry e = detail::capture(hdr, ++totals_.requests);
    if (const int error = detail::driver_check(hdr))
        return finish(e, error, IoctlEnd::rejected);
    // disconnected_ latches: once set, later requests that pass the driver check end here with
    // ENODEV until disconnect_after() is called with a nonzero count.
    if (disconnected_ || (disconnect_at_ && e.sequence > *disconnect_at_)) {
        disconnected_ = true;
        return finish(e, ENODEV, IoctlEnd::disconnected);
    }
    const Fault* hit = nullptr;
    if (!match_faults(e, hit)) {
        disconnected_ = true;
        return finish(e, ENODEV, IoctlEnd::disconnected);
    }
    if (hit != nullptr && hit->kind == Fault::Kind::refuse)
        return finish(e, EIO, IoctlEnd::refused);

    // A request is either given the fault's outcome or executed, never both, so an injected
    // failure leaves memory, panel and flash untouched.
    Reply r;
    if (hit != nullptr)
        inject(*hit, r);
    else
        execute(detail::request_of(hdr, e), r);
    detail::complete(hdr, r, e, config_);
    detail::account(totals_, hdr, r, e);
    const int rc = finish(e, 0, IoctlEnd::completed);
    // Only DISPLAY_AREA sets r.refreshed. The observer hears of the request first, in finish(),
    // and then gets the new panel contents.
    if (r.refreshed && observer_ != nullptr)
        observer_->refreshed(panel_, config_.panel_width, config_.panel_height);
    return rc;
}

// Counts the request against every fault that watches its opcode. Sets `hit`
// to the first fault due now; false when a disconnect fault has struck.
bool Controller::match_faults(const LogEntry& e, const Fault*& hit) {
    const std::uint8_t opcode = opcode_of({e.cdb.data(), e.cdb_len});
    // Faults added since the last request get a counter starting at 0; the existing counts are
    // kept.
    fault_seen_.resize(faults_.size(), 0);
    for (std::size_t i = 0; i < faults_.size(); ++i) {
        const Fault& f = faults_[i];
        if (f.opcode && *f.opcode != opcode)
            continue;
        // With an opcode, K counts matching requests only; without one, it is the sequence number
        // of the request. "op=0x12" with K 2 strikes the second INQUIRY, however many other
        // commands came between.
        const std::uint64_t n = f.opcode ? ++fault_seen_[i] : e.sequence;
        if (f.kind == Fault::Kind::disconnect) {
            // Strictly greater: K requests still pass. disconnect@2 lets two through and strikes
            // the third.
            if (n > f.k)
                return false;
            continue;
        }
        // The first due fault in the list wins, but the loop goes on so that the counters of later
        // faults still advance. As the count moves past K, such a fault strikes once.
        if (n == f.k && hit == nullptr)
            hit = &f;
    }
    return true;
}

// What an injected status or link failure completes with; nothing moves.
void Controller::inject(const Fault& f, Reply& r) {
    // A link failure: the driver completes the request with GOOD status and
    // the failure in host_status.
    if (f.kind == Fault::Kind::host) {
        r.host_status = f.host;
        return;
    }
    // Power on, reset, or bus device reset occurred; the command is not run.
    if (f.kind == Fault::Kind::unit_attention)
        return r.check(detail::kUnitAttention, kPowerOnOrReset);
    r.status = f.status;
    // Sense bytes given with the fault are sent as they are, cut to the room in the reply,
    // whatever the status is.
    if (!f.sense.empty()) {
        r.sense_len = std::min(f.sense.size(), r.sense.size());
        std::copy_n(f.sense.begin(), r.sense_len, r.sense.begin());
    } else if (f.status == kCheckCondition) {
        // A CHECK CONDITION without given sense bytes reports a hardware error with ASC 0x44.
        r.check(kHardwareError, 0x44);
    }
}

void Controller::execute(const Request& q, Reply& r) {
    const Commands::Handler run = Commands::find(q.cdb);
    // The position reported with the error is the byte the opcode was read from: 6 in a full
    // vendor block, 0 otherwise. The condition must match the one in find().
    if (run == nullptr)
        return r.illegal(asc::invalid_opcode, q.cdb[0] == op::vendor && q.cdb.size() >= 16 ? 6 : 0);
    run(*this, q, r);
}

// Ends a request: counted, logged, observed; -1 with errno when it failed.
int Controller::finish(LogEntry& e, int error, IoctlEnd ended) {
    const int rc = detail::conclude(totals_, e, error, ended);
    // errno is put back after logging and the observer, because both may change it and the caller
    // reads it when rc is -1.
    const int saved = errno;
    // Once the log is full, new entries are dropped and the oldest stay; the observer is still
    // told of them.
    if (log_.size() < config_.log_capacity)
        log_.push_back(e);
    if (observer_ != nullptr)
        observer_->request(e);
    errno = saved;
    return rc;
}

void Controller::Commands::inquiry(Controller&, const Request& q, Reply& r) {
    detail::inquiry(controller_identity(), q, r);
}

// Tools probe with it; the controller is always ready.
void Controller::Commands::test_unit_ready(Controller&, const Request&, Reply&) {}

// Expects the signature "3260" in bytes 2 to 5, 0x01 in byte 8 and 0x02 in byte 10; a mismatch is
// reported at the byte where it was found. The answer is a fixed record of 128 bytes in big-endian
// words.
void Controller::Commands::system_info(Controller& c, const Request& q, Reply& r) {
    static constexpr std::uint8_t sig[] = {'3', '2', '6', '0'};
    const auto& cdb = q.cdb;
    for (int i = 0; i < 4; ++i)
        if (cdb[2 + i] != sig[i])
            return r.illegal(asc::invalid_field, 2 + i);
    if (cdb[8] != 0x01)
        return r.illegal(asc::invalid_field, 8);
    if (cdb[10] != 0x02)
        return r.illegal(asc::invalid_field, 10);
    if (!q.reserved_clear({2, 3, 4, 5, 6, 8, 10}, r))
        return;
    if (q.dir != SG_DXFER_FROM_DEV || q.len != 128)
        return r.illegal(asc::invalid_field);
    // Zeroed first, so the words not set below are sent as 0.
    std::array<std::uint8_t, 128> rec{};
    put_be32(&rec[0], 1);         // standard commands
    put_be32(&rec[4], 11);        // vendor commands
    put_be32(&rec[8], be32(sig)); // "3260"
    put_be32(&rec[12], kRevisionValue & 0xFFFF);
    put_be32(&rec[16], c.config_.panel_width);
    put_be32(&rec[20], c.config_.panel_height);
    put_be32(&rec[24], c.update_base_);
    put_be32(&rec[28], c.config_.image_buffer_base);
    put_be32(&rec[32], 8); // temperature ranges of the waveforms
    put_be32(&rec[36], static_cast<std::uint32_t>(kModes.size()));
    // Times are given in frames, rounded down: 2000 ms becomes 100 and 450 ms becomes 22. The six
    // modes fill bytes 40 to 63; beyond eight modes the list would run into the word at 72.
    for (std::size_t i = 0; i < kModes.size(); ++i)
        put_be32(&rec[40 + 4 * i], kModes[i].refresh_ms / kFrameMs);
    put_be32(&rec[72], 1);           // image buffers
    put_be32(&rec[76], 0x00030000);  // waveform location in flash
    put_be32(&rec[120], 0x00100000); // controller-side command table
    q.to_host(rec.data(), 128, r);
}

// READ_MEM and WRITE_MEM.
void Controller::Commands::memory(Controller& c, const Request& q, Reply& r) {
    const std::uint32_t addr = q.address();
    // The length sits in bytes 7 and 8 of the block and must equal the host's transfer length, so
    // one command covers at most 65535 bytes.
    const std::uint16_t n = be16(&q.cdb[7]);
    if (!q.reserved_clear({2, 3, 4, 5, 6, 7, 8}, r))
        return;
    const bool read = q.cdb[6] == op::read_mem;
    if (!q.direction_ok(read ? SG_DXFER_FROM_DEV : SG_DXFER_TO_DEV) || q.len != n)
        return r.illegal(asc::invalid_field, 7);
    if (!inside(addr, n, c.memory_.size()))
        return r.illegal(asc::out_of_range, 2);
    // Must come before the indexing below: with zero length, addr may equal the memory size, where
    // there is no element to take the address of.
    if (n == 0)
        return;
    if (read)
        return q.to_host(&c.memory_[addr], n, r);
    std::memcpy(&c.memory_[addr], q.data, n);
    r.transferred = n;
}

// READ_REG and WRITE_REG.
void Controller::Commands::reg(Controller& c, const Request& q, Reply& r) {
    const std::uint32_t addr = q.address();
    if (be16(&q.cdb[7]) != 4)
        return r.illegal(asc::invalid_field, 7);
    if (!q.reserved_clear({2, 3, 4, 5, 6, 7, 8}, r))
        return;
    const bool read = q.cdb[6] == op::read_reg;
    if (q.dir != (read ? SG_DXFER_FROM_DEV : SG_DXFER_TO_DEV) || q.len != 4)
        return r.illegal(asc::invalid_field);
    // Also validates the address for writes, so a bad one is refused before the data is looked at.
    auto value = c.reg(addr);
    if (!value)
        return r.illegal(asc::out_of_range, 2);
    if (read) {
        std::uint8_t b[4];
        put_be32(b, *value);
        return q.to_host(b, 4, r);
    }
    // The identification registers ignore writes.
    if (addr != kChipIdRegister && addr != kRevisionRegister)
        c.set_reg(addr, be32(q.data));
    // Counted as received even when the write was ignored, so the host sees an ordinary success.
    r.transferred = 4;
}

// Both uses, asking and forcing, read two bytes back: the temperature and whether it is forced.
void Controller::Commands::set_temp(Controller& c, const Request& q, Reply& r) {
    if (!q.reserved_clear({6, 7, 8}, r))
        return;
    if (q.dir != SG_DXFER_FROM_DEV || q.len != 2)
        return r.illegal(asc::invalid_field);
    // A nonzero byte 7 forces the value in byte 8; zero only asks. refresh_temp() is called before
    // the answer is built because the answer reads temperature_.
    if (q.cdb[7] != 0) {
        c.forced_ = true;
        c.forced_value_ = q.cdb[8];
        c.refresh_temp();
    }
    const std::uint8_t answer[2] = {static_cast<std::uint8_t>(c.temperature_),
                                    static_cast<std::uint8_t>(c.forced_ ? 1 : 0)};
    q.to_host(answer, 2, r);
}

// Takes seven big-endian words: memory address, mode, x, y, width, height and a last one that is
// not used here. Checks run before any pixel is drawn, so a refused request leaves the panel as it
// was.
void Controller::Commands::display_area(Controller& c, const Request& q, Reply& r) {
    if (!q.reserved_clear({6}, r))
        return;
    if (q.dir != SG_DXFER_TO_DEV || q.len != 28)
        return r.illegal(asc::invalid_field);
    const std::uint8_t* data = q.data;
    const std::uint32_t w = c.config_.panel_width, h = c.config_.panel_height;
    const std::uint32_t mem = be32(data), mode_no = be32(data + 4), x = be32(data + 8),
                        y = be32(data + 12), rw = be32(data + 16), rh = be32(data + 20);
    const WaveformMode* mode = find_mode(mode_no);
    // The offsets in the errors from here on are positions in the data record, not in the command
    // block: the mode is at byte 4, x at 8 and y at 12.
    if (mode == nullptr)
        return r.illegal(asc::invalid_field, 4, false);
    if (!inside(x, rw, w))
        return r.illegal(asc::out_of_range, 8, false);
    if (!inside(y, rh, h))
        return r.illegal(asc::out_of_range, 12, false);
    r.transferred = 28;
    // An empty rectangle succeeds without a refresh. Leaving here also keeps y + rh - 1 from
    // wrapping when both are 0.
    if (rw == 0 || rh == 0)
        return;
    if (mode->levels > 1) {
        // `mem` is the address of the panel's top left pixel, not of the rectangle, and rows lie a
        // full panel width apart. With w 1000, x 10, y 20 and rh 5, the last row starts at mem +
        // 24 * 1000 + 10 = mem + 24010. If that row fits in memory, so do those before it.
        const std::uint64_t last = std::uint64_t{mem} + std::uint64_t{y + rh - 1} * w + x;
        if (!inside(last, rw, c.memory_.size()) || !inside(mem, 0, c.memory_.size()))
            return r.illegal(asc::out_of_range, 0, false);
    }
    for (std::uint32_t j = 0; j < rh; ++j) {
        const std::size_t row = std::size_t{y + j} * w + x;
        // A one-level mode reads no pixels and its address was not checked, so the panel's own
        // buffer stands in as a valid pointer.
        const std::uint8_t* src =
            mode->levels > 1 ? &c.memory_[std::size_t{mem} + row] : c.panel_.data();
        render_row(&c.panel_[row], src, rw, mode->levels);
    }
    // Milliseconds to nanoseconds, in 64 bits because 2000 ms is already 2000000000 ns.
    r.refresh_ns = std::uint64_t{mode->refresh_ms} * 1000000;
    r.refreshed = true;
}

// The data is five big-endian words (base, x, y, width, height) followed by one byte per pixel. It
// only changes memory; nothing shows until a DISPLAY_AREA.
void Controller::Commands::load_img(Controller& c, const Request& q, Reply& r) {
    if (!q.reserved_clear({6}, r))
        return;
    if (q.dir != SG_DXFER_TO_DEV || q.len < 20)
        return r.illegal(asc::invalid_field);
    const std::uint8_t* data = q.data;
    const std::uint32_t w = c.config_.panel_width, h = c.config_.panel_height;
    const std::uint32_t base = be32(data), x = be32(data + 4), y = be32(data + 8),
                        lw = be32(data + 12), lh = be32(data + 16);
    // The length was checked to be at least 20, so the subtraction cannot wrap. A 4 x 3 image
    // needs a transfer of exactly 32 bytes.
    if (std::uint64_t{lw} * lh != q.len - 20u)
        return r.illegal(asc::invalid_field, 12, false);
    if (!inside(x, lw, w))
        return r.illegal(asc::out_of_range, 4, false);
    if (!inside(y, lh, h))
        return r.illegal(asc::out_of_range, 8, false);
    r.transferred = q.len;
    if (lw == 0 || lh == 0)
        return;
    // As in display_area(), `base` is the panel's origin in memory, and checking the end of the
    // last row covers the rows above it.
    const std::uint64_t last = std::uint64_t{base} + std::uint64_t{y + lh - 1} * w + x;
    if (!inside(last, lw, c.memory_.size()) || !inside(base, 0, c.memory_.size()))
        return r.illegal(asc::out_of_range, 0, false);
    // Source rows are packed lw apart, destination rows a panel width apart. With w 1000, x 10, y
    // 20 and lw 4, row 1 goes from data + 24 to base + 21010.
    for (std::uint32_t j = 0; j < lh; ++j)
        std::memcpy(&c.memory_[std::size_t{base} + std::size_t{y + j} * w + x],
                    data + 20 + std::size_t{j} * lw, lw);
}

void Controller::Commands::erase_block(Controller& c, const Request& q, Reply& r) {
    if (!q.reserved_clear({6}, r))
        return;
    if (q.dir != SG_DXFER_TO_DEV || q.len != 8)
        return r.illegal(asc::invalid_field);
    const std::uint32_t spi = be32(q.data), n = be32(q.data + 4);
    r.transferred = 8;
    if (n == 0)
        return;
    // Each block touched from the block holding `spi` is erased whole.
    const std::uint64_t start = spi - spi % kFlashBlock;
    // The length is rounded up to whole blocks and counted from `start`. With 0x20000-byte blocks,
    // spi 0x20010 and length 0x100 erase 0x20000 up to 0x40000. The sums are in 64 bits, so a huge
    // length fails the range check instead of wrapping.
    const std::uint64_t end =
        start + (std::uint64_t{n} + kFlashBlock - 1) / kFlashBlock * kFlashBlock;
    if (end > c.flash_.size())
        return r.illegal(asc::out_of_range, 0, false);
    std::fill(c.flash_.begin() + static_cast<std::ptrdiff_t>(start),
              c.flash_.begin() + static_cast<std::ptrdiff_t>(end), 0xFF);
}

// READ_PAGE and WRITE_PAGE.
void Controller::Commands::page(Controller& c, const Request& q, Reply& r) {
    if (!q.reserved_clear({6}, r))
        return;
    if (q.dir != SG_DXFER_TO_DEV || q.len != 12)
        return r.illegal(asc::invalid_field);
    const std::uint32_t spi = be32(q.data), mem = be32(q.data + 4), n = be32(q.data + 8);
    if (n > kFlashPageMax)
        return r.illegal(asc::invalid_field, 8, false);
    if (!inside(spi, n, c.flash_.size()))
        return r.illegal(asc::out_of_range, 0, false);
    if (!inside(mem, n, c.memory_.size()))
        return r.illegal(asc::out_of_range, 4, false);
    r.transferred = 12;
    // As in memory(), a zero length may come with an address just past the end, which must not be
    // indexed.
    if (n == 0)
        return;
    if (q.cdb[6] == op::read_page) {
        std::memcpy(&c.memory_[mem], &c.flash_[spi], n);
    } else {
        // Writing 0x3C over 0xF0 leaves 0x30. The flash takes the data exactly only where it was
        // erased to 0xFF before, so ERASE_BLOCK has to come first when bits must go back to 1.
        for (std::uint32_t i = 0; i < n; ++i)
            c.flash_[spi + i] &= c.memory_[mem + i]; // programming only clears bits
    }
}

} // namespace vx3260emu
