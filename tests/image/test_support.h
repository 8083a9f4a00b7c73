// Helpers shared by the image and application tests: standard output capture,
// scratch files and small BMP files.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>
#include <vector>

namespace vxapptest {

// Redirects file descriptor 1 into a scratch file until take() or destruction.
class StdoutCapture {
  public:
    StdoutCapture() {
        std::fflush(stdout);
        file_ = std::tmpfile();
        saved_ = dup(1);
        dup2(fileno(file_), 1);
    }
    ~StdoutCapture() { restore(); }
    std::string take() {
        restore();
        std::string out;
        std::rewind(file_);
        char buf[4096];
        std::size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, file_)) > 0)
            out.append(buf, n);
        return out;
    }

  private:
    void restore() {
        if (saved_ < 0)
            return;
        std::fflush(stdout);
        dup2(saved_, 1);
        close(saved_);
        saved_ = -1;
    }
    std::FILE* file_ = nullptr;
    int saved_ = -1;
};

// A scratch folder removed with everything in it at the end.
class ScratchDir {
  public:
    ScratchDir() {
        char tmpl[] = "/tmp/vx3260-test-XXXXXX";
        path_ = mkdtemp(tmpl);
    }
    ~ScratchDir() {
        const std::string cmd = "rm -rf '" + path_ + "'";
        if (std::system(cmd.c_str()) != 0)
            std::fprintf(stderr, "could not remove %s\n", path_.c_str());
    }
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }
    std::string write(const std::string& name, const std::string& content) const {
        const std::string p = file(name);
        std::ofstream(p, std::ios::binary) << content;
        return p;
    }

  private:
    std::string path_;
};

// A 24-bit BMP of w x h pixels (blue, green, red; bottom row first) with the
// pixel array at `offset` (at least 54; the gap is filled with 0xEE).
inline std::string bmp_file(const std::vector<std::uint8_t>& bgr, std::uint32_t w, std::uint32_t h,
                            std::uint32_t offset = 54) {
    std::string f(offset, '\xEE');
    auto put32 = [&f](std::size_t at, std::uint32_t v) {
        for (int i = 0; i < 4; ++i)
            f[at + i] = static_cast<char>(v >> (8 * i));
    };
    f[0] = 'B';
    f[1] = 'M';
    put32(2, static_cast<std::uint32_t>(offset + bgr.size()));
    put32(6, 0);
    put32(10, offset);
    put32(14, 40);
    put32(18, w);
    put32(22, h);
    put32(26, 1 | 24u << 16);
    put32(30, 0);
    put32(34, static_cast<std::uint32_t>(bgr.size()));
    f.append(bgr.begin(), bgr.end());
    return f;
}

} // namespace vxapptest
