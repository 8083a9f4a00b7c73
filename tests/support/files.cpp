/*
 * Reads and writes whole files for tests and gives each TempDir a folder of its own. Both
 * write_file overloads end in write_bytes, which turns a stream failure into an exception;
 * replace_file adds a rename on top. The TempDir methods join a name to path_ and hand over to
 * these free functions, so they fail in the same way.
 */
#include "vx3260/test/files.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <system_error>

namespace vx3260::test {

namespace {

void write_bytes(const std::string& path, const char* data, std::size_t size) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(data, static_cast<std::streamsize>(size));
    // The stream buffers, so a failure such as a full disk may show only when close() flushes;
    // testing the stream before this would miss it.
    out.close();
    if (!out) {
        std::string message = "cannot write ";
        throw std::runtime_error(message.append(path));
    }
}

} // namespace

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_file(const std::string& path, std::string_view bytes) {
    write_bytes(path, bytes.data(), bytes.size());
}

void write_file(const std::string& path, const std::vector<std::uint8_t>& bytes) {
    // A byte buffer read as chars (aliasing through char is defined).
    write_bytes(path, reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

void replace_file(const std::string& path, std::string_view bytes) {
    const std::string aside = path + ".new";
    write_file(aside, bytes);
    // Both names are in one folder, so the rename stays within one file system and takes the place
    // of an existing file in one step.
    std::filesystem::rename(aside, path); // throws filesystem_error with both paths
}

TempDir::TempDir() {
    const char* base = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset. The template stays const so that the error message can show
    // it.
    const std::string tmpl =
        std::string(base && *base ? base : "/tmp").append("/vx3260-test.XXXXXX");
    std::string pattern = tmpl; // mkdtemp changes it, even when it fails
    if (mkdtemp(pattern.data()) == nullptr) {
        std::string message = "cannot make a folder ";
        message.append(tmpl).append(": ").append(std::strerror(errno));
        throw std::runtime_error(message);
    }
    path_ = std::move(pattern);
}

TempDir::~TempDir() {
    std::error_code ignored; // a destructor does not throw; what is left stays in $TMPDIR
    std::filesystem::remove_all(path_, ignored);
}

std::string TempDir::write(const std::string& name, std::string_view bytes) const {
    std::string path = file(name);
    write_file(path, bytes);
    return path;
}

std::string TempDir::write(const std::string& name, const std::vector<std::uint8_t>& bytes) const {
    std::string path = file(name);
    write_file(path, bytes);
    return path;
}

std::string TempDir::replace(const std::string& name, std::string_view bytes) const {
    std::string path = file(name);
    replace_file(path, bytes);
    return path;
}

std::vector<std::string> TempDir::names() const {
    std::vector<std::string> out;
    for (const auto& entry : std::filesystem::directory_iterator(path_))
        out.push_back(entry.path().filename().string());
    // directory_iterator gives entries in no specified order; sorting lets a test compare the list
    // directly.
    std::sort(out.begin(), out.end());
    return out;
}

} // namespace vx3260::test
