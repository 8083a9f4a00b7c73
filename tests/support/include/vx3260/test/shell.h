// Command lines for tests that run programs through /bin/sh, and what they
// print made comparable.
#pragma once

#include <string>

namespace vx3260::test {

// `s` as one shell word, in single quotes (a quote inside becomes '\'').
std::string quote(const std::string& s);

// The parts one after the other. (Not "text" + a temporary string: g++ 12
// at -O2 takes that for an overlapping copy, -Wrestrict.)
template <class... Parts> std::string cat(const Parts&... parts) {
    std::string s;
    ((s += parts), ...);
    return s;
}

// Times in messages vary from run to run: " in <digits> ms" becomes
// " in N ms".
std::string without_times(const std::string& s);

} // namespace vx3260::test
