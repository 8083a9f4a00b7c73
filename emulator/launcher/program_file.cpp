/*
 * Looks up a program on a search path and reads the first bytes of ELF files and scripts, without
 * running anything. load_check hands the result of resolve to unreachable, whose text is the
 * reason to refuse the program. preload_links asks multiarch_of about the interposer, to name the
 * folder it is linked under. A file that cannot be opened gives an empty text from both readers.
 */
#include "program_file.h"

#include <cstdint>
#include <fcntl.h>
#include <unistd.h>

#include "words.h"

namespace vx3260emu::launcher {

std::string resolve(const std::string& name, const std::string& path) {
    if (name.find('/') != std::string::npos)
        return name;
    std::size_t i = 0;
    // An empty entry means the working folder, and "<=" keeps one at the end: "/a:" tries "/a",
    // then with i = 3 finds no colon and tries ".".
    while (i <= path.size()) {
        std::size_t j = path.find(':', i);
        if (j == std::string::npos)
            j = path.size();
        std::string dir = j > i ? path.substr(i, j - i) : ".";
        std::string c = dir + "/" + name;
        if (access(c.c_str(), X_OK) == 0)
            return c;
        i = j + 1;
    }
    return name;
}

std::string unreachable(const std::string& file, int depth) {
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return {}; // exec reports it
    unsigned char h[256] = {};
    const ssize_t n = ::pread(fd, h, sizeof h, 0);
    std::string why;
    if (n >= 2 && h[0] == '#' && h[1] == '!') {
        std::string line(reinterpret_cast<char*>(h) + 2, static_cast<std::size_t>(n - 2));
        auto words = split_blanks(line.substr(0, line.find('\n')));
        // The kernel starts the interpreter, so that is the file to judge. Depth 1 ends the
        // recursion, and a script that names itself cannot loop.
        if (!words.empty() && depth == 0)
            why = unreachable(words[0], 1);
    } else if (n >= 64 && h[0] == 0x7F && h[1] == 'E' && h[2] == 'L' && h[3] == 'F') {
        const bool wide = h[4] == 2, big = h[5] == 2;
        // Puts the number together in the file's byte order: for the big-endian bytes 00 38, k = 0
        // takes 38 and k = 1 takes 00, which gives 56.
        auto get = [&](const unsigned char* p, int bytes) {
            std::uint64_t v = 0;
            for (int k = 0; k < bytes; ++k)
                v |= std::uint64_t{p[big ? bytes - 1 - k : k]} << (8 * k);
            return v;
        };
        const std::uint64_t phoff = wide ? get(h + 32, 8) : get(h + 28, 4);
        const std::uint64_t phentsize = get(h + (wide ? 54 : 42), 2);
        const std::uint64_t phnum = get(h + (wide ? 56 : 44), 2);
        bool interp = false;
        unsigned char ph[64];
        // The entry size must cover the 4-byte type and fit into ph, and the cap bounds the reads
        // whatever count the header claims.
        for (std::uint64_t k = 0; k < phnum && k < 4096 && phentsize >= 4 && phentsize <= 64; ++k) {
            if (::pread(fd, ph, phentsize, static_cast<off_t>(phoff + k * phentsize)) !=
                static_cast<ssize_t>(phentsize))
                break;
            if (get(ph, 4) == 3) // PT_INTERP
                interp = true;
        }
        // PT_INTERP names the dynamic loader. Without it no loader runs, and nothing would act on
        // LD_PRELOAD.
        if (!interp)
            why = file + " is statically linked";
    }
    ::close(fd);
    return why;
}

std::string multiarch_of(const std::string& file) {
    unsigned char h[20] = {};
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    const ssize_t n = fd >= 0 ? ::pread(fd, h, sizeof h, 0) : -1;
    if (fd >= 0)
        ::close(fd);
    if (n < 20 || h[0] != 0x7F || h[1] != 'E' || h[2] != 'L' || h[3] != 'F')
        return {};
    const bool wide = h[4] == 2, big = h[5] == 2;
    // A little-endian file with B7 00 here gives 183.
    const unsigned machine = big ? (h[18] << 8 | h[19]) : (h[19] << 8 | h[18]);
    // An empty name is no error to preload_links, which then passes the interposer by its own
    // path.
    switch (machine) {
    case 62:
        return "x86_64-linux-gnu";
    case 183:
        return "aarch64-linux-gnu";
    case 22:
        return wide ? "s390x-linux-gnu" : "";
    case 40:
        return "arm-linux-gnueabihf";
    case 3:
        return "i386-linux-gnu";
    case 21:
        return big ? "" : "powerpc64le-linux-gnu";
    case 243:
        return wide ? "riscv64-linux-gnu" : "";
    default:
        return {};
    }
}

} // namespace vx3260emu::launcher
