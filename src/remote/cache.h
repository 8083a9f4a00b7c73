// Files of the cache folder, reached only through descriptors of folders
// opened without following links, so nothing placed there leads outside.
#pragma once

#include <random>
#include <string>
#include <utility>
#include <vector>

namespace vx3260::remote::detail {

// A descriptor that closes itself.
class Fd {
  public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(other.release()) {}
    Fd& operator=(Fd&& other) noexcept {
        reset(other.release());
        return *this;
    }
    ~Fd() { reset(); }
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    [[nodiscard]] int release() { return std::exchange(fd_, -1); }
    void reset(int fd = -1);

  private:
    int fd_ = -1;
};

// The folder `rel` ('/'-separated, no '.' or '..') under the folder `at`,
// each component opened with O_NOFOLLOW and made when `create` is set.
Fd open_dir(int at, const std::string& rel, bool create, std::string& error);

// A new empty file "tmp-<random>" in `dir`, for reading and writing.
Fd create_temp(int dir, std::mt19937_64& random, std::string& name, std::string& error);

// Writes all of `data`; false with errno set.
bool write_all(int fd, const std::string& data);
// Everything in a file by descriptor, from the start.
bool read_all(int fd, std::string& data);

// Whether `rel` under `dir` is a regular file (a link is not).
bool is_regular(int dir, const std::string& rel);

// Removes everything inside `dir` (links themselves, never what they name).
void empty_dir(int dir);
// Removes the entry `name` of `dir`, with everything inside it.
void remove_tree(int dir, const std::string& name);

// Every entry that is not a folder, as a path relative to `dir`, skipping
// the names in `skip` at the top; folders are listed deepest first.
struct Listing {
    std::vector<std::string> files;
    std::vector<std::string> dirs;
};
Listing list_tree(int dir, const std::vector<std::string>& skip);

// The folders directly inside `dir` (not links to folders).
std::vector<std::string> folders_in(int dir);

std::string errno_text();

} // namespace vx3260::remote::detail
