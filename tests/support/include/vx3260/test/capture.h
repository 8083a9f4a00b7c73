// Byte-exact capture of what a process writes to one of its descriptors
// (stdio included): everything from construction to take() goes to a
// scratch file instead.
#pragma once

#include <cstdio>
#include <string>
#include <unistd.h>

namespace vx3260::test {

class Capture {
  public:
    explicit Capture(int fd = STDOUT_FILENO);
    // Puts the descriptor back if take() was not called.
    ~Capture();
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;

    // Puts the descriptor back and returns what was written to it; a second
    // call returns the same text.
    std::string take();

  private:
    void restore();

    int target_;
    std::FILE* file_ = nullptr;
    int saved_ = -1;
};

} // namespace vx3260::test
