// Tree editing: adding and cutting elements, replacing texts, setting and
// removing attributes. No string handed in is copied; the ownership bits say
// which of them the tree frees.
#include "xmlt/xmlt.h"
#include "xmlt_internal.h"

#include "node_store.h"

#include <cstdlib>
#include <cstring>

namespace {

// Tag names compare as xmlt_insert compares them: a missing name reads as "".
bool same_name(const xmlt* a, const xmlt* b) {
    return std::strcmp(a->name ? a->name : "", b->name ? b->name : "") == 0;
}

void clear_flag(xmlt_t x, int bit) {
    x->flags = static_cast<short>(x->flags & ~bit);
}

// Unlinks x from the same-name chain that starts at head (x is not head).
void unlink_same_name(xmlt_t head, xmlt_t x) {
    for (xmlt_t n = head; n; n = n->next)
        if (n->next == x) {
            n->next = x->next;
            return;
        }
}

// Cutting the first child f of p: the new first child must also open the
// sibling chain, and n, the successor of the cut node's name, must join it.
void relink_heads(xmlt_t p, xmlt_t cut, xmlt_t n) {
    xmlt_t first = p->child;
    xmlt_t chain = cut->sibling; // the other heads; n already points here
    if (!first)
        return;
    if (first != n) {
        // first heads its own name somewhere in the chain: move it to the
        // front (heads can be out of offset order after earlier cuts).
        xmlt_t prev = nullptr, h = chain;
        while (h && h != first) {
            prev = h;
            h = h->sibling;
        }
        if (h) {
            if (prev)
                prev->sibling = h->sibling;
            else
                chain = h->sibling;
        }
        first->sibling = chain;
        if (n) {
            // Among the heads by ascending offset, as insertion keeps them.
            xmlt_t at = first;
            while (at->sibling && at->sibling->off <= n->off)
                at = at->sibling;
            n->sibling = at->sibling;
            at->sibling = n;
        }
    }
    // first == n: n took over the cut node's sibling link already.
}

// A heap copy of a parsed attribute list kept in block storage, whose marks
// share its slot: the heap layout lets the list and its marks be resized
// separately. The block copy is released.
char** heap_list(char** a) {
    size_t n = 0;
    while (a[2 * n])
        ++n;
    auto** h = static_cast<char**>(xmlt_xmalloc((2 * n + 2) * sizeof(char*)));
    std::memcpy(h, a, (2 * n + 1) * sizeof(char*));
    h[2 * n + 1] = xmlt_xstrndup(a[2 * n + 1], n);
    xmlt_detail::release_one(a);
    return h;
}

} // namespace

extern "C" {

xmlt_t xmlt_add_child(xmlt_t xml, const char* name, size_t off) {
    if (!xml)
        return nullptr;
    auto* child = static_cast<xmlt_t>(xmlt_xcalloc(1, sizeof(struct xmlt)));
    child->name = const_cast<char*>(name);
    child->attr = XMLT_NIL;
    child->txt = xmlt_empty_txt;
    return xmlt_insert(child, xml, off);
}

xmlt_t xmlt_set_txt(xmlt_t xml, const char* txt) {
    if (!xml)
        return nullptr;
    // Handing back the very text the node holds changes nothing: freeing it
    // would leave the node with a freed text, and giving up ownership would
    // leak it behind a caller who never had it.
    if (xml->txt == txt)
        return xml;
    if (xml->flags & XMLT_OWN_TXT)
        xmlt_detail::release_one(xml->txt);
    xml->txt = const_cast<char*>(txt);
    clear_flag(xml, XMLT_OWN_TXT);
    return xml;
}

xmlt_t xmlt_set_attr(xmlt_t xml, const char* name, const char* value) {
    if (!xml)
        return nullptr;
    const bool adopt = (xml->flags & XMLT_ADOPT_ON_SET) != 0;
    char** a = xml->attr ? xml->attr : XMLT_NIL;
    if (a != XMLT_NIL && xmlt_detail::block_of(a))
        a = xml->attr = heap_list(a);

    size_t count = 0, at = 0;
    bool found = false;
    for (; a[2 * count]; ++count)
        if (!found && std::strcmp(a[2 * count], name) == 0) {
            found = true;
            at = count;
        }

    if (!found) {
        if (!value)
            return xml; // nothing to remove; the request stays for later
        char* marks;
        if (a == XMLT_NIL) {
            a = static_cast<char**>(xmlt_xmalloc(4 * sizeof(char*)));
            marks = xmlt_xstrndup("", 0);
        } else {
            marks = a[2 * count + 1];
            a = static_cast<char**>(xmlt_xrealloc(a, (2 * count + 4) * sizeof(char*)));
        }
        marks = static_cast<char*>(xmlt_xrealloc(marks, count + 2));
        marks[count] = static_cast<char>(adopt ? XMLT_MARK_OWN_NAME : XMLT_MARK_PLAIN);
        marks[count + 1] = '\0';
        a[2 * count] = const_cast<char*>(name);
        a[2 * count + 1] = nullptr;
        a[2 * count + 2] = nullptr;
        a[2 * count + 3] = marks;
        xml->attr = a;
        at = count++;
    } else if (adopt && a[2 * at] != name) {
        // The list keeps the equal name it holds. The very pointer it holds
        // is not freed here: that would leave the list with a freed name.
        std::free(const_cast<char*>(name));
    }

    char* marks = a[2 * count + 1];
    auto mark = static_cast<unsigned char>(marks[at]);
    if (a[2 * at + 1] == value) {
        // The very value the list holds, handed back: it is neither freed
        // under the list nor silently given up; only a request adopts it.
        if (adopt)
            mark = static_cast<unsigned char>(mark | XMLT_MARK_OWN_VALUE);
    } else {
        if (mark & XMLT_MARK_OWN_VALUE)
            std::free(a[2 * at + 1]);
        mark = static_cast<unsigned char>(adopt ? mark | XMLT_MARK_OWN_VALUE
                                                : mark & ~XMLT_MARK_OWN_VALUE);
    }
    if (!mark)
        mark = XMLT_MARK_PLAIN; // a mark is never NUL: the marks' length is the count
    marks[at] = static_cast<char>(mark);

    if (value) {
        a[2 * at + 1] = const_cast<char*>(value);
    } else {
        if (mark & XMLT_MARK_OWN_NAME)
            std::free(a[2 * at]);
        // Later pairs, the terminator and the marks pointer move down a pair;
        // later marks and their NUL move down a character.
        std::memmove(a + 2 * at, a + 2 * at + 2, 2 * (count - at) * sizeof(char*));
        std::memmove(marks + at, marks + at + 1, count - at);
    }
    clear_flag(xml, XMLT_ADOPT_ON_SET);
    return xml;
}

xmlt_t xmlt_set_flag(xmlt_t xml, short flag) {
    if (xml)
        xml->flags = static_cast<short>(xml->flags | flag);
    return xml;
}

xmlt_t xmlt_cut(xmlt_t xml) {
    if (!xml)
        return nullptr;
    xmlt_t n = xml->next;
    xmlt_t p = xml->parent;

    // Its predecessor in document order, unless it is the first child. A
    // node found in no chain of its parent (cut before) stays as it is:
    // unlinking it again would rewire the remaining children.
    xmlt_t prev = nullptr;
    if (p && p->child != xml) {
        prev = p->child;
        while (prev && prev->ordered != xml)
            prev = prev->ordered;
        if (!prev)
            return xml;
    }

    if (n)
        n->sibling = xml->sibling;
    if (p && !prev) {
        p->child = xml->ordered;
        relink_heads(p, xml, n);
    } else if (p) {
        prev->ordered = xml->ordered;
        if (same_name(xml, p->child)) {
            unlink_same_name(p->child, xml);
        } else {
            xmlt_t before = nullptr, head = p->child;
            while (head && !same_name(head, xml)) {
                before = head;
                head = head->sibling;
            }
            if (head == xml) {
                if (before)
                    before->sibling = n ? n : xml->sibling;
            } else if (head) {
                unlink_same_name(head, xml);
            }
        }
    }
    xml->next = xml->sibling = xml->ordered = nullptr;
    return xml;
}

} // extern "C"
