// What the player needs from the picture pipeline and the controller. The
// `vx3260` tool joins these to its picture library and device connection;
// tests use the implementations in testkit.h.
#pragma once

#include <string>

#include "vx3260/common/result.h"
#include "vx3260/player/frame.h"
#include "vx3260/player/playlist.h"

namespace vx3260::player {

class PictureSource {
  public:
    virtual ~PictureSource() = default;
    // Reads the file and makes a frame of exactly `panel` size with the
    // options (fit, dither, orientation; the levels of options.mode), its
    // levels as the panel takes them. Never throws for bad input: a missing,
    // unreadable or undecodable file gives an error line.
    virtual Result<Frame> load(const std::string& path, const PictureOptions& options,
                               Size panel) = 0;
};

// The controller. Every failure means the controller is gone or failing:
// the player stops with exit status 1, and a restart finds it again.
class Panel {
  public:
    virtual ~Panel() = default;
    virtual Size size() const = 0;
    // Loads `area` of the frame into the image buffer and refreshes that
    // area with the waveform mode. Returns when the refresh has been
    // accepted; it is never interrupted halfway.
    virtual Result<void> show(const Frame& frame, Rect area, int mode) = 0;
    // INIT: the whole panel cleared to white.
    virtual Result<void> clear() = 0;
    // The controller's temperature sensor, degrees Celsius.
    virtual Result<int> temperature() = 0;
    // Done with the device; called once, last.
    virtual void release() = 0;
};

} // namespace vx3260::player
