// Node tree, document record, navigation, error text and freeing.
#include "xmlt/xmlt.h"
#include "xmlt_internal.h"

#include "node_store.h"

#include <sys/mman.h>

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// Writable storage for the default entity table: the table is handed out as
// char* and copied into every document, but nothing ever writes through it.
char e_lt[] = "lt;", r_lt[] = "&#60;";
char e_gt[] = "gt;", r_gt[] = "&#62;";
char e_quot[] = "quot;", r_quot[] = "&#34;";
char e_apos[] = "apos;", r_apos[] = "&#39;";
char e_amp[] = "amp;", r_amp[] = "&#38;";

constexpr size_t ent_slots = 11;

// A document record with room behind it for the default entity list, its
// list until the first declaration: one allocation per document.
struct DocRecord {
    xmlt_doc doc;
    char* defaults[ent_slots];
};

[[noreturn]] void out_of_memory(size_t n) {
    std::fprintf(stderr, "xmlt: out of memory (%zu bytes)\n", n);
    std::abort();
}

bool outside_text(const xmlt_doc* doc, const char* p) {
    return !xmlt_in_text(doc, p);
}

// Releases what only a document record owns (its root's node parts aside).
void free_doc_parts(xmlt_doc* doc) {
    char** e = doc->entities;
    if (e && e != xmlt_doc_defaults(doc)) { // else part of the record
        // The first five pairs hold the static defaults.
        for (size_t i = 10; e[i]; i += 2)
            if (outside_text(doc, e[i + 1]))
                std::free(e[i + 1]);
        std::free(e);
    }
    if (doc->attr_defaults && doc->attr_defaults != reinterpret_cast<char***>(XMLT_NIL)) {
        for (char*** t = doc->attr_defaults; *t; ++t) {
            for (size_t i = 1; (*t)[i]; i += 3)
                if ((*t)[i + 1] && outside_text(doc, (*t)[i + 1]))
                    std::free((*t)[i + 1]);
            std::free(*t);
        }
        std::free(doc->attr_defaults);
    }
    if (doc->pis && doc->pis != reinterpret_cast<char***>(XMLT_NIL)) {
        for (char*** t = doc->pis; *t; ++t) {
            size_t i = 1;
            while ((*t)[i])
                ++i;
            std::free((*t)[i + 1]); // position marks
            std::free(*t);
        }
        std::free(doc->pis);
    }
    if (doc->source_len == SIZE_MAX)
        std::free(doc->source);
    else if (doc->source_len)
        munmap(doc->source, doc->source_len);
    std::free(doc->utf8_copy);
}

// Whether the n marks at m (n > 0) are all plain: words of eight, the
// last one overlapping the one before; shorter runs in two overlapping
// halves, or by their first, middle and last character.
bool all_plain(const char* m, size_t n) {
    constexpr uint64_t plain8 = 0x2020202020202020u;
    constexpr uint32_t plain4 = 0x20202020u;
    uint64_t w;
    uint32_t h, t;
    if (n >= 8) {
        for (size_t k = 0; k + 8 < n; k += 8) {
            std::memcpy(&w, m + k, 8);
            if (w != plain8)
                return false;
        }
        std::memcpy(&w, m + n - 8, 8);
        return w == plain8;
    }
    if (n >= 4) {
        std::memcpy(&h, m, 4);
        std::memcpy(&t, m + n - 4, 4);
        return h == plain4 && t == plain4;
    }
    return m[0] == XMLT_MARK_PLAIN && m[n / 2] == XMLT_MARK_PLAIN && m[n - 1] == XMLT_MARK_PLAIN;
}

// Frees the strings that an attribute list's marks flag, then the list.
void free_attr_list(char** attr, xmlt_detail::NodeReleaser& r) {
    if (!attr || attr == XMLT_NIL)
        return;
    // Two pairs a round: the null ends the names, in either place.
    size_t i = 0;
    for (;; i += 4) {
        if (!attr[i])
            break;
        if (!attr[i + 2]) {
            i += 2;
            break;
        }
    }
    char* marks = attr[i + 1];
    // Flagged names and values are heap strings: the caller's, or values
    // that decoding copied. In a list the parser made (block storage) the
    // marks are exactly i / 2 characters, mostly all plain: that is tested
    // in words first, with nothing read past them.
    const bool block = r.in_block(attr);
    size_t k = 0;
    if (block) {
        const size_t n = i / 2;
        if (all_plain(marks, n)) {
            r.release(attr); // the marks are in its slot
            return;
        }
        for (; k < n; ++k) {
            auto m = static_cast<unsigned char>(marks[k]);
            if (m & XMLT_MARK_OWN_NAME)
                std::free(attr[2 * k]);
            if (m & XMLT_MARK_OWN_VALUE)
                std::free(attr[2 * k + 1]);
        }
        r.release(attr); // the marks are in its slot
        return;
    }
    for (; marks && marks[k]; ++k) {
        auto m = static_cast<unsigned char>(marks[k]);
        if (m & XMLT_MARK_OWN_NAME)
            std::free(attr[2 * k]);
        if (m & XMLT_MARK_OWN_VALUE)
            std::free(attr[2 * k + 1]);
    }
    std::free(marks);
    r.release(attr);
}

// Frees a node's own parts, not its record and not its links.
void free_node_parts(xmlt_t x, xmlt_detail::NodeReleaser& r) {
    free_attr_list(x->attr, r);
    if (x->flags & XMLT_OWN_TXT)
        r.release(x->txt);
    if (x->flags & XMLT_OWN_NAME)
        std::free(x->name);
}

} // namespace

extern "C" {

char* XMLT_NIL[] = {nullptr};

char* ent[] = {e_lt, r_lt, e_gt, r_gt, e_quot, r_quot, e_apos, r_apos, e_amp, r_amp, nullptr};

char xmlt_empty_txt[1] = "";

void* xmlt_xmalloc(size_t n) {
    void* p = std::malloc(n ? n : 1);
    if (!p)
        out_of_memory(n);
    return p;
}

void* xmlt_xcalloc(size_t n, size_t size) {
    void* p = std::calloc(n ? n : 1, size ? size : 1);
    if (!p)
        out_of_memory(n * size);
    return p;
}

void* xmlt_xrealloc(void* p, size_t n) {
    void* q = std::realloc(p, n ? n : 1);
    if (!q)
        out_of_memory(n);
    return q;
}

char* xmlt_xstrndup(const char* s, size_t n) {
    char* d = static_cast<char*>(xmlt_xmalloc(n + 1));
    std::memcpy(d, s, n);
    d[n] = '\0';
    return d;
}

xmlt_doc* xmlt_doc_of(xmlt_t xml) {
    while (xml->parent)
        xml = xml->parent;
    return reinterpret_cast<xmlt_doc*>(xml);
}

int xmlt_in_text(const xmlt_doc* doc, const char* p) {
    // Compared as integers: the pointers may belong to different objects.
    auto a = reinterpret_cast<uintptr_t>(doc->text_start);
    auto b = reinterpret_cast<uintptr_t>(doc->text_end);
    auto q = reinterpret_cast<uintptr_t>(p);
    return doc->text_start && q >= a && q <= b;
}

char** xmlt_doc_defaults(xmlt_doc* doc) {
    return reinterpret_cast<DocRecord*>(doc)->defaults;
}

size_t xmlt_doc_size(void) {
    return sizeof(DocRecord);
}

xmlt_t xmlt_new(const char* name) {
    return xmlt_doc_make(xmlt_xmalloc(sizeof(DocRecord)), name);
}

xmlt_t xmlt_doc_make(void* room, const char* name) {
    // Everything but the error text's unused room starts zero.
    auto* rec = static_cast<DocRecord*>(room);
    xmlt_doc* doc = &rec->doc;
    // Field by field rather than one clear, which a compiler makes a string
    // instruction of (slow to start, and this is once per parse).
    std::memset(static_cast<void*>(&doc->root), 0, sizeof doc->root);
    doc->root.name = const_cast<char*>(name);
    doc->root.txt = xmlt_empty_txt;
    doc->root.attr = XMLT_NIL;
    doc->cursor = &doc->root;
    doc->source = nullptr;
    doc->source_len = 0;
    doc->utf8_copy = nullptr;
    doc->text_start = doc->text_end = nullptr;
    doc->standalone = 0;
    doc->errstr[0] = '\0';
    std::memcpy(rec->defaults, ent, sizeof rec->defaults);
    doc->entities = rec->defaults;
    doc->attr_defaults = reinterpret_cast<char***>(XMLT_NIL);
    doc->pis = reinterpret_cast<char***>(XMLT_NIL);
    return &doc->root;
}

xmlt_t xmlt_insert(xmlt_t xml, xmlt_t dest, size_t off) {
    xml->off = off;
    xml->next = xml->sibling = xml->ordered = nullptr;
    xml->parent = dest;

    xmlt_t head = dest->child;
    if (!head) {
        dest->child = xml;
        return xml;
    }

    // Document order; ties go behind.
    if (head->off > off) {
        xml->ordered = head;
        dest->child = xml;
    } else {
        xmlt_t cur = head;
        while (cur->ordered && cur->ordered->off <= off)
            cur = cur->ordered;
        xml->ordered = cur->ordered;
        cur->ordered = xml;
    }

    // Same-name chain, or a new place in the sibling chain.
    xmlt_t prev = nullptr, cur = head;
    while (cur && std::strcmp(cur->name ? cur->name : "", xml->name ? xml->name : "") != 0) {
        prev = cur;
        cur = cur->sibling;
    }
    xmlt_t walk = head;
    if (cur && cur->off <= off) {
        while (cur->next && cur->next->off <= off)
            cur = cur->next;
        xml->next = cur->next;
        cur->next = xml;
        return xml;
    }
    if (cur) { // xml becomes the head of its name
        if (prev)
            prev->sibling = cur->sibling;
        else
            walk = cur->sibling;
        xml->next = cur;
        cur->sibling = nullptr;
    }

    xmlt_t last = nullptr;
    while (walk && walk->off <= off) {
        last = walk;
        walk = walk->sibling;
    }
    // With no node visited, xml is the chain's first entry, which the
    // document-order step has already made dest's first child.
    xml->sibling = walk;
    if (last)
        last->sibling = xml;
    return xml;
}

xmlt_t xmlt_child(xmlt_t xml, const char* name) {
    if (!xml)
        return nullptr;
    xmlt_t c = xml->child;
    while (c && (!c->name || std::strcmp(name, c->name) != 0))
        c = c->sibling;
    return c;
}

xmlt_t xmlt_idx(xmlt_t xml, int idx) {
    while (xml && idx != 0) {
        xml = xml->next;
        --idx;
    }
    return xml;
}

const char* xmlt_attr(xmlt_t xml, const char* attr) {
    if (!xml || !xml->attr)
        return nullptr;
    size_t i = 0;
    while (xml->attr[i] && std::strcmp(attr, xml->attr[i]) != 0)
        i += 2;
    if (xml->attr[i])
        return xml->attr[i + 1];

    if (!xml->name)
        return nullptr;
    xmlt_doc* doc = xmlt_doc_of(xml);
    char*** d = doc->attr_defaults;
    if (!d)
        return nullptr;
    while (*d && std::strcmp(xml->name, (*d)[0]) != 0)
        ++d;
    if (!*d)
        return nullptr;
    for (size_t j = 1; (*d)[j]; j += 3)
        if (std::strcmp(attr, (*d)[j]) == 0)
            return (*d)[j + 1];
    return nullptr;
}

xmlt_t xmlt_vget(xmlt_t xml, va_list ap) {
    for (;;) {
        const char* name = va_arg(ap, const char*);
        if (!name || !*name)
            return xml;
        int idx = va_arg(ap, int);
        xml = xmlt_child(xml, name);
        if (idx < 0)
            return xml;
        xml = xmlt_idx(xml, idx);
    }
}

xmlt_t xmlt_get(xmlt_t xml, ...) {
    va_list ap;
    va_start(ap, xml);
    xmlt_t r = xmlt_vget(xml, ap);
    va_end(ap);
    return r;
}

char** xmlt_pi(xmlt_t xml, const char* target) {
    if (!xml)
        return XMLT_NIL;
    xmlt_doc* doc = xmlt_doc_of(xml);
    char*** p = doc->pis;
    if (!p)
        return XMLT_NIL;
    for (; *p; ++p)
        if (std::strcmp(target, (*p)[0]) == 0)
            return *p + 1;
    return XMLT_NIL;
}

const char* xmlt_error(xmlt_t xml) {
    if (!xml)
        return "";
    return xmlt_doc_of(xml)->errstr;
}

xmlt_t xmlt_err(xmlt_doc* doc, const char* s, const char* err, ...) {
    int line = 1;
    if (s && doc->text_start) {
        auto a = reinterpret_cast<uintptr_t>(doc->text_start);
        auto q = reinterpret_cast<uintptr_t>(s);
        // Raw bytes: the parser has already written NULs into the text.
        const char* t = doc->text_start;
        const char* end = t + (q >= a ? q - a : 0);
        while ((t = static_cast<const char*>(std::memchr(t, '\n', size_t(end - t))))) {
            ++line;
            ++t;
        }
    }

    char fmt[XMLT_ERRL];
    std::snprintf(fmt, sizeof fmt, "[error near line %d]: %s", line, err);
    // A cut may leave a lone '%' at the end, which is no valid conversion.
    size_t n = std::strlen(fmt), pct = 0;
    while (pct < n && fmt[n - 1 - pct] == '%')
        ++pct;
    if (pct % 2)
        fmt[n - 1] = '\0';

    va_list ap;
    va_start(ap, err);
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#endif
    std::vsnprintf(doc->errstr, XMLT_ERRL, fmt, ap);
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif
    va_end(ap);
    return &doc->root;
}

void xmlt_free_attr(char** attr) {
    xmlt_detail::NodeReleaser r;
    free_attr_list(attr, r);
}

void xmlt_free(xmlt_t xml) {
    if (!xml)
        return;
    // Iterative, children before their parent: the nodes whose children are
    // being freed wait on a stack of their own (as deep as the nesting, on
    // the heap past 64 levels), so neither deep nesting nor long sibling
    // lists recurse, and every node is visited once.
    xmlt_detail::NodeReleaser records;
    xmlt_t local[64];
    std::vector<xmlt_t> spill;
    size_t depth = 0;
    auto push = [&](xmlt_t n) {
        if (depth < 64)
            local[depth] = n;
        else
            spill.push_back(n);
        ++depth;
    };
    auto pop = [&]() {
        --depth;
        if (depth < 64)
            return local[depth];
        xmlt_t n = spill.back();
        spill.pop_back();
        return n;
    };

    // Frees a chain along `ordered` with every subtree hanging from it.
    auto drain = [&](xmlt_t x) {
        for (;;) {
            while (x) {
                if (x->child) {
                    push(x);
                    xmlt_t c = x->child;
                    x->child = nullptr;
                    x = c;
                    continue;
                }
                xmlt_t next = x->ordered;
                free_node_parts(x, records);
                records.release(x);
                x = next;
            }
            if (!depth)
                return;
            x = pop(); // its children are gone: it goes now
        }
    };

    // The node's children, then its document-order successors.
    xmlt_t children = xml->child;
    xmlt_t rest = xml->ordered;
    xml->child = xml->ordered = nullptr;
    drain(children);
    drain(rest);

    free_node_parts(xml, records);
    if (!xml->parent)
        free_doc_parts(reinterpret_cast<xmlt_doc*>(xml));
    records.release(xml);
}

} // extern "C"
