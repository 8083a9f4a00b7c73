// The in-place parser and its file front ends.
#include "xmlt/xmlt.h"
#include "xmlt_internal.h"

#include "entity_index.h"
#include "node_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#elif defined(__ARM_NEON)
#include <arm_neon.h>
#endif

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace {

// The scanners below and the parser's steps per element sit in the
// innermost loops: inlined whatever the compiler's size estimate says (one
// step more or less inlined moved the speed of a whole parse by a tenth).
#define XMLT_HOT [[gnu::always_inline]] inline

// Character classes, one bit each.
enum : unsigned char {
    C_SEP = 1,       // tab, CR, LF, space
    C_SPACE = 2,     // C-locale white space: the separators, VT, FF
    C_TAGEND = 4,    // ends a start-tag name: separator, "/", ">", NUL
    C_ATTREND = 8,   // ends an attribute name: separator, "=", "/", ">", NUL
    C_CLOSEEND = 16, // ends an end-tag name: separator, ">", NUL
    C_START = 32,    // may start a tag name: letters, ":", "_"
    C_TEXT = 64,     // needs decoding in text, or ends it: "&", CR, "<", NUL
    C_VALUE = 128,   // needs decoding in a value of mode " ": "&", CR, LF, tab, VT, FF
};

constexpr std::array<unsigned char, 256> make_classes() {
    std::array<unsigned char, 256> t{};
    for (unsigned char c : {'\t', '\r', '\n', ' '})
        t[c] |= C_SEP | C_SPACE | C_TAGEND | C_ATTREND | C_CLOSEEND;
    t['\v'] |= C_SPACE;
    t['\f'] |= C_SPACE;
    t[0] |= C_TAGEND | C_ATTREND | C_CLOSEEND;
    t['/'] |= C_TAGEND | C_ATTREND;
    t['>'] |= C_TAGEND | C_ATTREND | C_CLOSEEND;
    t['='] |= C_ATTREND;
    for (int c = 'a'; c <= 'z'; ++c)
        t[c] |= C_START;
    for (int c = 'A'; c <= 'Z'; ++c)
        t[c] |= C_START;
    t[':'] |= C_START;
    t['_'] |= C_START;
    for (unsigned char c : {'&', '\r', '<', '\0'})
        t[c] |= C_TEXT;
    for (unsigned char c : {'&', '\r', '\n', '\t', '\v', '\f'})
        t[c] |= C_VALUE;
    return t;
}

constexpr auto cls = make_classes();

inline bool is(char c, unsigned char k) {
    return cls[static_cast<unsigned char>(c)] & k;
}

char* skip(char* p, unsigned char k) {
    while (is(*p, k))
        ++p;
    return p;
}

// Texts and values are scanned 16 bytes at a time where the text has 16
// more bytes (SSE2 on x86-64, NEON on AArch64), byte by byte elsewhere; the
// same pass tells whether they need decoding. Past `short_scan` bytes a
// text is handed to strchr and left to the decoder to judge.
constexpr int short_scan = 32;

// Names are mostly short, and for them the latency of a vector step costs
// more than it saves: their first short_name bytes are looked at one by
// one (a fifth of the parse time of the bench's map extract). Texts and
// values were measured to lose by the same.
constexpr int short_name = 16;

#if defined(__SSE2__) || defined(__ARM_NEON)
#define XMLT_VECTOR_SCAN 1

// One bit per byte (x86) or four (NEON) of the bytes that equal any of the
// given kinds; bit_shift turns a bit position into a byte index.
struct Masks {
    uint64_t stop;  // the byte that ends the scan: '<' or the quote
    uint64_t nul;   // NUL
    uint64_t dirty; // needs decoding
};

#if defined(__SSE2__)
constexpr int bit_shift = 0;

inline uint64_t bits(__m128i m) {
    return uint32_t(_mm_movemask_epi8(m));
}

// Text: stop at '<'; '&' and CR need decoding.
inline Masks text_masks(const char* p) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    return {bits(_mm_cmpeq_epi8(v, _mm_set1_epi8('<'))),
            bits(_mm_cmpeq_epi8(v, _mm_setzero_si128())),
            bits(_mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('&')),
                              _mm_cmpeq_epi8(v, _mm_set1_epi8('\r'))))};
}

// Value: stop at the quote; '&' and tab, LF, VT, FF, CR (9 to 13) need
// decoding in mode " ".
inline Masks value_masks(const char* p, char quote) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // (c - 9) < 5, unsigned: bias to signed and compare.
    __m128i w = _mm_sub_epi8(_mm_sub_epi8(v, _mm_set1_epi8(9)), _mm_set1_epi8(char(0x80)));
    __m128i ws = _mm_cmplt_epi8(w, _mm_set1_epi8(char(0x80 + 5)));
    return {bits(_mm_cmpeq_epi8(v, _mm_set1_epi8(quote))),
            bits(_mm_cmpeq_epi8(v, _mm_setzero_si128())),
            bits(_mm_or_si128(ws, _mm_cmpeq_epi8(v, _mm_set1_epi8('&'))))};
}
#else
constexpr int bit_shift = 2;

inline uint64_t bits(uint8x16_t m) {
    // Four bits per byte: narrow each 16-bit lane by 4.
    uint8x8_t n = vshrn_n_u16(vreinterpretq_u16_u8(m), 4);
    return vget_lane_u64(vreinterpret_u64_u8(n), 0);
}

inline Masks text_masks(const char* p) {
    uint8x16_t v = vld1q_u8(reinterpret_cast<const uint8_t*>(p));
    return {bits(vceqq_u8(v, vdupq_n_u8('<'))), bits(vceqq_u8(v, vdupq_n_u8(0))),
            bits(vorrq_u8(vceqq_u8(v, vdupq_n_u8('&')), vceqq_u8(v, vdupq_n_u8('\r'))))};
}

inline Masks value_masks(const char* p, char quote) {
    uint8x16_t v = vld1q_u8(reinterpret_cast<const uint8_t*>(p));
    uint8x16_t ws = vcltq_u8(vsubq_u8(v, vdupq_n_u8(9)), vdupq_n_u8(5));
    return {bits(vceqq_u8(v, vdupq_n_u8(uint8_t(quote)))), bits(vceqq_u8(v, vdupq_n_u8(0))),
            bits(vorrq_u8(ws, vceqq_u8(v, vdupq_n_u8('&'))))};
}
#endif

// Scans 16-byte steps while they fit before limit. Returns the stop byte,
// null at a NUL, or the position to go on from byte by byte; *found tells
// which, *dirty collects what needs decoding before the stop.
template <class M>
inline char* vector_scan(char* p, const char* limit, int steps, M masks, bool* found, bool* dirty) {
    *found = false;
    for (int i = 0; i < steps && limit - p >= 16; ++i, p += 16) {
        Masks m = masks(p);
        uint64_t end = m.stop | m.nul;
        if (!end) {
            *dirty |= m.dirty != 0;
            continue;
        }
        uint64_t first = end & (~end + 1); // lowest set bit
        *dirty |= (m.dirty & (first - 1)) != 0;
        *found = true;
        if (m.nul & first)
            return nullptr;
        return p + (__builtin_ctzll(end) >> bit_shift);
    }
    return p;
}
#endif

// The "<" that ends character data at p, or null at the end of the text;
// *plain is set when the data needs no decoding. limit: the end of the
// readable text.
XMLT_HOT char* text_end(char* p, const char* limit, bool* plain) {
    bool dirty = false;
#ifdef XMLT_VECTOR_SCAN
    bool found;
    char* r = vector_scan(p, limit, short_scan / 16, text_masks, &found, &dirty);
    if (found || !r) {
        *plain = !dirty;
        return r;
    }
    if (r - p >= short_scan) {
        *plain = false;
        return std::strchr(r, '<');
    }
    p = r;
#else
    (void)limit;
#endif
    for (int i = 0; i < short_scan; ++i, ++p) {
        if (is(*p, C_TEXT)) {
            if (*p == '<') {
                *plain = !dirty;
                return p;
            }
            if (!*p)
                return nullptr;
            dirty = true;
        }
    }
    *plain = false;
    return std::strchr(p, '<');
}

// The closing quote of a value starting at p, or null; *plain is set when
// the value needs no decoding in mode " ".
XMLT_HOT char* value_end(char* p, char quote, const char* limit, bool* plain) {
    bool dirty = false;
#ifdef XMLT_VECTOR_SCAN
    bool found;
    char* r = vector_scan(
        p, limit, short_scan / 16, [quote](const char* c) { return value_masks(c, quote); }, &found,
        &dirty);
    if (found || !r) {
        *plain = !dirty;
        return r;
    }
    if (r - p >= short_scan) {
        *plain = false;
        return std::strchr(r, quote);
    }
    p = r;
#else
    (void)limit;
#endif
    for (int i = 0; i < short_scan; ++i, ++p) {
        if (*p == quote) {
            *plain = !dirty;
            return p;
        }
        if (!*p)
            return nullptr;
        dirty |= is(*p, C_VALUE);
    }
    *plain = false;
    return std::strchr(p, quote);
}

char* scan_to(char* p, unsigned char k) {
    while (!is(*p, k))
        ++p;
    return p;
}

// The end of a tag or attribute name at p: the first character of class k
// (C_TAGEND or C_ATTREND). Every such character is a control character, a
// space, "/", ">" or (k == C_ATTREND) "="; past the first short_name bytes
// (read one by one) a vector step finds the first candidate and the table
// decides.
XMLT_HOT char* name_end(char* p, const char* limit, unsigned char k) {
#ifdef XMLT_VECTOR_SCAN
    // The NUL at the end of the text is of class k: no read past it. Four
    // bytes a round, with no count per byte.
    for (int i = 0; i < short_name; i += 4, p += 4) {
        if (is(p[0], k))
            return p;
        if (is(p[1], k))
            return p + 1;
        if (is(p[2], k))
            return p + 2;
        if (is(p[3], k))
            return p + 3;
    }
    const char third = k == C_ATTREND ? '=' : '>';
    while (limit - p >= 16) {
#if defined(__SSE2__)
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        // c <= 0x20, unsigned: max(c, 0x20) == 0x20.
        __m128i low = _mm_cmpeq_epi8(_mm_max_epu8(v, _mm_set1_epi8(0x20)), _mm_set1_epi8(0x20));
        uint64_t m = bits(_mm_or_si128(_mm_or_si128(low, _mm_cmpeq_epi8(v, _mm_set1_epi8('/'))),
                                       _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('>')),
                                                    _mm_cmpeq_epi8(v, _mm_set1_epi8(third)))));
#else
        uint8x16_t v = vld1q_u8(reinterpret_cast<const uint8_t*>(p));
        uint64_t m = bits(vorrq_u8(
            vorrq_u8(vcleq_u8(v, vdupq_n_u8(0x20)), vceqq_u8(v, vdupq_n_u8('/'))),
            vorrq_u8(vceqq_u8(v, vdupq_n_u8('>')), vceqq_u8(v, vdupq_n_u8(uint8_t(third))))));
#endif
        while (m) {
            char* c = p + (__builtin_ctzll(m) >> bit_shift);
            if (is(*c, k))
                return c;
            m &= m - 1;
#if !defined(__SSE2__)
            m &= m - 1; // four bits a byte
            m &= m - 1;
            m &= m - 1;
#endif
        }
        p += 16;
    }
#else
    (void)limit;
#endif
    return scan_to(p, k);
}

// Equal bytes over n, for the short names of a document: eight bytes at a
// time, the last word overlapping the one before; shorter names in two
// overlapping halves. Nothing outside [a, a + n) and [b, b + n) is read.
inline uint64_t load8(const char* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}

inline uint32_t load4(const char* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

inline bool same_name(const char* a, const char* b, size_t n) {
    if (n >= 8) {
        for (size_t i = 0; i + 8 < n; i += 8)
            if (load8(a + i) != load8(b + i))
                return false;
        return load8(a + n - 8) == load8(b + n - 8);
    }
    if (n >= 4)
        return load4(a) == load4(b) && load4(a + n - 4) == load4(b + n - 4);
    for (size_t i = 0; i < n; ++i)
        if (a[i] != b[i])
            return false;
    return true;
}

// Copies n bytes and a NUL behind them: short texts (mostly the white space
// between elements) without a library call.
inline void copy_text(char* to, const char* from, size_t n) {
    if (n >= 8 && n <= 16) {
        uint64_t head = load8(from), tail = load8(from + n - 8);
        std::memcpy(to, &head, 8);
        std::memcpy(to + n - 8, &tail, 8);
    } else if (n >= 4 && n < 8) {
        uint32_t head = load4(from), tail = load4(from + n - 4);
        std::memcpy(to, &head, 4);
        std::memcpy(to + n - 4, &tail, 4);
    } else if (n && n < 4) {
        char a = from[0], b = from[n / 2], c = from[n - 1];
        to[0] = a;
        to[n / 2] = b;
        to[n - 1] = c;
    } else {
        std::memcpy(to, from, n);
    }
    to[n] = '\0';
}

// The decoding mode of an attribute: its declared type's marker, else " ".
char attr_mode(char** defs, const char* name) {
    if (defs)
        for (size_t i = 1; defs[i]; i += 3)
            if (std::strcmp(defs[i], name) == 0)
                return defs[i + 2][0];
    return ' ';
}

// Per open element: where its chains end, so that appending a child costs
// no walk along them, and how long its text is.
struct Frame {
    xmlt_t last = nullptr;     // last child in document order
    xmlt_t sib_tail = nullptr; // last head of the sibling chain
    size_t txt_len = 0;        // length of the element's txt, pieces not yet joined included
    size_t txt_cap = 0;        // its heap capacity when the parser grew it
    size_t pieces = 0;         // first entry of this element's pieces not yet joined
    size_t joined = 0;         // with pieces not yet joined: the length of txt without them
    size_t names = 0;          // first entry of this element's names
    size_t last_name = 0;      // entry of the last child's name
    size_t name_len = 0;       // length of the element's own name
    uint64_t name_bits = 0;    // name_bit of every name among its children
    std::unordered_map<std::string_view, size_t>* index = nullptr; // many names
};

// Plain character data that an element's txt still has to take: the
// pieces after its first one are joined when the element closes (or when
// many have gathered), in one string of the final length. They stay in the
// document text meanwhile, which nothing writes before the join.
struct Piece {
    const char* at;
    size_t len;
};

// Pieces gathered before an element's text is joined: enough for the white
// space between the children of a usual element, few enough that a long
// list of children never holds much.
constexpr size_t pieces_most = 64;

// The last node of a name among the innermost element's children.
struct NameTail {
    const char* name;
    size_t len;
    xmlt_t tail;
};

constexpr size_t index_from = 16; // distinct names before hashing them

// One of 64 bits for a name of len characters (never 0: a parse reads no
// empty names): a child whose bit is not among its elder siblings' has a
// name of its own, known without comparing it with theirs (mostly so for
// the distinct names of a configuration's settings).
inline uint64_t name_bit(const char* name, size_t len) {
    auto first = static_cast<unsigned char>(name[0]);
    auto last = static_cast<unsigned char>(name[len - 1]);
    return uint64_t(1) << ((len * 7 + first + last * 3) & 63);
}

// Working storage of the parser, kept per thread from one parse to the next
// so that a small document costs no allocations beyond its own tree.
struct Scratch {
    std::vector<Frame> frames;
    std::vector<NameTail> names;
    std::vector<Piece> pieces;
    // The tag being read: name, value pairs and one mark each, in room for
    // marks.size() attributes that is only ever grown.
    std::vector<char*> attrs;
    std::vector<char> marks;
};

thread_local Scratch scratch;

// Capacity kept between parses; a deeper or wider document gives it back.
constexpr size_t scratch_keep = 4096;

// A stack on one of the scratch vectors, which always holds as many
// elements as it has room for: a push is a store and a count, with no
// element made, and the count is the size (no division by the element's
// size). The vector itself gives back what a deep or wide document took.
template <class T> class Stack {
  public:
    explicit Stack(std::vector<T>& store) : store_(store) {
        if (store_.size() < 16)
            store_.resize(16);
        at_ = store_.data();
        cap_ = store_.size();
    }
    ~Stack() {
        if (cap_ > scratch_keep)
            std::vector<T>().swap(store_);
    }
    Stack(const Stack&) = delete;
    Stack& operator=(const Stack&) = delete;

    size_t size() const { return n_; }
    T* data() { return at_; }
    T& operator[](size_t i) { return at_[i]; }
    T& back() { return at_[n_ - 1]; }
    void push_back(const T& v) {
        if (n_ == cap_)
            grow();
        at_[n_++] = v;
    }
    // A new last element, as it was left: the caller sets it.
    T& push() {
        if (n_ == cap_)
            grow();
        return at_[n_++];
    }
    void pop_back() { --n_; }
    void resize(size_t n) { n_ = n; } // never more than the size
    void clear() { n_ = 0; }

  private:
    [[gnu::noinline]] void grow() {
        store_.resize(2 * cap_);
        at_ = store_.data();
        cap_ = store_.size();
    }

    std::vector<T>& store_;
    T* at_;
    size_t n_ = 0, cap_;
};

struct Parser {
    xmlt_doc* doc;
    // False for one element operation of the interface (xmlt_open_tag and
    // the like) on a document outside any parse: the cursor's frame then
    // comes from the tree, children are linked by xmlt_insert, and records
    // and texts come from the heap.
    bool parsing;
    char last = 0; // the text's final character, borrowed for the NUL
    xmlt_expand budget{};
    // Records, lists and short joined texts in one storage, longer texts
    // in another: the records stay close together for the walks over the
    // tree, next to what those walks also read.
    xmlt_detail::NodeCarver records;
    xmlt_detail::NodeCarver texts;
    static constexpr size_t small_text = 128;
    // Made by the first internal subset or instruction: most documents
    // have neither.
    std::unique_ptr<xmlt_detail::DocIndex> index;
    Stack<Frame> frames{scratch.frames};
    Stack<NameTail> names{scratch.names};
    Stack<Piece> pieces{scratch.pieces};
    char** av = nullptr; // scratch.attrs
    char* mv = nullptr;  // scratch.marks
    size_t an = 0;       // attributes read so far
    size_t acap = 0;     // room in av and mv, in attributes (at least 16)


    Parser(xmlt_doc* d, bool parse) : doc(d), parsing(parse) {
        if (scratch.marks.empty()) {
            scratch.attrs.resize(2 * 16);
            scratch.marks.resize(16);
        }
        av = scratch.attrs.data();
        mv = scratch.marks.data();
        acap = scratch.marks.size();
        Frame f;
        if (xmlt_t c = parse ? nullptr : d->cursor) {
            f.txt_len = c->txt ? std::strlen(c->txt) : 0;
            f.name_len = c->name ? std::strlen(c->name) : 0;
        }
        frames.push_back(f);
    }
    ~Parser() {
        for (size_t i = 0; i < frames.size(); ++i)
            delete frames[i].index;
        if (scratch.marks.size() > scratch_keep) {
            std::vector<char*>().swap(scratch.attrs);
            std::vector<char>().swap(scratch.marks);
        }
    }
    Parser(const Parser&) = delete;
    Parser& operator=(const Parser&) = delete;

    // Expansion may grow with the input read so far, so that a bomb early
    // in a long document is stopped as early as in a short one.
    void allow(const char* upto) {
        budget.limit = xmlt_expand_limit(size_t(upto - doc->text_start));
    }

    xmlt_detail::DocIndex* doc_index() {
        if (!index)
            index = std::make_unique<xmlt_detail::DocIndex>();
        return index.get();
    }

    // The entity index, in step with the list, once there is one.
    const xmlt_detail::EntityIndex* entities() {
        if (!index)
            return nullptr;
        index->entities.sync(doc->entities);
        return &index->entities;
    }

    // The first per-tag default list for a tag, or null.
    char** defaults_for(const char* name) {
        if (!index) {
            for (char*** d = doc->attr_defaults; *d; ++d)
                if (std::strcmp((*d)[0], name) == 0)
                    return *d;
            return nullptr;
        }
        index->tags.sync(doc->attr_defaults, 3);
        long k = index->tags.find(name);
        return k < 0 ? nullptr : doc->attr_defaults[k];
    }

    // A joined text given up during the parse: a block one of this parse
    // only needs its count taken back.
    void release_text(char* t) {
        const xmlt_detail::BlockHead* b = xmlt_detail::block_of(t);
        const xmlt_detail::NodeStore* in = b ? b->store : nullptr;
        if (in && in == records.store())
            records.drop();
        else if (in && in == texts.store())
            texts.drop();
        else
            xmlt_detail::release_one(t);
    }

    xmlt_t fail(const char* at, const char* msg) { return xmlt_err(doc, at, "%s", msg); }

    // A new attribute of the tag being read, without a value so far.
    XMLT_HOT void add_attr(char* name) {
        if (an == acap) {
            scratch.attrs.resize(4 * an);
            scratch.marks.resize(2 * an);
            av = scratch.attrs.data();
            mv = scratch.marks.data();
            acap = scratch.marks.size();
        }
        av[2 * an] = name;
        av[2 * an + 1] = xmlt_empty_txt;
        mv[an] = XMLT_MARK_PLAIN;
        ++an;
    }

    void drop_attrs() {
        for (size_t k = 0; k < an; ++k)
            if (static_cast<unsigned char>(mv[k]) & XMLT_MARK_OWN_VALUE)
                std::free(av[2 * k + 1]);
        an = 0;
    }

    // The attributes read so far as an attribute list (or XMLT_NIL).
    XMLT_HOT char** take_attrs() {
        if (!an)
            return XMLT_NIL;
        size_t n = an;
        size_t list = (2 * n + 2) * sizeof(char*);
        char** a;
        if (n < 16) {
            // The usual few attributes, without library calls: the marks
            // in one 16-byte move (mv has room for 16, and the slot is
            // taken with 16 behind the list), the pairs in 16-byte moves.
            a = static_cast<char**>(records.take(list + 16));
            char* m = reinterpret_cast<char*>(a) + list;
            std::memcpy(m, mv, 16);
            m[n] = '\0';
            a[2 * n + 1] = m;
            for (size_t i = 0; i < n; ++i)
                std::memcpy(a + 2 * i, av + 2 * i, 2 * sizeof(char*));
            a[2 * n] = nullptr;
            an = 0;
            return a;
        }
        if (xmlt_detail::fits_block(list + n + 1)) {
            // The marks share the list's slot.
            a = static_cast<char**>(records.take(list + n + 1));
            a[2 * n + 1] = reinterpret_cast<char*>(a) + list;
            std::memcpy(a[2 * n + 1], mv, n);
            a[2 * n + 1][n] = '\0';
        } else {
            a = static_cast<char**>(xmlt_xmalloc(list));
            a[2 * n + 1] = xmlt_xstrndup(mv, n);
        }
        std::memcpy(a, av, 2 * n * sizeof(char*));
        a[2 * n] = nullptr;
        an = 0;
        return a;
    }

    // Links a new last child under the cursor: what xmlt_insert does for an
    // offset at the end of the text, without walking the chains.
    XMLT_HOT void append(xmlt_t parent, xmlt_t x, size_t len) {
        Frame& f = frames.back();
        x->parent = parent;
        x->off = f.txt_len;
        if (!f.last) {
            parent->child = x;
            f.last = f.sib_tail = x;
            f.last_name = names.size();
            f.name_bits = name_bit(x->name, len);
            names.push_back({x->name, len, x});
            return;
        }
        xmlt_t prev = f.last;
        prev->ordered = x;
        f.last = x;
        if (names[f.last_name].len == len && same_name(prev->name, x->name, len)) {
            prev->next = x;
            names[f.last_name].tail = x;
            return;
        }
        uint64_t bit = name_bit(x->name, len);
        if ((f.name_bits & bit) || f.index || names.size() - f.names >= index_from) {
            append_other(f, x, len);
            return;
        }
        new_head(f, x, len, bit); // a name none of the few elder siblings has
    }

    // Links x as the head of a name of its own among the innermost
    // element's children; bit: its name_bit.
    XMLT_HOT void new_head(Frame& f, xmlt_t x, size_t len, uint64_t bit) {
        f.sib_tail->sibling = x;
        f.sib_tail = x;
        f.name_bits |= bit;
        f.last_name = names.size();
        names.push_back({x->name, len, x});
    }

    // append for a child whose name differs from its elder sibling's: the
    // rest of the name chains, apart so that the usual cases above stay
    // small where they are inlined.
    [[gnu::noinline]] void append_other(Frame& f, xmlt_t x, size_t len) {
        size_t found = SIZE_MAX;
        size_t count = names.size() - f.names;
        uint64_t bit = name_bit(x->name, len);
        if (f.index) {
            auto it = f.index->find(std::string_view(x->name, len));
            if (it != f.index->end())
                found = it->second;
        } else if (f.name_bits & bit) {
            const NameTail* n = names.data();
            for (size_t i = f.names, e = names.size(); i < e; ++i)
                if (n[i].len == len && same_name(n[i].name, x->name, len)) {
                    found = i;
                    break;
                }
        }
        if (found != SIZE_MAX) {
            names[found].tail->next = x;
            names[found].tail = x;
            f.last_name = found;
            return;
        }
        new_head(f, x, len, bit);
        if (f.index) {
            f.index->emplace(std::string_view(x->name, len), names.size() - 1);
        } else if (count + 1 > index_from) {
            f.index = new std::unordered_map<std::string_view, size_t>();
            for (size_t i = f.names; i < names.size(); ++i)
                f.index->emplace(std::string_view(names[i].name, names[i].len), i);
        }
    }

    // Opens an element at the cursor: the unnamed root takes the name (the
    // result is then null), any other element gets a new last child.
    XMLT_HOT xmlt_t open(char* name, size_t len, char** attr) {
        xmlt_t c = doc->cursor;
        if (!c)
            return nullptr; // only outside a parse, which checks first
        if (!c->name) {
            c->name = name;
            c->attr = attr;
            frames.back().name_len = len;
            return nullptr;
        }
        xmlt_t x;
        if (parsing) {
            x = records.take_node();
            x->name = name;
            x->txt = xmlt_empty_txt;
            x->next = x->sibling = x->ordered = x->child = nullptr;
            x->flags = 0;
            append(c, x, len);
        } else {
            x = static_cast<xmlt_t>(xmlt_xcalloc(1, sizeof(struct xmlt)));
            x->name = name;
            x->txt = xmlt_empty_txt;
            xmlt_insert(x, c, frames.back().txt_len);
        }
        x->attr = attr;
        doc->cursor = x;
        size_t at_name = names.size(), at_piece = pieces.size();
        // Field by field: a compiler turns a whole-record clear into a
        // string instruction, whose start-up alone costs more than these
        // stores together.
        Frame& f = frames.push();
        f.last = f.sib_tail = nullptr;
        f.txt_len = f.txt_cap = 0;
        f.pieces = at_piece;
        f.joined = 0;
        f.names = at_name;
        f.last_name = 0;
        f.name_len = len;
        f.name_bits = 0;
        f.index = nullptr;
        return x;
    }

    // Ends the innermost element. A joined text keeps its spare room: giving
    // it back would cost a call per element and fragment the heap.
    XMLT_HOT void close_frame() {
        Frame& f = frames.back();
        xmlt_t c = doc->cursor;
        if (f.pieces != pieces.size())
            join(f, c, true);
        doc->cursor = c->parent;
        if (frames.size() == 1)
            return; // the root's frame stays
        delete f.index;
        names.resize(f.names);
        frames.pop_back();
    }

    // Closes the innermost element when name (len characters at s) names
    // it; false otherwise.
    bool close(const char* s, size_t len) {
        xmlt_t c = doc->cursor;
        if (!c || !c->name || frames.back().name_len != len || !same_name(c->name, s, len))
            return false;
        close_frame();
        return true;
    }

    // close, recording the mismatch at `at` when it fails.
    bool close_tag(const char* s, size_t len, const char* at) {
        if (close(s, len))
            return true;
        xmlt_err(doc, at, "unexpected closing tag </%.*s>", int(len < XMLT_ERRL ? len : XMLT_ERRL),
                 s);
        return false;
    }

    // Decoded character data for the innermost element; false when the
    // expansion limit was hit.
    bool content(char* t, size_t len, char mode, bool plain = false) {
        xmlt_t c = doc->cursor;
        if (!c || !c->name || !len)
            return true;
        Frame& f = frames.back();
        if (f.pieces != pieces.size())
            join(f, c, false);
        t[len] = '\0';
        char* d = t;
        if (!plain) {
            if (parsing)
                allow(t + len);
            else
                budget = {0, xmlt_expand_limit(len), 0}; // as for xmlt_decode
            d = xmlt_detail::decode_into(t, &len, doc->entities, mode, &budget, entities(),
                                         parsing ? &texts : nullptr);
            // Outside a parse there is no error to report: the references
            // past the limit stay as written.
            if (budget.over && parsing) {
                if (d != t)
                    release_text(d);
                return false;
            }
        }
        if (f.txt_len == 0) {
            // An empty text may still be an owned string.
            if (c->flags & XMLT_OWN_TXT)
                release_text(c->txt);
            c->txt = d;
            f.txt_len = len;
            f.txt_cap = 0;
            if (d != t)
                c->flags |= XMLT_OWN_TXT;
            else
                c->flags &= short(~XMLT_OWN_TXT);
            return true;
        }
        size_t need = f.txt_len + len + 1;
        if (!(c->flags & XMLT_OWN_TXT) || f.txt_cap < need) {
            // Outside a parse nobody keeps the capacity: no spare room.
            size_t cap = parsing ? need + need / 2 : need;
            bool owned = c->flags & XMLT_OWN_TXT;
            char* n;
            if (parsing && xmlt_detail::fits_block(cap)) {
                cap = xmlt_detail::slot_for(cap); // the slot's room, all of it
                n = static_cast<char*>((cap <= small_text ? records : texts).take(cap));
                std::memcpy(n, c->txt, f.txt_len);
                if (owned)
                    release_text(c->txt);
            } else if (owned) {
                n = xmlt_detail::regrow_text(c->txt, f.txt_len, cap);
            } else {
                n = static_cast<char*>(xmlt_xmalloc(cap));
                std::memcpy(n, c->txt, f.txt_len);
            }
            c->txt = n;
            f.txt_cap = cap;
            c->flags |= XMLT_OWN_TXT;
        }
        std::memcpy(c->txt + f.txt_len, d, len + 1);
        f.txt_len += len;
        if (d != t)
            release_text(d);
        return true;
    }

    // Character data of the document at t: content() for mode "&", with the
    // first plain text of an element taken where it stands and a later one
    // appended here while the joined text has room.
    XMLT_HOT bool text(char* t, size_t len, bool plain) {
        xmlt_t c = doc->cursor;
        Frame& f = frames.back();
        if (!plain || !c || !c->name)
            return content(t, len, '&', plain);
        if (!f.txt_len) {
            if (c->flags & XMLT_OWN_TXT)
                return content(t, len, '&', plain);
            t[len] = '\0';
            c->txt = t;
            f.txt_cap = 0;
        } else {
            if (pieces.size() == f.pieces)
                f.joined = f.txt_len;
            pieces.push_back({t, len});
            if (pieces.size() - f.pieces >= pieces_most) {
                f.txt_len += len;
                join(f, c, false);
                return true;
            }
        }
        f.txt_len += len;
        return true;
    }

    // Appends the element's gathered pieces to its txt: in room of the
    // final size when it closes, else with room to spare for more.
    [[gnu::noinline]] void join(Frame& f, xmlt_t c, bool closing) {
        const Piece* from = pieces.data() + f.pieces;
        const Piece* to_end = pieces.data() + pieces.size();
        size_t have = f.joined;
        // Room for 15 more: each piece is copied in 16 bytes.
        size_t need = f.txt_len + 1;
        if (!(c->flags & XMLT_OWN_TXT) || f.txt_cap < need + 15) {
            size_t cap = (closing ? need : need + need / 2) + 15;
            bool owned = c->flags & XMLT_OWN_TXT;
            char* n;
            if (xmlt_detail::fits_block(cap)) {
                cap = xmlt_detail::slot_for(cap); // the slot's room, all of it
                n = static_cast<char*>((cap <= small_text ? records : texts).take(cap));
                if (have <= 16)
                    copy_text(n, c->txt, have); // mostly one piece of white space
                else
                    std::memcpy(n, c->txt, have);
                if (owned)
                    release_text(c->txt);
            } else if (owned) {
                n = xmlt_detail::regrow_text(c->txt, have, cap);
            } else {
                n = static_cast<char*>(xmlt_xmalloc(cap));
                std::memcpy(n, c->txt, have);
            }
            c->txt = n;
            f.txt_cap = cap;
            c->flags |= XMLT_OWN_TXT;
        }
        // A piece (mostly a line end and indentation) and what follows it
        // in the text, 16 bytes in one move where they lie within it; the
        // next piece then overwrites what came along.
        char* to = c->txt + have;
        const char* limit = doc->text_end;
        for (const Piece* p = from; p != to_end; ++p) {
            if (p->len <= 16 && limit - p->at >= 16)
                std::memcpy(to, p->at, 16);
            else
                std::memcpy(to, p->at, p->len);
            to += p->len;
        }
        *to = '\0';
        pieces.resize(f.pieces);
    }

    // Joins the texts of the elements still open (a parse that stopped
    // early): the tree then holds all the text read.
    void join_open() {
        xmlt_t c = doc->cursor;
        for (size_t i = frames.size(); i-- > 0 && c; c = c->parent)
            if (frames[i].pieces != pieces.size())
                join(frames[i], c, true);
    }

    xmlt_t parse(char* s, size_t n);
    char* start_tag(char* pos, bool& stop);
    char* attribute(char* q, char** defs, const char* pos);
    char* end_tag(char* pos, bool& stop);
    char* doctype(char* lt, bool& stop);
    char* markup(char* lt, bool& stop);
};

// One attribute at q of the tag whose name is at pos: where the next one
// may start, or null after recording an error.
XMLT_HOT char* Parser::attribute(char* q, char** defs, const char* pos) {
    char* name = q;
    add_attr(name);
    q = name_end(q, doc->text_end, C_ATTREND);
    if (*q != '=' && !is(*q, C_SEP))
        return q; // a name alone
    if (q[0] == '=' && (q[1] == '"' || q[1] == '\'')) {
        *q++ = '\0'; // name="value", the usual spelling
    } else {
        *q++ = '\0';
        while (*q == '=' || is(*q, C_SEP))
            ++q;
        if (*q != '"' && *q != '\'')
            return q;
    }
    char quote = *q;
    char* v = q + 1;
    bool plain;
    char* e = value_end(v, quote, doc->text_end, &plain);
    if (!e) {
        drop_attrs();
        xmlt_err(doc, pos, "missing %c", quote);
        return nullptr;
    }
    *e = '\0';
    av[2 * an - 1] = v;
    char mode = defs ? attr_mode(defs, name) : ' ';
    if (!plain || mode != ' ') {
        size_t vlen = size_t(e - v);
        allow(e);
        char* d = xmlt_decode_x(v, &vlen, doc->entities, mode, &budget, entities());
        if (d != v)
            mv[an - 1] = char(XMLT_MARK_OWN_VALUE);
        av[2 * an - 1] = d;
        if (budget.over) {
            drop_attrs();
            fail(v, XMLT_EXPAND_ERR);
            return nullptr;
        }
    }
    if (e[1] == ' ' && !is(e[2], C_SPACE))
        return e + 2; // one space before the next attribute
    return skip(e + 1, C_SPACE);
}

XMLT_HOT char* Parser::start_tag(char* pos, bool& stop) {
    stop = true;
    if (!doc->cursor) {
        fail(pos, "markup outside of root element");
        return nullptr;
    }
    char* q = name_end(pos, doc->text_end, C_TAGEND);
    size_t name_len = size_t(q - pos);
    while (is(*q, C_SPACE))
        *q++ = '\0';
    char** defs = nullptr;
    if (*q != '/' && *q != '>' && *q)
        defs = defaults_for(pos);
    while (*q != '/' && *q != '>' && *q)
        if (!(q = attribute(q, defs, pos)))
            return nullptr;

    // The ">" becomes the name's NUL once the item is done; "/>" closes
    // the element at once; the text may end on a borrowed ">".
    bool empty = *q == '/';
    if (empty)
        *q++ = '\0';
    if (*q != '>' && !(*q == '\0' && last == '>')) {
        drop_attrs();
        fail(pos, "missing >");
        return nullptr;
    }
    open(pos, name_len, take_attrs());
    if (empty)
        close_frame();
    stop = false;
    return q;
}

XMLT_HOT char* Parser::end_tag(char* pos, bool& stop) {
    stop = true;
    // Mostly the name of the open element: compared straight away.
    xmlt_t c = doc->cursor;
    size_t n = frames.back().name_len;
    bool open_one = c && c->name && size_t(doc->text_end - pos) > n &&
                    same_name(pos, c->name, n) && is(pos[n], C_CLOSEEND);
    char* ne = open_one ? pos + n : scan_to(pos, C_CLOSEEND);
    if (*ne == '\0' && last != '>') {
        fail(pos, "missing >");
        return nullptr;
    }
    if (open_one)
        close_frame();
    else if (!close_tag(pos, size_t(ne - pos), ne))
        return nullptr;
    stop = false;
    if (*ne == '>' || *ne == '\0')
        return ne;
    *ne = '\0';
    return skip(ne + 1, C_SEP);
}

char* Parser::doctype(char* lt, bool& stop) {
    stop = true;
    char* q = lt + 1;
    char* sub = nullptr;
    for (;;) {
        q = std::strpbrk(q, "[]>");
        if (!q) {
            char* end = lt + 1 + std::strlen(lt + 1); // text before lt may have ended at it
            if (last != '>') {
                fail(lt + 1, "unclosed <!DOCTYPE");
                return nullptr;
            }
            if (sub && !xmlt_internal_dtd_x(doc, sub, size_t(end - sub), &budget, doc_index()))
                return nullptr;
            stop = false;
            return end;
        }
        if (*q == '>' && !sub) {
            stop = false;
            return q;
        }
        if (*q == '[' && !sub) {
            sub = q + 1;
        } else if (*q == ']' && sub) {
            char* r = skip(q + 1, C_SEP);
            if (*r == '>') {
                if (!xmlt_internal_dtd_x(doc, sub, size_t(q - sub), &budget, doc_index()))
                    return nullptr;
                stop = false;
                return q + 1;
            }
        }
        ++q;
    }
}

// Any other item at lt: a comment, a CDATA section, the document type
// declaration or a processing instruction; q as for start_tag.
char* Parser::markup(char* lt, bool& stop) {
    stop = true;
    char* item = lt + 1;
    char c = lt[1];
    if (c == '!' && std::strncmp(lt + 2, "--", 2) == 0) {
        // The first "--" (strstr's answer, for a fraction of its set-up).
        char* d = std::strchr(lt + 4, '-');
        while (d && d[1] != '-')
            d = std::strchr(d + 1, '-');
        if (!d || !(d[2] == '>' || (d[2] == '\0' && last == '>'))) {
            fail(item, "unclosed <!--");
            return nullptr;
        }
        stop = false;
        return d + 2;
    }
    if (c == '!' && std::strncmp(lt + 2, "[CDATA[", 7) == 0) {
        char* e = std::strstr(lt + 1, "]]>");
        if (!e) {
            fail(item, "unclosed <![CDATA[");
            return nullptr;
        }
        if (!content(lt + 9, size_t(e - (lt + 9)), 'c')) {
            fail(item, XMLT_EXPAND_ERR);
            return nullptr;
        }
        stop = false;
        return e + 2;
    }
    if (c == '!' && std::strncmp(lt + 2, "DOCTYPE", 7) == 0)
        return doctype(lt, stop);
    if (c != '?') {
        fail(lt + 1, "unexpected <");
        return nullptr;
    }
    char* e = lt + 2;
    while ((e = std::strchr(e, '?')) && e[1] != '>' && e[1] != '\0')
        ++e;
    if (!e || (e[1] == '\0' && last != '>')) {
        fail(item, "unclosed <?");
        return nullptr;
    }
    // The XML declaration is recorded nowhere: it needs no index.
    bool decl = std::strncmp(lt + 2, "xml", 3) == 0 && (is(lt[5], C_SEP) || lt + 5 == e);
    xmlt_proc_inst_x(doc, lt + 2, size_t(e - (lt + 2)), decl ? index.get() : doc_index());
    stop = false;
    return e + 1;
}

xmlt_t Parser::parse(char* s, size_t n) {
    doc->source = s;
    if (!n)
        return fail(nullptr, "root tag missing");
    if (char* u = xmlt_str2utf8(&s, &n)) {
        doc->utf8_copy = u;
        if (!n)
            return fail(nullptr, "root tag missing");
    }
    doc->text_start = s;
    doc->text_end = s + n;
    last = s[n - 1];
    s[n - 1] = '\0';

    char* lt = std::strchr(s, '<');
    if (!lt)
        return fail(s + std::strlen(s), "root tag missing");

    char* item = lt + 1;
    for (;;) {
        // One item at lt; q ends on its closing character or the end.
        item = lt + 1;
        char* q = nullptr;
        bool stop = false;
        char c = lt[1];
        if (is(c, C_START)) {
            q = start_tag(lt + 1, stop);
        } else if (c == '/') {
            item = lt + 2;
            q = end_tag(lt + 2, stop);
        } else {
            q = markup(lt, stop);
        }
        if (stop)
            return &doc->root;

        if (*q == '\0')
            break;
        *q++ = '\0';
        if (*q == '<') {
            lt = q;
            continue;
        }
        if (*q == '\0')
            break;
        bool plain = true;
        // Mostly a line end and indentation, then markup: read here, short
        // of a vector step (a space or LF never needs decoding; the NUL at
        // the end stops the run).
        lt = q;
        if (*lt == '\n')
            ++lt;
        while (*lt == ' ')
            ++lt;
        if (*lt != '<')
            lt = text_end(q, doc->text_end, &plain);
        if (!lt)
            break; // trailing character data is dropped
        if (!text(q, size_t(lt - q), plain))
            return fail(q, XMLT_EXPAND_ERR);
    }

    xmlt_t c = doc->cursor;
    if (!c)
        return &doc->root;
    if (!c->name)
        return fail(item, "root tag missing");
    return xmlt_err(doc, item, "unclosed tag <%s>", c->name);
}

// Reads fd to its end into a heap buffer; null when memory runs out. size:
// what the file's status reports (0 when unknown), and then the file is
// read from its start, wherever the descriptor stands.
char* read_all(int fd, size_t size, size_t* len) {
    size_t cap = size ? size + 1 : 4096, n = 0; // + 1: room to see the end
    char* buf = static_cast<char*>(std::malloc(cap));
    if (!buf)
        return nullptr;
    for (;;) {
        if (n == cap) {
            cap *= 2;
            char* b = static_cast<char*>(std::realloc(buf, cap));
            if (!b) {
                std::free(buf);
                return nullptr;
            }
            buf = b;
        }
        ssize_t r = size ? pread(fd, buf + n, cap - n, off_t(n)) : read(fd, buf + n, cap - n);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            break;
        n += size_t(r);
    }
    *len = n;
    return buf;
}

} // namespace

extern "C" {

xmlt_t xmlt_parse_str(char* s, size_t len) {
    // The document record is the parse's first object: no allocation of
    // its own, and it goes with the rest when it is freed.
    Parser p(nullptr, true);
    p.doc = reinterpret_cast<xmlt_doc*>(xmlt_doc_make(p.records.take(xmlt_doc_size()), nullptr));
    xmlt_t x = p.parse(s, len);
    p.join_open();
    return x;
}

xmlt_t xmlt_parse_fd(int fd) {
    if (fd < 0)
        return nullptr;
    // The text is read into memory of the document's own, never mapped: the
    // tree points into it, and a mapped file that someone truncates or
    // rewrites in place while the document lives faults (SIGBUS) at the
    // next read of the tree. A failed status query leaves the size unknown:
    // the descriptor is then read to its end like a pipe.
    struct stat st;
    bool sized = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
    size_t n = 0;
    char* buf = read_all(fd, sized ? size_t(st.st_size) : 0, &n);
    if (!buf)
        return nullptr;
    xmlt_t x = xmlt_parse_str(buf, n);
    reinterpret_cast<xmlt_doc*>(x)->source_len = SIZE_MAX;
    return x;
}

xmlt_t xmlt_parse_file(const char* file) {
    int fd = open(file, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    xmlt_t x = xmlt_parse_fd(fd);
    close(fd);
    return x;
}

xmlt_t xmlt_parse_fp(FILE* fp) {
    // Grows geometrically rather than by 1024 bytes, so a long stream costs
    // no quadratic copying; the partial buffer is freed when memory runs out.
    size_t cap = 1024, n = 0;
    char* buf = static_cast<char*>(std::malloc(cap));
    if (!buf)
        return nullptr;
    for (;;) {
        size_t want = cap - n < 1024 ? cap - n : 1024;
        size_t got = std::fread(buf + n, 1, want, fp);
        n += got;
        if (got < want)
            break;
        if (n == cap) {
            char* b = static_cast<char*>(std::realloc(buf, cap * 2));
            if (!b) {
                std::free(buf);
                return nullptr;
            }
            buf = b;
            cap *= 2;
        }
    }
    xmlt_t x = xmlt_parse_str(buf, n);
    reinterpret_cast<xmlt_doc*>(x)->source_len = SIZE_MAX;
    return x;
}

xmlt_t xmlt_open_tag(xmlt_doc* doc, char* name, char** attr) {
    Parser p(doc, false);
    return p.open(name, name ? std::strlen(name) : 0, attr);
}

xmlt_t xmlt_close_tag(xmlt_doc* doc, char* name, char* s) {
    Parser p(doc, false);
    return p.close_tag(name, std::strlen(name), s) ? nullptr : &doc->root;
}

void xmlt_char_content(xmlt_doc* doc, char* s, size_t len, char t) {
    Parser p(doc, false);
    p.content(s, len, t);
}

} // extern "C"
