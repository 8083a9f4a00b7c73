// Checks shared by the serialisation and editing fuzz targets: the chain
// invariants of a tree, and equality of two trees as a reader sees them.
// Any violation aborts with a message, which the fuzzer reports.
#pragma once

#include "xmlt/xmlt.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace fuzz_xmlt {

[[noreturn]] inline void fail(const char* what, const char* detail = "") {
    std::fprintf(stderr, "tree check failed: %s %s\n", what, detail);
    std::abort();
}

inline bool same(const char* a, const char* b) {
    if (!a || !b)
        return a == b;
    return std::strcmp(a, b) == 0;
}

inline std::string name_key(const xmlt* x) {
    return x->name ? x->name : "";
}

// Every node below root: children of each in document order.
inline std::vector<xmlt_t> all_nodes(xmlt_t root) {
    std::vector<xmlt_t> out{root};
    for (size_t i = 0; i < out.size(); ++i)
        for (xmlt_t c = out[i]->child; c; c = c->ordered)
            out.push_back(c);
    return out;
}

// Document order ascending by offset with parent links; one head per name,
// the first of its name; same-name chains equal to the children of the name.
inline void check_chains(xmlt_t root) {
    for (xmlt_t p : all_nodes(root)) {
        std::map<std::string, std::vector<xmlt_t>> by_name;
        size_t count = 0, off = 0;
        for (xmlt_t c = p->child; c; c = c->ordered) {
            if (c->parent != p)
                fail("parent link");
            if (c->off < off)
                fail("document order not by offset");
            off = c->off;
            by_name[name_key(c)].push_back(c);
            ++count;
        }
        size_t heads = 0;
        for (xmlt_t h = p->child; h; h = h->sibling) {
            if (++heads > by_name.size())
                fail("sibling chain longer than the names");
            auto it = by_name.find(name_key(h));
            if (it == by_name.end() || it->second.front() != h)
                fail("head is not the first of its name", h->name);
            size_t i = 0;
            for (xmlt_t n = h; n; n = n->next, ++i)
                if (i >= it->second.size() || it->second[i] != n)
                    fail("same-name chain", h->name);
            if (i != it->second.size())
                fail("same-name chain short", h->name);
            if (h->name && xmlt_child(p, h->name) != h)
                fail("child lookup", h->name);
        }
        if (heads != by_name.size())
            fail("sibling chain misses a name");
        (void)count;
    }
}

// The parser takes a vertical tab or form feed into an attribute name (and
// the declaration reader into a declared one) but skips it after a quoted
// value, so a name starting with one cannot be written so that it reads
// back the same; names are written as they are.
inline bool leads_with_vt_or_ff(const char* name) {
    return name[0] == '\v' || name[0] == '\f';
}

inline bool names_survive_writing(xmlt_t root) {
    for (xmlt_t n : all_nodes(root))
        for (size_t i = 0; n->attr && n->attr[i]; i += 2)
            if (leads_with_vt_or_ff(n->attr[i]))
                return false;
    char*** d = reinterpret_cast<xmlt_doc*>(root)->attr_defaults;
    for (char*** t = d; t && *t; ++t)
        for (size_t i = 1; (*t)[i]; i += 3)
            if (leads_with_vt_or_ff((*t)[i]))
                return false;
    return true;
}

// Attribute names a reader can ask about: own ones and declared defaults.
inline std::vector<const char*> attr_names(xmlt_t x, char*** defaults) {
    std::vector<const char*> out;
    for (size_t i = 0; x->attr && x->attr[i]; i += 2)
        out.push_back(x->attr[i]);
    for (char*** t = defaults; x->name && t && *t; ++t)
        if (same((*t)[0], x->name))
            for (size_t i = 1; (*t)[i]; i += 3)
                if (!std::strpbrk((*t)[i], "\t\n\r =/>")) // others are not written
                    out.push_back((*t)[i]);
    return out;
}

// a and b (document roots) hold the same elements, texts and attribute
// values as xmlt_attr reports them. Offsets compare as the text a reader
// can see: an offset past the end of its parent's text means the end.
inline void compare_trees(xmlt_t a, xmlt_t b) {
    char*** da = reinterpret_cast<xmlt_doc*>(a)->attr_defaults;
    char*** db = reinterpret_cast<xmlt_doc*>(b)->attr_defaults;
    std::vector<std::pair<xmlt_t, xmlt_t>> work{{a, b}};
    while (!work.empty()) {
        auto [x, y] = work.back();
        work.pop_back();
        if (!same(x->name, y->name))
            fail("name", x->name);
        if (!same(x->txt, y->txt))
            fail("text of", x->name);
        if (x->parent) {
            size_t len = std::strlen(x->parent->txt);
            if ((x->off < len ? x->off : len) != y->off)
                fail("offset of", x->name);
        }
        for (const char* n : attr_names(x, da))
            if (!same(xmlt_attr(x, n), xmlt_attr(y, n)))
                fail("attribute", n);
        for (const char* n : attr_names(y, db))
            if (!same(xmlt_attr(x, n), xmlt_attr(y, n)))
                fail("attribute", n);
        xmlt_t cx = x->child, cy = y->child;
        for (; cx && cy; cx = cx->ordered, cy = cy->ordered)
            work.emplace_back(cx, cy);
        if (cx || cy)
            fail("number of children of", x->name);
    }
}

// Both documents hold the same instructions per target, on the same side.
inline void compare_pis(xmlt_t a, xmlt_t b) {
    char*** pa = reinterpret_cast<xmlt_doc*>(a)->pis;
    char*** pb = reinterpret_cast<xmlt_doc*>(b)->pis;
    size_t na = 0, nb = 0;
    while (pa[na])
        ++na;
    while (pb[nb])
        ++nb;
    if (na != nb)
        fail("number of instruction targets");
    for (size_t t = 0; t < na; ++t) {
        char** la = pa[t];
        char** lb = xmlt_pi(b, la[0]);
        size_t k = 1;
        for (; la[k]; ++k)
            if (!lb[k - 1] || !same(la[k], lb[k - 1]))
                fail("instruction of", la[0]);
        if (lb[k - 1])
            fail("more instructions for", la[0]);
        if (!same(la[k + 1], lb[k]))
            fail("instruction sides for", la[0]);
    }
}

} // namespace fuzz_xmlt
