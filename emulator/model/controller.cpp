#include "vx3260emu/controller.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace vx3260emu {

namespace {

constexpr std::uint8_t kGood = 0x00;
constexpr std::uint8_t kCheckCondition = 0x02;
constexpr std::uint8_t kIllegalRequest = 0x05;
constexpr std::uint8_t kHardwareError = 0x04;
constexpr std::size_t kSenseLength = 18;
constexpr std::uint32_t kBufferAlign = 0x10000; // buffers start on 64 KiB boundaries

constexpr std::uint32_t kChipIdRegister = 0x18000000;
constexpr std::uint32_t kChipIdValue = 0x00003260;

constexpr std::array<WaveformMode, 6> kModes{{
    {0, "INIT", 1, 2000},
    {1, "DU", 2, 260},
    {2, "GC16", 16, 450},
    {3, "GL16", 16, 450},
    {4, "A2", 2, 120},
    {5, "DU4", 4, 290},
}};
constexpr std::uint32_t kFrameMs = 20; // one waveform frame

constexpr std::array<char, 8> kVendor{'V', 'X', 'S', 'Y', 'S', ' ', ' ', ' '};
constexpr std::string_view kProduct = "VX3260 EPD CTRL ";
constexpr std::string_view kRevision = "0102";
constexpr std::string_view kSerial = "VX3260EMU0001";

std::uint32_t be32(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
           std::uint32_t{p[3]};
}

std::uint16_t be16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}

void put_be32(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 24);
    p[1] = static_cast<std::uint8_t>(v >> 16);
    p[2] = static_cast<std::uint8_t>(v >> 8);
    p[3] = static_cast<std::uint8_t>(v);
}

std::uint32_t round_up(std::uint64_t v, std::uint32_t to) {
    return static_cast<std::uint32_t>((v + to - 1) / to * to);
}

// True when [address, address + length) lies inside a space of `size` bytes.
bool inside(std::uint64_t address, std::uint64_t length, std::uint64_t size) {
    return address <= size && length <= size - address;
}

// Renders `n` pixels with a mode of `levels` gray levels: the top bits of each
// pixel are kept and replicated, so 0 stays black and 255 stays white.
void render_row(std::uint8_t* dst, const std::uint8_t* src, std::size_t n, unsigned levels) {
    switch (levels) {
    case 1:
        std::memset(dst, 0xFF, n);
        break;
    case 2:
        for (std::size_t i = 0; i < n; ++i)
            dst[i] = static_cast<std::uint8_t>((src[i] & 0x80) ? 0xFF : 0x00);
        break;
    case 4:
        for (std::size_t i = 0; i < n; ++i) {
            unsigned t = src[i] & 0xC0u;
            dst[i] = static_cast<std::uint8_t>(t | (t >> 2) | (t >> 4) | (t >> 6));
        }
        break;
    default: // 16
        for (std::size_t i = 0; i < n; ++i) {
            unsigned t = src[i] & 0xF0u;
            dst[i] = static_cast<std::uint8_t>(t | (t >> 4));
        }
        break;
    }
}

std::uint64_t parse_number(std::string_view s, bool& ok) {
    ok = false;
    if (s.empty())
        return 0;
    int base = 10;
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
        if (v > (UINT64_MAX - static_cast<unsigned>(d)) / static_cast<unsigned>(base))
            return 0;
        v = v * static_cast<unsigned>(base) + static_cast<unsigned>(d);
    }
    ok = true;
    return v;
}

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

const WaveformMode* find_mode(std::uint32_t number) {
    for (const auto& m : kModes)
        if (m.number == number)
            return &m;
    return nullptr;
}

std::uint8_t opcode_of(std::span<const std::uint8_t> cdb) {
    if (cdb.empty())
        return 0;
    if (cdb[0] == op::vendor && cdb.size() > 6)
        return cdb[6];
    return cdb[0];
}

const char* command_name(std::uint8_t opcode) {
    switch (opcode) {
    case op::inquiry:
        return "INQUIRY";
    case op::system_info:
        return "SYSTEM_INFO";
    case op::read_mem:
        return "READ_MEM";
    case op::write_mem:
        return "WRITE_MEM";
    case op::read_reg:
        return "READ_REG";
    case op::write_reg:
        return "WRITE_REG";
    case op::display_area:
        return "DISPLAY_AREA";
    case op::load_img:
        return "LOAD_IMG";
    case op::set_temp:
        return "SET_TEMP";
    case op::erase_block:
        return "ERASE_BLOCK";
    case op::read_page:
        return "READ_PAGE";
    case op::write_page:
        return "WRITE_PAGE";
    default:
        return "UNKNOWN";
    }
}

std::string format_log_line(const LogEntry& e) {
    const std::uint8_t code = opcode_of(std::span<const std::uint8_t>(e.cdb.data(), e.cdb_len));
    const char* dir = e.direction == SG_DXFER_TO_DEV     ? "to"
                      : e.direction == SG_DXFER_FROM_DEV ? "from"
                      : e.direction == SG_DXFER_NONE     ? "none"
                                                         : "other";
    char buf[320];
    int n = std::snprintf(buf, sizeof buf, "%06llu 0x%02X %-12s %-4s len=%u moved=%u",
                          static_cast<unsigned long long>(e.sequence), code, command_name(code),
                          dir, e.transfer_length, e.transferred);
    auto add = [&](const char* fmt, auto... v) {
        if (n < 0 || static_cast<std::size_t>(n) >= sizeof buf)
            return;
        const std::size_t room = sizeof buf - static_cast<std::size_t>(n);
        if constexpr (sizeof...(v) == 0)
            n += std::snprintf(buf + n, room, "%s", fmt);
        else
            n += std::snprintf(buf + n, room, fmt, v...);
    };
    const bool vendor_block = e.cdb_len == 16 && e.cdb[0] == op::vendor;
    auto arg = [&](int i) {
        return e.data_head_len >= 4 * (i + 1) ? be32(&e.data_head[4 * i]) : 0u;
    };
    const unsigned words = e.data_head_len / 4u;
    if (e.cdb_len >= 5 && e.cdb[0] == op::inquiry) {
        add(" evpd=%u page=0x%02X alloc=%u", e.cdb[1] & 1u, e.cdb[2], be16(&e.cdb[3]));
    } else if (vendor_block) {
        switch (code) {
        case op::read_mem:
        case op::write_mem:
        case op::read_reg:
        case op::write_reg:
            add(" addr=0x%08X length=%u", be32(&e.cdb[2]), be16(&e.cdb[7]));
            if (code == op::write_reg && words >= 1)
                add(" value=0x%08X", arg(0));
            break;
        case op::set_temp:
            add(" option=%u value=%u", e.cdb[7], e.cdb[8]);
            break;
        case op::display_area:
            if (words >= 7)
                add(" mem=0x%08X mode=%u x=%u y=%u w=%u h=%u engine=%u", arg(0), arg(1), arg(2),
                    arg(3), arg(4), arg(5), arg(6));
            break;
        case op::load_img:
            if (words >= 5)
                add(" addr=0x%08X x=%u y=%u w=%u h=%u", arg(0), arg(1), arg(2), arg(3), arg(4));
            break;
        case op::erase_block:
            if (words >= 2)
                add(" spi=0x%08X length=0x%X", arg(0), arg(1));
            break;
        case op::read_page:
        case op::write_page:
            if (words >= 3)
                add(" spi=0x%08X dram=0x%08X length=0x%X", arg(0), arg(1), arg(2));
            break;
        default:
            break;
        }
    }
    switch (e.outcome) {
    case Outcome::completed:
        if (e.host_status != 0)
            add(" status=0x%02X host=0x%02X (link failure)", e.status, e.host_status);
        else if (e.status == 0)
            add(" status=0x00");
        else
            add(" status=0x%02X sense=%X/%02X", e.status, e.sense_key, e.asc);
        break;
    case Outcome::refused:
        add(" refused (EIO)");
        break;
    case Outcome::disconnected:
        add(" disconnected (ENODEV)");
        break;
    case Outcome::rejected:
        add(" rejected by the driver (errno %d)", e.error);
        break;
    }
    return std::string(buf, std::min(static_cast<std::size_t>(n < 0 ? 0 : n), sizeof buf - 1));
}

std::optional<std::string> parse_fault(std::string_view text, Fault& out) {
    Fault f;
    auto at = text.find('@');
    if (at == std::string_view::npos)
        return "missing '@K' in fault '" + std::string(text) + "'";
    std::string_view kind = text.substr(0, at);
    if (kind == "status")
        f.kind = Fault::Kind::status;
    else if (kind == "refuse")
        f.kind = Fault::Kind::refuse;
    else if (kind == "disconnect")
        f.kind = Fault::Kind::disconnect;
    else if (kind == "host")
        f.kind = Fault::Kind::host;
    else
        return "unknown fault kind '" + std::string(kind) +
               "' (status, refuse, host or disconnect)";
    std::string_view rest = text.substr(at + 1);
    auto colon = rest.find(':');
    bool ok;
    f.k = parse_number(rest.substr(0, colon), ok);
    if (!ok || (f.k == 0 && f.kind != Fault::Kind::disconnect))
        return "bad request number in fault '" + std::string(text) + "'";
    while (colon != std::string_view::npos) {
        rest = rest.substr(colon + 1);
        colon = rest.find(':');
        std::string_view item = rest.substr(0, colon);
        auto eq = item.find('=');
        if (eq == std::string_view::npos)
            return "bad option '" + std::string(item) + "' in fault '" + std::string(text) + "'";
        std::string_view key = item.substr(0, eq), value = item.substr(eq + 1);
        if (key == "op" && f.kind != Fault::Kind::disconnect) {
            auto v = parse_number(value, ok);
            if (!ok || v > 0xFF)
                return "bad opcode '" + std::string(value) + "'";
            f.opcode = static_cast<std::uint8_t>(v);
        } else if (key == "status" && f.kind == Fault::Kind::status) {
            auto v = parse_number(value, ok);
            if (!ok || v == 0 || v > 0xFF)
                return "bad status '" + std::string(value) + "' (1..0xFF)";
            f.status = static_cast<std::uint8_t>(v);
        } else if (key == "code" && f.kind == Fault::Kind::host) {
            auto v = parse_number(value, ok);
            if (!ok || v == 0 || v > 0xFF)
                return "bad host status '" + std::string(value) + "' (1..0xFF)";
            f.host = static_cast<std::uint8_t>(v);
        } else if (key == "sense" && f.kind == Fault::Kind::status) {
            if (value.size() % 2 != 0 || value.empty() || value.size() > 2 * 252)
                return "bad sense bytes '" + std::string(value) + "' (hex pairs)";
            f.sense.clear();
            for (std::size_t i = 0; i < value.size(); i += 2) {
                int hi = hex_digit(value[i]), lo = hex_digit(value[i + 1]);
                if (hi < 0 || lo < 0)
                    return "bad sense bytes '" + std::string(value) + "' (hex pairs)";
                f.sense.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
            }
        } else {
            return "option '" + std::string(key) + "' not allowed in fault '" + std::string(text) +
                   "'";
        }
    }
    out = std::move(f);
    return std::nullopt;
}

// Result of executing one command.
struct Controller::Reply {
    std::uint8_t status = kGood;
    std::uint8_t host_status = 0;
    std::array<std::uint8_t, 252> sense{};
    std::size_t sense_len = 0;
    std::uint32_t transferred = 0;
    std::uint64_t refresh_ns = 0;
    bool refreshed = false;

    void check(std::uint8_t key, std::uint8_t code, int field = -1, bool in_cdb = true) {
        status = kCheckCondition;
        sense.fill(0);
        sense[0] = 0x70;
        sense[2] = key;
        sense[7] = kSenseLength - 8;
        sense[12] = code;
        if (field >= 0) {
            sense[15] = static_cast<std::uint8_t>(0x80 | (in_cdb ? 0x40 : 0x00));
            sense[16] = static_cast<std::uint8_t>(field >> 8);
            sense[17] = static_cast<std::uint8_t>(field);
        }
        sense_len = kSenseLength;
        transferred = 0;
    }
    void illegal(std::uint8_t code, int field = -1, bool in_cdb = true) {
        check(kIllegalRequest, code, field, in_cdb);
    }
};

Controller::Controller(Config config) : config_(config) {
    const auto w = config_.panel_width, h = config_.panel_height;
    if (w == 0 || h == 0 || w > kMaxPanelSide || h > kMaxPanelSide)
        throw std::invalid_argument("panel size must be 1..4096 x 1..4096");
    if (config_.flash_size == 0 || config_.flash_size % kFlashBlock != 0 ||
        config_.flash_size > 0x4000000)
        throw std::invalid_argument("flash size must be a multiple of 0x20000 up to 64 MiB");
    if (config_.image_buffer_base > 0x10000000)
        throw std::invalid_argument("image buffer base must be at most 0x10000000");
    if (config_.temperature < 0 || config_.temperature > 255)
        throw std::invalid_argument("temperature must be 0..255");
    if (!(config_.usb_bytes_per_second > 0))
        throw std::invalid_argument("bus rate must be positive");
    const std::uint64_t frame = std::uint64_t{w} * h;
    update_base_ = config_.image_buffer_base + round_up(frame, kBufferAlign);
    memory_.assign(std::size_t{update_base_} + round_up(frame, kBufferAlign), 0);
    panel_.assign(frame, 0xFF);
    flash_.assign(config_.flash_size, 0xFF);
    regs_ = {{kChipIdRegister, kChipIdValue}, {kRevisionRegister, kRevisionValue}};
    sensor_ = temperature_ = config_.temperature;
    log_.reserve(std::min<std::size_t>(config_.log_capacity, 4096));
}

std::span<std::uint8_t> Controller::memory_at(std::uint32_t address, std::size_t length) {
    if (!inside(address, length, memory_.size()))
        return {};
    return std::span<std::uint8_t>(memory_).subspan(address, length);
}

std::optional<std::uint32_t> Controller::reg(std::uint32_t address) const {
    if (address < kRegisterBase || address - kRegisterBase >= kRegisterSpan || address % 4 != 0)
        return std::nullopt;
    auto it = std::lower_bound(regs_.begin(), regs_.end(), address,
                               [](const auto& p, std::uint32_t a) { return p.first < a; });
    return it != regs_.end() && it->first == address ? it->second : 0u;
}

bool Controller::set_reg(std::uint32_t address, std::uint32_t value) {
    if (!reg(address))
        return false;
    auto it = std::lower_bound(regs_.begin(), regs_.end(), address,
                               [](const auto& p, std::uint32_t a) { return p.first < a; });
    if (it != regs_.end() && it->first == address)
        it->second = value;
    else
        regs_.insert(it, {address, value});
    return true;
}

void Controller::disconnect_after(std::uint64_t after) {
    disconnect_at_ = totals_.requests + after;
    disconnected_ = after == 0;
}

int Controller::handle(sg_io_hdr_t& hdr) {
    LogEntry e{};
    e.sequence = ++totals_.requests;
    e.direction = hdr.dxfer_direction;
    e.transfer_length = hdr.dxfer_len;
    std::span<const std::uint8_t> cdb;
    if (hdr.cmdp != nullptr && hdr.cmd_len >= 1) {
        e.cdb_len = static_cast<std::uint8_t>(std::min<unsigned>(hdr.cmd_len, 16));
        std::memcpy(e.cdb.data(), hdr.cmdp, e.cdb_len);
        cdb = std::span<const std::uint8_t>(e.cdb.data(), e.cdb_len);
    }
    const std::uint8_t opcode = opcode_of(cdb);
    if (hdr.dxfer_direction == SG_DXFER_TO_DEV && hdr.dxferp != nullptr) {
        e.data_head_len = static_cast<std::uint8_t>(std::min<unsigned>(hdr.dxfer_len, 28));
        std::memcpy(e.data_head.data(), hdr.dxferp, e.data_head_len);
    }

    auto finish = [&](int error, Outcome outcome) {
        e.outcome = outcome;
        e.error = error;
        if (error != 0)
            ++totals_.failed_ioctls;
        totals_.per_opcode[opcode]++;
        if (log_.size() < config_.log_capacity)
            log_.push_back(e);
        if (observer_ != nullptr)
            observer_->request(e);
        if (error != 0) {
            errno = error;
            return -1;
        }
        return 0;
    };

    // Checks of the header that the sg driver makes before a command exists.
    if (hdr.interface_id != 'S')
        return finish(ENOSYS, Outcome::rejected);
    if (hdr.cmdp == nullptr || hdr.cmd_len < 6 || hdr.cmd_len > 16)
        return finish(EMSGSIZE, Outcome::rejected);
    if (hdr.dxfer_direction > SG_DXFER_NONE || hdr.dxfer_direction < SG_DXFER_TO_FROM_DEV ||
        hdr.iovec_count != 0)
        return finish(EINVAL, Outcome::rejected);
    if ((hdr.dxfer_len > 0 && hdr.dxferp == nullptr && hdr.dxfer_direction != SG_DXFER_NONE) ||
        (hdr.mx_sb_len > 0 && hdr.sbp == nullptr))
        return finish(EFAULT, Outcome::rejected);

    if (disconnected_ || (disconnect_at_ && e.sequence > *disconnect_at_)) {
        disconnected_ = true;
        return finish(ENODEV, Outcome::disconnected);
    }

    Reply r;
    const Fault* hit = nullptr;
    fault_seen_.resize(faults_.size(), 0);
    for (std::size_t i = 0; i < faults_.size(); ++i) {
        const Fault& f = faults_[i];
        if (f.opcode && *f.opcode != opcode)
            continue;
        std::uint64_t n = f.opcode ? ++fault_seen_[i] : e.sequence;
        if (f.kind == Fault::Kind::disconnect) {
            if (n > f.k) {
                disconnected_ = true;
                return finish(ENODEV, Outcome::disconnected);
            }
            continue;
        }
        if (n == f.k && hit == nullptr)
            hit = &f;
    }
    if (hit != nullptr && hit->kind == Fault::Kind::refuse)
        return finish(EIO, Outcome::refused);
    // A link failure: the driver completes the request with GOOD status and
    // the failure in host_status; nothing moved.
    if (hit != nullptr && hit->kind == Fault::Kind::host) {
        r.host_status = hit->host;
    } else if (hit != nullptr) {
        r.status = hit->status;
        if (!hit->sense.empty()) {
            r.sense_len = std::min(hit->sense.size(), r.sense.size());
            std::copy_n(hit->sense.begin(), r.sense_len, r.sense.begin());
        } else if (hit->status == kCheckCondition) {
            r.check(kHardwareError, 0x44);
        }
    } else {
        execute(hdr, cdb, r);
    }

    // Output fields as the driver fills them.
    hdr.status = r.status;
    hdr.masked_status = static_cast<unsigned char>((r.status >> 1) & 0x7F);
    hdr.msg_status = 0;
    hdr.host_status = r.host_status;
    hdr.driver_status = r.sense_len > 0 ? 0x08 : 0; // DRIVER_SENSE
    const std::size_t sb = std::min<std::size_t>(r.sense_len, hdr.mx_sb_len);
    if (sb > 0)
        std::memcpy(hdr.sbp, r.sense.data(), sb);
    hdr.sb_len_wr = static_cast<unsigned char>(sb);
    hdr.resid = static_cast<int>(hdr.dxfer_len - r.transferred);
    const double bus_ns = 1e9 * r.transferred / config_.usb_bytes_per_second;
    e.transfer_ns =
        std::uint64_t{config_.round_trip_us} * 1000 + static_cast<std::uint64_t>(bus_ns);
    e.refresh_ns = r.refresh_ns;
    hdr.duration = static_cast<unsigned>((e.transfer_ns + 999999) / 1000000);
    hdr.info = (r.status != 0 || hdr.host_status != 0 || hdr.driver_status != 0) ? SG_INFO_CHECK
                                                                                 : SG_INFO_OK;

    e.status = r.status;
    e.host_status = r.host_status;
    e.transferred = r.transferred;
    if (r.sense_len >= 14) {
        e.sense_key = r.sense[2] & 0x0F;
        e.asc = r.sense[12];
    }
    if (r.status != kGood)
        ++totals_.check_conditions;
    if (hdr.dxfer_direction == SG_DXFER_TO_DEV)
        totals_.bytes_to_device += r.transferred;
    else
        totals_.bytes_from_device += r.transferred;
    totals_.transfer_ns += e.transfer_ns;
    totals_.refresh_ns += e.refresh_ns;
    if (r.refreshed)
        ++totals_.refreshes;
    int rc = finish(0, Outcome::completed);
    if (r.refreshed && observer_ != nullptr)
        observer_->refreshed(panel_, config_.panel_width, config_.panel_height);
    return rc;
}

void Controller::execute(const sg_io_hdr_t& hdr, std::span<const std::uint8_t> cdb, Reply& r) {
    const std::uint32_t len = hdr.dxfer_len;
    auto* data = static_cast<std::uint8_t*>(hdr.dxferp);
    const int dir = hdr.dxfer_direction;

    // The data phase must go the command's way; with nothing to move, no
    // data phase at all is also accepted.
    auto direction_ok = [&](int want) { return dir == want || (len == 0 && dir == SG_DXFER_NONE); };
    // Every byte of the block outside `used` must be 0.
    auto reserved_clear = [&](std::initializer_list<int> used) {
        for (std::size_t i = 1; i < cdb.size(); ++i) {
            if (cdb[i] == 0 ||
                std::find(used.begin(), used.end(), static_cast<int>(i)) != used.end())
                continue;
            r.illegal(asc::invalid_field, static_cast<int>(i));
            return false;
        }
        return true;
    };
    auto to_host = [&](const std::uint8_t* src, std::uint32_t n) {
        if (n > 0)
            std::memcpy(data, src, n);
        r.transferred = n;
    };

    if (cdb[0] == op::inquiry) {
        const bool evpd = cdb[1] & 0x01;
        const std::uint8_t page = cdb[2];
        const std::uint16_t alloc = be16(&cdb[3]);
        if ((cdb[1] & 0xFE) != 0)
            return r.illegal(asc::invalid_field, 1);
        if (!evpd && page != 0)
            return r.illegal(asc::invalid_field, 2);
        std::array<std::uint8_t, 96> buf{};
        std::size_t n = 0;
        if (!evpd) {
            buf[0] = 0x00; // direct access
            buf[1] = 0x80; // removable
            buf[2] = 0x06;
            buf[3] = 0x02;
            buf[4] = 36 - 5;
            std::copy(kVendor.begin(), kVendor.end(), &buf[8]);
            std::copy(kProduct.begin(), kProduct.end(), &buf[16]);
            std::copy(kRevision.begin(), kRevision.end(), &buf[32]);
            n = 36;
        } else if (page == 0x00) {
            const std::uint8_t pages[] = {0x00, 0x00, 0x00, 3, 0x00, 0x80, 0x83};
            n = sizeof pages;
            std::copy_n(pages, n, buf.begin());
        } else if (page == 0x80) {
            buf[1] = 0x80;
            buf[3] = static_cast<std::uint8_t>(kSerial.size());
            std::copy(kSerial.begin(), kSerial.end(), &buf[4]);
            n = 4 + kSerial.size();
        } else if (page == 0x83) {
            // One T10 vendor identification designator.
            buf[1] = 0x83;
            buf[4] = 0x02; // ASCII
            buf[5] = 0x01; // T10 vendor ID
            buf[7] = static_cast<std::uint8_t>(8 + kSerial.size());
            std::copy(kVendor.begin(), kVendor.end(), &buf[8]);
            std::copy(kSerial.begin(), kSerial.end(), &buf[16]);
            n = 16 + kSerial.size();
            buf[3] = static_cast<std::uint8_t>(n - 4);
        } else {
            return r.illegal(asc::invalid_field, 2);
        }
        n = std::min<std::size_t>({n, alloc, len});
        if (n > 0 && dir != SG_DXFER_FROM_DEV)
            return r.illegal(asc::invalid_field);
        return to_host(buf.data(), static_cast<std::uint32_t>(n));
    }

    if (cdb[0] != op::vendor || cdb.size() < 16)
        return r.illegal(asc::invalid_opcode, 0);

    const std::uint8_t code = cdb[6];
    const std::uint32_t addr = be32(&cdb[2]);
    const std::uint32_t w = config_.panel_width, h = config_.panel_height;

    switch (code) {
    case op::system_info: {
        static constexpr std::uint8_t sig[] = {'3', '2', '6', '0'};
        for (int i = 0; i < 4; ++i)
            if (cdb[2 + i] != sig[i])
                return r.illegal(asc::invalid_field, 2 + i);
        if (cdb[8] != 0x01)
            return r.illegal(asc::invalid_field, 8);
        if (cdb[10] != 0x02)
            return r.illegal(asc::invalid_field, 10);
        if (!reserved_clear({2, 3, 4, 5, 6, 8, 10}))
            return;
        if (dir != SG_DXFER_FROM_DEV || len != 128)
            return r.illegal(asc::invalid_field);
        std::array<std::uint8_t, 128> rec{};
        put_be32(&rec[0], 1);         // standard commands
        put_be32(&rec[4], 11);        // vendor commands
        put_be32(&rec[8], be32(sig)); // "3260"
        put_be32(&rec[12], kRevisionValue & 0xFFFF);
        put_be32(&rec[16], w);
        put_be32(&rec[20], h);
        put_be32(&rec[24], update_base_);
        put_be32(&rec[28], config_.image_buffer_base);
        put_be32(&rec[32], 8); // temperature ranges of the waveforms
        put_be32(&rec[36], static_cast<std::uint32_t>(kModes.size()));
        for (std::size_t i = 0; i < kModes.size(); ++i)
            put_be32(&rec[40 + 4 * i], kModes[i].refresh_ms / kFrameMs);
        put_be32(&rec[72], 1);           // image buffers
        put_be32(&rec[76], 0x00030000);  // waveform location in flash
        put_be32(&rec[120], 0x00100000); // controller-side command table
        return to_host(rec.data(), 128);
    }
    case op::read_mem:
    case op::write_mem: {
        const std::uint16_t n = be16(&cdb[7]);
        if (!reserved_clear({2, 3, 4, 5, 6, 7, 8}))
            return;
        const bool read = code == op::read_mem;
        if (!direction_ok(read ? SG_DXFER_FROM_DEV : SG_DXFER_TO_DEV) || len != n)
            return r.illegal(asc::invalid_field, 7);
        if (!inside(addr, n, memory_.size()))
            return r.illegal(asc::out_of_range, 2);
        if (n == 0)
            return;
        if (read)
            return to_host(&memory_[addr], n);
        std::memcpy(&memory_[addr], data, n);
        r.transferred = n;
        return;
    }
    case op::read_reg:
    case op::write_reg: {
        if (be16(&cdb[7]) != 4)
            return r.illegal(asc::invalid_field, 7);
        if (!reserved_clear({2, 3, 4, 5, 6, 7, 8}))
            return;
        const bool read = code == op::read_reg;
        if (dir != (read ? SG_DXFER_FROM_DEV : SG_DXFER_TO_DEV) || len != 4)
            return r.illegal(asc::invalid_field);
        auto value = reg(addr);
        if (!value)
            return r.illegal(asc::out_of_range, 2);
        if (read) {
            std::uint8_t b[4];
            put_be32(b, *value);
            return to_host(b, 4);
        }
        // The identification registers ignore writes.
        if (addr != kChipIdRegister && addr != kRevisionRegister)
            set_reg(addr, be32(data));
        r.transferred = 4;
        return;
    }
    case op::set_temp: {
        if (!reserved_clear({6, 7, 8}))
            return;
        if (dir != SG_DXFER_FROM_DEV || len != 2)
            return r.illegal(asc::invalid_field);
        if (cdb[7] != 0) {
            forced_ = true;
            forced_value_ = cdb[8];
            refresh_temp();
        }
        const std::uint8_t reply[2] = {static_cast<std::uint8_t>(temperature_),
                                       static_cast<std::uint8_t>(forced_ ? 1 : 0)};
        return to_host(reply, 2);
    }
    case op::display_area: {
        if (!reserved_clear({6}))
            return;
        if (dir != SG_DXFER_TO_DEV || len != 28)
            return r.illegal(asc::invalid_field);
        const std::uint32_t mem = be32(data), mode_no = be32(data + 4), x = be32(data + 8),
                            y = be32(data + 12), rw = be32(data + 16), rh = be32(data + 20);
        const WaveformMode* mode = find_mode(mode_no);
        if (mode == nullptr)
            return r.illegal(asc::invalid_field, 4, false);
        if (!inside(x, rw, w))
            return r.illegal(asc::out_of_range, 8, false);
        if (!inside(y, rh, h))
            return r.illegal(asc::out_of_range, 12, false);
        r.transferred = 28;
        if (rw == 0 || rh == 0)
            return;
        if (mode->levels > 1) {
            const std::uint64_t last = std::uint64_t{mem} + std::uint64_t{y + rh - 1} * w + x;
            if (!inside(last, rw, memory_.size()) || !inside(mem, 0, memory_.size()))
                return r.illegal(asc::out_of_range, 0, false);
        }
        for (std::uint32_t j = 0; j < rh; ++j) {
            const std::size_t row = std::size_t{y + j} * w + x;
            const std::uint8_t* src =
                mode->levels > 1 ? &memory_[std::size_t{mem} + row] : panel_.data();
            render_row(&panel_[row], src, rw, mode->levels);
        }
        r.refresh_ns = std::uint64_t{mode->refresh_ms} * 1000000;
        r.refreshed = true;
        return;
    }
    case op::load_img: {
        if (!reserved_clear({6}))
            return;
        if (dir != SG_DXFER_TO_DEV || len < 20)
            return r.illegal(asc::invalid_field);
        const std::uint32_t base = be32(data), x = be32(data + 4), y = be32(data + 8),
                            lw = be32(data + 12), lh = be32(data + 16);
        if (std::uint64_t{lw} * lh != len - 20u)
            return r.illegal(asc::invalid_field, 12, false);
        if (!inside(x, lw, w))
            return r.illegal(asc::out_of_range, 4, false);
        if (!inside(y, lh, h))
            return r.illegal(asc::out_of_range, 8, false);
        r.transferred = len;
        if (lw == 0 || lh == 0)
            return;
        const std::uint64_t last = std::uint64_t{base} + std::uint64_t{y + lh - 1} * w + x;
        if (!inside(last, lw, memory_.size()) || !inside(base, 0, memory_.size())) {
            r.illegal(asc::out_of_range, 0, false);
            return;
        }
        for (std::uint32_t j = 0; j < lh; ++j)
            std::memcpy(&memory_[std::size_t{base} + std::size_t{y + j} * w + x],
                        data + 20 + std::size_t{j} * lw, lw);
        return;
    }
    case op::erase_block: {
        if (!reserved_clear({6}))
            return;
        if (dir != SG_DXFER_TO_DEV || len != 8)
            return r.illegal(asc::invalid_field);
        const std::uint32_t spi = be32(data), n = be32(data + 4);
        r.transferred = 8;
        if (n == 0)
            return;
        // Each block touched from the block holding `spi` is erased whole.
        const std::uint64_t start = spi - spi % kFlashBlock;
        const std::uint64_t end =
            start + (std::uint64_t{n} + kFlashBlock - 1) / kFlashBlock * kFlashBlock;
        if (end > flash_.size()) {
            r.illegal(asc::out_of_range, 0, false);
            return;
        }
        std::fill(flash_.begin() + static_cast<std::ptrdiff_t>(start),
                  flash_.begin() + static_cast<std::ptrdiff_t>(end), 0xFF);
        return;
    }
    case op::read_page:
    case op::write_page: {
        if (!reserved_clear({6}))
            return;
        if (dir != SG_DXFER_TO_DEV || len != 12)
            return r.illegal(asc::invalid_field);
        const std::uint32_t spi = be32(data), mem = be32(data + 4), n = be32(data + 8);
        if (n > kFlashPageMax)
            return r.illegal(asc::invalid_field, 8, false);
        if (!inside(spi, n, flash_.size()))
            return r.illegal(asc::out_of_range, 0, false);
        if (!inside(mem, n, memory_.size()))
            return r.illegal(asc::out_of_range, 4, false);
        r.transferred = 12;
        if (n == 0)
            return;
        if (code == op::read_page) {
            std::memcpy(&memory_[mem], &flash_[spi], n);
        } else {
            for (std::uint32_t i = 0; i < n; ++i)
                flash_[spi + i] &= memory_[mem + i]; // programming only clears bits
        }
        return;
    }
    default:
        return r.illegal(asc::invalid_opcode, 6);
    }
}

} // namespace vx3260emu
