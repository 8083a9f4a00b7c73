// The request classifier on any completion the driver could report: the
// first 38 input bytes fill the header's output fields and the command block,
// the rest is the sense buffer. Each request must land in exactly one request
// category, move no more than it asked for, and get a message.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "vx3260/device/result.h"

namespace {

namespace dev = vx3260::device;

template <class T> T take(const std::uint8_t*& p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    p += sizeof v;
    return v;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    constexpr std::size_t kHead = 38;
    if (size < kHead)
        return 0;
    const std::uint8_t* p = data;
    std::uint8_t cdb[16];
    std::memcpy(cdb, p, sizeof cdb);
    p += sizeof cdb;
    sg_io_hdr_t h{};
    h.cmdp = cdb;
    h.cmd_len = static_cast<unsigned char>(take<std::uint8_t>(p) % 17);
    const int rc = take<std::uint8_t>(p) & 1 ? -1 : 0;
    const int err = take<std::uint8_t>(p);
    h.status = take<std::uint8_t>(p);
    h.host_status = take<std::uint16_t>(p);
    h.driver_status = take<std::uint16_t>(p);
    h.resid = take<std::int32_t>(p);
    h.dxfer_len = take<std::uint32_t>(p);
    h.sb_len_wr = take<std::uint8_t>(p);
    h.mx_sb_len = take<std::uint8_t>(p);
    h.duration = take<std::uint32_t>(p);
    std::uint8_t sense[256] = {};
    std::memcpy(sense, p, std::min<std::size_t>(size - kHead, sizeof sense));
    h.sbp = sense;

    const dev::Result r = dev::classify(h, rc, err);
    const bool request_category =
        r.category == dev::Category::good || r.category == dev::Category::os_error ||
        r.category == dev::Category::transport || r.category == dev::Category::check_condition ||
        r.category == dev::Category::status;
    if (!request_category || r.transferred > r.requested)
        std::abort();
    if (rc < 0 && (r.category != dev::Category::os_error || r.transferred != 0))
        std::abort();
    if (rc == 0 && (r.category == dev::Category::transport) != dev::transport_failed(h))
        std::abort();
    if (r.sense.length > h.sb_len_wr || r.sense.length > h.mx_sb_len)
        std::abort();
    if (r.ok() != (rc == 0 && !dev::transport_failed(h) && h.status == 0))
        std::abort();
    const std::string m = r.message();
    if (m.empty() || m.find('\0') != std::string::npos)
        std::abort();
    return 0;
}
