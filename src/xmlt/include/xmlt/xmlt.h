/*
 * xmlt: an in-place XML document library.
 *
 * Parsing cuts the document text into NUL-terminated pieces and links element
 * records whose names, attribute values and texts point into that text; only
 * strings that decoding or editing had to rebuild live on the heap, and the
 * ownership bits below say which ones.  Strings and lists that a caller
 * hands to the library are malloc/realloc memory, released with free.  The
 * document record, element records, attribute lists and joined texts that
 * the parser makes live in storage shared by the parse: each stays valid until it is released
 * through this interface (xmlt_free, xmlt_free_attr, the editing functions),
 * also after its document is freed; never free or realloc them directly.
 * The library tells them from heap memory by address ranges that it keeps
 * itself, never by reading around a pointer, so any malloc (glibc's,
 * jemalloc, mimalloc, tcmalloc, linked or preloaded) will do.
 *
 * Compiles as C11 and as C++; all functions have C linkage.
 */
#ifndef XMLT_XMLT_H
#define XMLT_XMLT_H

#include <stdarg.h>
#include <stddef.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Node flag bits (the `flags` field). */
#define XMLT_OWN_NAME 0x80     /* `name` is heap memory owned by the tree */
#define XMLT_OWN_TXT 0x40      /* `txt` is heap memory owned by the tree */
#define XMLT_ADOPT_ON_SET 0x20 /* next xmlt_set_attr takes over its name and value */

/* Size of the document's error text, NUL included. */
#define XMLT_ERRL 128

typedef struct xmlt* xmlt_t;

/* One element. */
struct xmlt {
    char* name;     /* tag name; null only for a root not yet named */
    char** attr;    /* name, value, ..., null, marks; or XMLT_NIL */
    char* txt;      /* all character data directly inside, joined; "" when none */
    size_t off;     /* position of this start tag within the parent's txt */
    xmlt_t next;    /* next child of the parent with the same name */
    xmlt_t sibling; /* on the first node of a name: first node of the next name */
    xmlt_t ordered; /* next child of the parent in document order */
    xmlt_t child;   /* first child in document order, head of the sibling chain */
    xmlt_t parent;  /* null for the root only */
    short flags;    /* XMLT_OWN_NAME, XMLT_OWN_TXT, XMLT_ADOPT_ON_SET */
};

/* The document: its root element comes first, so a document pointer is also
 * the xmlt_t of its root. */
typedef struct xmlt_doc {
    struct xmlt root;       /* the root element */
    xmlt_t cursor;          /* while parsing: innermost open element */
    char* source;           /* the text as handed to the parser */
    size_t source_len;      /* ~0: heap, freed; other non-zero: mapping size; 0: caller's */
    char* utf8_copy;        /* UTF-8 conversion of a UTF-16 input, or null */
    char* text_start;       /* first character of the parsed text */
    char* text_end;         /* one past its last character */
    char** entities;        /* name;, replacement, ..., null (a copy of ent at first) */
    char*** attr_defaults;  /* per-tag lists: tag, (name, default, type)..., null */
    char*** pis;            /* per-target lists: target, texts..., null, marks */
    short standalone;       /* 1 when the XML declaration says standalone="yes" */
    char errstr[XMLT_ERRL]; /* first error, "" while there is none */
} xmlt_doc;

/* The shared empty list: one null pointer. Never written or freed. */
extern char* XMLT_NIL[];

/* The default entity table: five name/replacement pairs and a null. */
extern char* ent[];

/* ---- Node tree and navigation ---- */

/* New empty document whose root has the given name (stored, not copied). */
xmlt_t xmlt_new(const char* name);

/* Links the unlinked node xml under dest at offset off of dest's txt. */
xmlt_t xmlt_insert(xmlt_t xml, xmlt_t dest, size_t off);

/* First child named name, or null. */
xmlt_t xmlt_child(xmlt_t xml, const char* name);

/* The node idx steps along the same-name chain, or null. */
xmlt_t xmlt_idx(xmlt_t xml, int idx);

/* Attribute value, else the DTD default for the tag, else null. */
const char* xmlt_attr(xmlt_t xml, const char* attr);

/* Path lookup: (name, int index) pairs ending with an empty or null name,
 * or with a negative index. */
xmlt_t xmlt_get(xmlt_t xml, ...);

/* xmlt_get with its argument list already taken up. */
xmlt_t xmlt_vget(xmlt_t xml, va_list ap);

/* Instruction texts for target, null-terminated; XMLT_NIL when none.
 * The list belongs to the document. */
char** xmlt_pi(xmlt_t xml, const char* target);

/* The document's error text; "" for null or a clean parse. */
const char* xmlt_error(xmlt_t xml);

/* Records "[error near line %d]: " plus the formatted message in errstr
 * (the line of position s; s may be null). Returns the document. */
xmlt_t xmlt_err(xmlt_doc* doc, const char* s, const char* err, ...);

/* Frees a document root, or a node cut from its tree, with its children. */
void xmlt_free(xmlt_t xml);

/* Frees an attribute list, its marks and the strings the marks flag. */
void xmlt_free_attr(char** attr);

/* ---- Parser ---- */

/* Parses a writable buffer of len bytes in place (it need not be
 * NUL-terminated). Never null; check xmlt_error. The buffer stays the
 * caller's and must outlive the document. Entity expansion is bounded: past
 * 8 MB it may reach at most 100 times the text read so far, else parsing
 * stops with "entity expansion limit exceeded". Running out of memory
 * anywhere in the library ends the process (abort) after one line on
 * standard error; only xmlt_parse_fd and xmlt_parse_fp report it, by null,
 * while reading their input. */
xmlt_t xmlt_parse_str(char* s, size_t len);

/* Parses a file descriptor, read to its end into memory that the document
 * owns and releases: a regular file from its start, anything else (a pipe,
 * a terminal, a socket) from where it stands. The file is never mapped, so
 * truncating or rewriting it leaves a live document as it was. Null for a
 * negative fd, or when memory for the text runs out. */
xmlt_t xmlt_parse_fd(int fd);

/* Parses the named file. Null when it cannot be opened. */
xmlt_t xmlt_parse_file(const char* file);

/* Parses a stream read to its end. Null when memory runs out. */
xmlt_t xmlt_parse_fp(FILE* fp);

/* Opens an element at the cursor; null when the root took the name, or
 * when there is no cursor (the root was closed), and then attr is not taken. */
xmlt_t xmlt_open_tag(xmlt_doc* doc, char* name, char** attr);

/* Null when name closes the innermost open element, else the document with
 * the error recorded at s. */
xmlt_t xmlt_close_tag(xmlt_doc* doc, char* name, char* s);

/* Appends len characters at s, decoded in mode t, to the open element. */
void xmlt_char_content(xmlt_doc* doc, char* s, size_t len, char t);

/* ---- Text decoding and UTF-16 conversion ---- */

/* Decodes s in mode t ('&', 'c', ' ', '*', '%') against the entity list.
 * Returns s rewritten in place, or a heap string the caller owns. */
char* xmlt_decode(char* s, char** ent, char t);

/* Converts a text starting with a UTF-16 byte-order mark to UTF-8: stores
 * the new heap buffer (no NUL) and its length through s and len and
 * returns it. Null, changing nothing, without a mark. */
char* xmlt_str2utf8(char** s, size_t* len);

/* ---- Internal DTD and processing instructions ---- */

/* Reads an internal subset of len characters. 1 when errstr is still empty. */
short xmlt_internal_dtd(xmlt_doc* doc, char* s, size_t len);

/* Records the processing instruction of len characters at s. */
void xmlt_proc_inst(xmlt_doc* doc, char* s, size_t len);

/* 1 when expanding s can never reach the entity n (with its ";"). */
int xmlt_ent_ok(const char* n, const char* s, char** ent);

/* ---- Serialisation ---- */

/* The node as XML text: a heap string the caller frees. "" for null. */
char* xmlt_toxml(xmlt_t xml);

/* Writes xml and its document-order successors with the parent's text
 * around them into *s (length *len, capacity *max) from position start of
 * the parent's text. Returns the buffer, which may have moved. */
char* xmlt_toxml_r(xmlt_t xml, char** s, size_t* len, size_t* max, size_t start, char*** attr);

/* Appends len bytes of s (all ones: up to the NUL) escaped; a non-zero
 * a escapes for attribute values. Returns the buffer. */
char* xmlt_ampencode(const char* s, size_t len, char** dst, size_t* dlen, size_t* max, short a);

/* ---- Tree editing ---- */

/* New child named name at offset off of xml's txt; null for a null xml. */
xmlt_t xmlt_add_child(xmlt_t xml, const char* name, size_t off);

/* Replaces the text (stored, not copied); clears XMLT_OWN_TXT. */
xmlt_t xmlt_set_txt(xmlt_t xml, const char* txt);

/* Sets or replaces an attribute; a null value removes it. */
xmlt_t xmlt_set_attr(xmlt_t xml, const char* name, const char* value);

/* ORs flag bits into the node's flags. */
xmlt_t xmlt_set_flag(xmlt_t xml, short flag);

/* Detaches the node from its parent's chains; it keeps its parent link. */
xmlt_t xmlt_cut(xmlt_t xml);

#ifdef __cplusplus
}
#endif

#endif /* XMLT_XMLT_H */
