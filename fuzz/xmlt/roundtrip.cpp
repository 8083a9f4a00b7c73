// Parse, write, parse the output again: the second tree must equal the first
// as a reader sees it (defaults now explicit), and writing it again must give
// the same text.
#include "tree_compare.h"

#include "xmlt/xmlt.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<char> text(data, data + size);
    xmlt_t first = xmlt_parse_str(text.data(), text.size());
    if (xmlt_error(first)[0] || !first->name || !fuzz_xmlt::names_survive_writing(first)) {
        xmlt_free(first);
        return 0;
    }
    fuzz_xmlt::check_chains(first);
    char* once = xmlt_toxml(first);
    std::vector<char> again(once, once + std::strlen(once));
    xmlt_t second = xmlt_parse_str(again.data(), again.size());
    if (xmlt_error(second)[0])
        fuzz_xmlt::fail("written text does not parse:", xmlt_error(second));
    fuzz_xmlt::compare_trees(first, second);
    fuzz_xmlt::compare_pis(first, second);
    char* twice = xmlt_toxml(second);
    if (std::strcmp(once, twice) != 0)
        fuzz_xmlt::fail("writing the reparsed tree changed the text");
    std::free(twice);
    std::free(once);
    xmlt_free(second);
    xmlt_free(first);
    return 0;
}
