/*
 * Finds the interposer from the place of the launcher's own executable, and wraps a few path and
 * file calls for the rest of the launcher. find_preload builds its candidates from self_dir and
 * takes the first readable one. No state is shared between the functions.
 */
#include "paths.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

namespace vx3260emu::launcher {

namespace {

std::string self_dir() {
    char buf[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0)
        return ".";
    // readlink writes no terminator, so the text is built from the length it returned.
    std::string p(buf, static_cast<std::size_t>(n));
    return p.substr(0, p.rfind('/'));
}

} // namespace

bool readable(const std::string& p) {
    return access(p.c_str(), R_OK) == 0;
}

std::string absolute(const std::string& p) {
    char real[PATH_MAX];
    // realpath fails for what does not exist yet. Such a path only gets the working folder in
    // front, and any ".." in it stays.
    if (realpath(p.c_str(), real) != nullptr)
        return real;
    if (!p.empty() && p[0] == '/')
        return p;
    char cwd[PATH_MAX];
    return getcwd(cwd, sizeof cwd) != nullptr ? std::string(cwd) + "/" + p : p;
}

bool write_file(const std::string& path, const std::string& text, mode_t mode) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0)
        return false;
    // A short write counts as a failure, and the file is closed either way.
    bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    return ::close(fd) == 0 && ok;
}

std::string find_preload() {
    const std::string dir = self_dir();
    std::vector<std::string> candidates = {dir + "/libvx3260emu.so",
                                           dir + "/../lib/libvx3260emu.so"};
#ifdef VX_MULTIARCH
    if (std::strlen(VX_MULTIARCH) > 0)
        candidates.push_back(dir + "/../lib/" VX_MULTIARCH "/libvx3260emu.so");
    if (std::strlen(VX_MULTIARCH) > 0) // the packages' private folder comes first
        candidates.insert(candidates.begin(),
                          dir + "/../lib/" VX_MULTIARCH "/vx3260-emu/libvx3260emu.so");
#endif
    // Order decides here: an earlier candidate hides a later one.
    for (const auto& c : candidates)
        if (readable(c)) {
            char real[PATH_MAX];
            return realpath(c.c_str(), real) != nullptr ? std::string(real) : c;
        }
    return {};
}

} // namespace vx3260emu::launcher
