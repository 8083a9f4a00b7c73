// xmlt_decode in every mode. Input: one byte choosing the mode, then NUL-
// separated pieces: the text, then entity name/replacement pairs. Without
// pairs the default entity table is used. Pairs that could expand without
// end are dropped, as a document's declarations would be; the rest may
// still expand exponentially, up to the library's expansion limit.
#include "xmlt/xmlt.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1)
        return 0;
    static const char modes[] = {'&', 'c', ' ', '*', '%'};
    char mode = modes[data[0] % 5];
    std::vector<std::string> pieces(1);
    for (size_t i = 1; i < size; ++i) {
        if (data[i] == 0)
            pieces.emplace_back();
        else
            pieces.back() += char(data[i]);
    }

    std::vector<char*> list;
    for (size_t i = 1; i + 1 < pieces.size(); i += 2) {
        list.push_back(nullptr);
        if (!xmlt_ent_ok(pieces[i].c_str(), pieces[i + 1].c_str(), list.data())) {
            list.pop_back();
            continue;
        }
        list.back() = pieces[i].data();
        list.push_back(pieces[i + 1].data());
    }
    list.push_back(nullptr);
    char** ents = list.size() > 1 ? list.data() : ent;

    // Exact-size copy with its NUL, so any read past the NUL is caught.
    size_t n = pieces[0].size();
    char* text = static_cast<char*>(std::malloc(n + 1));
    std::memcpy(text, pieces[0].c_str(), n + 1);
    char* r = xmlt_decode(text, ents, mode);
    volatile size_t len = std::strlen(r);
    (void)len;
    if (r != text)
        std::free(r);
    else if (std::strlen(r) > n)
        std::abort(); // in place never grows
    std::free(text);
    return 0;
}
