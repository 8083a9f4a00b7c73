// Text decoding (line ends, character and entity references, attribute white
// space) and UTF-16 to UTF-8 conversion.
#include "xmlt/xmlt.h"
#include "xmlt_internal.h"

#include "entity_index.h"
#include "node_store.h"

#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

// The characters that the five default replacements ("&#60;" ...) decode to.
constexpr char default_chars[5] = {'<', '>', '"', '\'', '&'};

constexpr bool is_space6(unsigned char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

int digit_value(unsigned char c, int base) {
    int v;
    if (c >= '0' && c <= '9')
        v = c - '0';
    else if (c >= 'a' && c <= 'f')
        v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
        v = c - 'A' + 10;
    else
        return -1;
    return v < base ? v : -1;
}

// Reads the character reference at p ("&#..."); returns its length through
// *len and the code point, or -1 when the reference stays as written: no
// digits, no ";" right after them, zero, negative, or 32 or more
// significant bits (no UTF-8 form reaches that far).
long char_ref(const char* p, size_t* len) {
    const char* q = p + 2;
    int base = 10;
    if (*q == 'x') {
        base = 16;
        ++q;
    }
    // The number is read the way strtoll reads it, in the C locale.
    while (is_space6(static_cast<unsigned char>(*q)))
        ++q;
    bool neg = false;
    if (*q == '+' || *q == '-')
        neg = *q++ == '-';
    if (base == 16 && q[0] == '0' && (q[1] == 'x' || q[1] == 'X') &&
        digit_value(static_cast<unsigned char>(q[2]), 16) >= 0)
        q += 2;
    uint64_t v = 0;
    bool big = false;
    int d;
    while ((d = digit_value(static_cast<unsigned char>(*q), base)) >= 0) {
        if (v > 0x7FFFFFFF)
            big = true;
        else
            v = v * uint64_t(base) + uint64_t(d);
        ++q;
    }
    if (*q != ';' || v == 0 || neg || big || v > 0x7FFFFFFF)
        return -1;
    *len = size_t(q + 1 - p);
    return long(v);
}

// Bytes that give decoding work to do, one bit per kind.
enum : unsigned char { K_AMP = 1, K_CR = 2, K_WS = 4, K_SP = 8, K_PCT = 16 };

constexpr std::array<unsigned char, 256> make_kinds() {
    std::array<unsigned char, 256> t{};
    t['&'] = K_AMP;
    t['\r'] = K_CR;
    t['\t'] = t['\n'] = t['\v'] = t['\f'] = K_WS;
    t[' '] = K_SP;
    t['%'] = K_PCT;
    return t;
}

constexpr auto kinds = make_kinds();

// True when decoding in mode t leaves the text as it is: the common case of
// short names, numbers and indentation, answered in one pass.
bool untouched(const char* s, size_t len, char t) {
    unsigned char m = K_CR;
    if (t == '&')
        m |= K_AMP;
    else if (t == ' ')
        m |= K_AMP | K_WS;
    else if (t == '*')
        m |= K_AMP | K_WS | K_SP;
    else if (t == '%')
        m |= K_AMP | K_PCT;
    for (size_t i = 0; i < len; ++i)
        if (kinds[static_cast<unsigned char>(s[i])] & m)
            return false;
    return true;
}

// CR LF becomes LF, every other CR becomes LF. Returns the new length.
size_t normalise_line_ends(char* s, size_t len) {
    char* r = static_cast<char*>(std::memchr(s, '\r', len));
    if (!r)
        return len;
    char* w = r;
    char* e = s + len;
    while (r < e) {
        char* cr = static_cast<char*>(std::memchr(r, '\r', size_t(e - r)));
        if (!cr)
            cr = e;
        if (w != r)
            std::memmove(w, r, size_t(cr - r));
        w += cr - r;
        r = cr;
        if (r < e) {
            *w++ = '\n';
            r += (r + 1 < e && r[1] == '\n') ? 2 : 1;
        }
    }
    *w = '\0';
    return size_t(w - s);
}

// Mode "*": no leading or trailing spaces, runs of spaces reduced to one.
size_t collapse_spaces(char* s, size_t len) {
    size_t r = 0, w = 0;
    while (r < len && s[r] == ' ')
        ++r;
    while (r < len) {
        char c = s[r++];
        s[w++] = c;
        if (c == ' ')
            while (r < len && s[r] == ' ')
                ++r;
    }
    if (w && s[w - 1] == ' ')
        --w;
    s[w] = '\0';
    return w;
}

// Copies n bytes from r to w (w <= r, or apart), white space turned into
// spaces when asked (mode " ").
inline void move_text(char* w, const char* r, size_t n, bool spaces) {
    if (!spaces) {
        if (w != r)
            std::memmove(w, r, n);
        return;
    }
    for (size_t i = 0; i < n; ++i) {
        auto c = static_cast<unsigned char>(r[i]);
        w[i] = is_space6(c) ? ' ' : char(c);
    }
}

// Room for n bytes: a slot of the parse's storage when there is one and n
// fits (*block is then set), else heap memory.
char* take_room(xmlt_detail::NodeCarver* carver, size_t n, bool* block) {
    *block = carver && xmlt_detail::fits_block(n);
    return static_cast<char*>(*block ? carver->take(n) : xmlt_xmalloc(n));
}

// The string being decoded: output is written to buf[0, out), the input
// still to scan is src[in, end) with src[end] == NUL. An expansion prepends
// its replacement to the input, so that it is scanned in turn together with
// what follows (references may span the seam). Three layouts:
//  - in place: src == buf == the given text; output never outruns input;
//  - split: the result must be a heap string but nothing has grown yet, so
//    output goes to a heap block the size of the rest while input is still
//    read in place (no second copy at the end);
//  - gap: src == buf == a heap block, the input at its far end; needed once
//    a replacement is longer than its reference.
struct Decoder {
    char* buf;
    char* src;
    size_t out = 0, in = 0, end;
    size_t cap = 0; // output capacity of a heap block
    bool heap = false;
    char** list;
    char mode;
    xmlt_expand* budget;
    const xmlt_detail::EntityIndex* index = nullptr;
    bool std_defaults = false;                 // the list starts with the five defaults
    xmlt_detail::NodeCarver* carver = nullptr; // the parse's storage, or null
    bool block = false;                        // buf is a slot of carver

    // Room for n bytes: a slot of the parse's storage when there is one and
    // n fits, else heap memory.
    char* room(size_t n) { return take_room(carver, n, &block); }

    // Moves the output to a heap block: from here on the result is a heap
    // string. Output never grows faster than input is consumed, so the rest
    // of the input bounds it.
    void split() {
        cap = out + (end - in);
        char* h = room(cap + 1);
        std::memcpy(h, buf, out);
        buf = h;
        heap = true;
    }

    // Makes room for an insertion of n bytes in front of the input.
    void reserve(size_t n) {
        if (heap && src == buf && in - out >= n)
            return;
        size_t rest = end - in;
        size_t need = out + rest + n;
        size_t ncap = cap * 2 > need ? cap * 2 : need + need / 2 + 16;
        char* nb;
        if (heap && !block) {
            nb = static_cast<char*>(xmlt_xrealloc(buf, ncap + 1));
            if (src == buf)
                src = nb;
        } else {
            // A longer replacement moves the string to the heap for good. A
            // slot cannot grow: the string moves on and the slot is given up
            // (its memory stays readable until the whole storage goes).
            bool was_block = block;
            nb = room(ncap + 1);
            std::memcpy(nb, buf, out);
            if (was_block)
                carver->drop();
        }
        std::memmove(nb + ncap - rest, src + in, rest);
        nb[ncap] = '\0';
        buf = src = nb;
        in = ncap - rest;
        end = cap = ncap;
        heap = true;
    }

    // Copies input to output up to p, converting white space if asked.
    void copy_to(size_t p) {
        move_text(buf + out, src + in, p - in, mode == ' ' || mode == '*');
        out += p - in;
        in = p;
    }

    size_t next_special() const {
        const char* b = src + in;
        size_t n = end - in;
        if (mode == '&') {
            const void* p = std::memchr(b, '&', n);
            return p ? size_t(static_cast<const char*>(p) - src) : end;
        }
        if (mode == '%') {
            for (size_t i = 0; i < n; ++i)
                if (b[i] == '&' || b[i] == '%')
                    return in + i;
            return end;
        }
        for (size_t i = 0; i < n; ++i)
            if (b[i] == '&')
                return in + i;
        return end;
    }

    // Index of the default entity named at r, or -1; only meaningful when
    // the list starts with the five defaults, which then always win.
    static int default_at(const char* r) {
        switch (r[0]) {
        case 'l':
            return r[1] == 't' && r[2] == ';' ? 0 : -1;
        case 'g':
            return r[1] == 't' && r[2] == ';' ? 1 : -1;
        case 'q':
            return r[1] == 'u' && r[2] == 'o' && r[3] == 't' && r[4] == ';' ? 2 : -1;
        case 'a':
            if (r[1] == 'p' && r[2] == 'o' && r[3] == 's' && r[4] == ';')
                return 3;
            return r[1] == 'm' && r[2] == 'p' && r[3] == ';' ? 4 : -1;
        default:
            return -1;
        }
    }

    // Expands the entity reference at `in`; false when nothing matched.
    bool entity() {
        if (budget->over)
            return false;
        const char* ref = src + in + 1;
        const char* rep = nullptr;
        size_t nlen = 0;
        int j = std_defaults ? default_at(ref) : -1;
        if (j >= 0) {
            static constexpr size_t name_len[5] = {3, 3, 5, 5, 4}; // "lt;" ... "amp;"
            rep = ent[2 * j + 1];
            nlen = name_len[j];
        } else if (index) {
            long k = index->find(list, ref, &nlen);
            if (k < 0)
                return false;
            rep = list[2 * k + 1];
        } else {
            for (size_t k = std_defaults ? 10 : 0; list[k]; k += 2) {
                nlen = std::strlen(list[k]);
                if (std::strncmp(list[k], ref, nlen) == 0) {
                    rep = list[k + 1];
                    break;
                }
            }
            if (!rep)
                return false;
        }
        size_t rlen = j >= 0 ? 5 : std::strlen(rep); // every default is "&#NN;"
        size_t reflen = nlen + 1;
        if (rlen > budget->limit - budget->used) {
            budget->over = 1;
            return false;
        }
        budget->used += rlen;

        // A default replacement decodes to its one character: write that at
        // once. One longer than its reference still makes the result a heap
        // string, as a plain expansion would.
        for (int d = 0; d < 5; ++d) {
            if (rep == ent[2 * d + 1]) {
                if (rlen > reflen && !heap)
                    split();
                buf[out++] = default_chars[d];
                in += reflen;
                return true;
            }
        }
        if (rlen > reflen) {
            reserve(rlen - reflen);
            in -= rlen - reflen;
        } else {
            in += reflen - rlen;
        }
        std::memmove(src + in, rep, rlen);
        return true;
    }

    void run() {
        while (in < end) {
            size_t p = next_special();
            copy_to(p);
            if (in >= end)
                break;
            char c = src[in];
            if (c == '&' && src[in + 1] == '#') {
                size_t len;
                long v = char_ref(src + in, &len);
                if (v > 0) {
                    in += len;
                    out += xmlt_utf8_put(buf + out, static_cast<unsigned long>(v));
                    continue;
                }
            } else if (((c == '&') != (mode == '%')) && entity()) {
                continue;
            }
            if (budget->over) {
                copy_to(end); // refused: the rest stays as written
                break;
            }
            buf[out++] = src[in++]; // left as written
        }
    }
};

// Modes "&" and " " against exactly the five default entities, for a text
// with no CR: what Decoder::run does with that list, in one pass without
// its per-reference set-up. Output is written in place behind the input
// until a replacement longer than its reference ("&lt;", "&gt;") makes the
// result a copy, as Decoder::split does. amp: the first "&" of the text, or
// null when it has none.
char* decode_defaults(char* s, size_t* lenp, char* amp, bool spaces, xmlt_expand* b,
                      xmlt_detail::NodeCarver* carver) {
    static constexpr size_t ref_len[5] = {4, 4, 6, 6, 5}; // "&lt;" ... "&amp;"
    constexpr size_t rep_len = 5;                          // every default is "&#NN;"
    char* const end = s + *lenp;
    char* r = amp ? amp : end;
    move_text(s, s, size_t(r - s), spaces);
    char* buf = s;
    char* w = r;
    bool copied = false, block = false;
    while (r != end) {
        // r is at a "&".
        bool done = false;
        if (r[1] == '#') {
            size_t n;
            long v = char_ref(r, &n);
            if (v > 0) {
                w += xmlt_utf8_put(w, static_cast<unsigned long>(v));
                r += n;
                done = true;
            }
        } else if (!b->over) {
            int j = Decoder::default_at(r + 1);
            if (j >= 0 && rep_len > b->limit - b->used) {
                b->over = 1;
            } else if (j >= 0) {
                b->used += rep_len;
                if (ref_len[j] < rep_len && !copied) {
                    // The result becomes a copy: room for what is written
                    // and the rest, which never decodes to more.
                    size_t out = size_t(w - buf), cap = out + size_t(end - r);
                    char* h = take_room(carver, cap + 1, &block);
                    std::memcpy(h, buf, out);
                    buf = h;
                    w = h + out;
                    copied = true;
                }
                *w++ = default_chars[j];
                r += ref_len[j];
                done = true;
            }
        }
        if (!done) {
            if (b->over) { // refused: the rest stays as written
                move_text(w, r, size_t(end - r), spaces);
                w += end - r;
                break;
            }
            *w++ = *r++; // left as written
        }
        auto* next = static_cast<char*>(std::memchr(r, '&', size_t(end - r)));
        char* stop = next ? next : end;
        move_text(w, r, size_t(stop - r), spaces);
        w += stop - r;
        r = stop;
    }
    *w = '\0';
    size_t n = size_t(w - buf);
    *lenp = n;
    if (copied && !block)
        return static_cast<char*>(xmlt_xrealloc(buf, n + 1));
    return buf;
}

} // namespace

extern "C" {

size_t xmlt_utf8_put(char* out, unsigned long v) {
    if (v < 0x80) {
        out[0] = char(v);
        return 1;
    }
    int bits = 0;
    for (unsigned long t = v; t; t >>= 1)
        ++bits;
    int d = (bits - 2) / 5;
    out[0] = char(((0xFFu << (7 - d)) | (v >> (6 * d))) & 0xFF);
    for (int i = 1; i <= d; ++i)
        out[i] = char(0x80 | ((v >> (6 * (d - i))) & 0x3F));
    return size_t(d) + 1;
}

size_t xmlt_expand_limit(size_t len) {
    size_t r = len > SIZE_MAX / XMLT_EXPAND_RATIO ? SIZE_MAX : len * XMLT_EXPAND_RATIO;
    return r > XMLT_EXPAND_FLOOR ? r : XMLT_EXPAND_FLOOR;
}

char* xmlt_decode_x(char* s, size_t* lenp, char** list, char t, xmlt_expand* b, const void* index) {
    return xmlt_detail::decode_into(s, lenp, list, t, b, index, nullptr);
}

} // extern "C"

char* xmlt_detail::decode_into(char* s, size_t* lenp, char** list, char t, xmlt_expand* b,
                               const void* index, NodeCarver* carver) {
    size_t len = *lenp;
    if (!len)
        return s;
    bool cr = true;
    char* amp = nullptr; // the first "&" when known
    if (len > 16 && (t == '&' || t == 'c')) {
        // Past a few bytes two library scans (vector code) beat one byte
        // loop: a 60-byte text costs a fifth of the loop.
        cr = std::memchr(s, '\r', len) != nullptr;
        if (!cr && t == 'c')
            return s;
        if (!cr && !(amp = static_cast<char*>(std::memchr(s, '&', len))))
            return s;
    } else if (untouched(s, len, t)) {
        return s;
    }
    if (cr) {
        len = *lenp = normalise_line_ends(s, len);
        amp = nullptr; // the text moved
    }
    if (t == 'c')
        return s;

    if (t == '&' || t == ' ') {
        // The list is the defaults and nothing more (compared in order, so
        // that a shorter list is never read past its end).
        bool defaults = true;
        for (int i = 0; i < 10 && defaults; ++i)
            defaults = list[i] == ent[i];
        if (defaults && !list[10]) {
            if (!amp)
                amp = static_cast<char*>(std::memchr(s, '&', len));
            if (!amp && t == '&')
                return s;
            return decode_defaults(s, lenp, amp, t == ' ', b, carver);
        }
    }

    Decoder d{s, s, 0, 0, len, 0, false, list, t, b};
    d.index = static_cast<const xmlt_detail::EntityIndex*>(index);
    d.carver = carver;
    d.std_defaults = true;
    for (int i = 0; i < 10 && d.std_defaults; ++i)
        d.std_defaults = list[i] == ent[i]; // stops at the list's end too
    d.run();
    size_t n = d.out;
    if (t == '*')
        n = collapse_spaces(d.buf, n);
    d.buf[n] = '\0';
    *lenp = n;
    if (d.heap && !d.block)
        return static_cast<char*>(xmlt_xrealloc(d.buf, n + 1));
    return d.buf;
}

extern "C" {

char* xmlt_decode(char* s, char** list, char t) {
    size_t len = std::strlen(s);
    xmlt_expand b{0, xmlt_expand_limit(len), 0};
    return xmlt_decode_x(s, &len, list, t, &b, nullptr);
}

char* xmlt_str2utf8(char** s, size_t* len) {
    const auto* in = reinterpret_cast<const unsigned char*>(*s);
    size_t n = *len;
    if (!n || (in[0] != 0xFE && in[0] != 0xFF))
        return nullptr;
    const bool be = in[0] == 0xFE;

    size_t cap = n, w = 0;
    char* u = static_cast<char*>(xmlt_xmalloc(cap));
    auto unit = [&](size_t i) -> unsigned long {
        return be ? (unsigned long)(in[i] << 8 | in[i + 1])
                  : (unsigned long)(in[i + 1] << 8 | in[i]);
    };
    for (size_t i = 2; i + 1 < n; i += 2) {
        unsigned long c = unit(i);
        if (c >= 0xD800 && c <= 0xDFFF && i + 3 < n) {
            c = (((c & 0x3FF) << 10) | (unit(i + 2) & 0x3FF)) + 0x10000;
            i += 2;
        }
        while (cap - w < 6) {
            cap += 1024;
            u = static_cast<char*>(xmlt_xrealloc(u, cap));
        }
        w += xmlt_utf8_put(u + w, c);
    }
    u = static_cast<char*>(xmlt_xrealloc(u, w));
    *s = u;
    *len = w;
    return u;
}

} // extern "C"
