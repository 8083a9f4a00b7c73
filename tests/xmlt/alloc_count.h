// A counting allocator for the xmlt tests. The test programs are linked with
// --wrap for the C allocation functions, so every block that the library or
// a test takes with malloc, calloc, realloc, posix_memalign, strdup or
// strndup, and every free, passes through here on its way to whatever malloc
// the process runs with. Any test that ends with more such blocks alive than
// it started with fails.
#pragma once

#include <cstddef>

namespace xmlt_test {

// Blocks taken through the wrapped functions and not yet freed.
size_t live_blocks();

// Calls of free with a non-null pointer so far.
size_t frees();

// Whether p is such a block, taken and not yet freed.
bool is_live(const void* p);

} // namespace xmlt_test
