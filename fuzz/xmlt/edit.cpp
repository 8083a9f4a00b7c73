// A random sequence of edits on a parsed document, handing strings over in
// every way the ownership bits allow; the chains are checked after each step.
// At the end the document is written, read back and compared, then freed:
// the sanitizers and the leak checker catch what the checks cannot.
#include "tree_compare.h"

#include "xmlt/xmlt.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

const char* const kNames[] = {"a", "b", "c", "x"};

char* heap(const std::string& s) {
    return strdup(s.c_str());
}

bool inside(xmlt_t node, xmlt_t subtree) {
    for (; node; node = node->parent)
        if (node == subtree)
            return true;
    return false;
}

struct Editor {
    FuzzedDataProvider& in;
    xmlt_t root;

    xmlt_t pick() {
        std::vector<xmlt_t> nodes = fuzz_xmlt::all_nodes(root);
        return nodes[in.ConsumeIntegralInRange<size_t>(0, nodes.size() - 1)];
    }
    size_t offset(xmlt_t parent) {
        return in.ConsumeIntegralInRange<size_t>(0, std::strlen(parent->txt) + 2);
    }
    const char* name() { return kNames[in.ConsumeIntegralInRange<size_t>(0, 3)]; }

    void add_child() {
        xmlt_t p = pick();
        if (in.ConsumeBool()) {
            xmlt_set_flag(xmlt_add_child(p, heap(name()), offset(p)), XMLT_OWN_NAME);
        } else {
            xmlt_add_child(p, name(), offset(p));
        }
    }

    void set_txt() {
        xmlt_t n = pick();
        switch (in.ConsumeIntegralInRange(0, 2)) {
        case 0:
            xmlt_set_txt(n, "static text");
            break;
        case 1:
            xmlt_set_txt(n, heap(in.ConsumeRandomLengthString(64)));
            xmlt_set_flag(n, XMLT_OWN_TXT);
            break;
        default: // the node's own text handed back changes nothing
            xmlt_set_txt(n, n->txt);
        }
    }

    void set_attr() {
        xmlt_t n = pick();
        const char* attr = name();
        // With the request pending every string handed over must be heap.
        bool adopt = (n->flags & XMLT_ADOPT_ON_SET) || in.ConsumeBool();
        if (adopt)
            xmlt_set_flag(n, XMLT_ADOPT_ON_SET);
        switch (in.ConsumeIntegralInRange(0, 2)) {
        case 0: { // set or replace
            std::string v = in.ConsumeRandomLengthString(32);
            if (adopt)
                xmlt_set_attr(n, heap(attr), heap(v));
            else
                xmlt_set_attr(n, attr, "plain value");
            break;
        }
        case 1: { // remove; an adopted name stays the caller's if nothing is found
            if (!adopt) {
                xmlt_set_attr(n, attr, nullptr);
                break;
            }
            char* copy = heap(attr);
            bool own = false;
            for (size_t i = 0; n->attr[i]; i += 2)
                own = own || std::strcmp(n->attr[i], attr) == 0;
            xmlt_set_attr(n, copy, nullptr);
            if (!own)
                std::free(copy);
            break;
        }
        default: { // the list's own strings handed back
            if (!n->attr[0]) {
                if (adopt)
                    xmlt_set_attr(n, heap(attr), heap("v"));
                break;
            }
            size_t count = 0;
            while (n->attr[2 * count])
                ++count;
            // Only a value the list already owns may be handed back for adoption.
            bool owned = static_cast<unsigned char>(n->attr[2 * count + 1][0]) & 0x40;
            if (adopt)
                xmlt_set_attr(n, n->attr[0], owned && in.ConsumeBool() ? n->attr[1] : heap("w"));
            else
                xmlt_set_attr(n, n->attr[0], n->attr[1]);
        }
        }
    }

    void cut() {
        xmlt_t n = pick();
        if (!n->parent) {
            xmlt_cut(n);
            return;
        }
        xmlt_cut(n);
        if (in.ConsumeBool()) {
            xmlt_free(n);
            return;
        }
        xmlt_t dest = pick();
        if (inside(dest, n))
            dest = root;
        xmlt_insert(n, dest, offset(dest));
    }

    void write_part() {
        char* s = xmlt_toxml(pick());
        std::free(s);
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    std::string doc = in.ConsumeRandomLengthString(512);
    std::vector<char> text(doc.begin(), doc.end());
    xmlt_t root = xmlt_parse_str(text.data(), text.size());
    Editor ed{in, root};
    for (int step = 0; step < 64 && in.remaining_bytes() > 0; ++step) {
        switch (in.ConsumeIntegralInRange(0, 5)) {
        case 0:
            ed.add_child();
            break;
        case 1:
            ed.set_txt();
            break;
        case 2:
            ed.set_attr();
            break;
        case 3:
            xmlt_set_flag(ed.pick(), 0x01);
            break;
        case 4:
            ed.cut();
            break;
        default:
            ed.write_part();
        }
        fuzz_xmlt::check_chains(root);
    }

    // The edited tree written and read back is the same tree.
    char* once = xmlt_toxml(root);
    if (root->name && fuzz_xmlt::names_survive_writing(root)) {
        std::vector<char> again(once, once + std::strlen(once));
        xmlt_t second = xmlt_parse_str(again.data(), again.size());
        if (xmlt_error(second)[0])
            fuzz_xmlt::fail("written text does not parse:", xmlt_error(second));
        fuzz_xmlt::compare_trees(root, second);
        xmlt_free(second);
    }
    std::free(once);
    xmlt_free(root);
    return 0;
}
