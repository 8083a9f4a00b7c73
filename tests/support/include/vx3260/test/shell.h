// Command lines for tests that run programs through /bin/sh.
#pragma once

#include <string>

namespace vx3260::test {

// `s` as one shell word, in single quotes (a quote inside becomes '\'').
std::string quote(const std::string& s);

} // namespace vx3260::test
