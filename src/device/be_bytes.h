// Big-endian load and store of wire values, right on hosts of either byte
// order and independent of alignment. Internal to the device library.
#pragma once

#include "VX3260_CMD.h"

namespace vx3260 {

inline DWord load_be32(const Byte* p) {
    return static_cast<DWord>(static_cast<DWord>(p[0]) << 24 | static_cast<DWord>(p[1]) << 16 |
                              static_cast<DWord>(p[2]) << 8 | static_cast<DWord>(p[3]));
}

inline void store_be32(Byte* p, DWord v) {
    p[0] = static_cast<Byte>(v >> 24);
    p[1] = static_cast<Byte>(v >> 16);
    p[2] = static_cast<Byte>(v >> 8);
    p[3] = static_cast<Byte>(v);
}

inline void store_be16(Byte* p, Word v) {
    p[0] = static_cast<Byte>(v >> 8);
    p[1] = static_cast<Byte>(v);
}

} // namespace vx3260
