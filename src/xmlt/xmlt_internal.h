/* Helpers shared by the modules of the xmlt library; not part of its
 * interface. C-compatible so that any module of the library can use it. */
#ifndef XMLT_INTERNAL_H
#define XMLT_INTERNAL_H

#include "xmlt/xmlt.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The static empty string that stands for "no text". Never written. */
extern char xmlt_empty_txt[];

/* Allocation wrappers. Running out of memory is not recoverable inside the
 * library (the layouts leave no way to report it), so these print one line
 * to standard error and abort the process instead of returning null. */
void* xmlt_xmalloc(size_t n);
void* xmlt_xcalloc(size_t n, size_t size);
void* xmlt_xrealloc(void* p, size_t n);
char* xmlt_xstrndup(const char* s, size_t n);

/* The document record of any node: follows parent links to the top. */
xmlt_doc* xmlt_doc_of(xmlt_t xml);

/* Non-zero when p lies inside [text_start, text_end] of the document, that
 * is, p is part of the parsed text and is never freed by itself. */
int xmlt_in_text(const xmlt_doc* doc, const char* p);

#ifdef __cplusplus
}
#endif

#endif /* XMLT_INTERNAL_H */
