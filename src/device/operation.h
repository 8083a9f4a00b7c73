// The operation pattern shared by every device operation: attach the data and
// the sense buffer, run one builder, keep its status. Internal to the device
// library.
#pragma once

#include "VX3260_USB.h"

namespace vx3260 {

// The header's sense length field is one byte wide.
constexpr unsigned kSenseOffered = 255;

// Runs `send(fd, p_hdr)` with `data` attached and returns the status it left in
// `status`.
template <class Send> int run_command(void* data, unsigned length, Send send) {
    set_xfer_data(p_hdr, data, length);
    set_sense_data(p_hdr, sense_buffer, kSenseOffered);
    status = send(fd, p_hdr);
    return status;
}

// Full pattern for the operations that dump the sense bytes on failure.
// Returns true when the command completed with GOOD status.
template <class Send> bool run_operation(void* data, unsigned length, Send send) {
    if (run_command(data, length, send) == 0)
        return true;
    show_sense_buffer(p_hdr);
    return false;
}

} // namespace vx3260
