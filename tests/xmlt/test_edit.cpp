// Tree editing: chains after adding and cutting, attribute lists and marks,
// and the hand-over of heap strings. The counting allocator (alloc_count.h)
// fails every test that leaks; a double free ends the program.
#include "xmlt/xmlt.h"
#include "xmlt/xmlt.hpp"

#include "alloc_count.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

char* heap(const char* s) {
    return strdup(s);
}

std::string names(xmlt_t parent) {
    std::string out;
    for (xmlt_t c : xmlt_cpp::children(parent)) {
        if (!out.empty())
            out += ' ';
        out += c->name;
    }
    return out;
}

// Checks every chain of parent's children against the document order: one
// head per name in the sibling chain (the first of its name), each
// same-name chain the children of that name in order, offsets ascending,
// and parent links. Heads need not be in offset order after a cut.
void expect_chains(xmlt_t parent) {
    std::vector<xmlt_t> order;
    size_t last_off = 0;
    for (xmlt_t c = parent->child; c; c = c->ordered) {
        ASSERT_LT(order.size(), 100000u) << "document-order chain loops";
        EXPECT_EQ(c->parent, parent);
        EXPECT_GE(c->off, last_off);
        last_off = c->off;
        order.push_back(c);
    }
    std::map<std::string, std::vector<xmlt_t>> by_name;
    std::vector<std::string> first_seen;
    for (xmlt_t c : order) {
        if (!by_name.count(c->name))
            first_seen.push_back(c->name);
        by_name[c->name].push_back(c);
    }
    std::set<std::string> heads;
    for (xmlt_t h = parent->child; h; h = h->sibling) {
        ASSERT_LT(heads.size(), order.size()) << "sibling chain has too many heads";
        EXPECT_TRUE(heads.insert(h->name).second) << "name twice in sibling chain: " << h->name;
        ASSERT_TRUE(by_name.count(h->name));
        EXPECT_EQ(h, by_name[h->name].front()) << "head is not the first " << h->name;
        std::vector<xmlt_t> same;
        for (xmlt_t n = h; n; n = n->next) {
            ASSERT_LE(same.size(), order.size());
            same.push_back(n);
        }
        EXPECT_EQ(same, by_name[h->name]) << "same-name chain of " << h->name;
        EXPECT_EQ(xmlt_child(parent, h->name), h);
    }
    EXPECT_EQ(heads.size(), by_name.size());
}

// A document whose root r has children named by the words of layout, each
// at the offset of its position (so "a b a" has offsets 0, 1, 2).
xmlt_cpp::document build(const char* layout) {
    xmlt_cpp::document doc(xmlt_new("r"));
    size_t off = 0;
    for (const char* p = layout; *p; ++p)
        if (*p != ' ')
            xmlt_add_child(doc.get(), heap(std::string(1, *p).c_str()), off++)->flags =
                XMLT_OWN_NAME;
    return doc;
}

xmlt_t nth(xmlt_t parent, size_t i) {
    xmlt_t c = parent->child;
    while (c && i--)
        c = c->ordered;
    return c;
}

std::vector<std::string> attr_list(xmlt_t x) {
    std::vector<std::string> out;
    for (size_t i = 0; x->attr[i]; i += 2)
        out.push_back(std::string(x->attr[i]) + "=" + x->attr[i + 1]);
    return out;
}

std::string marks(xmlt_t x) {
    size_t i = 0;
    while (x->attr[i])
        i += 2;
    return x->attr[i + 1];
}

using Strings = std::vector<std::string>;

TEST(AddChild, NullParentGivesNull) {
    EXPECT_EQ(xmlt_add_child(nullptr, "a", 0), nullptr);
}

TEST(AddChild, NewChildIsEmptyAndLinked) {
    xmlt_cpp::document doc(xmlt_new("r"));
    xmlt_t c = xmlt_add_child(doc.get(), "c", 0);
    ASSERT_NE(c, nullptr);
    EXPECT_STREQ(c->name, "c");
    EXPECT_EQ(c->attr, XMLT_NIL);
    EXPECT_STREQ(c->txt, "");
    EXPECT_EQ(c->flags, 0);
    EXPECT_EQ(c->parent, doc.get());
    EXPECT_EQ(c->child, nullptr);
    EXPECT_EQ(xmlt_child(doc.get(), "c"), c);
}

TEST(AddChild, ChainsForABA) {
    xmlt_cpp::document doc = build("a b a");
    xmlt_t a1 = nth(doc.get(), 0), b = nth(doc.get(), 1), a2 = nth(doc.get(), 2);
    EXPECT_EQ(xmlt_child(doc.get(), "a"), a1);
    EXPECT_EQ(a1->next, a2);
    EXPECT_EQ(a1->sibling, b);
    EXPECT_EQ(a1->ordered, b);
    EXPECT_EQ(b->ordered, a2);
    expect_chains(doc.get());
}

TEST(AddChild, SameOffsetKeepsOrderOfAdding) {
    xmlt_cpp::document doc(xmlt_new("r"));
    xmlt_set_txt(doc.get(), "xy");
    xmlt_add_child(doc.get(), "a", 1);
    xmlt_add_child(doc.get(), "b", 1);
    xmlt_add_child(doc.get(), "a", 1);
    xmlt_add_child(doc.get(), "b", 0);
    EXPECT_EQ(names(doc.get()), "b a b a");
    expect_chains(doc.get());
    EXPECT_EQ(xmlt_cpp::to_xml(doc.get()), "<r><b></b>x<a></a><b></b><a></a>y</r>");
}

TEST(AddChild, OffsetCutsTheParentText) {
    xmlt_cpp::document doc(xmlt_new("r"));
    xmlt_set_txt(doc.get(), "abcd");
    xmlt_set_txt(xmlt_add_child(doc.get(), "c", 2), "in");
    EXPECT_EQ(xmlt_cpp::to_xml(doc.get()), "<r>ab<c>in</c>cd</r>");
}

TEST(SetTxt, NullNodeGivesNull) {
    EXPECT_EQ(xmlt_set_txt(nullptr, "x"), nullptr);
}

TEST(SetTxt, OwnedTextIsFreedAndTheFlagCleared) {
    xmlt_cpp::document doc(xmlt_new("r"));
    xmlt_set_txt(doc.get(), heap("first"));
    xmlt_set_flag(doc.get(), XMLT_OWN_TXT);
    xmlt_set_txt(doc.get(), heap("second")); // frees "first"
    EXPECT_EQ(doc->flags & XMLT_OWN_TXT, 0);
    EXPECT_STREQ(doc->txt, "second");
    xmlt_set_flag(doc.get(), XMLT_OWN_TXT); // "second" freed with the node
    EXPECT_EQ(xmlt_cpp::to_xml(doc.get()), "<r>second</r>");
}

TEST(SetTxt, HandingBackTheOwnedTextChangesNothing) {
    // Neither freed under the node nor given up (which would leak it).
    xmlt_cpp::document doc(xmlt_new("r"));
    char* t = heap("kept");
    xmlt_set_txt(doc.get(), t);
    xmlt_set_flag(doc.get(), XMLT_OWN_TXT);
    EXPECT_EQ(xmlt_set_txt(doc.get(), t), doc.get());
    EXPECT_NE(doc->flags & XMLT_OWN_TXT, 0);
    EXPECT_EQ(xmlt_cpp::to_xml(doc.get()), "<r>kept</r>");
}

TEST(SetTxt, ChildrenKeepTheirOffsetsInAShorterText) {
    xmlt_cpp::document doc(xmlt_new("r"));
    xmlt_set_txt(doc.get(), "abcdef");
    xmlt_add_child(doc.get(), "x", 2);
    xmlt_add_child(doc.get(), "y", 5);
    xmlt_set_txt(doc.get(), "pqr");
    EXPECT_EQ(doc->child->off, 2u);
    EXPECT_EQ(xmlt_cpp::to_xml(doc.get()), "<r>pq<x></x>r<y></y></r>");
    xmlt_set_txt(doc.get(), "");
    EXPECT_EQ(xmlt_cpp::to_xml(doc.get()), "<r><x></x><y></y></r>");
}

TEST(SetAttr, NullNodeGivesNull) {
    EXPECT_EQ(xmlt_set_attr(nullptr, "a", "1"), nullptr);
}

TEST(SetAttr, AddReplaceAndRemoveKeepOrderAndMarks) {
    xmlt_cpp::document doc(xmlt_new("r"));
    xmlt_t r = doc.get();
    EXPECT_EQ(xmlt_set_attr(r, "a", "1"), r);
    EXPECT_EQ(attr_list(r), (Strings{"a=1"}));
    EXPECT_EQ(r->attr[2], nullptr);
    EXPECT_EQ(marks(r), " ");

    xmlt_set_flag(r, XMLT_ADOPT_ON_SET);
    xmlt_set_attr(r, heap("b"), heap("2"));
    xmlt_set_attr(r, "c", "3");
    EXPECT_EQ(attr_list(r), (Strings{"a=1", "b=2", "c=3"}));
    EXPECT_EQ(marks(r), " \xC0 ");

    xmlt_set_attr(r, "a", "one");
    EXPECT_EQ(attr_list(r), (Strings{"a=one", "b=2", "c=3"}));

    xmlt_set_attr(r, "b", nullptr); // frees the owned name and value
    EXPECT_EQ(attr_list(r), (Strings{"a=one", "c=3"}));
    EXPECT_EQ(marks(r), "  ");
    EXPECT_EQ(xmlt_attr(r, "b"), nullptr);
    EXPECT_EQ(xmlt_cpp::to_xml(r), "<r a=\"one\" c=\"3\"></r>");

    xmlt_set_attr(r, "a", nullptr);
    xmlt_set_attr(r, "c", nullptr);
    EXPECT_EQ(attr_list(r), Strings{});
    EXPECT_EQ(marks(r), "");
    EXPECT_EQ(xmlt_cpp::to_xml(r), "<r></r>");
    xmlt_set_attr(r, "d", "4"); // the emptied list grows again
    EXPECT_EQ(attr_list(r), (Strings{"d=4"}));
    EXPECT_EQ(marks(r), " ");
}

TEST(SetAttr, RemovingKeepsTheOtherMarks) {
    xmlt_cpp::document doc(xmlt_new("r"));
    xmlt_t r = doc.get();
    xmlt_set_flag(r, XMLT_ADOPT_ON_SET);
    xmlt_set_attr(r, heap("a"), heap("1"));
    xmlt_set_attr(r, "b", "2");
    xmlt_set_flag(r, XMLT_ADOPT_ON_SET);
    xmlt_set_attr(r, heap("c"), heap("3"));
    EXPECT_EQ(marks(r), "\xC0 \xC0");
    xmlt_set_attr(r, "b", nullptr);
    EXPECT_EQ(attr_list(r), (Strings{"a=1", "c=3"}));
    EXPECT_EQ(marks(r), "\xC0\xC0");
}

TEST(SetAttr, ReplacingAParserCopiedValueFreesIt) {
    // The layout the parser leaves for a value that decoding copied.
    xmlt_cpp::document doc(xmlt_new("r"));
    auto** list = static_cast<char**>(std::malloc(4 * sizeof(char*)));
    list[0] = const_cast<char*>("a");
    list[1] = heap("copied");
    list[2] = nullptr;
    list[3] = heap("@");
    doc->attr = list;
    xmlt_set_attr(doc.get(), "a", "plain");
    EXPECT_EQ(attr_list(doc.get()), (Strings{"a=plain"}));
    EXPECT_EQ(marks(doc.get()), " ");
}

TEST(SetAttr, RemovingAMissingAttributeChangesNothing) {
    xmlt_cpp::document doc(xmlt_new("r"));
    xmlt_t r = doc.get();
    EXPECT_EQ(xmlt_set_attr(r, "a", nullptr), r);
    EXPECT_EQ(r->attr, XMLT_NIL);
    xmlt_set_attr(r, "a", "1");
    xmlt_set_flag(r, XMLT_ADOPT_ON_SET);
    char* name = heap("zz");
    xmlt_set_attr(r, name, nullptr); // the name stays the caller's
    EXPECT_NE(r->flags & XMLT_ADOPT_ON_SET, 0);
    EXPECT_EQ(attr_list(r), (Strings{"a=1"}));
    EXPECT_EQ(marks(r), " ");
    std::free(name);
    // The request still applies to the next call that changes something.
    xmlt_set_attr(r, heap("b"), heap("2"));
    EXPECT_EQ(r->flags & XMLT_ADOPT_ON_SET, 0);
    EXPECT_EQ(marks(r), " \xC0");
}

TEST(SetAttr, AdoptingReplacementFreesTheNameCopyAndTheOldOwnedValue) {
    xmlt_cpp::document doc(xmlt_new("r"));
    xmlt_t r = doc.get();
    xmlt_set_flag(r, XMLT_ADOPT_ON_SET);
    xmlt_set_attr(r, heap("a"), heap("1"));
    EXPECT_EQ(r->flags & XMLT_ADOPT_ON_SET, 0);
    xmlt_set_flag(r, XMLT_ADOPT_ON_SET);
    xmlt_set_attr(r, heap("a"), heap("2")); // frees the second "a" and "1"
    EXPECT_EQ(r->flags & XMLT_ADOPT_ON_SET, 0);
    EXPECT_EQ(attr_list(r), (Strings{"a=2"}));
    EXPECT_EQ(marks(r), "\xC0");
    // Without the request the value passes back to the caller: the mark
    // keeps the owned name only.
    xmlt_set_attr(r, "a", "3"); // frees "2"
    EXPECT_EQ(marks(r), "\x80");
    xmlt_set_attr(r, "a", nullptr); // frees the owned name
    EXPECT_EQ(attr_list(r), Strings{});
}

TEST(SetAttr, AdoptingReplacementOfAPlainAttributeOwnsOnlyTheValue) {
    xmlt_cpp::document doc(xmlt_new("r"));
    xmlt_t r = doc.get();
    xmlt_set_attr(r, "a", "1");
    xmlt_set_flag(r, XMLT_ADOPT_ON_SET);
    xmlt_set_attr(r, heap("a"), heap("2"));
    EXPECT_EQ(marks(r), "\x60"); // " " with the value bit
    EXPECT_STREQ(r->attr[0], "a");
}

TEST(SetAttr, PassingTheListsOwnStringsBackIsSafe) {
    // Looping over the list and setting by its own name pointer is natural;
    // the list must not free the name or value it goes on holding.
    xmlt_cpp::document doc(xmlt_new("r"));
    xmlt_t r = doc.get();
    xmlt_set_flag(r, XMLT_ADOPT_ON_SET);
    xmlt_set_attr(r, heap("a"), heap("1"));
    xmlt_set_flag(r, XMLT_ADOPT_ON_SET);
    xmlt_set_attr(r, r->attr[0], heap("2"));
    xmlt_set_flag(r, XMLT_ADOPT_ON_SET);
    xmlt_set_attr(r, r->attr[0], r->attr[1]);
    EXPECT_EQ(attr_list(r), (Strings{"a=2"}));
    EXPECT_EQ(marks(r), "\xC0");
    xmlt_set_flag(r, XMLT_ADOPT_ON_SET);
    xmlt_set_attr(r, r->attr[0], nullptr); // name freed once, value once
    EXPECT_EQ(attr_list(r), Strings{});
}

TEST(SetAttr, HandingBackTheOwnedValueKeepsItOwned) {
    xmlt_cpp::document doc(xmlt_new("r"));
    xmlt_t r = doc.get();
    xmlt_set_flag(r, XMLT_ADOPT_ON_SET);
    xmlt_set_attr(r, heap("a"), heap("1"));
    xmlt_set_attr(r, "a", r->attr[1]); // freed with the node all the same
    EXPECT_EQ(attr_list(r), (Strings{"a=1"}));
    EXPECT_EQ(marks(r), "\xC0");
}

TEST(SetAttr, DuplicateNamesChangeOnlyTheFirst) {
    xmlt_cpp::document doc(xmlt_new("r"));
    auto** list = static_cast<char**>(std::malloc(6 * sizeof(char*)));
    list[0] = const_cast<char*>("a");
    list[1] = const_cast<char*>("1");
    list[2] = const_cast<char*>("a");
    list[3] = const_cast<char*>("2");
    list[4] = nullptr;
    list[5] = heap("  ");
    doc->attr = list;
    xmlt_set_attr(doc.get(), "a", "x");
    EXPECT_EQ(attr_list(doc.get()), (Strings{"a=x", "a=2"}));
    xmlt_set_attr(doc.get(), "a", nullptr);
    EXPECT_EQ(attr_list(doc.get()), (Strings{"a=2"}));
    EXPECT_STREQ(xmlt_attr(doc.get(), "a"), "2");
}

TEST(SetFlag, OrsBitsAndOwnNameFreesTheName) {
    EXPECT_EQ(xmlt_set_flag(nullptr, XMLT_OWN_NAME), nullptr);
    xmlt_cpp::document doc(xmlt_new("r"));
    xmlt_t c = xmlt_add_child(doc.get(), heap("child"), 0);
    EXPECT_EQ(xmlt_set_flag(c, XMLT_OWN_NAME), c);
    xmlt_set_flag(c, 0x01);
    EXPECT_EQ(c->flags, XMLT_OWN_NAME | 0x01);
    EXPECT_EQ(xmlt_cpp::to_xml(doc.get()), "<r><child></child></r>");
}

TEST(SetFlag, OwnedRootNameIsFreed) {
    xmlt_cpp::document doc(xmlt_new(heap("root")));
    xmlt_set_flag(doc.get(), XMLT_OWN_NAME | XMLT_OWN_TXT);
    doc->txt = heap("t");
    EXPECT_EQ(xmlt_cpp::to_xml(doc.get()), "<root>t</root>");
}

TEST(Cut, NullGivesNull) {
    EXPECT_EQ(xmlt_cut(nullptr), nullptr);
}

struct CutCase {
    const char* layout;       // children by name, offsets 0, 1, 2, ...
    std::vector<size_t> cuts; // positions (in the original layout) cut in turn
    const char* left;         // remaining children in document order
};

void PrintTo(const CutCase& c, std::ostream* os) {
    *os << '"' << c.layout << "\" cutting";
    for (size_t i : c.cuts)
        *os << ' ' << i;
}

class CutTable : public ::testing::TestWithParam<CutCase> {};

TEST_P(CutTable, RemainingChildrenStayReachable) {
    const CutCase& c = GetParam();
    xmlt_cpp::document doc = build(c.layout);
    std::vector<xmlt_t> nodes;
    for (xmlt_t n : xmlt_cpp::children(doc.get()))
        nodes.push_back(n);
    for (size_t i : c.cuts) {
        xmlt_t x = nodes.at(i);
        ASSERT_EQ(xmlt_cut(x), x);
        EXPECT_EQ(x->parent, doc.get());
        EXPECT_EQ(x->next, nullptr);
        EXPECT_EQ(x->sibling, nullptr);
        EXPECT_EQ(x->ordered, nullptr);
        expect_chains(doc.get());
        xmlt_free(x);
    }
    EXPECT_EQ(names(doc.get()), c.left);
}

INSTANTIATE_TEST_SUITE_P(
    Chains, CutTable,
    ::testing::Values(CutCase{"a b a", {0}, "b a"},         // first child, head of a
                      CutCase{"a b a", {2}, "a b"},         // last, non-head
                      CutCase{"a a", {0}, "a"},             // first, successor is next
                      CutCase{"a a", {1}, "a"},             // second of two
                      CutCase{"a", {0}, ""},                // only child
                      CutCase{"a b c b", {1}, "a c b"},     // non-first head
                      CutCase{"a b a b", {1}, "a a b"},     // head, successor later
                      CutCase{"a b c a", {3}, "a b c"},     // non-head of the first name
                      CutCase{"a b c b b", {3}, "a b c b"}, // middle of a same-name chain
                      CutCase{"a b c", {0, 1}, "c"},        // first twice in a row
                      CutCase{"a a b a", {0, 1}, "b a"},    // successor becomes first, then cut
                      // Heads out of offset order after the first cut: the
                      // second must still leave b reachable.
                      CutCase{"a b c b", {1, 0}, "c b"}, CutCase{"a b c b a", {1, 0}, "c b a"},
                      CutCase{"a b c d", {2, 0, 3}, "b"}));

TEST(Cut, CutNodeKeepsParentAndChildren) {
    xmlt_cpp::document doc(xmlt_new("r"));
    xmlt_t a = xmlt_add_child(doc.get(), "a", 0);
    xmlt_t b = xmlt_add_child(a, "b", 0);
    xmlt_set_txt(b, "deep");
    xmlt_cut(a);
    EXPECT_EQ(doc->child, nullptr);
    EXPECT_EQ(a->parent, doc.get());
    EXPECT_EQ(a->child, b);
    EXPECT_EQ(xmlt_cpp::to_xml(doc.get()), "<r></r>");
    EXPECT_EQ(xmlt_cpp::to_xml(a), "<a><b>deep</b></a>");
    xmlt_free(a);
}

TEST(Cut, CuttingTwiceIsHarmless) {
    xmlt_cpp::document doc = build("a b a");
    xmlt_t a1 = nth(doc.get(), 0), a2 = nth(doc.get(), 2);
    xmlt_cut(a2);
    xmlt_cut(a2);
    xmlt_cut(a1);
    xmlt_cut(a1);
    EXPECT_EQ(names(doc.get()), "b");
    expect_chains(doc.get());
    xmlt_free(a1);
    xmlt_free(a2);
}

TEST(Cut, CutRootIsUnchanged) {
    xmlt_cpp::document doc(xmlt_new("r"));
    xmlt_add_child(doc.get(), "a", 0);
    EXPECT_EQ(xmlt_cut(doc.get()), doc.get());
    EXPECT_EQ(xmlt_cpp::to_xml(doc.get()), "<r><a></a></r>");
}

TEST(Cut, CutNodeMovesElsewhere) {
    xmlt_cpp::document doc(xmlt_new("r"));
    xmlt_set_txt(doc.get(), "12");
    xmlt_t p = xmlt_add_child(doc.get(), "p", 1);
    xmlt_t q = xmlt_add_child(doc.get(), "q", 2);
    xmlt_t x = xmlt_add_child(p, "x", 0);
    xmlt_set_attr(x, "k", "v");
    xmlt_insert(xmlt_cut(x), q, 0);
    EXPECT_EQ(x->parent, q);
    expect_chains(p);
    expect_chains(q);
    EXPECT_EQ(xmlt_cpp::to_xml(doc.get()), "<r>1<p></p>2<q><x k=\"v\"></x></q></r>");
}

TEST(CppLayer, DocumentHandleAndChildRanges) {
    xmlt_cpp::document doc = build("a b a c a");
    std::vector<xmlt_t> as;
    for (xmlt_t a : xmlt_cpp::children(doc.get(), "a"))
        as.push_back(a);
    ASSERT_EQ(as.size(), 3u);
    EXPECT_EQ(as[0], xmlt_child(doc.get(), "a"));
    EXPECT_EQ(as[2]->off, 4u);
    EXPECT_TRUE(xmlt_cpp::children(doc.get(), "z").begin() ==
                xmlt_cpp::children(doc.get(), "z").end());
    EXPECT_TRUE(xmlt_cpp::children(nullptr).begin() == xmlt_cpp::children(nullptr).end());
    EXPECT_STREQ(doc.error(), "");

    xmlt_cpp::document moved = std::move(doc);
    EXPECT_FALSE(doc);
    ASSERT_TRUE(moved);
    xmlt_t raw = moved.release();
    EXPECT_FALSE(moved);
    xmlt_free(raw);
}

// Parsed element records live in storage shared by the whole parse, yet each
// one must stay usable until it is freed itself: a cut node may be freed
// before or after its document, or moved into another document that
// outlives the first. Enough children to fill several storage blocks.
enum class Order { NodesFirst, DocumentFirst, MovedThenFirstDocument };

class ParsedRecords : public ::testing::TestWithParam<Order> {};

TEST_P(ParsedRecords, CutNodesOutliveOrPrecedeTheirDocument) {
    std::string text = "<r>";
    for (int i = 0; i < 3000; ++i)
        text += "<e n=\"" + std::to_string(i) + "\">t" + std::to_string(i) + "<i/></e>";
    text += "</r>";
    xmlt_t doc = xmlt_parse_str(text.data(), text.size());
    ASSERT_STREQ(xmlt_error(doc), "");
    std::vector<xmlt_t> cut; // every other child
    int seen = 0;
    for (xmlt_t e = xmlt_child(doc, "e"); e; e = e->next)
        if (seen++ % 2 == 0)
            cut.push_back(e);
    for (xmlt_t e : cut)
        xmlt_cut(e);
    expect_chains(doc);

    xmlt_t other = xmlt_new("other");
    auto check_and_free_cut = [&] {
        for (size_t k = 0; k < cut.size(); ++k) {
            // Fields only: serialising would consult the (maybe freed) document.
            std::string n = std::to_string(2 * k);
            EXPECT_STREQ(cut[k]->attr[1], n.c_str());
            EXPECT_EQ(cut[k]->txt, "t" + n);
            ASSERT_NE(cut[k]->child, nullptr);
            EXPECT_STREQ(cut[k]->child->name, "i");
            xmlt_free(cut[k]);
        }
    };
    switch (GetParam()) {
    case Order::NodesFirst:
        check_and_free_cut();
        xmlt_free(doc);
        break;
    case Order::DocumentFirst:
        xmlt_free(doc);
        check_and_free_cut();
        break;
    case Order::MovedThenFirstDocument:
        for (xmlt_t e : cut)
            xmlt_insert(e, other, 0);
        xmlt_free(doc);
        EXPECT_EQ(xmlt_cpp::to_xml(xmlt_child(other, "e")), "<e n=\"0\">t0<i></i></e>");
        break;
    }
    xmlt_free(other);
}

INSTANTIATE_TEST_SUITE_P(Orders, ParsedRecords,
                         ::testing::Values(Order::NodesFirst, Order::DocumentFirst,
                                           Order::MovedThenFirstDocument));

TEST(ParsedRecords, HandMadeAndAddedNodesMixWithParsedOnes) {
    char text[] = "<r><a/><b/></r>";
    xmlt_t doc = xmlt_parse_str(text, sizeof text - 1);
    auto* made = static_cast<xmlt_t>(std::calloc(1, sizeof(struct xmlt)));
    made->name = const_cast<char*>("m");
    made->attr = XMLT_NIL;
    made->txt = const_cast<char*>("");
    xmlt_insert(made, xmlt_child(doc, "a"), 0);
    xmlt_add_child(made, "added", 0);
    xmlt_t b = xmlt_cut(xmlt_child(doc, "b"));
    xmlt_insert(b, made, 0);
    EXPECT_EQ(xmlt_cpp::to_xml(doc), "<r><a><m><added></added><b></b></m></a></r>");
    xmlt_free(doc);
}

// Editing a parsed tree: its attribute lists (marks in the same storage) and
// joined texts change like heap ones, and dropping them frees each once.
TEST(ParsedRecords, EditingParsedListsAndTexts) {
    char text[] = "<r>one<a k=\"1\" l=\"2\">x<b/>y</a>two<c m=\"3\"/><d n=\"4\"/></r>";
    xmlt_t doc = xmlt_parse_str(text, sizeof text - 1);
    ASSERT_STREQ(xmlt_error(doc), "");
    xmlt_t a = xmlt_child(doc, "a");
    ASSERT_STREQ(a->txt, "xy");
    EXPECT_TRUE(a->flags & XMLT_OWN_TXT);
    EXPECT_STREQ(a->attr[5], "  "); // the marks after the null

    xmlt_set_attr(a, "k", "one");
    xmlt_set_attr(a, "z", "new");
    xmlt_set_attr(a, "l", nullptr);
    EXPECT_STREQ(xmlt_attr(a, "k"), "one");
    EXPECT_STREQ(xmlt_attr(a, "z"), "new");
    EXPECT_EQ(xmlt_attr(a, "l"), nullptr);

    xmlt_set_txt(a, "replaced");
    xmlt_set_txt(doc, "root text");
    xmlt_t c = xmlt_child(doc, "c");
    xmlt_free_attr(c->attr);
    c->attr = XMLT_NIL;
    xmlt_set_flag(xmlt_child(doc, "d"), XMLT_ADOPT_ON_SET);
    xmlt_set_attr(xmlt_child(doc, "d"), strdup("o"), strdup("5"));
    EXPECT_EQ(xmlt_cpp::to_xml(doc),
              "<r>roo<a k=\"one\" z=\"new\">r<b></b>eplaced</a>t t<c></c><d n=\"4\" "
              "o=\"5\"></d>ext</r>");
    xmlt_free(doc);
}

// Strings that a caller hands over are heap blocks wherever malloc puts them,
// also right next to the parse's storage and at any alignment its size
// class allows; each is freed once with the tree, and the parsed objects
// they replace go back to their storage.
TEST(ParsedRecords, HandedOverStringsBesideTheStorageAreFreed) {
    size_t before = xmlt_test::live_blocks();
    std::string text = "<r>";
    for (int i = 0; i < 200; ++i)
        text += "<e k=\"&lt;" + std::to_string(i) + "\">a<i/>b</e>";
    text += "</r>";
    xmlt_t doc = xmlt_parse_str(text.data(), text.size());
    ASSERT_STREQ(xmlt_error(doc), "");
    size_t n = 0;
    for (xmlt_t e = xmlt_child(doc, "e"); e; e = e->next, ++n) {
        std::string fill(n % 40, 'x');               // sizes of every small class
        xmlt_set_txt(e, heap(("t" + fill).c_str())); // replaces a joined text
        xmlt_set_flag(e, XMLT_OWN_TXT);
        xmlt_set_flag(e, XMLT_ADOPT_ON_SET);
        xmlt_set_attr(e, heap("k"), heap(fill.c_str())); // replaces a decoded value
        xmlt_set_flag(e, XMLT_ADOPT_ON_SET);
        xmlt_set_attr(e, heap(("n" + fill).c_str()), heap("v"));
        xmlt_t i = xmlt_child(e, "i");
        xmlt_set_txt(i, heap(fill.c_str()));
        xmlt_set_flag(i, XMLT_OWN_TXT);
    }
    EXPECT_EQ(n, 200u);
    xmlt_t e = xmlt_child(doc, "e");
    EXPECT_EQ(xmlt_cpp::to_xml(e), "<e k=\"\" n=\"v\">t<i></i></e>");
    xmlt_free(doc);
    EXPECT_EQ(xmlt_test::live_blocks(), before);
}

// Documents parsed at the same time on several threads, then their cut
// nodes and the documents themselves freed on other threads at once: the
// count of one storage goes down on two threads, and the last one out
// releases it.
TEST(ParsedRecords, FreedOnOtherThreads) {
    size_t before = xmlt_test::live_blocks();
    constexpr int threads = 4, per_thread = 8;
    std::string text = "<r>";
    for (int i = 0; i < 2000; ++i)
        text += "<e n=\"" + std::to_string(i) + "\">text &amp; more<i/>tail</e>";
    text += "</r>";

    struct Parsed {
        std::string buf;
        xmlt_t doc = nullptr;
        std::vector<xmlt_t> cut;
    };
    std::vector<Parsed> parsed(threads * per_thread);
    auto parse = [&](int t) {
        for (int k = 0; k < per_thread; ++k) {
            Parsed& p = parsed[size_t(t * per_thread + k)];
            p.buf = text;
            p.doc = xmlt_parse_str(p.buf.data(), p.buf.size());
            int seen = 0;
            for (xmlt_t e = xmlt_child(p.doc, "e"); e; e = e->next)
                if (seen++ % 2 == 0)
                    p.cut.push_back(e);
            for (xmlt_t e : p.cut)
                xmlt_cut(e);
        }
    };
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back(parse, t);
    for (std::thread& t : pool)
        t.join();
    pool.clear();
    for (const Parsed& p : parsed) {
        ASSERT_STREQ(xmlt_error(p.doc), "");
        ASSERT_EQ(p.cut.size(), 1000u);
    }

    // Thread t frees the documents of t and the cut nodes of t + 1.
    auto release = [&](int t) {
        for (int k = 0; k < per_thread; ++k) {
            xmlt_free(parsed[size_t(t * per_thread + k)].doc);
            for (xmlt_t e : parsed[size_t((t + 1) % threads * per_thread + k)].cut)
                xmlt_free(e);
        }
    };
    for (int t = 0; t < threads; ++t)
        pool.emplace_back(release, t);
    for (std::thread& t : pool)
        t.join();
    EXPECT_EQ(xmlt_test::live_blocks(), before);
}

} // namespace
