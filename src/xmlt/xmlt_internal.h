/* Helpers shared by the modules of the xmlt library; not part of its
 * interface. C-compatible so that any module of the library can use it. */
#ifndef XMLT_INTERNAL_H
#define XMLT_INTERNAL_H

#include "xmlt/xmlt.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Attribute marks, one character per attribute behind an attribute list's
 * null. A mark is never NUL, so the marks' length is the attribute count. */
#define XMLT_MARK_PLAIN ' '     /* neither string owned by the list */
#define XMLT_MARK_OWN_NAME 0x80 /* the list owns (frees) the name */
#define XMLT_MARK_OWN_VALUE                                                                        \
    0x40 /* the list owns the value; alone it is the                                               \
            parser's '@' for a value decoding copied */

/* The static empty string that stands for "no text". Never written. */
extern char xmlt_empty_txt[];

/* Allocation wrappers. Running out of memory is not recoverable inside the
 * library (the layouts leave no way to report it), so these print one line
 * to standard error and abort the process instead of returning null. */
void* xmlt_xmalloc(size_t n);
void* xmlt_xcalloc(size_t n, size_t size);
void* xmlt_xrealloc(void* p, size_t n);
char* xmlt_xstrndup(const char* s, size_t n);

/* The bytes a document record takes: the xmlt_doc and what the library
 * keeps behind it. */
size_t xmlt_doc_size(void);

/* xmlt_new in room of xmlt_doc_size() bytes, aligned like malloc's, that
 * the caller provides: heap memory (xmlt_new) or a block object of the
 * parse that makes the document, which xmlt_free then releases as such. */
xmlt_t xmlt_doc_make(void* room, const char* name);

/* The document record of any node: follows parent links to the top. */
xmlt_doc* xmlt_doc_of(xmlt_t xml);

/* The default entity list in the document record: the document's list
 * until its first entity declaration, never freed by itself. */
char** xmlt_doc_defaults(xmlt_doc* doc);

/* Non-zero when p lies inside [text_start, text_end] of the document, that
 * is, p is part of the parsed text and is never freed by itself. */
int xmlt_in_text(const xmlt_doc* doc, const char* p);

/* Entity expansion limit. Expansion (bytes of replacement text inserted by
 * entity references, nested ones included) may always reach
 * XMLT_EXPAND_FLOOR bytes, and beyond that up to XMLT_EXPAND_RATIO times the
 * length of the input read so far; no sane document comes near, while
 * expansion bombs stop early. */
#ifndef XMLT_EXPAND_FLOOR
#define XMLT_EXPAND_FLOOR ((size_t)8 << 20)
#endif
#define XMLT_EXPAND_RATIO 100

typedef struct xmlt_expand {
    size_t used;  /* bytes of replacement text inserted so far */
    size_t limit; /* most that may be inserted */
    int over;     /* set once an expansion was refused */
} xmlt_expand;

/* The limit for an input of len bytes. */
size_t xmlt_expand_limit(size_t len);

/* xmlt_decode for a string of known length *len (it is replaced by the
 * decoded length), charging entity expansions to b. When the limit is
 * reached the remaining references stay unexpanded and b->over is set.
 * index: null, or an xmlt_detail::EntityIndex (entity_index.h) kept in
 * step with the list, for documents that declare many entities. */
char* xmlt_decode_x(char* s, size_t* len, char** ent, char t, xmlt_expand* b, const void* index);

/* xmlt_internal_dtd charging entity expansions to b; an expansion over the
 * limit records an error. index: null, or the xmlt_detail::DocIndex
 * (entity_index.h) of the document, kept in step with every declaration. */
short xmlt_internal_dtd_x(xmlt_doc* doc, char* s, size_t len, xmlt_expand* b, void* index);

/* xmlt_proc_inst finding the target's list through index (as above), or by
 * a linear scan when it is null. */
void xmlt_proc_inst_x(xmlt_doc* doc, char* s, size_t len, void* index);

/* The error text of a refused expansion. */
#define XMLT_EXPAND_ERR "entity expansion limit exceeded"

/* Writes code point v (below 2^31) in UTF-8; returns the byte count. */
size_t xmlt_utf8_put(char* out, unsigned long v);

#ifdef __cplusplus
}
#endif

#endif /* XMLT_INTERNAL_H */
