// Files for tests: a fresh folder per test, and whole files read and written
// in one call. A fixture that cannot be made throws, so the test that needed
// it fails with the reason instead of going on against nothing.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vx3260::test {

// The whole content of a file; empty when it cannot be read (a test then
// compares against what it expected and shows the difference).
std::string read_file(const std::string& path);

// Writes a file in place (created or truncated, written, closed); throws
// std::runtime_error when that fails.
void write_file(const std::string& path, std::string_view bytes);
void write_file(const std::string& path, const std::vector<std::uint8_t>& bytes);

// Writes the file under another name beside it, then renames it into place:
// a reader sees the old file or the new one, never half of one.
void replace_file(const std::string& path, std::string_view bytes);

// A fresh folder below $TMPDIR (or /tmp), removed with everything in it when
// the TempDir goes. Throws std::runtime_error when it cannot be made.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    // The path of `name` inside; `dir / name` is the same.
    std::string file(const std::string& name) const { return path_ + "/" + name; }
    std::string operator/(const std::string& name) const { return file(name); }

    // write_file and replace_file inside the folder; each returns the path.
    std::string write(const std::string& name, std::string_view bytes) const;
    std::string write(const std::string& name, const std::vector<std::uint8_t>& bytes) const;
    std::string replace(const std::string& name, std::string_view bytes) const;

    // The names of the entries directly inside, sorted.
    std::vector<std::string> names() const;

  private:
    std::string path_;
};

} // namespace vx3260::test
