// UTF-16 to UTF-8 conversion of any input.
#include "xmlt/xmlt.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    char* buf = static_cast<char*>(std::malloc(size ? size : 1));
    if (size)
        std::memcpy(buf, data, size);
    char* s = buf;
    size_t len = size;
    char* r = xmlt_str2utf8(&s, &len);
    if (r) {
        // Every two input bytes give at most three output bytes.
        if (s != r || len > (size / 2) * 3)
            std::abort();
        volatile char sink = len ? r[len - 1] : 0;
        (void)sink;
        std::free(r);
    } else if (s != buf || len != size || (size && (data[0] == 0xFE || data[0] == 0xFF))) {
        std::abort();
    }
    std::free(buf);
    return 0;
}
