// The last guard of a program's main: whatever the body throws ends the
// program with one line on standard error and a failure status, never with an
// abort (which under systemd would be a crash loop, and elsewhere a core).
#pragma once

#include <cstdio>
#include <exception>
#include <new>

namespace vx3260::tool {

// Runs body() and returns its status; a thrown std::bad_alloc prints
// "PROGRAM: out of memory", any other exception "PROGRAM: unexpected failure: WHAT" (or
// "PROGRAM: unexpected failure"), and returns `failed`.
template <class Body>
int guarded_main(const char* program, Body&& body, int failed = 1) noexcept {
    try {
        return body();
    } catch (const std::bad_alloc&) {
        std::fprintf(stderr, "%s: out of memory\n", program);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s: unexpected failure: %s\n", program, e.what());
    } catch (...) {
        std::fprintf(stderr, "%s: unexpected failure\n", program);
    }
    return failed;
}

} // namespace vx3260::tool
