// The controller's state as bytes, for a controller that outlives a process.
//
// Layout, every number little-endian:
//   magic "VX3260CS", u32 version (1)
//   u32 panel width, u32 panel height, u32 image buffer base, u32 flash size
//   u8 forced (0 or 1), u8 forced temperature, u16 0
//   memory (its size follows from the above), panel (width x height), flash
//   u32 register count, then (u32 address, u32 value) pairs, addresses rising
//   u64 FNV-1a of everything before it
#include "vx3260emu/controller.h"

#include <algorithm>
#include <cstring>

namespace vx3260emu {

using vx3260::fail;

namespace {

// 32 bytes: magic, version, four layout numbers, then the forced flag, forced temperature and two
// zero bytes.
constexpr std::size_t kHeader = 8 + 4 + 16 + 4;

// The xor comes before the multiply, which wraps modulo 2^64. Saved states depend on both
// constants and on that order; changing either makes them fail the checksum.
std::uint64_t fnv1a(std::span<const std::uint8_t> bytes) {
    std::uint64_t h = 0xcbf29ce484222325ull;
    for (std::uint8_t b : bytes) {
        h ^= b;
        h *= 0x100000001b3ull;
    }
    return h;
}

// Writes the low `bytes` bytes of `v`, lowest first: 0x0102 in 4 bytes becomes 02 01 00 00. Higher
// bits are dropped.
void put(std::vector<std::uint8_t>& out, std::uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i)
        out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Reads the bytes in order; a read past the end leaves `ok` false.
struct Reader {
    std::span<const std::uint8_t> bytes;
    // Must never pass the end of `bytes`, or the unsigned subtractions below would wrap and let a
    // read through.
    std::size_t at = 0;
    bool ok = true;

    std::uint64_t number(int n) {
        // A failure sticks: later reads also return 0 and `at` stays put, so callers can read
        // several fields and test `ok` once.
        if (!ok || bytes.size() - at < static_cast<std::size_t>(n)) {
            ok = false;
            return 0;
        }
        std::uint64_t v = 0;
        for (int i = 0; i < n; ++i)
            v |= std::uint64_t{bytes[at + static_cast<std::size_t>(i)]} << (8 * i);
        at += static_cast<std::size_t>(n);
        return v;
    }
    // Returns a view, not a copy, valid only as long as the input bytes are.
    std::span<const std::uint8_t> block(std::size_t n) {
        if (!ok || bytes.size() - at < n) {
            ok = false;
            return {};
        }
        at += n;
        return bytes.subspan(at - n, n);
    }
};

// Looks only at size, magic and version; the checksum is left to load_state.
bool starts_as_state(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < kHeader || std::memcmp(bytes.data(), kStateMagic, sizeof kStateMagic) != 0)
        return false;
    Reader r{bytes, sizeof kStateMagic};
    return r.number(4) == kStateVersion;
}

} // namespace

std::optional<std::pair<std::uint32_t, std::uint32_t>>
state_panel(std::span<const std::uint8_t> bytes) {
    if (!starts_as_state(bytes))
        return std::nullopt;
    // Starts past magic and version. The 32-byte minimum was checked above, so both reads succeed.
    Reader r{bytes, sizeof kStateMagic + 4};
    const auto w = static_cast<std::uint32_t>(r.number(4));
    const auto h = static_cast<std::uint32_t>(r.number(4));
    return std::pair{w, h};
}

std::vector<std::uint8_t> Controller::save_state() const {
    std::vector<std::uint8_t> out;
    // The 12 is the register count (4) plus the checksum (8); each register takes 8 bytes.
    out.reserve(kHeader + memory_.size() + panel_.size() + flash_.size() + 12 +
                regs_.size() * 8);
    // resize and copy rather than insert: g++ 12 at -O2 warns wrongly
    // (stringop-overflow) about a range insert into the reserved vector.
    out.resize(sizeof kStateMagic);
    std::memcpy(out.data(), kStateMagic, sizeof kStateMagic);
    put(out, kStateVersion, 4);
    put(out, config_.panel_width, 4);
    put(out, config_.panel_height, 4);
    put(out, config_.image_buffer_base, 4);
    put(out, config_.flash_size, 4);
    put(out, forced_ ? 1 : 0, 1);
    put(out, static_cast<std::uint64_t>(forced_value_), 1);
    put(out, 0, 2);
    out.insert(out.end(), memory_.begin(), memory_.end());
    out.insert(out.end(), panel_.begin(), panel_.end());
    out.insert(out.end(), flash_.begin(), flash_.end());
    put(out, regs_.size(), 4);
    // Written in the order held, which must be rising by address, because load_state refuses
    // anything else.
    for (const auto& [address, value] : regs_) {
        put(out, address, 4);
        put(out, value, 4);
    }
    // The hash is computed before put appends to `out`, so it covers everything but itself.
    put(out, fnv1a(out), 8);
    return out;
}

// Reads and checks everything into locals and assigns members only after the last check, so a
// refused state leaves the controller's contents as they were.
vx3260::Result<void> Controller::load_state(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < sizeof kStateMagic ||
        std::memcmp(bytes.data(), kStateMagic, sizeof kStateMagic) != 0)
        return fail("not a controller state");
    Reader r{bytes, sizeof kStateMagic};
    // Tested before the checksum, so that a state of another version is reported as such and not
    // as damaged.
    if (const auto version = r.number(4); r.ok && version != kStateVersion)
        return fail("controller state version " + std::to_string(version) + ", not " +
                    std::to_string(kStateVersion));
    if (bytes.size() < 8 || fnv1a(bytes.first(bytes.size() - 8)) !=
                                Reader{bytes, bytes.size() - 8}.number(8))
        return fail("damaged controller state (checksum)");
    // Declarators in one declaration are evaluated left to right, so these reads follow the order
    // of the layout.
    const auto w = r.number(4), h = r.number(4), base = r.number(4), flash = r.number(4);
    if (!r.ok)
        return fail("damaged controller state (cut short)");
    if (w != config_.panel_width || h != config_.panel_height)
        return fail("controller state of a " + std::to_string(w) + "x" + std::to_string(h) +
                    " panel, not " + std::to_string(config_.panel_width) + "x" +
                    std::to_string(config_.panel_height));
    if (base != config_.image_buffer_base || flash != config_.flash_size)
        return fail("controller state of another memory or flash layout");
    const auto forced = r.number(1), forced_value = r.number(1), reserved = r.number(2);
    // The block sizes come from this controller's own buffers, which is why panel and layout had
    // to match first.
    const auto memory = r.block(memory_.size());
    const auto panel = r.block(panel_.size());
    const auto flash_bytes = r.block(flash_.size());
    const auto count = r.number(4);
    // At most one register per 4 bytes of the register span; the limit also bounds the reserve
    // below.
    if (!r.ok || forced > 1 || reserved != 0 || count > kRegisterSpan / 4)
        return fail("damaged controller state");
    std::vector<std::pair<std::uint32_t, std::uint32_t>> regs;
    regs.reserve(static_cast<std::size_t>(count));
    for (std::uint64_t i = 0; i < count && r.ok; ++i) {
        const auto address = static_cast<std::uint32_t>(r.number(4));
        const auto value = static_cast<std::uint32_t>(r.number(4));
        const auto now = reg(address);
        // These two registers may appear only with the value the controller already has.
        const bool read_only = address == kRegisterBase || address == kRevisionRegister;
        // Strictly rising addresses also rule out duplicates: a second entry for the same address
        // is refused.
        if (!now || (!regs.empty() && address <= regs.back().first) ||
            (read_only && value != *now))
            return fail("damaged controller state (registers)");
        regs.emplace_back(address, value);
    }
    // Reading must stop exactly at the checksum, so extra bytes between the last register and the
    // hash are refused even when the hash matches.
    if (!r.ok || r.at != bytes.size() - 8)
        return fail("damaged controller state (length)");
    // Each block has exactly the size of its destination, so the copies fill the buffers without
    // resizing them.
    std::copy(memory.begin(), memory.end(), memory_.begin());
    std::copy(panel.begin(), panel.end(), panel_.begin());
    std::copy(flash_bytes.begin(), flash_bytes.end(), flash_.begin());
    regs_ = std::move(regs);
    forced_ = forced == 1;
    forced_value_ = static_cast<int>(forced_value);
    // Comes last, once the registers and the forced temperature hold their loaded values.
    refresh_temp();
    return {};
}

} // namespace vx3260emu
