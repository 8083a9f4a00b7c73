// Node tree: creation, linking, navigation, lookups, error text, freeing.
#include "xmlt/xmlt.h"

#include "alloc_count.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Works because a document and its root node share one address. Pass only a root from xmlt_new or
// xmlt_parse_str: a child has no document fields behind it.
xmlt_doc* as_doc(xmlt_t x) {
    return reinterpret_cast<xmlt_doc*>(x);
}

// Makes a bare heap record ready for xmlt_insert. calloc leaves the links null and the flags 0, so
// xmlt_free releases the record but not its name or text, and literals can be used for both. A
// name from the heap stays the caller's unless XMLT_OWN_NAME is set.
xmlt_t node(const char* name) {
    auto* x = static_cast<xmlt_t>(std::calloc(1, sizeof(struct xmlt)));
    x->name = const_cast<char*>(name);
    // The shared empty list, not null: a null attr also switches off the lookup of declared
    // defaults.
    x->attr = XMLT_NIL;
    x->txt = const_cast<char*>("");
    return x;
}

TEST(Tree, NewDocument) {
    xmlt_t x = xmlt_new("root");
    xmlt_doc* d = as_doc(x);
    EXPECT_STREQ(x->name, "root");
    EXPECT_STREQ(x->txt, "");
    EXPECT_EQ(x->attr, XMLT_NIL);
    EXPECT_EQ(x->parent, nullptr);
    EXPECT_EQ(d->cursor, x);
    EXPECT_EQ(d->source, nullptr);
    EXPECT_EQ(d->source_len, 0u);
    EXPECT_EQ(d->standalone, 0);
    EXPECT_STREQ(d->errstr, "");
    EXPECT_EQ(d->attr_defaults, reinterpret_cast<char***>(XMLT_NIL));
    EXPECT_EQ(d->pis, reinterpret_cast<char***>(XMLT_NIL));
    // The document has a table of its own, while the loop below compares pointers and so shows
    // that the entries are the shared strings themselves.
    ASSERT_NE(d->entities, ent);
    for (int i = 0; i < 11; ++i)
        EXPECT_EQ(d->entities[i], ent[i]) << i;
    EXPECT_STREQ(d->entities[0], "lt;");
    EXPECT_STREQ(d->entities[9], "&#38;");
    xmlt_free(x); // must not free the static replacements
    xmlt_t unnamed = xmlt_new(nullptr);
    EXPECT_EQ(unnamed->name, nullptr);
    xmlt_free(unnamed);
}

// Children hang in three chains: ordered links all of them by offset, next links those of one
// name, and sibling links the first node of each name. At equal offsets a new node goes behind the
// older ones. Here a2 is reached through a->next and is missing from the sibling chain, which ends
// at b.
TEST(Tree, EqualOffsetsKeepInsertionOrder) {
    xmlt_t r = xmlt_new("r");
    xmlt_t a = xmlt_insert(node("a"), r, 0);
    xmlt_t b = xmlt_insert(node("b"), r, 0);
    xmlt_t a2 = xmlt_insert(node("a"), r, 0);
    EXPECT_EQ(r->child, a);
    EXPECT_EQ(a->ordered, b);
    EXPECT_EQ(b->ordered, a2);
    EXPECT_EQ(a->next, a2);
    EXPECT_EQ(a->sibling, b);
    EXPECT_EQ(b->sibling, nullptr);
    EXPECT_EQ(a2->parent, r);
    EXPECT_EQ(xmlt_child(r, "a"), a);
    xmlt_free(r);
}

TEST(Tree, EarlierNodeBecomesHeadOfItsName) {
    // Old head is the first child.
    xmlt_t r = xmlt_new("r");
    xmlt_t a = xmlt_insert(node("a"), r, 5);
    xmlt_t b = xmlt_insert(node("b"), r, 7);
    // Offset 2 lies before 5, so a0 takes over from a as first child and as head of the name,
    // including the sibling link to b. The old head must leave the sibling chain, or the count
    // below would find two heads named a.
    xmlt_t a0 = xmlt_insert(node("a"), r, 2);
    EXPECT_EQ(r->child, a0);
    EXPECT_EQ(a0->ordered, a);
    EXPECT_EQ(a0->next, a);
    EXPECT_EQ(a0->sibling, b);
    EXPECT_EQ(b->sibling, nullptr);
    int heads = 0;
    for (xmlt_t h = r->child; h; h = h->sibling)
        heads += std::strcmp(h->name, "a") == 0;
    EXPECT_EQ(heads, 1);
    xmlt_free(r);

    // Old head further along the chain.
    r = xmlt_new("r");
    b = xmlt_insert(node("b"), r, 1);
    a = xmlt_insert(node("a"), r, 5);
    xmlt_t c = xmlt_insert(node("c"), r, 6);
    // The offsets now give the order b 1, a0 3, a 5, c 6. The sibling chain must become b, a0, c,
    // with a reachable through a0->next and no longer as a head.
    a0 = xmlt_insert(node("a"), r, 3);
    EXPECT_EQ(r->child, b);
    EXPECT_EQ(b->ordered, a0);
    EXPECT_EQ(a0->ordered, a);
    EXPECT_EQ(b->sibling, a0);
    EXPECT_EQ(a0->sibling, c);
    EXPECT_EQ(a0->next, a);
    EXPECT_EQ(xmlt_child(r, "a"), a0);
    EXPECT_EQ(xmlt_child(r, "c"), c);
    xmlt_free(r);
}

TEST(Tree, InsertIntoTheMiddleOfASameNameChain) {
    xmlt_t r = xmlt_new("r");
    xmlt_t a1 = xmlt_insert(node("a"), r, 1);
    xmlt_t a3 = xmlt_insert(node("a"), r, 3);
    // Offset 2 falls between the two existing nodes, so both the ordered and the next chain have
    // to be opened in the middle.
    xmlt_t a2 = xmlt_insert(node("a"), r, 2);
    EXPECT_EQ(a1->next, a2);
    EXPECT_EQ(a2->next, a3);
    EXPECT_EQ(a1->ordered, a2);
    EXPECT_EQ(a2->ordered, a3);
    xmlt_free(r);
}

TEST(Tree, Index) {
    // The nodes refer to this buffer, so the string has to outlive the tree.
    std::string t = "<r><a/><b/><a/></r>";
    xmlt_t r = xmlt_parse_str(t.data(), t.size());
    xmlt_t a = xmlt_child(r, "a");
    EXPECT_EQ(xmlt_idx(a, 0), a);
    // Index 1 is the second node of the same name; the b between them is not counted.
    EXPECT_EQ(xmlt_idx(a, 1), a->next);
    EXPECT_EQ(xmlt_idx(a, 2), nullptr);
    EXPECT_EQ(xmlt_idx(a, -1), nullptr);
    EXPECT_EQ(xmlt_idx(nullptr, 0), nullptr);
    EXPECT_EQ(xmlt_child(nullptr, "a"), nullptr);
    EXPECT_EQ(xmlt_child(r, "c"), nullptr);
    xmlt_free(r);
}

TEST(Tree, AttributeLookupWithDefaults) {
    // Three kinds of declaration: x has a default that the element overrides, z has one that it
    // lacks, and y is #IMPLIED, which supplies no value and so reads as null.
    std::string t = "<!DOCTYPE a [<!ATTLIST a x CDATA 'dx' y (p|q) #IMPLIED z CDATA 'dz'>]>"
                    "<a x='1'><b/></a>";
    xmlt_t a = xmlt_parse_str(t.data(), t.size());
    ASSERT_STREQ(xmlt_error(a), "");
    EXPECT_STREQ(xmlt_attr(a, "x"), "1");
    EXPECT_STREQ(xmlt_attr(a, "z"), "dz");
    EXPECT_EQ(xmlt_attr(a, "y"), nullptr);
    EXPECT_EQ(xmlt_attr(a, "w"), nullptr);
    EXPECT_EQ(xmlt_attr(xmlt_child(a, "b"), "x"), nullptr);
    EXPECT_EQ(xmlt_attr(nullptr, "x"), nullptr);
    char** saved = a->attr;
    a->attr = nullptr; // no list at all: no defaults either
    EXPECT_EQ(xmlt_attr(a, "z"), nullptr);
    // Put back before freeing, since xmlt_free reaches the attribute list through this pointer.
    a->attr = saved;
    xmlt_free(a);
}

TEST(Tree, FirstAttributeOfANameWins) {
    std::string t = "<a x='1' x='2'/>";
    xmlt_t a = xmlt_parse_str(t.data(), t.size());
    EXPECT_STREQ(xmlt_attr(a, "x"), "1");
    xmlt_free(a);
}

// A path is a row of name and index pairs, ended by an empty or null name or by a negative index.
// After a negative index the first node of that name is the result. For "a", 1, "b", 0 the second
// a is taken and then its first b, with the text 2. A step that finds nothing makes the whole
// result null.
TEST(Tree, PathLookup) {
    std::string t = "<r><a><b>1</b></a><a><b>2</b><b>3</b></a><c/></r>";
    xmlt_t r = xmlt_parse_str(t.data(), t.size());
    EXPECT_EQ(xmlt_get(r, "a", -1), xmlt_child(r, "a"));
    EXPECT_EQ(xmlt_get(r, ""), r);
    EXPECT_EQ(xmlt_get(r, static_cast<const char*>(nullptr)), r);
    EXPECT_STREQ(xmlt_get(r, "a", 1, "b", 0, "")->txt, "2");
    EXPECT_STREQ(xmlt_get(r, "a", 1, "b", 1, "")->txt, "3");
    EXPECT_STREQ(xmlt_get(r, "a", 1, "b", -1)->txt, "2");
    EXPECT_EQ(xmlt_get(r, "a", 2, "b", 0, ""), nullptr);
    EXPECT_EQ(xmlt_get(r, "x", 0, "b", 0, ""), nullptr);
    EXPECT_EQ(xmlt_get(r, "c", 0, "d", -1), nullptr);
    EXPECT_EQ(xmlt_get(nullptr, "a", 0, ""), nullptr);
    xmlt_free(r);
}

// Instructions of one target are collected in a single null-terminated list in document order,
// whether they stood before the root or inside it. A missing target gives XMLT_NIL, not null, so
// callers can read the first entry without a check.
TEST(Tree, ProcessingInstructionLookup) {
    std::string t = "<?t a?><r><?t b?></r>";
    xmlt_t r = xmlt_parse_str(t.data(), t.size());
    char** l = xmlt_pi(r, "t");
    ASSERT_NE(l, XMLT_NIL);
    EXPECT_STREQ(l[0], "a");
    EXPECT_STREQ(l[1], "b");
    EXPECT_EQ(l[2], nullptr);
    EXPECT_EQ(xmlt_pi(r, "never"), XMLT_NIL);
    EXPECT_EQ(xmlt_pi(nullptr, "t"), XMLT_NIL);
    xmlt_free(r);
    xmlt_t e = xmlt_new("e");
    EXPECT_EQ(xmlt_pi(e, "t"), XMLT_NIL);
    xmlt_free(e);
}

TEST(Tree, ErrorText) {
    EXPECT_STREQ(xmlt_error(nullptr), "");
    std::string t = "<r><c/></r>";
    xmlt_t r = xmlt_parse_str(t.data(), t.size());
    EXPECT_STREQ(xmlt_error(r), "");
    EXPECT_STREQ(xmlt_error(xmlt_child(r, "c")), "");
    xmlt_free(r);

    char text[] = "one\ntwo\nthree";
    xmlt_t x = xmlt_new(nullptr);
    xmlt_doc* d = as_doc(x);
    d->text_start = text;
    // sizeof counts the NUL, which is not part of the text.
    d->text_end = text + sizeof text - 1;
    EXPECT_EQ(xmlt_err(d, text + 9, "bad %s %d", "thing", 7), x);
    EXPECT_STREQ(xmlt_error(x), "[error near line 3]: bad thing 7");
    xmlt_err(d, nullptr, "at %s", "start");
    EXPECT_STREQ(xmlt_error(x), "[error near line 1]: at start");
    xmlt_err(d, text + 4, "exact");
    EXPECT_STREQ(xmlt_error(x), "[error near line 2]: exact");
    std::string lng(200, 'z');
    xmlt_err(d, text, "%s", lng.c_str());
    // The message holds at most 127 characters. The prefix takes 21 of them, which leaves room for
    // 106 of the 200 letters.
    EXPECT_EQ(std::string(xmlt_error(x)), ("[error near line 1]: " + lng).substr(0, 127));
    // A format cut inside a conversion does not read a missing value.
    std::string fmt = std::string(105, 'f') + "%s";
    // Prefix and letters make 21 + 105 = 126 characters, so the percent sign would take the last
    // place and its s would be cut off. The expected text ends after the letters, with neither the
    // sign nor the value.
    xmlt_err(d, text, fmt.c_str(), "v");
    EXPECT_EQ(std::string(xmlt_error(x)),
              ("[error near line 1]: " + std::string(105, 'f')).substr(0, 127));
    d->text_start = d->text_end = nullptr;
    xmlt_free(x);
}

// Returns a malloc block, so the library can release it with free and the allocation counter sees
// it.
char* dup(const char* s) {
    char* d = static_cast<char*>(std::malloc(std::strlen(s) + 1));
    std::strcpy(d, s);
    return d;
}

// The list, its marks and exactly the strings the marks flag are freed; the
// static strings beside them would make free crash.
TEST(Tree, FreeAttributeListByMarks) {
    size_t before = xmlt_test::live_blocks();
    // Three name and value pairs, a null that ends the list, and in the last slot a string of
    // marks.
    auto** a = static_cast<char**>(std::malloc(8 * sizeof(char*)));
    a[0] = dup("owned-both");
    a[1] = dup("v");
    a[2] = const_cast<char*>("static");
    a[3] = dup("owned-value");
    a[4] = dup("owned-name");
    a[5] = const_cast<char*>("static");
    a[6] = nullptr;
    // One byte of marks for each pair, in order: the first flags both strings, the second the
    // value, the third the name.
    a[7] = dup("\xC0@\x80");
    // The list itself, four owned strings and the marks make six blocks.
    ASSERT_EQ(xmlt_test::live_blocks(), before + 6);
    xmlt_free_attr(a);
    EXPECT_EQ(xmlt_test::live_blocks(), before);
}

TEST(Tree, FreeingNothingFreesNothing) {
    size_t frees = xmlt_test::frees();
    xmlt_free(nullptr);
    xmlt_free_attr(nullptr);
    xmlt_free_attr(XMLT_NIL);
    EXPECT_EQ(xmlt_test::frees(), frees);
    // XMLT_NIL is shared by all empty lists, so it has to remain a valid empty list after being
    // passed to xmlt_free_attr.
    EXPECT_EQ(XMLT_NIL[0], nullptr);
}

// Records, and the names and texts their flags hand over, go with the tree;
// the unflagged strings stay the caller's.
TEST(Tree, FreeOwnedNamesAndTexts) {
    size_t before = xmlt_test::live_blocks();
    char* kept_name = dup("kept");
    char* kept_txt = dup("kept text");
    xmlt_t r = xmlt_new(dup("root"));
    // xmlt_new does not take over the name by itself; without this flag the copy would stay
    // allocated.
    r->flags |= XMLT_OWN_NAME;
    xmlt_t c = xmlt_insert(node(dup("child")), r, 0);
    c->flags |= XMLT_OWN_NAME | XMLT_OWN_TXT;
    c->txt = dup("text");
    xmlt_t g = xmlt_insert(node("grandchild"), c, 2);
    g->txt = dup("gt");
    g->flags |= XMLT_OWN_TXT;
    xmlt_t k = xmlt_insert(node(kept_name), c, 3);
    k->txt = kept_txt;
    xmlt_free(r);
    // What remains are the two strings of k, the one node without flags. The literal name of g was
    // left alone too, as its flags cover the text alone.
    EXPECT_EQ(xmlt_test::live_blocks(), before + 2);
    EXPECT_TRUE(xmlt_test::is_live(kept_name));
    EXPECT_TRUE(xmlt_test::is_live(kept_txt));
    std::free(kept_name);
    std::free(kept_txt);
}

TEST(Tree, FreeDetachedNode) {
    xmlt_t r = xmlt_new("r");
    xmlt_t a = xmlt_insert(node("a"), r, 0);
    xmlt_t b = xmlt_insert(node("b"), r, 0);
    xmlt_insert(node("inner"), b, 0);
    // Detach b by hand, the way cutting does: links cleared, parent kept.
    a->ordered = nullptr;
    // Both of a's links to b have to go, or freeing r at the end would reach b a second time.
    a->sibling = nullptr;
    b->next = b->sibling = b->ordered = nullptr;
    // Frees b together with its child inner, while r and a stay usable.
    xmlt_free(b);
    EXPECT_EQ(xmlt_child(r, "a"), a);
    xmlt_free(r);
}

} // namespace
