// Internal subset: entity and attribute-list declarations, the circularity
// test, standalone, and processing instructions.
#include "xmlt/xmlt.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "doc.h"

namespace {

// The parsed document, and what its internal subset declared.
class Doc : public xmlt_test::Doc {
  public:
    using xmlt_test::Doc::Doc;

    // Declared entities (after the five defaults) as name=value strings.
    std::vector<std::string> entities() const {
        std::vector<std::string> r;
        char** e = doc()->entities;
        // The five default entities fill indices 0 to 9 as name/value pairs, so the first declared
        // name sits at 10. Names keep their closing semicolon, and a null name ends the list.
        for (size_t i = 10; e[i]; i += 2)
            r.push_back(std::string(e[i]) + "=" + e[i + 1]);
        return r;
    }

    // Attribute defaults as "tag: name=value/type ..." lines.
    std::vector<std::string> defaults() const {
        std::vector<std::string> r;
        // Each entry is one tag's own list: the tag at index 0, then triples of name, default
        // value and type mark, ended by a null name. A null entry ends the outer list.
        for (char*** t = doc()->attr_defaults; *t; ++t) {
            std::string s = std::string((*t)[0]) + ":";
            // A definition without a default has a null value, which must not reach std::string,
            // so it prints as (null). The type mark is a space for CDATA and "*" for the other
            // types, so a CDATA line ends in a visible space, as in "a: x=1/ ".
            for (size_t i = 1; (*t)[i]; i += 3)
                s += std::string(" ") + (*t)[i] + "=" + ((*t)[i + 1] ? (*t)[i + 1] : "(null)") +
                     "/" + (*t)[i + 2];
            r.push_back(s);
        }
        return r;
    }
};

// Adds no newline of its own, so the line number in an expected error is one plus the newlines in
// decls that come before the reported place.
std::string subset(const std::string& decls, const std::string& body = "<r/>") {
    return "<!DOCTYPE r [" + decls + "]>" + body;
}

using Strings = std::vector<std::string>;
// The expected errors append the line number and the rest of the message, as in P + "2]: malformed
// <!ATTLIST".
const std::string P = "[error near line ";

TEST(Entities, ParameterEntitiesExpandInValues) {
    Doc d(subset("<!ENTITY % p 'x'><!ENTITY g 'a%p;b'>"));
    EXPECT_EQ(d.error(), "");
    EXPECT_EQ(d.entities(), Strings{"g;=axb"});
}

TEST(Entities, GeneralReferencesExpandWhereUsed) {
    Doc d(subset("<!ENTITY g 'a&h;b'><!ENTITY h 'H'>", "<r>&g;</r>"));
    EXPECT_EQ(d.error(), "");
    // The value of g keeps &h; as written, because h is declared later and general references are
    // resolved when the text is decoded: &g; gives a&h;b, then aHb.
    EXPECT_EQ(d.entities(), (Strings{"g;=a&h;b", "h;=H"}));
    EXPECT_STREQ(d->txt, "aHb");
}

TEST(Entities, CircularDeclarations) {
    // The reference to b is accepted while b is still undeclared. The declaration that closes the
    // circle is the one refused, so a stays in the list, b does not, and the error carries b's
    // line.
    Doc a(subset("<!ENTITY a '&b;'>\n<!ENTITY b '&a;'><!ENTITY c 'C'>"));
    EXPECT_EQ(a.error(), P + "2]: circular entity declaration &b;");
    EXPECT_EQ(a.entities(), Strings{"a;=&b;"});
    Doc b(subset("<!ENTITY a 'x&a;y'>"));
    EXPECT_EQ(b.error(), P + "1]: circular entity declaration &a;");
    EXPECT_TRUE(b.entities().empty());
    // Longer cycle through three entities.
    Doc c(subset("<!ENTITY a '1&b;'><!ENTITY b '2&c;'><!ENTITY c '3&a;'>"));
    EXPECT_EQ(c.error(), P + "1]: circular entity declaration &c;");
    EXPECT_EQ(c.entities().size(), 2u);
}

// The new amp is recorded after the defaults, but lookup takes the first matching name, so &amp;
// still gives "&" and not "and".
TEST(Entities, DefaultsCannotBeOverridden) {
    Doc d(subset("<!ENTITY amp 'and'>", "<r>&amp;</r>"));
    EXPECT_EQ(d.error(), "");
    EXPECT_EQ(d.entities(), Strings{"amp;=and"});
    EXPECT_STREQ(d->txt, "&");
}

TEST(Entities, ExternalEntityRecordsNothing) {
    Doc d(subset("<!ENTITY e SYSTEM 'e.xml'><!ENTITY f 'F'>"));
    EXPECT_EQ(d.error(), "");
    EXPECT_EQ(d.entities(), Strings{"f;=F"});
}

TEST(Entities, LengthenedValueIsAHeapCopy) {
    // The six characters %p;%p; become twenty, which no longer fit where the value was written.
    Doc d(subset("<!ENTITY % p 'long value'><!ENTITY g '%p;%p;'>", "<r>&g;</r>"));
    EXPECT_EQ(d.error(), "");
    EXPECT_STREQ(d->txt, "long valuelong value");
    EXPECT_EQ(d.entities(), Strings{"g;=long valuelong value"});
}

TEST(Entities, ValueWithoutClosingQuoteEndsTheScan) {
    // With no closing apostrophe, the value runs up to the end of the subset. It swallows the
    // declaration of b, and no error is reported.
    Doc d(subset("<!ENTITY a 'x><!ENTITY b \"y\">"));
    EXPECT_EQ(d.error(), "");
    EXPECT_EQ(d.entities(), Strings{"a;=x><!ENTITY b \"y\">"});
}

TEST(Entities, SharedReferencesAreCheckedOnce) {
    // Each entity refers twice to the one before: 2^40 paths, 41 entities.
    std::string decls = "<!ENTITY e0 'x'>";
    for (int i = 1; i <= 40; ++i)
        decls += "<!ENTITY e" + std::to_string(i) + " '&e" + std::to_string(i - 1) + ";&e" +
                 std::to_string(i - 1) + ";'>";
    // The self-reference comes after &e40;, so the test has to get through the whole shared graph
    // before it meets &z;. The entities e0 to e40 stay recorded and z is refused.
    decls += "<!ENTITY z '&e40;&z;'>";
    Doc d(subset(decls));
    EXPECT_EQ(d.error(), P + "1]: circular entity declaration &z;");
    EXPECT_EQ(d.entities().size(), 41u);
}

TEST(Entities, LongChainOfDeclarations) {
    std::string decls = "<!ENTITY e0 'x'>";
    for (int i = 1; i < 3000; ++i)
        decls += "<!ENTITY e" + std::to_string(i) + " '&e" + std::to_string(i - 1) + ";'>";
    decls += "<!ENTITY z '&e2999;&z;'>";
    Doc d(subset(decls, "<r>&e2999;</r>"));
    EXPECT_EQ(d.error(), P + "1]: circular entity declaration &z;");
    EXPECT_EQ(d.entities().size(), 3000u);
    // The same declarations cut off before z hold no circle. Both references run down the chain to
    // e0, each giving one x.
    Doc e(subset(decls.substr(0, decls.rfind("<!ENTITY z")), "<r>&e2999;&e1500;</r>"));
    EXPECT_EQ(e.error(), "");
    EXPECT_STREQ(e->txt, "xx");
}

// Stored names end with ";" and may hold more of them: the first declared
// name that the text after "&" begins with wins.
TEST(Entities, NamesSharingTheirFirstPart) {
    // The text after the first "&" begins with "a;b;", so the longer name matches. "a;x" does not,
    // and falls through to "a;". With the order reversed below, "a;" matches first and "b;" is
    // left as plain text.
    Doc d(subset("<!ENTITY a;b 'long'><!ENTITY a 'short'>", "<r>&a;b;|&a;x</r>"));
    EXPECT_EQ(d.error(), "");
    EXPECT_STREQ(d->txt, "long|shortx");
    Doc e(subset("<!ENTITY a 'short'><!ENTITY a;b 'long'>", "<r>&a;b;</r>"));
    EXPECT_STREQ(e->txt, "shortb;");
}

// Forward references that make every circularity test walk a long chain:
// the work is bounded and the document refused instead.
TEST(Entities, CircularityTestIsBounded) {
    const int n = 3000;
    std::string decls = "<!ENTITY c0 'x'>";
    for (int i = 1; i < n; ++i)
        decls += "<!ENTITY c" + std::to_string(i) + " '&c" + std::to_string(i - 1) + ";&z" +
                 std::to_string(i) + ";'>";
    // There is no circle here: zj leads to c(j-1), which leads only to lower c and z entities. Yet
    // testing zj walks j entities of the c chain, about 4.5 million over all the declarations, so
    // the limit must trip and not the circularity error.
    for (int j = 1; j < n; ++j)
        decls += "<!ENTITY z" + std::to_string(j) + " '&c" + std::to_string(j - 1) + ";'>";
    Doc d(subset(decls));
    EXPECT_EQ(d.error(), P + "1]: entity declarations too complex");
}

TEST(EntOk, FollowsFirstMatchOnly) {
    std::string n1 = "a;", v1 = "&b;", n2 = "b;", v2 = "&t;", n3 = "b;", v3 = "&x;";
    char* list[] = {n1.data(), v1.data(), n2.data(), v2.data(), n3.data(), v3.data(), nullptr};
    // Result 0 means that the name is reached from the text, 1 that it is not. Here a leads to the
    // first b, and that leads to t.
    EXPECT_EQ(xmlt_ent_ok("t;", "&a;", list), 0);
    EXPECT_EQ(xmlt_ent_ok("x;", "&a;", list), 1); // the second b is never followed
    EXPECT_EQ(xmlt_ent_ok("x;", "no refs", list), 1);
    EXPECT_EQ(xmlt_ent_ok("x;", "&unknown; &x;", list), 0);
}

TEST(Standalone, ParameterReferenceBetweenDeclarations) {
    // The reference to p, which is not declared, ends the recording of declarations, so b is
    // missing. With standalone='yes' below, reading goes on past it and b is kept.
    Doc a(subset("<!ENTITY a 'A'>%p;<!ENTITY b 'B'>"));
    EXPECT_EQ(a.error(), "");
    EXPECT_EQ(a.entities(), Strings{"a;=A"});
    Doc b("<?xml version='1.0' standalone='yes'?>" + subset("%p;<!ENTITY b 'B'>"));
    EXPECT_EQ(b.error(), "");
    EXPECT_EQ(b.doc()->standalone, 1);
    EXPECT_EQ(b.entities(), Strings{"b;=B"});
}

TEST(Standalone, Declaration) {
    struct {
        const char* decl;
        short want;
    } cases[] = {
        {"<?xml version='1.0' standalone = 'yes'?>", 1},
        {"<?xml version=\"1.0\" standalone=\"yes\"?>", 1},
        {"<?xml version='1.0' standalone='no'?>", 0},
        {"<?xml version='1.0'?>", 0},
        {"<?xml-x standalone='yes'?>", 0},
    };
    // White space around "=" and either kind of quote are accepted. The target has to be exactly
    // xml: the same words in an xml-x instruction leave the flag at 0.
    for (auto& c : cases) {
        Doc d(std::string(c.decl) + "<r/>");
        EXPECT_EQ(d.doc()->standalone, c.want) << c.decl;
        EXPECT_EQ(d.error(), "");
    }
}

struct AttlistCase {
    const char* name;
    std::string decls;
    Strings want;
};

class Attlists : public ::testing::TestWithParam<AttlistCase> {};

TEST_P(Attlists, Records) {
    Doc d(subset(GetParam().decls));
    EXPECT_EQ(d.error(), "");
    EXPECT_EQ(d.defaults(), GetParam().want);
}

// The expected strings are in the format of Doc::defaults(). An #IMPLIED CDATA attribute leaves no
// record, while other types are recorded even with a null default, since their type still decides
// how white space in a given value is treated.
const AttlistCase attlist_cases[] = {
    {"CdataImplied", "<!ATTLIST a x CDATA #IMPLIED>", {}},
    {"EnumImplied", "<!ATTLIST a x (p|q) #IMPLIED>", {"a: x=(null)/*"}},
    {"TwoDefinitions", "<!ATTLIST a x CDATA '1' y NMTOKEN ' 2 '>", {"a: x=1/  y=2/*"}},
    {"SameTagTwice", "<!ATTLIST a x CDATA '1'><!ATTLIST a y CDATA '2'>", {"a: x=1/  y=2/ "}},
    {"TwoTags",
     "<!ATTLIST a x CDATA '1'><!ATTLIST b y ID #REQUIRED>",
     {"a: x=1/ ", "b: y=(null)/*"}},
    {"Fixed", "<!ATTLIST a x CDATA #FIXED 'v'>", {"a: x=v/ "}},
    {"Notation", "<!ATTLIST a x NOTATION (u|w) 'u'>", {"a: x=u/*"}},
    {"EnumNoSpace", "<!ATTLIST a x (u|w)'u'>", {"a: x=u/*"}},
    {"EmptyDeclaration", "<!ATTLIST a>", {}},
    {"EmptyDeclarationSpace", "<!ATTLIST a >", {}},
    {"DecodedByType",
     "<!ATTLIST a x CDATA ' &lt;\t1 ' y NMTOKENS ' p\t q '>",
     {"a: x= < 1 / "
      " y=p q/*"}},
    {"InsideComment", "<!-- <!ATTLIST a x CDATA '1'> --><!ATTLIST a y CDATA '2'>", {"a: y=2/ "}},
    {"OtherDeclarationsSkipped",
     "<!ELEMENT a (#PCDATA)><!NOTATION n SYSTEM 'x'><!ATTLIST a y CDATA '2'>",
     {"a: y=2/ "}},
};

INSTANTIATE_TEST_SUITE_P(Dtd, Attlists, ::testing::ValuesIn(attlist_cases),
                         [](const auto& i) { return std::string(i.param.name); });

TEST(Attlists, Errors) {
    struct {
        std::string decls;
        std::string err;
    } cases[] = {
        {"<!ATTLIST   ", P + "1]: unclosed <!ATTLIST"},
        {"<!ATTLIST\n a x", P + "2]: malformed <!ATTLIST"},
        {"<!ATTLIST a\n x (p|q", P + "1]: malformed <!ATTLIST"},
        {"<!ATTLIST a x CDATA 'v", P + "1]: malformed <!ATTLIST"},
        {"\n<!ATTLIST a x CDATA bad>", P + "2]: malformed <!ATTLIST"},
    };
    for (auto& c : cases) {
        Doc d(subset(c.decls));
        EXPECT_EQ(d.error(), c.err) << c.decls;
    }
}

TEST(Attlists, MalformedDefaultStillReadsOn) {
    // The bad definition of x is dropped and its error stays, while the later entity and the
    // default for y are still recorded.
    Doc d(subset("<!ATTLIST a x CDATA bad><!ENTITY e 'E'><!ATTLIST a y CDATA '2'>"));
    EXPECT_EQ(d.error(), P + "1]: malformed <!ATTLIST");
    EXPECT_EQ(d.entities(), Strings{"e;=E"});
    EXPECT_EQ(d.defaults(), Strings{"a: y=2/ "});
}

TEST(Attlists, DefaultsReachTheTree) {
    // The missing x is filled in from its default. The type of t, which has no default, makes " a
    // b " collapse to "a b".
    Doc d(subset("<!ATTLIST r x CDATA 'dx' t NMTOKEN #IMPLIED>", "<r t=' a  b '/>"));
    EXPECT_STREQ(xmlt_attr(d.get(), "x"), "dx");
    EXPECT_STREQ(xmlt_attr(d.get(), "t"), "a b");
}

// Per-target lists: target, texts, null, position marks.
Strings pi_lists(xmlt_doc* d) {
    Strings r;
    for (char*** t = d->pis; *t; ++t) {
        std::string s = (*t)[0];
        size_t i = 1;
        for (; (*t)[i]; ++i)
            s += std::string(" [") + (*t)[i] + "]";
        // The string after the null holds one mark for each text, in the same order: "<" for an
        // instruction before the root element, ">" for one inside or after it.
        s += std::string(" ") + (*t)[i + 1];
        r.push_back(s);
    }
    return r;
}

TEST(Instructions, GroupedByTargetWithPositions) {
    Doc d("<?t a?><r><?t b?></r><?u?>");
    EXPECT_EQ(d.error(), "");
    EXPECT_EQ(pi_lists(d.doc()), (Strings{"t [a] [b] <>", "u [] >"}));
    char** u = xmlt_pi(d.get(), "u");
    // An instruction without text counts as an empty string, so it can be told from the null that
    // ends the list.
    EXPECT_STREQ(u[0], "");
    EXPECT_EQ(u[1], nullptr);
}

TEST(Instructions, TextAfterWhiteSpaceRun) {
    Doc d("<r><?t \n\t a b ?></r>");
    EXPECT_EQ(pi_lists(d.doc()), Strings{"t [a b ] >"});
}

TEST(Instructions, InsideTheSubsetComeBeforeTheRoot) {
    Doc d("<?xml version='1.0'?><?xml-stylesheet href='s'?>" +
          subset("<?p in?>", "<r><?p out?></r>"));
    EXPECT_EQ(d.error(), "");
    // The XML declaration itself is not listed as an instruction. Both p instructions share one
    // list although one stands in the subset and the other in the root.
    EXPECT_EQ(pi_lists(d.doc()), (Strings{"xml-stylesheet [href='s'] <", "p [in] [out] <>"}));
}

TEST(Instructions, ManyTargets) {
    std::string before, after;
    for (int i = 0; i < 300; ++i) {
        before += "<?t" + std::to_string(i) + " b" + std::to_string(i) + "?>";
        after += "<?t" + std::to_string(i) + " a" + std::to_string(i) + "?>";
    }
    // The last instruction comes after 299 other targets were added, and must still join the
    // existing list of t7, giving three texts and the marks "<>>".
    Doc d(before + "<r>" + after + "</r><?t7 z?>");
    ASSERT_EQ(d.error(), "");
    Strings lists = pi_lists(d.doc());
    ASSERT_EQ(lists.size(), 300u);
    EXPECT_EQ(lists[0], "t0 [b0] [a0] <>");
    EXPECT_EQ(lists[7], "t7 [b7] [a7] [z] <>>");
    EXPECT_EQ(lists[299], "t299 [b299] [a299] <>");
}

TEST(Attlists, ManyTags) {
    std::string decls, body;
    for (int i = 0; i < 300; ++i) {
        decls += "<!ATTLIST t" + std::to_string(i) + " a CDATA 'x" + std::to_string(i) + "'>";
        body += "<t" + std::to_string(i) + "/>";
    }
    // A second declaration for a tag seen much earlier has to extend that tag's entry, so the
    // count below stays at 300.
    decls += "<!ATTLIST t5 b CDATA 'y'>";
    Doc d(subset(decls, "<r>" + body + "</r>"));
    ASSERT_EQ(d.error(), "");
    Strings defs = d.defaults();
    ASSERT_EQ(defs.size(), 300u);
    EXPECT_EQ(defs[5], "t5: a=x5/  b=y/ ");
    EXPECT_STREQ(xmlt_attr(xmlt_child(d.get(), "t299"), "a"), "x299");
    EXPECT_STREQ(xmlt_attr(xmlt_child(d.get(), "t5"), "b"), "y");
}

TEST(Subset, DirectCall) {
    xmlt_t x = xmlt_new(nullptr);
    auto* d = reinterpret_cast<xmlt_doc*>(x);
    // The values stay in this buffer: it has to count as the parsed text.
    char text[] = "<!ENTITY e 'E'><!ATTLIST a x CDATA 'v'>]junk<!ENTITY s '&s;'>";
    d->text_start = text;
    d->text_end = text + sizeof text - 1;
    // The length stops just before "]", so neither the junk nor the circular entity behind it is
    // read. Result 1 means that no error was found.
    EXPECT_EQ(xmlt_internal_dtd(d, text, sizeof "<!ENTITY e 'E'><!ATTLIST a x CDATA 'v'>" - 1), 1);
    EXPECT_STREQ(d->entities[10], "e;");
    EXPECT_STREQ(d->entities[11], "E");
    EXPECT_STREQ(d->attr_defaults[0][0], "a");
    // Points just past "junk", at the declaration of s, whose value refers to itself and makes the
    // second call return 0.
    char* bad = text + sizeof "<!ENTITY e 'E'><!ATTLIST a x CDATA 'v'>]junk" - 1;
    EXPECT_EQ(xmlt_internal_dtd(d, bad, std::strlen(bad)), 0);
    EXPECT_STREQ(d->errstr, "[error near line 1]: circular entity declaration &s;");
    xmlt_free(x);
}

} // namespace
