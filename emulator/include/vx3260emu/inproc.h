// In-process attachment of a SCSI generic request handler to a descriptor, for
// unit tests. Linking the `vx3260emu_inproc` library into a test executable
// replaces ioctl() and close() there: requests on an attached descriptor go to
// its handler, everything else goes to the C library unchanged.
#pragma once

#include <functional>
#include <scsi/sg.h>

namespace vx3260emu {

// Handles one SG_IO request: fills the header's output fields and returns 0,
// or returns -1 with errno set to refuse it (as the driver would).
using SgHandler = std::function<int(sg_io_hdr_t&)>;

// Opens a harmless descriptor (on /dev/null) whose SG_IO requests go to
// `handler` until the descriptor is closed or detached. Returns the descriptor.
int attach(SgHandler handler);

// Forgets the handler and closes the descriptor. Unknown descriptors are ignored.
void detach(int fd);

} // namespace vx3260emu
