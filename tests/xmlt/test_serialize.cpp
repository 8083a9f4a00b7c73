// Serialisation: escaping, the written forms of parsed documents, single
// elements, the buffer interface, and documents too deep for recursion.
#include "xmlt/xmlt.h"
#include "xmlt/xmlt.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

namespace {

using xmlt_cpp::to_xml;

// A parsed document together with the text it lives in.
struct Parsed {
    // Members are destroyed in reverse order, so standing before doc keeps this buffer alive until
    // the document has been freed. Swapping the two would leave the tree pointing into released
    // memory during its own teardown.
    std::vector<char> text;
    xmlt_cpp::document doc;

    // Copies the input into writable storage of its own, so a temporary string can be passed. No
    // NUL is appended, and for an empty input data() may be null, so the parser has to go by the
    // size it is given.
    explicit Parsed(const std::string& s) : text(s.begin(), s.end()) {
        doc = xmlt_cpp::document(xmlt_parse_str(text.data(), text.size()));
    }
    xmlt_t root() const { return doc.get(); }
};

// Starts xmlt_ampencode with a null buffer and both counters at 0, so the callee has to allocate.
// Besides fetching the text it checks what callers rely on: the result is the updated buf, len
// stays below max, and a NUL sits at len. The checks are EXPECT because ASSERT cannot be used in a
// function that returns a value.
std::string encode(const std::string& src, size_t n, short attr) {
    char* buf = nullptr;
    size_t len = 0, max = 0;
    char* r = xmlt_ampencode(src.c_str(), n, &buf, &len, &max, attr);
    EXPECT_EQ(r, buf);
    EXPECT_LT(len, max);
    EXPECT_EQ(buf[len], '\0');
    std::string out(buf, len);
    std::free(buf);
    return out;
}

struct EncodeCase {
    std::string src;
    // Limit in source bytes, not in bytes written: 3 with "a&bc" covers a, & and b, and the result
    // "a&amp;b" has seven bytes.
    size_t n;
    short attr;
    std::string want;
};

// GoogleTest picks this overload by the argument type for its messages. PrintToString shows
// control bytes as escapes, which keeps the tab and carriage return cases readable.
void PrintTo(const EncodeCase& c, std::ostream* os) {
    *os << ::testing::PrintToString(c.src) << (c.attr ? " as attribute" : " as text");
}

class Escaping : public ::testing::TestWithParam<EncodeCase> {};

TEST_P(Escaping, WritesTheTable) {
    const EncodeCase& c = GetParam();
    EXPECT_EQ(encode(c.src, c.n, c.attr), c.want);
}

// Larger than the length of any string, so with this count the NUL alone ends the source.
constexpr size_t kAll = SIZE_MAX;

INSTANTIATE_TEST_SUITE_P(
    Modes, Escaping,
    ::testing::Values(EncodeCase{"1 < 2 & 3 > 0", kAll, 0, "1 &lt; 2 &amp; 3 &gt; 0"},
                      EncodeCase{"q\"t\tn\nr\rend", kAll, 0, "q\"t\tn\nr&#xD;end"},
                      EncodeCase{"q\"t\tn\nr\rend", kAll, 1, "q&quot;t&#x9;n&#xA;r&#xD;end"},
                      EncodeCase{"<&>'", kAll, 1, "&lt;&amp;&gt;'"},
                      // Read back, these would turn into spaces in an attribute value.
                      EncodeCase{"v\vf\f", kAll, 1, "v&#xB;f&#xC;"},
                      EncodeCase{"v\vf\f", kAll, 0, "v\vf\f"},
                      EncodeCase{"caf\xC3\xA9 \xFF\x80", kAll, 1, "caf\xC3\xA9 \xFF\x80"},
                      EncodeCase{"", kAll, 0, ""},
                      EncodeCase{"a&bc", 3, 0, "a&amp;b"}, // a byte count
                      EncodeCase{"a&bc", 0, 0, ""},
                      EncodeCase{"ab", 10, 0, "ab"} // the NUL ends it before the count
                      ));

// The escaping table applied byte by byte, as a reference for the fast path
// that skips plain text a word at a time.
std::string reference_encode(const std::string& src, size_t n, bool attr) {
    std::string out;
    // The last condition stops at an embedded NUL: encode hands over a C string, so the function
    // under test sees nothing behind that byte either.
    for (size_t i = 0; i < n && i < src.size() && src[i]; ++i) {
        char c = src[i];
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        // Escaped in both modes, since an XML reader turns a literal carriage return into a line
        // feed and the text would come back changed.
        case '\r':
            out += "&#xD;";
            break;
        // Values are written between double quotes, so this quote would end one early. The
        // apostrophe cannot, and falls to the default branch in both modes.
        case '"':
            out += attr ? "&quot;" : "\"";
            break;
        case '\n':
            out += attr ? "&#xA;" : "\n";
            break;
        case '\t':
            out += attr ? "&#x9;" : "\t";
            break;
        case '\v':
            out += attr ? "&#xB;" : "\v";
            break;
        case '\f':
            out += attr ? "&#xC;" : "\f";
            break;
        // Bytes from 0x80 up land here as well, so UTF-8 sequences and even invalid bytes are
        // copied as they are.
        default:
            out += c;
        }
    }
    return out;
}

// Nineteen bytes span two 8-byte words and a tail of three, so the odd byte visits each place in a
// word and in the rest. Byte 0 is left out because it would end the string. Both modes together
// make 2 * 255 * 19 = 9690 texts.
TEST(EscapingBuffer, EveryByteAtEveryPositionOfAWord) {
    for (int attr = 0; attr < 2; ++attr)
        for (int c = 1; c < 256; ++c)
            for (size_t at = 0; at < 19; ++at) {
                std::string src(19, 'a');
                src[at] = static_cast<char>(c);
                ASSERT_EQ(encode(src, kAll, static_cast<short>(attr)),
                          reference_encode(src, kAll, attr))
                    << "byte " << c << " at " << at;
            }
}

TEST(EscapingBuffer, RandomTextsAndCountsMatchTheTable) {
    // A fixed seed gives the same texts on each run, so a failing round can be repeated.
    uint32_t seed = 12345;
    auto next = [&seed] {
        seed = seed * 1103515245u + 12345u;
        // The low bits of a generator of this kind repeat after short periods, so the upper half
        // is used.
        return seed >> 16;
    };
    // Besides the escaped characters the pool holds near neighbours, such as \x08 just below the
    // tab and \x0e just above the carriage return, where a range test could be off by one. sizeof
    // counts the final NUL, hence the - 1 where a character is drawn.
    const char pool[] = "ab &<>\r\n\t\v\f\"'\x01\x08\x0e\x7f\x80\xff";
    for (int round = 0; round < 3000; ++round) {
        std::string src;
        size_t len = next() % 70;
        for (size_t i = 0; i < len; ++i)
            src += pool[next() % (sizeof pool - 1)];
        // About one round in four has no limit. The others draw 0 to 79 while a text has at most
        // 69 bytes, so the count can fall inside the text, at its end or beyond it.
        size_t n = next() % 4 == 0 ? kAll : next() % 80;
        short attr = static_cast<short>(next() % 2);
        ASSERT_EQ(encode(src, n, attr), reference_encode(src, n, attr != 0))
            << ::testing::PrintToString(src) << " n=" << n;
    }
}

TEST(EscapingBuffer, AppendsToTheCallersBufferAndGrows) {
    size_t max = 4, len = 2;
    auto* buf = static_cast<char*>(std::malloc(max));
    // The prefix holds a character that would change if the encoder went over the existing content
    // again.
    std::memcpy(buf, "<x", 3);
    std::string big(100000, '&');
    char* r = xmlt_ampencode(big.c_str(), kAll, &buf, &len, &max, 0);
    EXPECT_EQ(r, buf);
    // 2 + 5 * 100000 = 500002 bytes, from a capacity of 4, so the buffer has to grow. This is an
    // ASSERT because the reads below depend on len.
    ASSERT_EQ(len, 2 + 5 * big.size());
    EXPECT_LT(len, max);
    EXPECT_EQ(std::string(buf, 2), "<x");
    // Read as a C string, so this also fails if the NUL does not follow the last entity directly.
    EXPECT_EQ(std::string(buf + len - 5), "&amp;");
    std::free(buf);
}

struct DocCase {
    const char* input;
    const char* want;
};

void PrintTo(const DocCase& c, std::ostream* os) {
    *os << ::testing::PrintToString(std::string(c.input));
}

class Written : public ::testing::TestWithParam<DocCase> {};

TEST_P(Written, AsExpected) {
    const DocCase& c = GetParam();
    Parsed p(c.input);
    ASSERT_STREQ(xmlt_error(p.root()), "") << c.input;
    EXPECT_EQ(to_xml(p.root()), c.want) << c.input;
}

// An instruction ahead of the root is followed by a newline, one behind it is preceded by one, and
// one found inside the root is written behind it. Targets keep the order of their first
// appearance: p 1, q 2, p 3 comes out as p 1, p 3, q 2. Defaults follow the element's own
// attributes, as in x, z and then y.
INSTANTIATE_TEST_SUITE_P(
    Forms, Written,
    ::testing::Values(
        // Mixed content: each child at its offset, empty elements in full.
        DocCase{"<a>x<b/>y<c>z</c>w</a>", "<a>x<b></b>y<c>z</c>w</a>"},
        DocCase{"<a><b><c/></b><b/></a>", "<a><b><c></c></b><b></b></a>"},
        DocCase{"<a>1 &lt; 2 &amp; 3 &gt; 0</a>", "<a>1 &lt; 2 &amp; 3 &gt; 0</a>"},
        DocCase{"<a>\"\t\n'&#13;</a>", "<a>\"\t\n'&#xD;</a>"},
        DocCase{"<a v=\"&quot;&#9;&#10;&#13;'\"/>", "<a v=\"&quot;&#x9;&#xA;&#xD;'\"></a>"},
        DocCase{"<a v='\"&lt;&amp;&gt;'/>", "<a v=\"&quot;&lt;&amp;&gt;\"></a>"},
        DocCase{"<a v='&#11;&#12;'>&#11;&#12;</a>", "<a v=\"&#xB;&#xC;\">\v\f</a>"},
        DocCase{"<r><![CDATA[<&>]]></r>", "<r>&lt;&amp;&gt;</r>"},
        DocCase{"<r>caf\xC3\xA9</r>", "<r>caf\xC3\xA9</r>"},
        // Names and instructions go out as they are.
        DocCase{"<a:b x.y-z=\"1\" _q=''/>", "<a:b x.y-z=\"1\" _q=\"\"></a:b>"},
        DocCase{"<?p a<b&c?><r/>", "<?p a<b&c?>\n<r></r>"},
        // Of attributes sharing a name only the first is written.
        DocCase{"<a x=\"1\" y=\"2\" x=\"3\"/>", "<a x=\"1\" y=\"2\"></a>"},
        // Declarations are not written; comments and outside text are gone.
        DocCase{"<?xml version=\"1.0\"?>\n<!DOCTYPE r>\n<!--c--><r><!--d-->t</r>\n", "<r>t</r>"},
        // Declared defaults fill in what an element lacks.
        DocCase{"<!DOCTYPE a [<!ATTLIST a x CDATA 'd'>]><a/>", "<a x=\"d\"></a>"},
        DocCase{"<!DOCTYPE a [<!ATTLIST a x CDATA 'd'>]><a x='e'/>", "<a x=\"e\"></a>"},
        DocCase{"<!DOCTYPE a [<!ATTLIST a x (p|q) #IMPLIED>]><a/>", "<a></a>"},
        DocCase{"<!DOCTYPE a [<!ATTLIST a x CDATA #IMPLIED>]><a/>", "<a></a>"},
        DocCase{"<!DOCTYPE a [<!ATTLIST a y CDATA 'Y' x CDATA 'X'>]><a x='1' z='2'/>",
                "<a x=\"1\" z=\"2\" y=\"Y\"></a>"},
        DocCase{"<!DOCTYPE a [<!ATTLIST a x CDATA '1' x CDATA '2'>]><a/>", "<a x=\"1\"></a>"},
        // A declared name that would end the attribute early is not written.
        DocCase{"<!DOCTYPE a [<!ATTLIST a p/>q CDATA '1' r=s CDATA '2' t CDATA '3'>]><a/>",
                "<a t=\"3\"></a>"},
        DocCase{"<!DOCTYPE a [<!ATTLIST b q CDATA '&lt;\"'>]><a><b/><c/><b q='v'/></a>",
                "<a><b q=\"&lt;&quot;\"></b><c></c><b q=\"v\"></b></a>"},
        // Instructions grouped by target, before and after the root.
        DocCase{"<?p 1?><?q 2?><?p 3?><r/><?q?>", "<?p 1?>\n<?p 3?>\n<?q 2?>\n<r></r>\n<?q?>"},
        DocCase{"<r><?p in?></r><?p out?>", "<r></r>\n<?p in?>\n<?p out?>"},
        DocCase{"<!DOCTYPE r [<?d sub?>]><?xml-stylesheet href='s'?><r/>",
                "<?d sub?>\n<?xml-stylesheet href='s'?>\n<r></r>"}));

TEST(Whole, LongAttributeListsKeepTheFirstOfEachName) {
    // Long lists take another path to find repeated names than short ones.
    std::string in = "<!DOCTYPE a [<!ATTLIST a";
    // The names d0 to d9 are declared a second time, with the values D30 to D39. The first
    // declaration counts, so d0 must come out as D0. The x5 default added after the loop must not
    // show, as the element has an x5 itself.
    for (int i = 0; i < 40; ++i)
        in += " d" + std::to_string(i % 30) + " CDATA 'D" + std::to_string(i) + "'";
    in += " x5 CDATA 'X'>]><a";
    std::string want = "<a";
    for (int i = 0; i < 60; ++i) {
        in += " x" + std::to_string(i % 25) + "='" + std::to_string(i) + "'";
        // From i = 25 on the names repeat, x0 with the value 25 for instance, and are dropped. The
        // expected value therefore equals the number in the name.
        if (i < 25)
            want += " x" + std::to_string(i) + "=\"" + std::to_string(i) + "\"";
    }
    for (int i = 0; i < 30; ++i)
        want += " d" + std::to_string(i) + "=\"D" + std::to_string(i) + "\"";
    want += "></a>";
    in += "/>";
    Parsed p(in);
    ASSERT_STREQ(xmlt_error(p.root()), "");
    EXPECT_EQ(to_xml(p.root()), want);
}

// Having nothing to write gives an empty string, not null, and for a null node it is still an
// allocated block that the caller frees.
TEST(Whole, NullAndNamelessGiveEmptyText) {
    char* s = xmlt_toxml(nullptr);
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(s, "");
    std::free(s);
    xmlt_cpp::document doc(xmlt_new(nullptr));
    EXPECT_EQ(to_xml(doc.get()), "");
    Parsed empty("");
    EXPECT_EQ(to_xml(empty.root()), "");
}

TEST(Whole, ChildAloneWithDefaultsAndTheTreeUnchanged) {
    Parsed p("<?p 1?><!DOCTYPE r [<!ATTLIST c k CDATA 'dk'>]>"
             "<r>x<b/>y<c a='1'>in<d/>side</c>z<e/></r><?q 2?>");
    ASSERT_STREQ(xmlt_error(p.root()), "");
    const std::string whole = to_xml(p.root());
    EXPECT_EQ(whole, "<?p 1?>\n<r>x<b></b>y<c a=\"1\" k=\"dk\">in<d></d>side</c>z<e></e></r>"
                     "\n<?q 2?>");

    // Written alone, c leaves out the parent's text around it, y and z, but still gets the default
    // k although the call receives nothing besides the node.
    xmlt_t c = xmlt_child(p.root(), "c");
    ASSERT_NE(c, nullptr);
    // Kept for the comparison below: writing one element must leave its links as they were, or the
    // later write of the whole document would differ.
    const struct xmlt before = *c;
    EXPECT_EQ(to_xml(c), "<c a=\"1\" k=\"dk\">in<d></d>side</c>");
    EXPECT_EQ(std::memcmp(&before, c, sizeof before), 0);
    EXPECT_EQ(to_xml(xmlt_child(c, "d")), "<d></d>");
    EXPECT_EQ(to_xml(p.root()), whole);
}

// The parent's text is abcdef, with x at offset 2 and y at 4. Start 1 skips the a, so b comes
// first, then x, cd, y and ef, all behind the three bytes already in the buffer.
TEST(Chain, WritesSuccessorsAndTheParentTextFromStart) {
    Parsed p("<r>ab<x>1</x>cd<y/>ef</r>");
    xmlt_t x = xmlt_child(p.root(), "x");
    size_t max = 8, len = 3;
    auto* buf = static_cast<char*>(std::malloc(max));
    std::memcpy(buf, "pre", 4);
    char* r = xmlt_toxml_r(x, &buf, &len, &max, 1, nullptr);
    EXPECT_EQ(r, buf);
    EXPECT_EQ(std::string(buf, len), "preb<x>1</x>cd<y></y>ef");
    EXPECT_EQ(buf[len], '\0');
    // A start beyond the parent's text writes none of it.
    len = 0;
    // With len back at 0 the same block is reused and its old content overwritten.
    xmlt_toxml_r(x, &buf, &len, &max, 99, nullptr);
    EXPECT_EQ(std::string(buf, len), "<x>1</x><y></y>");
    std::free(buf);
}

TEST(Chain, WritesTheDefaultsItIsGiven) {
    Parsed p("<!DOCTYPE r [<!ATTLIST x k CDATA 'v'>]><r><x/><x k='own'/></r>");
    xmlt_t x = xmlt_child(p.root(), "x");
    char* buf = nullptr;
    size_t len = 0, max = 0;
    // The root node and its document share one address, so this cast holds for the root, not for
    // x.
    auto* doc = reinterpret_cast<xmlt_doc*>(p.root());
    xmlt_toxml_r(x, &buf, &len, &max, 0, doc->attr_defaults);
    EXPECT_STREQ(buf, "<x k=\"v\"></x><x k=\"own\"></x>");
    len = 0;
    // Without a list k is left out: this call does not look up the defaults itself, whereas
    // xmlt_toxml finds them from the node.
    xmlt_toxml_r(x, &buf, &len, &max, 0, nullptr);
    EXPECT_STREQ(buf, "<x></x><x k=\"own\"></x>");
    std::free(buf);
}

TEST(Chain, NullBufferAndNullNode) {
    char* buf = nullptr;
    size_t len = 0, max = 0;
    // Even with no node the call allocates, so buf turns from null into an empty string that has
    // to be freed.
    EXPECT_NE(xmlt_toxml_r(nullptr, &buf, &len, &max, 0, nullptr), nullptr);
    EXPECT_EQ(len, 0u);
    EXPECT_STREQ(buf, "");
    std::free(buf);
}

TEST(Deep, MillionLevelsBuiltByHand) {
    constexpr size_t depth = 1000000;
    xmlt_cpp::document doc(xmlt_new("d"));
    xmlt_t n = doc.get();
    // Each node is added at offset 0 of the one before, so a node's own text lands behind its
    // child. Odd steps set "&", even steps an empty text.
    for (size_t i = 1; i < depth; ++i) {
        n = xmlt_add_child(n, "d", 0);
        xmlt_set_txt(n, i % 2 ? "&" : "");
    }
    char* s = xmlt_toxml(doc.get());
    const size_t len = std::strlen(s);
    // Each level takes 7 bytes for its two tags, and each of the 500000 odd steps 5 more for the
    // entity: 7000000 + 2500000 = 9500000.
    EXPECT_EQ(len, depth * 7 + depth / 2 * 5);
    // Text after a child follows its end tag; only the innermost is a leaf.
    EXPECT_EQ(std::string(s, 9), "<d><d><d>");
    // The last step, 999999, is odd, so the innermost node holds the entity. The node around it
    // has empty text, so its end tag follows at once.
    EXPECT_EQ(std::string(s + len - 13), "&amp;</d></d>");
    std::free(s);
}

TEST(Deep, MillionLevelsParsedAndWrittenBack) {
    constexpr size_t depth = 1000000;
    std::string text;
    text.reserve(depth * 7);
    for (size_t i = 0; i < depth; ++i)
        text += "<e>";
    text += "x";
    for (size_t i = 0; i < depth; ++i)
        text += "</e>";
    const std::string want = text;
    Parsed p(text);
    ASSERT_STREQ(xmlt_error(p.root()), "");
    // Compared inside EXPECT_TRUE so that a mismatch does not print two strings of seven million
    // characters.
    EXPECT_TRUE(to_xml(p.root()) == want);
}

// One parent gets 200000 children in two same-name chains of 100000 each, with a byte of text
// before each pair.
TEST(Wide, ManySiblingsAndLongText) {
    std::string text = "<r>";
    for (int i = 0; i < 100000; ++i)
        text += "t<a k='&amp;'/><b/>";
    text += "</r>";
    std::string want = "<r>";
    for (int i = 0; i < 100000; ++i)
        want += "t<a k=\"&amp;\"></a><b></b>";
    want += "</r>";
    Parsed p(text);
    ASSERT_STREQ(xmlt_error(p.root()), "");
    EXPECT_TRUE(to_xml(p.root()) == want);
}

// The second output is compared with the first, not with the input, because entities, CDATA and
// empty tags are not written back in their original form.
TEST(RoundTrip, WrittenTextParsesToTheSameText) {
    // The DOCTYPE is not written, so the default v can reach the second parse only as an ordinary
    // attribute. The "]]>" behind the empty CDATA section is plain text and needs its > escaped,
    // since XML does not allow that sequence bare in text.
    const char* docs[] = {
        "<?a x?><!DOCTYPE r [<!ENTITY e 'E&#38;'><!ATTLIST i v CDATA 'd&#9;'>]>"
        "<r k=' a&#10;b '>1&e;2<i/>3<i v=''>&#13;</i>\r\n<j><![CDATA[]]>]]></j></r><?b?>",
        "<r a='&quot;&apos;' b=\"'\">&lt;&gt;&amp;</r>",
    };
    for (const char* d : docs) {
        Parsed first(d);
        ASSERT_STREQ(xmlt_error(first.root()), "") << d;
        const std::string once = to_xml(first.root());
        Parsed second(once);
        ASSERT_STREQ(xmlt_error(second.root()), "") << once;
        EXPECT_EQ(to_xml(second.root()), once);
    }
}

} // namespace
