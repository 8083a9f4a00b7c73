// What the player needs from the picture pipeline and the controller. The
// `vx3260` tool joins these to its picture library and device connection;
// tests use the implementations in testkit.h.
#pragma once

#include <string>

#include "vx3260/player/frame.h"
#include "vx3260/player/playlist.h"

namespace vx3260::player {

// Success, or one line saying what failed.
struct Outcome {
    std::string error;
    bool ok() const { return error.empty(); }
    static Outcome failure(std::string why) { return Outcome{std::move(why)}; }
};

struct LoadedPicture {
    Frame frame;       // panel-sized, levels as the panel takes them
    std::string error; // set when the picture cannot be shown; frame is then empty
    bool ok() const { return error.empty(); }
};

class PictureSource {
  public:
    virtual ~PictureSource() = default;
    // Reads the file and makes a frame of exactly `panel` size with the
    // options (fit, dither, orientation; the levels of options.mode). Never
    // throws for bad input: a missing, unreadable or undecodable file gives
    // an error line.
    virtual LoadedPicture load(const std::string& path, const PictureOptions& options,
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
    virtual Outcome show(const Frame& frame, Rect area, int mode) = 0;
    // INIT: the whole panel cleared to white.
    virtual Outcome clear() = 0;
    // The controller's temperature sensor, degrees Celsius.
    virtual Outcome temperature(int& celsius) = 0;
    // Done with the device; called once, last.
    virtual void release() = 0;
};

} // namespace vx3260::player
