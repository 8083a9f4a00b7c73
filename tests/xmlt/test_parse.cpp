// The parser: error texts and lines, the tree it builds, attribute and text
// decoding, UTF-16, the file front ends, and hostile input.
#include "xmlt/xmlt.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "doc.h"

namespace {

using xmlt_test::Doc;

std::string marks(xmlt_t x) {
    size_t i = 0;
    while (x->attr[i])
        i += 2;
    return x->attr[i + 1];
}

struct ErrorCase {
    const char* name;
    std::string in;
    std::string err;
};

class ParseErrors : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(ParseErrors, Message) {
    Doc d(GetParam().in);
    EXPECT_EQ(d.error(), GetParam().err);
}

const std::string P = "[error near line ";
const ErrorCase error_cases[] = {
    {"Empty", "", P + "1]: root tag missing"},
    {"NoMarkup", "just text", P + "1]: root tag missing"},
    {"NoMarkupLines", "a\nb\nc", P + "3]: root tag missing"},
    {"OnlyProlog", "<?xml version='1.0'?>\n<!-- c -->\n", P + "2]: root tag missing"},
    {"TwoRoots", "<a/>\n<b/>", P + "2]: markup outside of root element"},
    {"MissingDoubleQuote", "<a x=\"1></a>", P + "1]: missing \""},
    {"MissingSingleQuote", "<a x='1></a>", P + "1]: missing '"},
    {"SlashWithoutGt", "<a/ >", P + "1]: missing >"},
    {"EndInsideStartTag", "<a b", P + "1]: missing >"},
    {"EndInsideEndTag", "<a></a", P + "1]: missing >"},
    {"Mismatch", "<a>\n\n</b>", P + "3]: unexpected closing tag </b>"},
    {"CloseAfterRoot", "<a>\n</a></a>", P + "2]: unexpected closing tag </a>"},
    {"DashesInComment", "<a><!-- x -- y --></a>", P + "1]: unclosed <!--"},
    {"EndInComment", "<a><!-- x", P + "1]: unclosed <!--"},
    {"EndInCdata", "<a><![CDATA[x</a>", P + "1]: unclosed <![CDATA["},
    {"EndInDoctype", "<!DOCTYPE a [", P + "1]: unclosed <!DOCTYPE"},
    {"EndInPi", "<a><?pi x</a>", P + "1]: unclosed <?"},
    {"SpaceAfterLt", "<a>< b/></a>", P + "1]: unexpected <"},
    {"DigitAfterLt", "<1/>", P + "1]: unexpected <"},
    {"BangOther", "<a><!x></a>", P + "1]: unexpected <"},
    {"Unclosed", "<a>\n<b>\n", P + "2]: unclosed tag <b>"},
    // Line feeds after a tag name become NULs and are no longer counted.
    {"LinesAfterNameLost", "<a\n\n\nx='1'>\n</b>", P + "2]: unexpected closing tag </b>"},
};

INSTANTIATE_TEST_SUITE_P(Parse, ParseErrors, ::testing::ValuesIn(error_cases),
                         [](const auto& i) { return std::string(i.param.name); });

TEST(Parse, ErrorTextIsCutTo127Characters) {
    std::string name(300, 'n');
    Doc d("<a></" + name + ">");
    std::string e = d.error();
    EXPECT_EQ(e.size(), 127u);
    EXPECT_EQ(e, (P + "1]: unexpected closing tag </" + name).substr(0, 127));
}

TEST(Parse, FinalGtIsBorrowedForTheNul) {
    for (const char* t : {"<a>x</a>", "<a>x</a>\n", "<a>x</a >", "<a/>"}) {
        Doc d(t);
        EXPECT_EQ(d.error(), "") << t;
        EXPECT_STREQ(d->name, "a");
    }
    Doc e("<a>x</a>!");
    EXPECT_EQ(e.error(), "");
    EXPECT_STREQ(e->txt, "x");
}

TEST(Parse, ThreeChainsAndOffsets) {
    Doc d("<p>x<a/>yy<b>in</b>z<a i='2'/>w</p>");
    ASSERT_EQ(d.error(), "");
    xmlt_t p = d.get();
    EXPECT_STREQ(p->txt, "xyyzw");
    EXPECT_TRUE(p->flags & XMLT_OWN_TXT);
    xmlt_t a = xmlt_child(p, "a");
    xmlt_t b = xmlt_child(p, "b");
    ASSERT_TRUE(a && b);
    EXPECT_EQ(p->child, a);
    EXPECT_EQ(a->sibling, b);
    EXPECT_EQ(a->ordered, b);
    xmlt_t a2 = a->next;
    ASSERT_TRUE(a2);
    EXPECT_EQ(b->ordered, a2);
    EXPECT_EQ(a2->ordered, nullptr);
    EXPECT_EQ(b->sibling, nullptr);
    EXPECT_EQ(a2->next, nullptr);
    EXPECT_STREQ(xmlt_attr(a2, "i"), "2");
    EXPECT_EQ(a->off, 1u);
    EXPECT_EQ(b->off, 3u);
    EXPECT_EQ(a2->off, 4u);
    for (xmlt_t c : {a, b, a2})
        EXPECT_EQ(c->parent, p);
    EXPECT_STREQ(b->txt, "in");
    EXPECT_EQ(d.doc()->cursor, nullptr);
}

TEST(Parse, ManyNamesKeepTheirChains) {
    // More distinct names than the parser tracks without hashing.
    std::string t = "<r>";
    for (int round = 0; round < 3; ++round)
        for (int i = 0; i < 40; ++i)
            t += "<n" + std::to_string(i) + " k='" + std::to_string(round) + "'/>";
    t += "</r>";
    Doc d(t);
    ASSERT_EQ(d.error(), "");
    int heads = 0;
    for (xmlt_t h = d->child; h; h = h->sibling) {
        EXPECT_STREQ(h->name, (std::string("n") + std::to_string(heads)).c_str());
        int n = 0;
        for (xmlt_t c = h; c; c = c->next)
            EXPECT_STREQ(xmlt_attr(c, "k"), std::to_string(n++).c_str());
        EXPECT_EQ(n, 3);
        ++heads;
    }
    EXPECT_EQ(heads, 40);
}

// The parser keeps working storage between parses: a parse that stopped deep
// inside a wide element must leave nothing behind for the next one.
TEST(Parse, FailedParseLeavesNothingForTheNext) {
    std::string wide = "<r><a>";
    for (int i = 0; i < 40; ++i)
        wide += "<n" + std::to_string(i) + "><x/>";
    {
        Doc d(wide);
        EXPECT_EQ(d.error(), P + "1]: unclosed tag <n39>");
    }
    Doc e(wide + "</r>");
    EXPECT_EQ(e.error(), P + "1]: unexpected closing tag </r>");
    Doc f("<r><b/><c/><b/></r>");
    ASSERT_EQ(f.error(), "");
    xmlt_t b = xmlt_child(f.get(), "b");
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->sibling, xmlt_child(f.get(), "c"));
    EXPECT_NE(b->next, nullptr);
    EXPECT_EQ(b->next->next, nullptr);
}

TEST(Parse, TextAroundChildren) {
    Doc d("<a>  one <b/>two<c>3</c></a>");
    EXPECT_STREQ(d->txt, "  one two");
    EXPECT_EQ(xmlt_child(d.get(), "b")->off, 6u);
    EXPECT_EQ(xmlt_child(d.get(), "c")->off, 9u);
    // Text that stays in place is not owned.
    Doc e("<a>plain<b/></a>");
    EXPECT_STREQ(e->txt, "plain");
    EXPECT_FALSE(e->flags & XMLT_OWN_TXT);
}

// Indentation before markup is read without the general scan; anything
// else in it (a second line end, a CR, a reference, a letter) or no markup
// after it goes the general way.
TEST(Parse, IndentationBeforeMarkup) {
    const struct {
        const char* in;
        const char* txt;
        const char* err;
    } cases[] = {
        {"<r>\n  <a/>\n</r>", "\n  \n", ""},
        {"<r> <a/>\n</r>", " \n", ""},
        {"<r>\n\n <a/></r>", "\n\n ", ""},
        {"<r>\n \r\n<a/>\r</r>", "\n \n\n", ""},
        {"<r>\n  &amp;<a/></r>", "\n  &", ""},
        {"<r>\n  x<a/></r>", "\n  x", ""},
        {"<r>\t<a/></r>", "\t", ""},
        {"<r><a/>\n   ", "", "[error near line 1]: unclosed tag <r>"},
    };
    for (const auto& c : cases) {
        Doc d(c.in);
        EXPECT_EQ(d.error(), c.err) << c.in;
        EXPECT_STREQ(d->txt, c.txt) << c.in;
    }
}

TEST(Parse, TextDecoding) {
    Doc d("<a>&lt;&amp;&gt;&quot;&apos;&#65;&#x42;\r\n<![CDATA[<&amp;>\r\n]]>&undef;</a>");
    ASSERT_EQ(d.error(), "");
    EXPECT_STREQ(d->txt, "<&>\"'AB\n<&amp;>\n&undef;");
}

// Texts and values are scanned in 16-byte steps where the text allows and
// byte by byte elsewhere; whether they need decoding is judged in the same
// pass. A reference, a carriage return or (in a value) a tab at every
// position of every length up to 40, also right at the end of the buffer,
// must decode the same way. The buffer holds exactly the document, so a read
// past it shows under the address sanitizer.
TEST(Parse, ScanFindsEveryEndAndEveryReferenceAtEachPosition) {
    const char* specials[] = {"&amp;", "\r\n", "\t", "&#65;", "x"};
    const char* decoded_text[] = {"&", "\n", "\t", "A", "x"};
    const char* decoded_value[] = {"&", " ", " ", "A", "x"};
    for (size_t n = 0; n <= 40; ++n)
        for (size_t at = 0; at <= n; ++at)
            for (size_t k = 0; k < 5; ++k) {
                std::string raw(n, 'a'), want_txt(n, 'a'), want_val(n, 'a');
                raw.insert(at, specials[k]);
                want_txt.insert(at, decoded_text[k]);
                want_val.insert(at, decoded_value[k]);
                std::string text = "<r v=\"" + raw + "\">" + raw + "<c/>" + raw + "</r>";
                std::vector<char> buf(text.begin(), text.end());
                xmlt_t x = xmlt_parse_str(buf.data(), buf.size());
                ASSERT_STREQ(xmlt_error(x), "") << n << " " << at << " " << k;
                EXPECT_EQ(std::string(xmlt_attr(x, "v")), want_val) << n << " " << at << " " << k;
                EXPECT_EQ(std::string(x->txt), want_txt + want_txt) << n << " " << at << " " << k;
                xmlt_free(x);
            }
}

// Tag and attribute names end at white space, "/", ">" (and "=" for an
// attribute); other control characters and punctuation belong to the name.
// Names of every length up to 40, each ending in every way, and with a
// character that only looks like an end at every position.
TEST(Parse, NameEndsAtEveryLengthAndPosition) {
    const char* enders[] = {" ", "\t", "\n", "\r", "/", ">"};
    for (size_t n = 1; n <= 40; ++n)
        for (size_t at = 0; at < n; ++at)
            for (const char* e : enders) {
                std::string name(n, 'n'), attr(n, 'a');
                name[at] = at ? "\x01-.9:\x7f"[at % 6] : 'n';
                attr[at] = at ? "\x02-_8\x1f."[at % 6] : 'a';
                const bool slash = e[0] == '/', gt = e[0] == '>';
                std::string text = "<";
                text += name;
                if (!slash && !gt)
                    text += e; // the tag name ends at e
                text += ' ';
                text += attr;
                text += "=\"v\"";
                text += e; // so does the attribute list
                if (!gt)
                    text += '>';
                if (!slash) {
                    text += "<c/></";
                    text += name;
                    text += e; // and the end tag's name
                    text += '>';
                }
                std::vector<char> buf(text.begin(), text.end());
                xmlt_t x = xmlt_parse_str(buf.data(), buf.size());
                ASSERT_STREQ(xmlt_error(x), "")
                    << n << " " << at << " " << int(e[0]) << " " << text;
                EXPECT_EQ(std::string(x->name), name) << n << " " << at;
                ASSERT_NE(x->attr[0], nullptr);
                EXPECT_EQ(std::string(x->attr[0]), attr) << n << " " << at;
                EXPECT_STREQ(x->attr[1], "v");
                xmlt_free(x);
            }
}

// Names that differ in one byte, at every length and position: an end tag
// so spelled closes nothing, and siblings so named go to separate chains.
TEST(Parse, NamesDifferingInOneByteAtEveryLengthAndPosition) {
    for (size_t n = 1; n <= 24; ++n)
        for (size_t at = 0; at < n; ++at) {
            std::string name(n, 'n'), other = name;
            other[at] = 'o';
            std::string text = "<" + name + "></" + other + ">";
            Doc bad(text);
            EXPECT_NE(bad.error().find("unexpected closing tag </" + other + ">"),
                      std::string::npos)
                << text << ": " << bad.error();

            Doc d("<r><" + name + "/><" + other + "/><" + name + "/></r>");
            ASSERT_EQ(d.error(), "") << n << " " << at;
            xmlt_t first = d->child;
            ASSERT_NE(first, nullptr);
            ASSERT_NE(first->next, nullptr) << n << " " << at;
            EXPECT_EQ(first->next, first->ordered->ordered) << n << " " << at;
            EXPECT_EQ(first->sibling, first->ordered) << n << " " << at;
            EXPECT_EQ(xmlt_child(d.get(), other.c_str()), first->ordered);
        }
}

// A value that decoding copied is freed with its list wherever it stands,
// in lists shorter and longer than a word of marks (the leak check of the
// counting allocator watches).
TEST(Parse, DecodedValueFreedAtEveryPositionOfAList) {
    for (int n = 1; n <= 20; ++n)
        for (int at = 0; at < n; ++at) {
            // Appended piece by piece: "a" + std::to_string(k) draws a false
            // -Wrestrict from g++ 12 at -O2.
            const auto name = [](int k) {
                std::string s(1, 'a');
                s += std::to_string(k);
                return s;
            };
            std::string text = "<!DOCTYPE a [<!ENTITY e \"a longer text\">]><a";
            for (int k = 0; k < n; ++k) {
                text += ' ';
                text += name(k);
                text += k == at ? "=\"&e;\"" : "=\"v\"";
            }
            text += "/>";
            Doc d(text);
            ASSERT_EQ(d.error(), "") << text;
            for (int k = 0; k < n; ++k) {
                EXPECT_EQ(d->attr[2 * k], name(k)) << text;
                EXPECT_STREQ(d->attr[2 * k + 1], k == at ? "a longer text" : "v") << text;
            }
            EXPECT_EQ(d->attr[2 * n], nullptr);
            std::string m(size_t(n), ' ');
            m[size_t(at)] = '@';
            EXPECT_EQ(marks(d.get()), m) << text;
        }
}

// A joined text first takes a slot of the parse's storage and then
// outgrows it onto the heap: with nothing else in the storage, the storage
// must still be released (the leak checker of the sanitizer build watches).
TEST(Parse, JoinedTextOutgrowingItsSlot) {
    std::string a(1000, 'a'), b(1000, 'b'), c(3000, 'c');
    std::string text = "<r>" + a + "<!---->" + b + "<!---->" + c + "</r>";
    xmlt_t x = xmlt_parse_str(text.data(), text.size());
    ASSERT_STREQ(xmlt_error(x), "");
    EXPECT_EQ(std::string(x->txt), a + b + c);
    xmlt_free(x);
}

// The text pieces between an element's children are joined when it
// closes, or in batches when many gather; a piece that needs decoding, a
// CDATA section and the pieces of nested elements come between them. Every
// piece length from 1 to 19 (the short copies), and the same document cut
// off before its end tags: the text read so far is in the tree either way
// (all but what trails the last item, which a cut document drops).
TEST(Parse, TextPiecesAroundManyChildren) {
    for (bool closed : {true, false}) {
        std::string inner, inner_want;
        for (int k = 0; k < 70; ++k) {
            std::string bit(size_t(1 + k % 5), char('0' + k % 10));
            inner += bit + "<e/>";
            inner_want += bit;
        }
        inner_want += "tail";
        std::string doc = "<r>", want;
        std::vector<size_t> offs;
        for (int i = 0; i < 300; ++i) {
            std::string piece(size_t(1 + i % 19), char('a' + i % 26));
            doc += piece;
            want += piece;
            if (i == 100) {
                doc += "&lt;&#65;";
                want += "<A";
            } else if (i == 200) {
                doc += "<![CDATA[<x>]]>";
                want += "<x>";
            }
            offs.push_back(want.size());
            if (i % 50 == 7)
                doc += "<n>" + inner + "tail</n>";
            else
                doc += "<c/>";
        }
        doc += "end"; // the text after the last item ends with the document
        if (closed) {
            doc += "</r>";
            want += "end";
        }
        Doc d(doc);
        EXPECT_EQ(d.error(), closed ? "" : P + "1]: unclosed tag <r>");
        EXPECT_EQ(std::string(d->txt), want);
        size_t i = 0;
        for (xmlt_t c = d->child; c; c = c->ordered, ++i) {
            ASSERT_LT(i, offs.size());
            EXPECT_EQ(c->off, offs[i]) << i;
            EXPECT_EQ(std::string(c->txt), std::strcmp(c->name, "n") == 0 ? inner_want : "");
        }
        EXPECT_EQ(i, offs.size());
    }
}

TEST(Parse, TextOutsideTheRootIsDropped) {
    Doc d("before<a>in</a>after<!-- c --><?p x?>");
    EXPECT_EQ(d.error(), "");
    EXPECT_STREQ(d->txt, "in");
    EXPECT_EQ(d->child, nullptr);
}

TEST(Parse, Attributes) {
    Doc d("<r a b = \"1\" c=d e='&lt;x' f='\tt\nu'/>");
    ASSERT_EQ(d.error(), "");
    const char* want[][2] = {{"a", ""}, {"b", "1"},  {"c", ""},
                             {"d", ""}, {"e", "<x"}, {"f", " t u"}};
    size_t i = 0;
    for (auto& w : want) {
        ASSERT_TRUE(d->attr[i]);
        EXPECT_STREQ(d->attr[i], w[0]);
        EXPECT_STREQ(d->attr[i + 1], w[1]);
        i += 2;
    }
    EXPECT_EQ(d->attr[i], nullptr);
    EXPECT_EQ(marks(d.get()), "    @ ");
    Doc e("<r/>");
    EXPECT_EQ(e->attr, XMLT_NIL);
}

TEST(Parse, AttributeDecodingFollowsTheDeclaredType) {
    Doc d("<!DOCTYPE r [<!ATTLIST r t NMTOKENS #IMPLIED c CDATA #IMPLIED>]>"
          "<r t='  x \t  y ' c='  x  ' u=' a\tb '/>");
    ASSERT_EQ(d.error(), "");
    EXPECT_STREQ(xmlt_attr(d.get(), "t"), "x y");
    EXPECT_STREQ(xmlt_attr(d.get(), "c"), "  x  ");
    EXPECT_STREQ(xmlt_attr(d.get(), "u"), " a b ");
}

TEST(Parse, ByteOrderMarkSkipped) {
    Doc d("\xEF\xBB\xBF<a>x</a>");
    EXPECT_EQ(d.error(), "");
    EXPECT_STREQ(d->txt, "x");
}

std::string to_utf16(const std::u16string& s, bool big) {
    std::string out = big ? "\xFE\xFF" : "\xFF\xFE";
    for (char16_t c : s) {
        char hi = char(c >> 8), lo = char(c & 0xFF);
        out += big ? hi : lo;
        out += big ? lo : hi;
    }
    return out;
}

TEST(Parse, Utf16BothOrders) {
    std::u16string text = u"<a x='\u00E9'>\U0001F600<b/>&lt;</a>";
    for (bool big : {false, true}) {
        std::string src = to_utf16(text, big);
        std::string copy = src;
        xmlt_t x = xmlt_parse_str(copy.data(), copy.size());
        auto* doc = reinterpret_cast<xmlt_doc*>(x);
        EXPECT_EQ(xmlt_error(x), std::string());
        EXPECT_EQ(copy, src); // the given buffer is left alone
        EXPECT_NE(doc->utf8_copy, nullptr);
        EXPECT_EQ(doc->text_start, doc->utf8_copy);
        EXPECT_STREQ(xmlt_attr(x, "x"), "\xC3\xA9");
        EXPECT_STREQ(x->txt, "\xF0\x9F\x98\x80<");
        EXPECT_NE(xmlt_child(x, "b"), nullptr);
        xmlt_free(x);
    }
    Doc empty(std::string("\xFF\xFE\x41", 3));
    EXPECT_EQ(empty.error(), P + "1]: root tag missing");
}

TEST(Parse, DoctypeForms) {
    Doc a("<!DOCTYPE r SYSTEM 'r.dtd'><r/>");
    EXPECT_EQ(a.error(), "");
    Doc b("<!DOCTYPE r [<!ENTITY e 'E'>] ><r>&e;</r>");
    EXPECT_EQ(b.error(), "");
    EXPECT_STREQ(b->txt, "E");
    // The subset runs to the end, closed by the borrowed final ">".
    Doc c("<!DOCTYPE r [<!ENTITY e 'E'>");
    EXPECT_EQ(c.error(), P + "1]: root tag missing");
    EXPECT_STREQ(c.doc()->entities[10], "e;");
}

// Character data right before the declaration ends at its "<" with a NUL.
TEST(Parse, DoctypeAfterTextRunsToTheEnd) {
    Doc d("<r>text<!DOCTYPE r [<!ENTITY e 'E'>");
    EXPECT_EQ(d.error(), P + "1]: unclosed tag <r>");
    EXPECT_STREQ(d.doc()->entities[10], "e;");
    EXPECT_STREQ(d->txt, "text");
}

// A declaration that runs to the end of the subset ends the scan there and
// reads nothing of the document after it.
TEST(Parse, UnfinishedDeclarationAtEndOfSubset) {
    Doc a("<!DOCTYPE r [<!ENTITY abc]><r x='1'>&abc;</r>");
    EXPECT_EQ(a.error(), "");
    EXPECT_EQ(a.doc()->entities[10], nullptr);
    EXPECT_STREQ(a->txt, "&abc;");
    Doc b("<!DOCTYPE r [<!ATTLIST r]><r x='1'/>");
    EXPECT_EQ(b.error(), "");
    EXPECT_EQ(b.doc()->attr_defaults, reinterpret_cast<char***>(XMLT_NIL));
    EXPECT_STREQ(xmlt_attr(b.get(), "x"), "1");
    Doc c("<!DOCTYPE r [<!ENTITY % pe]><r/>");
    EXPECT_EQ(c.error(), "");
}

TEST(Parse, CallerOwnsTheText) {
    std::string text = "<a b='c'>d</a>";
    xmlt_t x = xmlt_parse_str(text.data(), text.size());
    auto* doc = reinterpret_cast<xmlt_doc*>(x);
    EXPECT_EQ(doc->source, text.data());
    EXPECT_EQ(doc->source_len, 0u);
    xmlt_free(x);
    text[0] = 'x'; // still the caller's memory
    EXPECT_EQ(text.size(), 14u);
}

// ---- hostile input ----

TEST(ParseLimits, MillionSiblings) {
    std::string t = "<r>";
    for (int i = 0; i < 1000000; ++i)
        t += "<a/>";
    t += "</r>";
    Doc d(t);
    ASSERT_EQ(d.error(), "");
    size_t n = 0;
    for (xmlt_t c = xmlt_child(d.get(), "a"); c; c = c->next)
        ++n;
    EXPECT_EQ(n, 1000000u);
}

TEST(ParseLimits, MillionDeep) {
    std::string t;
    for (int i = 0; i < 1000000; ++i)
        t += "<a>";
    for (int i = 0; i < 1000000; ++i)
        t += "</a>";
    Doc d(t);
    ASSERT_EQ(d.error(), "");
    size_t depth = 0;
    for (xmlt_t c = d.get(); c; c = c->child)
        ++depth;
    EXPECT_EQ(depth, 1000000u);
}

TEST(ParseLimits, MillionDeepUnclosed) {
    std::string t;
    for (int i = 0; i < 1000000; ++i)
        t += "<a>";
    Doc d(t);
    EXPECT_EQ(d.error(), P + "1]: unclosed tag <a>");
}

// Sum of the lengths of every text in the tree.
size_t text_bytes(xmlt_t x) {
    size_t n = 0;
    std::vector<xmlt_t> todo{x};
    while (!todo.empty()) {
        xmlt_t t = todo.back();
        todo.pop_back();
        n += std::strlen(t->txt);
        for (xmlt_t c = t->child; c; c = c->ordered)
            todo.push_back(c);
    }
    return n;
}

const size_t max_expansion = size_t(100) << 20;

TEST(ParseLimits, ExponentialEntities) {
    std::string t = "<!DOCTYPE r [\n<!ENTITY l0 'lol'>\n";
    for (int i = 1; i <= 10; ++i) {
        t += "<!ENTITY l" + std::to_string(i) + " '";
        for (int k = 0; k < 10; ++k)
            t += "&l" + std::to_string(i - 1) + ";";
        t += "'>\n";
    }
    t += "]>\n<r>&l10;</r>";
    Doc d(t);
    EXPECT_EQ(d.error(), P + "14]: entity expansion limit exceeded");
    EXPECT_LT(text_bytes(d.get()), max_expansion);
}

TEST(ParseLimits, ExponentialEntitiesInAttribute) {
    std::string t = "<!DOCTYPE r [<!ENTITY l0 'lol'>";
    for (int i = 1; i <= 10; ++i) {
        t += "<!ENTITY l" + std::to_string(i) + " '";
        for (int k = 0; k < 10; ++k)
            t += "&l" + std::to_string(i - 1) + ";";
        t += "'>";
    }
    t += "]><r a='&l10;'/>";
    Doc d(t);
    EXPECT_EQ(d.error(), P + "1]: entity expansion limit exceeded");
    EXPECT_EQ(d->attr, XMLT_NIL);
}

TEST(ParseLimits, ExponentialParameterEntities) {
    std::string t = "<!DOCTYPE r [<!ENTITY % l0 'lol'>";
    for (int i = 1; i <= 10; ++i) {
        t += "<!ENTITY % l" + std::to_string(i) + " '";
        for (int k = 0; k < 10; ++k)
            t += "%l" + std::to_string(i - 1) + ";";
        t += "'>";
    }
    t += "]><r/>";
    Doc d(t);
    EXPECT_EQ(d.error(), P + "1]: entity expansion limit exceeded");
}

TEST(ParseLimits, QuadraticEntityInOneText) {
    std::string t = "<!DOCTYPE r [<!ENTITY e '" + std::string(100 * 1024, 'x') + "'>]>\n<r>";
    for (int i = 0; i < 100000; ++i)
        t += "&e;";
    t += "</r>";
    Doc d(t);
    EXPECT_EQ(d.error(), P + "2]: entity expansion limit exceeded");
    EXPECT_LT(text_bytes(d.get()), max_expansion);
}

TEST(ParseLimits, QuadraticEntityAcrossElements) {
    std::string t = "<!DOCTYPE r [<!ENTITY e '" + std::string(100 * 1024, 'x') + "'>]>\n<r>";
    for (int i = 0; i < 100000; ++i)
        t += "\n<a>&e;</a>";
    t += "</r>";
    Doc d(t);
    std::string e = d.error();
    EXPECT_NE(e.find("]: entity expansion limit exceeded"), std::string::npos) << e;
    EXPECT_LT(text_bytes(d.get()), max_expansion);
}

TEST(ParseLimits, SaneExpansionPasses) {
    // A 1 KB entity used 1000 times stays under the floor.
    std::string t = "<!DOCTYPE r [<!ENTITY e '" + std::string(1024, 'x') + "'>]><r>";
    for (int i = 0; i < 1000; ++i)
        t += "<a>&e;</a>";
    t += "</r>";
    Doc d(t);
    EXPECT_EQ(d.error(), "");
    EXPECT_EQ(text_bytes(d.get()), 1024u * 1000u);
}

// ---- front ends ----

std::string fixture(const char* name) {
    return std::string(XMLT_FIXTURES) + "/" + name;
}

TEST(FrontEnds, ParseFileReadsTheFileIntoTheDocument) {
    xmlt_t x = xmlt_parse_file(fixture("signage.xml").c_str());
    ASSERT_NE(x, nullptr);
    auto* doc = reinterpret_cast<xmlt_doc*>(x);
    EXPECT_EQ(xmlt_error(x), std::string());
    EXPECT_EQ(doc->source_len, SIZE_MAX); // heap memory the document frees
    xmlt_t epd = xmlt_child(x, "epd");
    ASSERT_NE(epd, nullptr);
    EXPECT_STREQ(xmlt_child(epd, "image_path")->txt, "/tmp/pictures/");
    xmlt_free(x);
}

// A scratch file, removed at the end of the test.
class TempFile {
  public:
    explicit TempFile(const std::string& text) {
        path_ = ::testing::TempDir() + "xmlt-XXXXXX";
        int fd = mkstemp(path_.data());
        EXPECT_GE(fd, 0);
        EXPECT_EQ(write(fd, text.data(), text.size()), ssize_t(text.size()));
        close(fd);
    }
    ~TempFile() { unlink(path_.c_str()); }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    const char* path() const { return path_.c_str(); }

    // What `cat new > file` does: the same file, truncated and written anew.
    void rewrite_in_place(const std::string& text) const {
        int fd = open(path_.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, text.data(), text.size()), ssize_t(text.size()));
        close(fd);
    }

  private:
    std::string path_;
};

// The tree points into the text it was parsed from; truncating or rewriting
// the file must not pull that text away from a live document. The long text
// spans pages that parsing only reads, which a file mapping would lose.
TEST(FrontEnds, FileRewrittenUnderALiveDocument) {
    const std::string long_text(20000, 'x');
    const std::string text = "<r><a k='v'>" + long_text + "</a><b>tail</b></r>\n";
    for (bool by_name : {true, false}) {
        SCOPED_TRACE(by_name ? "xmlt_parse_file" : "xmlt_parse_fd");
        TempFile file(text);
        xmlt_t x;
        if (by_name) {
            x = xmlt_parse_file(file.path());
        } else {
            int fd = open(file.path(), O_RDONLY | O_CLOEXEC);
            ASSERT_GE(fd, 0);
            x = xmlt_parse_fd(fd);
            close(fd);
        }
        ASSERT_NE(x, nullptr);
        ASSERT_EQ(xmlt_error(x), std::string());

        file.rewrite_in_place("");
        file.rewrite_in_place("<other/>");

        EXPECT_EQ(xmlt_child(x, "a")->txt, long_text);
        EXPECT_STREQ(xmlt_attr(xmlt_child(x, "a"), "k"), "v");
        EXPECT_STREQ(xmlt_child(x, "b")->txt, "tail");
        xmlt_free(x);
    }
}

// As a mapping would see it: the whole file, wherever the descriptor stands,
// which stays where it was.
TEST(FrontEnds, RegularFileIsReadFromItsStart) {
    TempFile file("<r>whole</r>");
    int fd = open(file.path(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(lseek(fd, 5, SEEK_SET), 5);
    xmlt_t x = xmlt_parse_fd(fd);
    EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 5);
    close(fd);
    ASSERT_NE(x, nullptr);
    EXPECT_EQ(xmlt_error(x), std::string());
    EXPECT_STREQ(x->txt, "whole");
    xmlt_free(x);
}

TEST(FrontEnds, MissingFileAndBadDescriptor) {
    EXPECT_EQ(xmlt_parse_file(fixture("no-such-file.xml").c_str()), nullptr);
    EXPECT_EQ(xmlt_parse_fd(-1), nullptr);
}

TEST(FrontEnds, EmptyFile) {
    xmlt_t x = xmlt_parse_file(fixture("empty.xml").c_str());
    ASSERT_NE(x, nullptr);
    EXPECT_EQ(xmlt_error(x), P + "1]: root tag missing");
    xmlt_free(x);
}

std::string big_document() {
    std::string t = "<r>";
    for (int i = 0; i < 20000; ++i)
        t += "<item n='" + std::to_string(i) + "'>text</item>\n";
    return t + "</r>";
}

// A pipe reports no size: the whole input is read, in many short reads.
TEST(FrontEnds, PipeIsReadToTheEnd) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    std::string t = big_document();
    std::thread writer([&] {
        for (size_t i = 0; i < t.size(); i += 1000)
            if (write(fds[1], t.data() + i, std::min<size_t>(1000, t.size() - i)) < 0)
                break;
        close(fds[1]);
    });
    xmlt_t x = xmlt_parse_fd(fds[0]);
    writer.join();
    close(fds[0]);
    ASSERT_NE(x, nullptr);
    EXPECT_EQ(xmlt_error(x), std::string());
    EXPECT_EQ(reinterpret_cast<xmlt_doc*>(x)->source_len, SIZE_MAX);
    EXPECT_STREQ(xmlt_attr(xmlt_idx(xmlt_child(x, "item"), 19999), "n"), "19999");
    xmlt_free(x);
}

TEST(FrontEnds, Stream) {
    std::string t = big_document();
    FILE* f = tmpfile();
    ASSERT_NE(f, nullptr);
    std::fwrite(t.data(), 1, t.size(), f);
    std::rewind(f);
    xmlt_t x = xmlt_parse_fp(f);
    std::fclose(f);
    ASSERT_NE(x, nullptr);
    EXPECT_EQ(xmlt_error(x), std::string());
    EXPECT_EQ(reinterpret_cast<xmlt_doc*>(x)->source_len, SIZE_MAX);
    EXPECT_STREQ(xmlt_attr(xmlt_idx(xmlt_child(x, "item"), 19999), "n"), "19999");
    xmlt_free(x);
}

// ---- the element operations the parser is built on ----

TEST(ElementOps, OpenCloseAndContent) {
    xmlt_t x = xmlt_new(nullptr);
    auto* doc = reinterpret_cast<xmlt_doc*>(x);
    char r[] = "r", c[] = "c", t1[] = "ab&lt;", t2[] = "cd", wrong[] = "x";
    EXPECT_EQ(xmlt_open_tag(doc, r, XMLT_NIL), nullptr);
    EXPECT_STREQ(x->name, "r");
    xmlt_char_content(doc, t1, 6, '&');
    EXPECT_STREQ(x->txt, "ab<");
    EXPECT_TRUE(x->flags & XMLT_OWN_TXT);
    xmlt_t child = xmlt_open_tag(doc, c, XMLT_NIL);
    ASSERT_NE(child, nullptr);
    EXPECT_EQ(child->off, 3u);
    EXPECT_EQ(xmlt_close_tag(doc, wrong, wrong), x);
    EXPECT_EQ(xmlt_error(x), P + "1]: unexpected closing tag </x>");
    EXPECT_EQ(xmlt_close_tag(doc, c, c), nullptr);
    xmlt_char_content(doc, t2, 2, '&');
    EXPECT_STREQ(x->txt, "ab<cd");
    EXPECT_EQ(xmlt_close_tag(doc, r, r), nullptr);
    EXPECT_EQ(doc->cursor, nullptr);
    xmlt_char_content(doc, t2, 2, '&'); // after the root: dropped
    EXPECT_STREQ(x->txt, "ab<cd");
    xmlt_free(x);
}

// A text that the caller handed over is joined like one of the parser's: the
// heap string grows, and the decoded copy goes once the join is done.
TEST(ElementOps, HandedOverTextIsJoinedAndFreed) {
    xmlt_t x = xmlt_new(nullptr);
    auto* doc = reinterpret_cast<xmlt_doc*>(x);
    char r[] = "r", t[] = "&amp;more";
    xmlt_open_tag(doc, r, XMLT_NIL);
    x->txt = strdup("given");
    x->flags |= XMLT_OWN_TXT;
    xmlt_char_content(doc, t, sizeof t - 1, '&');
    EXPECT_STREQ(x->txt, "given&more");
    EXPECT_TRUE(x->flags & XMLT_OWN_TXT);
    xmlt_free(x);
}

// A parse that stopped early leaves its cursor on an open element, whose
// joined text and attribute list live in the parse's storage; the element
// operations carry on from there with heap objects of their own.
TEST(ElementOps, CarryOnFromAnUnfinishedParse) {
    std::string text = "<r a='1'>ab&lt;<c/>cd<!---->";
    xmlt_t x = xmlt_parse_str(text.data(), text.size());
    EXPECT_EQ(xmlt_error(x), P + "1]: unclosed tag <r>");
    auto* doc = reinterpret_cast<xmlt_doc*>(x);
    ASSERT_EQ(doc->cursor, x);
    char d[] = "d", more[] = "ef&lt;", in[] = "in";
    xmlt_char_content(doc, more, sizeof more - 1, '&');
    EXPECT_STREQ(x->txt, "ab<cdef<");
    xmlt_t child = xmlt_open_tag(doc, d, XMLT_NIL);
    ASSERT_NE(child, nullptr);
    EXPECT_EQ(child->off, 8u);
    xmlt_char_content(doc, in, sizeof in - 1, '&');
    EXPECT_EQ(xmlt_close_tag(doc, d, d), nullptr);
    EXPECT_EQ(xmlt_close_tag(doc, text.data() + 1, nullptr), nullptr); // "r", cut by the parse
    EXPECT_EQ(doc->cursor, nullptr);
    EXPECT_EQ(xmlt_open_tag(doc, d, XMLT_NIL), nullptr); // no element open: nothing
    EXPECT_EQ(xmlt_child(x, "d"), child);
    char* xml = xmlt_toxml(x);
    EXPECT_STREQ(xml, "<r a=\"1\">ab&lt;<c></c>cdef&lt;<d>in</d></r>");
    std::free(xml);
    xmlt_free(x);
}

// Outside a parse a new element goes where xmlt_insert puts it for the
// length of the text, also before children that stand further on.
TEST(ElementOps, OpenTagLinksAtTheLengthOfTheText) {
    xmlt_t x = xmlt_new("r");
    auto* doc = reinterpret_cast<xmlt_doc*>(x);
    xmlt_set_txt(x, "ab");
    xmlt_t far = xmlt_add_child(x, "far", 5);
    char n[] = "n";
    xmlt_t c = xmlt_open_tag(doc, n, XMLT_NIL);
    EXPECT_EQ(c->off, 2u);
    EXPECT_EQ(x->child, c);
    EXPECT_EQ(c->ordered, far);
    EXPECT_EQ(doc->cursor, c);
    xmlt_free(x);
}

} // namespace
