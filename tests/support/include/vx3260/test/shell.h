// Command lines for tests that run programs through /bin/sh.
#pragma once

#include <string>

namespace vx3260::test {

// `s` as one shell word, in single quotes (a quote inside becomes '\'').
inline std::string quote(const std::string& s) {
    std::string q = "'";
    for (char c : s) {
        if (c == '\'')
            q += "'\\''";
        else
            q += c;
    }
    return q += '\'';
}

} // namespace vx3260::test
