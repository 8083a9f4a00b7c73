// One scratch file per fuzz run, for code that reads its input by name.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <unistd.h>

namespace vx3260::fuzz {

// Path of the run's scratch file, in memory when /dev/shm exists; created on
// first use (which also silences the program's report lines on stdout) and
// removed when the run ends. `tag` names it, for someone looking at /dev/shm.
inline char* scratch_file(const char* tag) {
    static char name[64];
    static const int fd = [tag] {
        // The program's report lines would only slow the run down.
        if (!std::freopen("/dev/null", "w", stdout))
            std::abort();
        for (const char* dir : {"/dev/shm", "/tmp"}) {
            std::snprintf(name, sizeof name, "%s/vx3260-fuzz-%s-XXXXXX", dir, tag);
            const int f = mkstemp(name);
            if (f >= 0) {
                std::atexit([] { unlink(name); });
                return f;
            }
        }
        return -1;
    }();
    if (fd < 0)
        std::abort();
    return name;
}

} // namespace vx3260::fuzz
