// Parses any input, walks the whole tree through the public lookups, frees.
#include "xmlt/xmlt.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

void walk(xmlt_t root) {
    std::vector<xmlt_t> todo{root};
    while (!todo.empty()) {
        xmlt_t x = todo.back();
        todo.pop_back();
        volatile size_t sink = std::strlen(x->txt);
        if (x->name) {
            sink = sink + (xmlt_child(x->parent, x->name) != nullptr);
            for (size_t i = 0; x->attr[i]; i += 2)
                sink = sink + (xmlt_attr(x, x->attr[i]) != nullptr) + std::strlen(x->attr[i + 1]);
        }
        (void)sink;
        for (xmlt_t c = x->child; c; c = c->ordered)
            todo.push_back(c);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // An exact-size heap copy: reading one byte past the text is caught.
    char* buf = static_cast<char*>(std::malloc(size ? size : 1));
    if (size)
        std::memcpy(buf, data, size);
    xmlt_t x = xmlt_parse_str(buf, size);
    walk(x);
    (void)xmlt_error(x);
    (void)xmlt_pi(x, "xml-stylesheet");
    (void)xmlt_get(x, "a", 0, "b", -1);
    xmlt_free(x);
    std::free(buf);
    return 0;
}
