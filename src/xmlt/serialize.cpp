// Serialisation: a node tree back to XML text.
#include "xmlt/xmlt.h"
#include "xmlt_internal.h"

#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace {

// Escape classes of a source byte: 0 is copied as it is, anything else
// indexes kEscapes. The NUL never reaches the tables: the length is known.
struct Escape {
    const char* text;
    size_t len;
};
constexpr std::array<Escape, 10> kEscapes = {{{"", 0},
                                              {"&amp;", 5},
                                              {"&lt;", 4},
                                              {"&gt;", 4},
                                              {"&#xD;", 5},
                                              {"&quot;", 6},
                                              {"&#xA;", 5},
                                              {"&#x9;", 5},
                                              // Attribute values read back turn vertical
                                              // tab and form feed into spaces as they do
                                              // tab and line feed; as references they stay.
                                              {"&#xB;", 5},
                                              {"&#xC;", 5}}};

constexpr std::array<uint8_t, 256> make_classes(bool attr) {
    std::array<uint8_t, 256> c{};
    c['&'] = 1;
    c['<'] = 2;
    c['>'] = 3;
    c['\r'] = 4;
    if (attr) {
        c['"'] = 5;
        c['\n'] = 6;
        c['\t'] = 7;
        c['\v'] = 8;
        c['\f'] = 9;
    }
    return c;
}

constexpr std::array<uint8_t, 256> kTextClasses = make_classes(false);
constexpr std::array<uint8_t, 256> kAttrClasses = make_classes(true);

// Sixteen bytes at a time: most text needs no escape, and testing a block
// at once is far cheaper than sixteen table lookups. The compiler's generic
// vectors map onto the host's SIMD unit (or plain words without one).
typedef unsigned char Block __attribute__((vector_size(16)));
constexpr size_t kBlock = sizeof(Block);

template <bool Attr> bool block_may_need_escape(const unsigned char* p) {
    Block b;
    std::memcpy(&b, p, kBlock);
    auto hit = (b == '&') | (b == '<') | (b == '>');
    if constexpr (Attr)
        hit |= (b == '"') | (b < 0x0E); // tab to carriage return, and other controls
    else
        hit |= (b == '\r');
    uint64_t w[2];
    std::memcpy(w, &hit, sizeof w);
    return (w[0] | w[1]) != 0;
}

// A big output buffer is fresh memory that is about to be written from end
// to end; faulting it in by huge pages instead of small ones saves most of
// the cost of touching it. Only a hint: where unsupported nothing changes.
void advise_huge_pages(char* p, size_t n) {
#ifdef MADV_HUGEPAGE
    constexpr size_t kMin = size_t(4) << 20;
    if (n < kMin)
        return;
    const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    uintptr_t a = (reinterpret_cast<uintptr_t>(p) + page - 1) & ~(page - 1);
    uintptr_t b = (reinterpret_cast<uintptr_t>(p) + n) & ~(page - 1);
    if (b > a)
        madvise(reinterpret_cast<void*>(a), b - a, MADV_HUGEPAGE);
#else
    (void)p;
    (void)n;
#endif
}

// The output buffer. It grows geometrically (not by a fixed step) so that
// large documents are written in linear time; the text is the same either
// way. One byte beyond the length is always kept for the terminating NUL.
struct Writer {
    char* buf;
    size_t len;
    size_t cap;

    void grow(size_t extra) {
        size_t need = len + extra + 1;
        size_t n = cap < 1024 ? 1024 : cap;
        while (n < need)
            n = n > SIZE_MAX / 2 ? need : n * 2;
        buf = static_cast<char*>(xmlt_xrealloc(buf, n));
        cap = n;
        advise_huge_pages(buf, cap);
    }
    void room(size_t extra) {
        if (!buf || cap - len <= extra)
            grow(extra);
    }
    void put(const char* s, size_t n) {
        room(n);
        std::memcpy(buf + len, s, n);
        len += n;
    }
    void put(char c) {
        room(1);
        buf[len++] = c;
    }
    // Names are short: one pass that stops at the NUL beats measuring first.
    void put(const char* s) {
        for (;;) {
            room(16);
            char* d = buf + len;
            for (int k = 0; k < 16; ++k) {
                if (!(d[k] = s[k])) {
                    len += static_cast<size_t>(k);
                    return;
                }
            }
            len += 16;
            s += 16;
        }
    }
    void terminate() {
        room(0);
        buf[len] = '\0';
    }

    // Escapes at most n bytes of s (stopping at its NUL); returns how many
    // source bytes were taken.
    size_t escape(const char* s, size_t n, bool attr) {
        return attr ? escape_as<true>(s, n) : escape_as<false>(s, n);
    }

    template <bool Attr> size_t escape_as(const char* s, size_t n) {
        const size_t end = strnlen(s, n);
        const auto* p = reinterpret_cast<const unsigned char*>(s);
        const auto& cls = Attr ? kAttrClasses : kTextClasses;
        size_t i = 0;
        while (i < end) {
            // Room for the rest copied plainly; each escape renews it.
            room(end - i + kBlock);
            char* out = buf + len;
            // Copy while scanning, a block at a time, up to a block that may
            // hold a byte to escape; then byte by byte through that block.
            for (; i + kBlock <= end; i += kBlock, out += kBlock) {
                if (block_may_need_escape<Attr>(p + i))
                    break;
                std::memcpy(out, p + i, kBlock);
            }
            size_t stop = i + kBlock < end ? i + kBlock : end;
            for (; i < stop && cls[p[i]] == 0; ++i)
                *out++ = static_cast<char>(p[i]);
            len = static_cast<size_t>(out - buf);
            if (i < stop) {
                const Escape& e = kEscapes[cls[p[i]]];
                std::memcpy(buf + len, e.text, e.len);
                len += e.len;
                ++i;
            }
        }
        return end;
    }
};

// A Writer over a caller's buffer triple; finish() hands the state back.
struct BoundWriter : Writer {
    char** s;
    size_t* dlen;
    size_t* max;

    BoundWriter(char** s_, size_t* len_, size_t* max_)
        : Writer{*s_, *s_ ? *len_ : 0, *s_ ? *max_ : 0}, s(s_), dlen(len_), max(max_) {}
    char* finish() {
        terminate();
        *s = buf;
        *dlen = len;
        *max = cap;
        return buf;
    }
};

const char* text_of(const xmlt* x) {
    // A text set to null by an editor reads as empty rather than crashing.
    return x->txt ? x->txt : "";
}

const char* name_of(const xmlt* x) {
    return x->name ? x->name : "";
}

// A declared default whose name holds a character that ends an attribute
// name in a start tag cannot be written: it would break the tag.
bool readable_attr_name(const char* name) {
    return !std::strpbrk(name, "\t\n\r =/>");
}

// Names met so far among one element's attributes (or one tag's declared
// defaults), to write only the first of each. A short list is searched; a
// long one is hashed, since searching would make writing quadratic in it.
class NameSet {
  public:
    explicit NameSet(size_t expected) : hashed_(expected > kSearchLimit) {
        if (hashed_)
            set_.reserve(expected);
    }

    // True when name is new; it counts as met from now on.
    bool add(const char* name) {
        if (hashed_)
            return set_.insert(name).second;
        for (const char* m : small_)
            if (std::strcmp(m, name) == 0)
                return false;
        small_.push_back(name);
        return true;
    }
    bool has(const char* name) const {
        if (hashed_)
            return set_.count(name) != 0;
        for (const char* m : small_)
            if (std::strcmp(m, name) == 0)
                return true;
        return false;
    }

  private:
    static constexpr size_t kSearchLimit = 16;
    bool hashed_;
    std::vector<const char*> small_;
    std::unordered_set<std::string_view> set_;
};

void write_attr(Writer& w, const char* name, const char* value) {
    w.put(' ');
    w.put(name);
    w.put("=\"", 2);
    w.escape(value ? value : "", SIZE_MAX, true);
    w.put('"');
}

// Writes "<name" with the node's own attributes (first of each name only)
// and the declared defaults it lacks, then ">".
void write_start_tag(Writer& w, const xmlt* x, char*** defaults) {
    const char* name = name_of(x);
    w.put('<');
    w.put(name);

    char** a = x->attr ? x->attr : XMLT_NIL;
    char** d = nullptr;
    if (defaults && x->name)
        for (char*** t = defaults; *t && !d; ++t)
            if (std::strcmp((*t)[0], x->name) == 0)
                d = *t;
    if (!a[0] && !d) {
        w.put('>');
        return;
    }

    size_t count = 0;
    while (a[2 * count])
        ++count;
    NameSet own(count);
    for (size_t i = 0; i < count; ++i)
        if (own.add(a[2 * i]))
            write_attr(w, a[2 * i], a[2 * i + 1]);

    if (d) {
        size_t triples = 0;
        while (d[1 + 3 * triples])
            ++triples;
        NameSet declared(triples);
        for (size_t i = 1; d[i]; i += 3)
            if (declared.add(d[i]) && d[i + 1] && readable_attr_name(d[i]) && !own.has(d[i]))
                write_attr(w, d[i], d[i + 1]);
    }
    w.put('>');
}

void write_end_tag(Writer& w, const xmlt* x) {
    w.put("</", 2);
    w.put(name_of(x));
    w.put('>');
}

// Writes first and its document-order successors (only first when single),
// with the text of their parent around them from position start. The walk
// is iterative: each level keeps only its position in its parent's text, so
// nesting depth costs heap, never stack.
void write_chain(Writer& w, xmlt_t first, size_t start, char*** defaults, bool single) {
    const char* top_txt = (!single && first->parent) ? text_of(first->parent) : "";
    // A start beyond the parent's text would read past its end.
    start = strnlen(top_txt, start);
    const char* ptxt = top_txt;
    std::vector<size_t> starts; // the text position of each enclosing level
    xmlt_t node = first;
    for (;;) {
        // Text before the node; start then rests at its offset, or at the
        // end of a parent text shorter than that.
        size_t before = node->off > start ? node->off - start : 0;
        start += w.escape(ptxt + start, before, false);
        write_start_tag(w, node, defaults);
        if (node->child) {
            starts.push_back(start);
            ptxt = text_of(node);
            start = 0;
            node = node->child;
            continue;
        }
        w.escape(text_of(node), SIZE_MAX, false);
        for (;;) {
            write_end_tag(w, node);
            bool top = starts.empty();
            xmlt_t nx = (top && single) ? nullptr : node->ordered;
            if (nx) {
                node = nx;
                break;
            }
            w.escape(ptxt + start, SIZE_MAX, false);
            if (top)
                return;
            node = node->parent;
            start = starts.back();
            starts.pop_back();
            ptxt = starts.empty() ? top_txt : text_of(node->parent);
        }
    }
}

// Writes the instructions that stand on one side of the root: those marked
// skip are on the other side.
void write_pis(Writer& w, char*** pis, char skip, bool after) {
    if (!pis)
        return;
    for (char*** t = pis; *t; ++t) {
        char** list = *t;
        size_t k = 1;
        while (list[k])
            ++k;
        const char* marks = list[k + 1];
        for (size_t i = 1; i < k; ++i) {
            if (marks[i - 1] == skip)
                continue;
            if (after)
                w.put('\n');
            w.put("<?", 2);
            w.put(list[0]);
            if (list[i][0])
                w.put(' ');
            w.put(list[i]);
            w.put("?>", 2);
            if (!after)
                w.put('\n');
        }
    }
}

} // namespace

extern "C" {

char* xmlt_ampencode(const char* s, size_t len, char** dst, size_t* dlen, size_t* max, short a) {
    BoundWriter w(dst, dlen, max);
    w.escape(s, len, a != 0);
    return w.finish();
}

char* xmlt_toxml_r(xmlt_t xml, char** s, size_t* len, size_t* max, size_t start, char*** attr) {
    BoundWriter w(s, len, max);
    if (xml)
        write_chain(w, xml, start, attr, false);
    return w.finish();
}

char* xmlt_toxml(xmlt_t xml) {
    Writer w{nullptr, 0, 0};
    w.grow(1023);
    if (xml && xml->name) {
        // The tree is only read: the node is written alone by not following
        // its parent and successor links, rather than by clearing them.
        xmlt_doc* doc = xmlt_doc_of(xml);
        bool root = !xml->parent;
        // A whole parsed document is written back at about its own size:
        // room for that up front spares copying the growing buffer.
        if (root && doc->text_start && doc->text_end > doc->text_start) {
            size_t parsed = static_cast<size_t>(doc->text_end - doc->text_start);
            w.grow(parsed + parsed / 8);
        }
        if (root)
            write_pis(w, doc->pis, '>', false);
        write_chain(w, xml, 0, doc->attr_defaults, true);
        if (root)
            write_pis(w, doc->pis, '<', true);
    }
    w.terminate();
    return static_cast<char*>(xmlt_xrealloc(w.buf, w.len + 1));
}

} // extern "C"
