// Internal subset of the document type declaration (entities, attribute
// lists) and processing instructions.
#include "xmlt/xmlt.h"
#include "xmlt_internal.h"

#include "entity_index.h"

#include <cstdlib>
#include <cstring>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace {

// Type markers of declared attributes; their first character is the
// decoding mode of the attribute's values.
char type_cdata[] = " ";
char type_other[] = "*";

constexpr const char* ws4 = "\t\r\n ";

inline bool is_ws4(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

char* skip_ws(char* p) {
    while (is_ws4(*p))
        ++p;
    return p;
}

size_t list_len(char** l) {
    size_t n = 0;
    while (l[n])
        n += 2;
    return n;
}

size_t strv_len(char** l) {
    size_t n = 0;
    while (l[n])
        ++n;
    return n;
}

// Grows an outer list (attribute defaults, instructions) of n entries by
// one; XMLT_NIL is never resized but replaced.
char*** append_outer(char*** outer, size_t n, char** item) {
    auto*** o = static_cast<char***>(xmlt_xrealloc(
        outer == reinterpret_cast<char***>(XMLT_NIL) ? nullptr : outer, (n + 2) * sizeof(char**)));
    o[n] = item;
    o[n + 1] = nullptr;
    return o;
}

// A list that declarations extend, with what keeps its checks cheap.
struct Target {
    char** list;
    size_t filled; // slots before the terminating null
    xmlt_detail::EntityIndex* index;
    // First segments of the references in accepted values: a name none of
    // them can begin with is reachable from no accepted entity.
    std::unordered_set<std::string_view> refs;

    Target(char** l, xmlt_detail::EntityIndex* i) : list(l), filled(list_len(l)), index(i) {
        index->sync(list);
        for (size_t k = 1; k < filled; k += 2)
            note_refs(list[k]);
    }

    void note_refs(const char* v) {
        for (const char* t = std::strchr(v, '&'); t; t = std::strchr(t + 1, '&')) {
            std::string_view s = xmlt_detail::segment(t + 1);
            if (!s.empty())
                refs.insert(s);
        }
    }

    enum Check { acyclic_ok, circular, too_complex };

    // xmlt_ent_ok for a new entity: whether expanding v can reach name.
    // Each entity is followed once, names are found by hashing, and when no
    // accepted value refers to the name only v itself needs reading. The
    // references followed are charged to steps; running out of them (only
    // declarations built to make the test slow get there) refuses the
    // document rather than spend quadratic time on it.
    Check acyclic(const char* name, const char* v, size_t& steps) const {
        size_t nlen = std::strlen(name);
        std::string_view seg = xmlt_detail::segment(name);
        if (!seg.empty() && !refs.count(seg)) {
            for (const char* t = std::strchr(v, '&'); t; t = std::strchr(t + 1, '&'))
                if (std::strncmp(t + 1, name, nlen) == 0)
                    return circular;
            return acyclic_ok;
        }
        std::vector<bool> seen(filled / 2 + 1);
        std::vector<const char*> todo{v};
        while (!todo.empty()) {
            const char* t = todo.back();
            todo.pop_back();
            while ((t = std::strchr(t, '&'))) {
                ++t;
                if (std::strncmp(t, name, nlen) == 0)
                    return circular;
                if (!steps--)
                    return too_complex;
                size_t l;
                long k = index->find(list, t, &l);
                if (k >= 0 && !seen[size_t(k)]) {
                    seen[size_t(k)] = true;
                    todo.push_back(list[2 * k + 1]);
                }
            }
        }
        return acyclic_ok;
    }
};

struct Subset {
    xmlt_doc* doc;
    char* start; // the subset's first character
    char* end;   // its terminating NUL
    xmlt_expand* budget;
    Target* gen;   // the document's entities
    Target* param; // parameter entities of this scan
    size_t steps;  // references the circularity tests may still follow
    xmlt_detail::DocIndex* ix;

    // Returns where scanning resumes, or null when the scan ends.
    char* entity(char* p);
    char* attlist(char* p);
    void record_default(char* tag, char* name, char* value, char* type);

    // Expansion may grow with the input read up to p.
    void allow(const char* p) {
        const char* from = xmlt_in_text(doc, p) ? doc->text_start : start;
        budget->limit = xmlt_expand_limit(size_t(p - from));
    }
};

char* Subset::entity(char* p) {
    char* q = skip_ws(p + 8);
    bool is_param = *q == '%';
    while (is_ws4(*q) || *q == '%')
        ++q;
    char* name = q;
    q += std::strcspn(q, ws4);
    if (!*q)
        return nullptr; // an unfinished declaration ends the subset
    *q = ';';
    char* v = skip_ws(q + 1);
    if (*v != '"' && *v != '\'') {
        char* gt = std::strchr(q, '>');
        return gt; // external or unparsed entity: nothing recorded
    }
    char quote = *v;
    q[1] = '\0'; // may be the opening quote, already read
    char* val = v + 1;
    char* close = std::strchr(val, quote);
    char* resume = nullptr;
    size_t len;
    if (close) {
        *close = '\0';
        len = size_t(close - val);
        resume = close + 1;
    } else {
        len = size_t(end - val);
    }

    allow(val + len);
    char* d = xmlt_decode_x(val, &len, param->list, '%', budget, param->index);
    if (budget->over) {
        if (d != val)
            std::free(d);
        xmlt_err(doc, val, "%s", XMLT_EXPAND_ERR);
        return nullptr;
    }
    // The new pair goes behind the old terminator, which stays in place
    // until the check has passed (the check sees only earlier pairs).
    Target& tg = is_param ? *param : *gen;
    size_t l = tg.filled;
    if (tg.list == xmlt_doc_defaults(doc)) {
        // The first declaration moves the list out of the document record.
        auto** own = static_cast<char**>(xmlt_xmalloc((l + 3) * sizeof(char*)));
        std::memcpy(own, tg.list, (l + 1) * sizeof(char*));
        tg.list = own;
    } else {
        tg.list = static_cast<char**>(xmlt_xrealloc(tg.list, (l + 3) * sizeof(char*)));
    }
    if (!is_param)
        doc->entities = tg.list;
    tg.list[l + 1] = d;
    tg.list[l + 2] = nullptr;
    Target::Check ok = tg.acyclic(name, d, steps);
    if (ok != Target::acyclic_ok) {
        if (d != val)
            std::free(d);
        tg.list[l + 1] = nullptr;
        if (ok == Target::circular)
            xmlt_err(doc, val, "circular entity declaration &%s", name);
        else
            xmlt_err(doc, val, "entity declarations too complex");
        return nullptr;
    }
    tg.list[l] = name;
    tg.filled += 2;
    tg.index->sync(tg.list);
    tg.note_refs(d);
    return resume;
}

void Subset::record_default(char* tag, char* name, char* value, char* type) {
    xmlt_detail::DocIndex::Lists& tags = ix->tags;
    tags.sync(doc->attr_defaults, 3);
    long k = tags.find(tag);
    if (k < 0) {
        auto** list = static_cast<char**>(xmlt_xmalloc(2 * sizeof(char*)));
        list[0] = tag;
        list[1] = nullptr;
        k = long(tags.filed);
        doc->attr_defaults = append_outer(doc->attr_defaults, tags.filed, list);
        tags.sync(doc->attr_defaults, 3);
    }
    char** list = doc->attr_defaults[k];
    size_t e = tags.end[size_t(k)];
    list = static_cast<char**>(xmlt_xrealloc(list, (e + 4) * sizeof(char*)));
    list[e] = name;
    list[e + 1] = value;
    list[e + 2] = type;
    list[e + 3] = nullptr;
    tags.end[size_t(k)] = e + 3;
    doc->attr_defaults[k] = list;
}

char* Subset::attlist(char* p) {
    char* tag = skip_ws(p + 9);
    if (!*tag) {
        xmlt_err(doc, tag, "unclosed <!ATTLIST");
        return nullptr;
    }
    char* q = tag + std::strcspn(tag, "\t\r\n >");
    if (!*q)
        return nullptr; // an unfinished declaration ends the subset
    if (*q == '>')
        return q;
    *q++ = '\0';

    for (;;) {
        q = skip_ws(q);
        if (*q == '>' || !*q)
            return *q ? q : nullptr;
        char* name = q;
        q += std::strcspn(q, ws4);
        if (!*q) {
            xmlt_err(doc, tag, "malformed <!ATTLIST");
            return nullptr;
        }
        *q = '\0';
        q = skip_ws(q + 1);

        char* type = std::strncmp(q, "CDATA", 5) == 0 ? type_cdata : type_other;
        if (std::strncmp(q, "NOTATION", 8) == 0)
            q = skip_ws(q + 8);
        if (*q == '(') {
            q = std::strchr(q, ')');
            if (!q) {
                xmlt_err(doc, tag, "malformed <!ATTLIST");
                return nullptr;
            }
        } else {
            q += std::strcspn(q, ws4);
        }
        while (is_ws4(*q) || *q == ')')
            ++q;
        if (std::strncmp(q, "#FIXED", 6) == 0)
            q = skip_ws(q + 6);

        if (*q == '#') {
            q += std::strcspn(q, "\t\r\n >");
            if (type != type_cdata)
                record_default(tag, name, nullptr, type);
        } else if (*q == '"' || *q == '\'') {
            char* v = q + 1;
            char* e = std::strchr(v, *q);
            if (!e) {
                xmlt_err(doc, tag, "malformed <!ATTLIST");
                return nullptr;
            }
            *e = '\0';
            size_t len = size_t(e - v);
            allow(e);
            char* d = xmlt_decode_x(v, &len, doc->entities, type[0], budget, gen->index);
            if (budget->over) {
                if (d != v)
                    std::free(d);
                xmlt_err(doc, v, "%s", XMLT_EXPAND_ERR);
                return nullptr;
            }
            record_default(tag, name, d, type);
            q = e + 1;
        } else {
            xmlt_err(doc, tag, "malformed <!ATTLIST");
            return q;
        }
    }
}

} // namespace

extern "C" {

short xmlt_internal_dtd_x(xmlt_doc* doc, char* s, size_t len, xmlt_expand* budget, void* index) {
    xmlt_detail::DocIndex own;
    xmlt_detail::EntityIndex pindex;
    auto* ix = index ? static_cast<xmlt_detail::DocIndex*>(index) : &own;
    Target gen(doc->entities, &ix->entities);
    auto** pe = static_cast<char**>(xmlt_xmalloc(sizeof(char*)));
    pe[0] = nullptr;
    Target param(pe, &pindex);
    s[len] = '\0';
    // Ordinary subsets need no steps at all; this allows a great many.
    Subset sub{doc, s, s + len, budget, &gen, &param, (size_t(1) << 20) + 16 * len, ix};

    char* p = s;
    while (p && (p = std::strpbrk(p, "<%"))) {
        if (std::strncmp(p, "<!ENTITY", 8) == 0) {
            p = sub.entity(p);
        } else if (std::strncmp(p, "<!ATTLIST", 9) == 0) {
            p = sub.attlist(p);
        } else if (std::strncmp(p, "<!--", 4) == 0) {
            p = std::strstr(p + 4, "-->");
        } else if (std::strncmp(p, "<?", 2) == 0) {
            char* e = std::strstr(p + 2, "?>");
            if (e)
                xmlt_proc_inst_x(doc, p + 2, size_t(e - (p + 2)), ix);
            p = e ? e + 1 : nullptr;
        } else if (*p == '<') {
            p = std::strchr(p + 1, '>');
        } else if (doc->standalone) {
            ++p; // a parameter entity reference between declarations
        } else {
            break; // its declarations are unknown: read no further
        }
    }

    // Values that decoding lengthened are heap copies owned by the list.
    for (size_t i = 0; param.list[i]; i += 2)
        if (!xmlt_in_text(doc, param.list[i + 1]))
            std::free(param.list[i + 1]);
    std::free(param.list);
    return doc->errstr[0] == '\0';
}

short xmlt_internal_dtd(xmlt_doc* doc, char* s, size_t len) {
    xmlt_expand b{0, xmlt_expand_limit(len), 0};
    return xmlt_internal_dtd_x(doc, s, len, &b, nullptr);
}

int xmlt_ent_ok(const char* n, const char* s, char** list) {
    // Depth-first over the references, each entity's value visited once: a
    // value that cannot reach n the first time cannot the second, so shared
    // references cost nothing more, and an explicit stack keeps long chains
    // off the call stack.
    size_t nlen = std::strlen(n);
    std::vector<bool> seen(strv_len(list) / 2 + 1);
    std::vector<const char*> todo{s};
    while (!todo.empty()) {
        const char* t = todo.back();
        todo.pop_back();
        while ((t = std::strchr(t, '&'))) {
            ++t;
            if (std::strncmp(t, n, nlen) == 0)
                return 0;
            for (size_t i = 0; list[i]; i += 2) {
                if (std::strncmp(t, list[i], std::strlen(list[i])) == 0) {
                    if (!seen[i / 2]) {
                        seen[i / 2] = true;
                        todo.push_back(list[i + 1]);
                    }
                    break;
                }
            }
        }
    }
    return 1;
}

void xmlt_proc_inst_x(xmlt_doc* doc, char* s, size_t len, void* index) {
    s[len] = '\0';
    char* target = s;
    // The XML declaration (target "xml") is told at once, without a search
    // for the target's end: most documents have one and nothing else.
    const bool decl = s[0] == 'x' && s[1] == 'm' && s[2] == 'l' && (!s[3] || is_ws4(s[3]));
    char* e = decl ? s + 3 : s + std::strcspn(s, ws4);
    char* txt = e;
    if (*e) {
        *e = '\0';
        txt = skip_ws(e + 1);
    }

    if (decl) {
        // The first "standalone" (a declaration is a few dozen bytes: read
        // here, without a library search's set-up).
        const char* q = txt;
        while (*q && !(*q == 's' && std::strncmp(q, "standalone", 10) == 0))
            ++q;
        if (*q) {
            q += 10;
            while (is_ws4(*q) || *q == '=' || *q == '\'' || *q == '"')
                ++q;
            if (std::strncmp(q, "yes", 3) == 0)
                doc->standalone = 1;
        }
        return;
    }

    xmlt_detail::DocIndex own; // without an index, the lists are filed afresh
    auto* ix = index ? static_cast<xmlt_detail::DocIndex*>(index) : &own;
    xmlt_detail::DocIndex::Lists& targets = ix->targets;
    targets.sync(doc->pis, 1);
    long slot = targets.find(target);
    if (slot < 0) {
        auto** list = static_cast<char**>(xmlt_xmalloc(3 * sizeof(char*)));
        list[0] = target;
        list[1] = nullptr;
        list[2] = static_cast<char*>(xmlt_xcalloc(1, 1));
        slot = long(targets.filed);
        doc->pis = append_outer(doc->pis, targets.filed, list);
        targets.sync(doc->pis, 1);
    }
    char** list = doc->pis[slot];
    size_t k = targets.end[size_t(slot)] - 1; // instruction texts
    list = static_cast<char**>(xmlt_xrealloc(list, (k + 4) * sizeof(char*)));
    char* marks = static_cast<char*>(xmlt_xrealloc(list[k + 2], k + 2));
    marks[k] = doc->root.name ? '>' : '<';
    marks[k + 1] = '\0';
    list[k + 1] = txt;
    list[k + 2] = nullptr;
    list[k + 3] = marks;
    targets.end[size_t(slot)] = k + 2;
    doc->pis[slot] = list;
}

void xmlt_proc_inst(xmlt_doc* doc, char* s, size_t len) {
    xmlt_proc_inst_x(doc, s, len, nullptr);
}

} // extern "C"
