// Test support for the device code: a recording SG handler, a fixture that
// owns the module-wide connection state, and a byte-exact stdout capture.
#pragma once

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "VX3260_USB.h"
#include "vx3260/test/capture.h"
#include "vx3260emu/inproc.h"

namespace vxtest {

using Bytes = std::vector<Byte>;

// One request as the driver saw it; `out` holds the bytes sent to the device.
struct Request {
    Bytes cdb;
    unsigned cmd_len = 0;
    int direction = 0;
    unsigned dxfer_len = 0;
    const void* dxferp = nullptr;
    unsigned mx_sb_len = 0;
    Bytes out;

    Byte opcode() const { return cdb.size() > 6 ? cdb[6] : 0; }
};

// Records every request. `reply`, when set, runs after recording and may fill
// the data-in buffer, set the status or refuse (return -1 with errno set).
struct Recorder {
    std::vector<Request> log;
    std::function<int(sg_io_hdr_t&, std::size_t)> reply;

    int handle(sg_io_hdr_t& h) {
        Request r;
        r.cmd_len = h.cmd_len;
        r.cdb.assign(h.cmdp, h.cmdp + h.cmd_len);
        r.direction = h.dxfer_direction;
        r.dxfer_len = h.dxfer_len;
        r.dxferp = h.dxferp;
        r.mx_sb_len = h.mx_sb_len;
        if (h.dxfer_direction == SG_DXFER_TO_DEV && h.dxferp)
            r.out.assign(static_cast<const Byte*>(h.dxferp),
                         static_cast<const Byte*>(h.dxferp) + h.dxfer_len);
        log.push_back(std::move(r));
        h.status = 0;
        h.sb_len_wr = 0;
        h.host_status = 0;
        h.driver_status = 0;
        h.resid = 0;
        return reply ? reply(h, log.size() - 1) : 0;
    }
};

// Completes the request with CHECK CONDITION and `sense` as the sense data.
inline void check_condition(sg_io_hdr_t& h, const Bytes& sense) {
    h.status = 0x02;
    const std::size_t n = h.sbp ? std::min<std::size_t>(sense.size(), h.mx_sb_len) : 0;
    if (n > 0)
        std::memcpy(h.sbp, sense.data(), n);
    h.sb_len_wr = static_cast<unsigned char>(n);
    h.driver_status = 0x08; // DRIVER_SENSE, as the driver marks sense data
}

inline const Bytes kSense = {0x70, 0, 0x05, 0, 0, 0, 0, 0x0A, 0, 0, 0, 0, 0x24, 0x00, 0, 0, 0, 0};

// Big-endian word at `p`, independent of host order.
inline DWord be32(const Byte* p) {
    return DWord{p[0]} << 24 | DWord{p[1]} << 16 | DWord{p[2]} << 8 | DWord{p[3]};
}

// Standard output captured byte for byte (the shared capture on descriptor 1).
using StdoutCapture = vx3260::test::Capture;

// Sets up the connection state around a handler and clears it afterwards.
class Connection : public ::testing::Test {
  protected:
    void SetUp() override {
        fd = vx3260emu::attach([this](sg_io_hdr_t& h) { return rec.handle(h); });
        ASSERT_GE(fd, 0);
        p_hdr = init_io_hdr();
        std::memset(sense_buffer, 0, sizeof sense_buffer);
        gulPanelW = gulPanelH = 0;
        status = 0;
    }
    void TearDown() override {
        vx3260emu::detach(fd);
        destroy_io_hdr(p_hdr);
        p_hdr = nullptr;
        fd = 0;
        gulPanelW = gulPanelH = 0;
        Sys_info = nullptr;
    }
    // Requests with the given opcode byte, in order.
    std::vector<Request> of(Byte opcode) const {
        std::vector<Request> out;
        for (const auto& r : rec.log)
            if (r.opcode() == opcode)
                out.push_back(r);
        return out;
    }

    Recorder rec;
};

} // namespace vxtest
