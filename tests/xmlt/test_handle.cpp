// The C++ handle: a node that is safe when null, ranges over element
// children and attributes, a document that owns its tree.
#include "xmlt/xmlt.hpp"

#include "alloc_count.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using xmlt_cpp::document;
using xmlt_cpp::node;

// The parsed text must outlive the document: the fixture keeps both.
struct Parsed {
    // Parsing runs in the buffer of text itself, not in a copy, so a Parsed is best built where it
    // stays: a short string may keep its characters inside the object, and moving it would change
    // their address.
    explicit Parsed(const char* xml)
        : text(xml), doc(document::parse_in_place(text.data(), text.size())) {}
    // Must stay declared before doc: members are initialised in declaration order, so the buffer
    // is filled before it is parsed, and destroyed in reverse, so the tree goes first.
    std::string text;
    document doc;
};

// The three img elements differ on purpose: one writes only dwell, one writes nothing, one has an
// empty dwell and its own fit. The note between them splits its text around a child.
const char* const kPlaylist = "<?xml version=\"1.0\"?>\n"
                              "<!DOCTYPE list [<!ATTLIST img fit CDATA \"contain\">]>\n"
                              "<list name=\"hall\">\n"
                              "  <img dwell=\"5\">a.png</img>\n"
                              "  <note>x<b/>y</note>\n"
                              "  <img>b.png</img>\n"
                              "  <img dwell=\"\" fit=\"cover\">c.png</img>\n"
                              "</list>";

std::string names(xmlt_cpp::node_range<&xmlt::ordered> r) {
    std::string out;
    for (node n : r)
        out += std::string(out.empty() ? "" : " ") + n.name();
    return out;
}

TEST(Handle, NullNodeAnswersEmpty) {
    const node none;
    EXPECT_FALSE(none);
    EXPECT_TRUE(none.empty());
    EXPECT_STREQ(none.name(), "");
    EXPECT_STREQ(none.text(), "");
    EXPECT_FALSE(none.child("a"));
    // A failed lookup gives a null node that can be asked again, so a chain of lookups needs no
    // check between its steps.
    EXPECT_FALSE(none.child("a").child("b").parent());
    EXPECT_FALSE(none.next_same_name());
    EXPECT_FALSE(none.next_sibling());
    EXPECT_FALSE(none.first_child());
    EXPECT_EQ(none.attr("a"), nullptr);
    EXPECT_STREQ(none.child("a").attr("b", "5"), "5");
    EXPECT_EQ(none.children().begin(), none.children().end());
    EXPECT_EQ(none.children("a").begin(), none.children("a").end());
    EXPECT_EQ(none.attributes().begin(), none.attributes().end());
    EXPECT_FALSE(document().root());
}

TEST(Handle, AttributeLookups) {
    Parsed p(kPlaylist);
    ASSERT_STREQ(p.doc.error(), "");
    const node list = p.doc.root();
    ASSERT_STREQ(list.name(), "list");
    // Steps along the img elements only, a.png to b.png to c.png, passing over the note that
    // stands between the first two.
    const node third = list.child("img").next_same_name().next_same_name();
    struct Case {
        node at;
        const char* name;
        const char* fallback;
        const char* expected; // null: none
    };
    // A written value wins over the fallback (dwell gives 5, not 9) and over the DTD's default
    // (fit gives cover on the third img, not contain). A null node or a null name gives the
    // fallback.
    const Case cases[] = {
        {list, "name", nullptr, "hall"},
        {list, "missing", nullptr, nullptr},
        {list, "missing", "dflt", "dflt"},
        {list.child("img"), "dwell", "9", "5"},
        {list.child("img"), "fit", nullptr, "contain"}, // the DTD's default
        {third, "dwell", "9", ""},                      // present but empty: not the fallback
        {third, "fit", nullptr, "cover"},
        {list.child("note"), "dwell", "9", "9"},
        {list.child("none"), "dwell", "9", "9"},
        {list, nullptr, "9", "9"},
    };
    for (const Case& c : cases) {
        // The null name of the last case is replaced here because a std::string cannot be built
        // from a null pointer.
        SCOPED_TRACE(std::string(c.at.name()) + " " + (c.name ? c.name : "(null)"));
        const char* got = c.at.attr(c.name, c.fallback);
        if (!c.expected)
            EXPECT_EQ(got, nullptr);
        else
            EXPECT_STREQ(got, c.expected);
    }
}

TEST(Handle, ChildrenInDocumentOrderAndByName) {
    Parsed p(kPlaylist);
    const node list = p.doc.root();
    EXPECT_EQ(names(list.children()), "img note img img");
    EXPECT_EQ(names(list.child("note").children()), "b");
    EXPECT_EQ(names(list.child("note").child("b").children()), "");

    std::vector<std::string> texts;
    for (node img : list.children("img"))
        texts.emplace_back(img.text());
    EXPECT_EQ(texts, (std::vector<std::string>{"a.png", "b.png", "c.png"}));
    EXPECT_EQ(list.children("absent").begin(), list.children("absent").end());

    EXPECT_STREQ(list.child("note").text(), "xy");
    EXPECT_EQ(list.child("note").child("b").parent(), list.child("note"));
    EXPECT_EQ(list.first_child(), list.child("img"));
    EXPECT_EQ(list.first_child().next_sibling(), list.child("note"));
}

TEST(Handle, AttributesAsWritten) {
    Parsed p(kPlaylist);
    const node list = p.doc.root();
    std::vector<std::string> seen;
    for (node img : list.children("img"))
        for (const xmlt_cpp::attribute a : img.attributes())
            seen.push_back(std::string(a.name) + "=" + a.value);
    // The DTD's default is an answer of attr(), not an attribute written.
    EXPECT_EQ(seen, (std::vector<std::string>{"dwell=5", "dwell=", "fit=cover"}));
    // Names point into the parsed text, where the start tag has them.
    const char* dwell = (*list.child("img").attributes().begin()).name;
    // The difference is an offset into text only while the name lies in that buffer. Exactly five
    // characters are compared, so whatever follows the name does not matter.
    EXPECT_EQ(p.text.compare(static_cast<std::size_t>(dwell - p.text.data()), 5, "dwell"), 0);
}

TEST(Handle, DocumentOwnsTheTree) {
    const std::size_t before = xmlt_test::live_blocks();
    {
        Parsed p("<a><b/></a>");
        EXPECT_STREQ(p.doc.root().child("b").name(), "b");
        // The move leaves p.doc without a tree, so only moved frees it. Declared later, moved is
        // destroyed before p and its text.
        document moved = std::move(p.doc);
        EXPECT_FALSE(p.doc.root());
        EXPECT_TRUE(moved.root().child("b"));
    }
    EXPECT_EQ(xmlt_test::live_blocks(), before);

    // The end tag of a arrives while b is still open. The failed parse still yields a document,
    // which carries the message.
    Parsed bad("<a><b></a>");
    EXPECT_STRNE(bad.doc.error(), "");
}

} // namespace
