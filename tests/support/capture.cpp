/*
 * Points a descriptor at an unnamed scratch file and keeps a duplicate of the original in saved_.
 * take() and the destructor both go through restore(), which acts once because it leaves saved_ at
 * -1.
 */
#include "vx3260/test/capture.h"

#include <stdexcept>

namespace vx3260::test {

Capture::Capture(int fd) : target_(fd) {
    std::fflush(nullptr);
    file_ = std::tmpfile();
    if (file_ == nullptr)
        throw std::runtime_error("cannot make a scratch file for the capture");
    saved_ = dup(target_);
    if (saved_ < 0 || dup2(fileno(file_), target_) < 0) {
        if (saved_ >= 0)
            close(saved_);
        std::fclose(file_);
        throw std::runtime_error("cannot redirect the descriptor to capture it");
    }
}

Capture::~Capture() {
    restore();
    std::fclose(file_);
}

void Capture::restore() {
    if (saved_ < 0)
        return;
    // Buffered output has to reach the scratch file before the descriptor points elsewhere.
    std::fflush(nullptr);
    dup2(saved_, target_);
    close(saved_);
    saved_ = -1;
}

std::string Capture::take() {
    restore();
    std::string text;
    std::rewind(file_);
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, file_)) > 0)
        text.append(buf, n);
    return text;
}

} // namespace vx3260::test
