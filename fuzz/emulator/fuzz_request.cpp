// Feeds the controller model a run of SG_IO requests built from the input,
// with every buffer exactly as large as the header says, and checks the
// header fields it writes back.
//
// Input, per request: cmd_len, direction selector, mx_sb_len, dxfer_len (2
// bytes, big-endian), flags (bit 0: no data buffer, bit 1: no sense buffer,
// bit 2: bad interface id, bit 3: the next byte counts as a fault of this many
// requests, bit 4: the request goes to a node that is not a controller), then
// the command block bytes and, for data-out, the data bytes.
#include "vx3260emu/controller.h"
#include "vx3260emu/other_node.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {

struct Reader {
    const std::uint8_t* p;
    std::size_t n;
    std::uint8_t byte() {
        if (n == 0)
            return 0;
        --n;
        return *p++;
    }
    void fill(std::vector<std::uint8_t>& v) {
        std::size_t k = v.size() < n ? v.size() : n;
        if (k > 0)
            std::memcpy(v.data(), p, k);
        p += k;
        n -= k;
    }
};

vx3260emu::Config config() {
    vx3260emu::Config c;
    c.panel_width = 96;
    c.panel_height = 40;
    c.image_buffer_base = 0x1000;
    c.flash_size = 2 * vx3260emu::kFlashBlock;
    c.log_capacity = 16;
    return c;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const vx3260emu::Config cfg = config();
    vx3260emu::Controller c(cfg);
    vx3260emu::OtherNode other(vx3260emu::NodeKind::disk, 1);
    Reader in{data, size};
    for (int k = 0; k < 64 && in.n > 0; ++k) {
        const std::uint8_t cmd_len = in.byte();
        const std::uint8_t dsel = in.byte();
        const std::uint8_t mx = in.byte();
        const std::uint32_t len = (std::uint32_t{in.byte()} << 8) | in.byte();
        const std::uint8_t flags = in.byte();
        if (flags & 8) {
            vx3260emu::Fault f;
            const std::uint8_t what = in.byte();
            f.kind = static_cast<vx3260emu::Fault::Kind>(what % 5); // every kind, unit_attention last
            f.k = what / 5;
            if (what & 0x80)
                f.opcode = in.byte();
            c.add_fault(f);
        }
        static constexpr int dirs[] = {SG_DXFER_NONE, SG_DXFER_TO_DEV, SG_DXFER_FROM_DEV,
                                       SG_DXFER_TO_FROM_DEV, -5};
        const int dir = dsel < 5 ? dirs[dsel] : static_cast<std::int8_t>(dsel);

        std::vector<std::uint8_t> cdb(cmd_len == 0 ? 1 : cmd_len);
        std::vector<std::uint8_t> cdb_bytes(cmd_len < 16 ? cmd_len : 16);
        in.fill(cdb_bytes);
        if (!cdb_bytes.empty())
            std::memcpy(cdb.data(), cdb_bytes.data(), cdb_bytes.size());
        std::vector<std::uint8_t> buf(len), sense(mx);
        if (dir == SG_DXFER_TO_DEV)
            in.fill(buf);

        sg_io_hdr_t h{};
        h.interface_id = (flags & 4) ? 'Q' : 'S';
        h.cmd_len = cmd_len;
        h.cmdp = cdb.data();
        h.dxfer_direction = dir;
        h.dxfer_len = len;
        h.dxferp = (flags & 1) || len == 0 ? nullptr : buf.data();
        h.mx_sb_len = mx;
        h.sbp = (flags & 2) || mx == 0 ? nullptr : sense.data();
        const int rc = (flags & 16) ? other.handle(h) : c.handle(h);
        if (rc == 0) {
            if (h.sb_len_wr > mx || h.resid < 0 || static_cast<unsigned>(h.resid) > len)
                __builtin_trap();
            if (h.status == 0 && h.sb_len_wr != 0)
                __builtin_trap();
        }
    }
    return 0;
}
