// What the panel would show, as a file anyone can look at.
#pragma once

#include <string>

#include "vx3260/picture/levels.h"
#include "vx3260/picture/result.h"

namespace vx3260::picture {

// Writes the panel picture as gray PNG (vx3260_graypng: 1, 2, 4 or 8 bits a
// pixel, the fewest that hold the pixels exactly) or binary PGM (the
// project's pgm module), chosen by the name's ending (.png, .pgm, any case).
// The file appears whole or not at all: written beside, flushed to disk,
// then renamed over the name.
Result<void> write_preview(const std::string& path, const PanelPicture& p);

} // namespace vx3260::picture
