// Text decoding modes, references, heap growth, line ends; UTF-16 input.
#include "xmlt/xmlt.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct Decoded {
    std::string text;
    bool heap;
};

// Decodes a writable copy; a result outside the copy is a heap string.
Decoded decode(const std::string& in, char mode, char** list = ent) {
    std::vector<char> buf(in.begin(), in.end());
    buf.push_back('\0');
    char* r = xmlt_decode(buf.data(), list, mode);
    Decoded d{r, r != buf.data()};
    if (d.heap)
        std::free(r);
    return d;
}

struct Case {
    const char* name;
    char mode;
    std::string in;
    std::string out;
    bool heap;
};

class DecodeTable : public ::testing::TestWithParam<Case> {};

TEST_P(DecodeTable, Decodes) {
    const Case& c = GetParam();
    Decoded d = decode(c.in, c.mode);
    EXPECT_EQ(d.text, c.out);
    EXPECT_EQ(d.heap, c.heap);
}

const Case cases[] = {
    {"DecimalAndHex", '&', "&#65;&#x41;", "AA", false},
    {"ThreeByte", '&', "&#x20AC;", "\xE2\x82\xAC", false},
    {"FourByte", '&', "&#x1F600;", "\xF0\x9F\x98\x80", false},
    {"ThirtyOneBits", '&', "&#x7FFFFFFF;", "\xFD\xBF\xBF\xBF\xBF\xBF", false},
    {"Zero", '&', "&#0;", "&#0;", false},
    {"NoSemicolon", '&', "&#65 x", "&#65 x", false},
    {"UpperX", '&', "&#X41;", "&#X41;", false},
    {"NoDigits", '&', "&#;&#x;", "&#;&#x;", false},
    // Read like strtoll: leading white space, a sign, a 0x prefix.
    {"LeadingSpace", '&', "&# 65;", "A", false},
    {"PlusSign", '&', "&#+65;", "A", false},
    {"HexPrefix", '&', "&#x0x41;", "A", false},
    // No UTF-8 form exists for these: they stay as written.
    {"Negative", '&', "&#-65;", "&#-65;", false},
    {"ThirtyTwoBits", '&', "&#x80000000;", "&#x80000000;", false},
    {"Huge", '&', "&#99999999999999999999999;", "&#99999999999999999999999;", false},
    {"AmpThenLetters", '&', "&amp;lt;", "&lt;", false},
    {"LtGrowsToHeap", '&', "a&lt;b", "a<b", true},
    {"QuotAposInPlace", '&', "&quot;&apos;&amp;", "\"'&", false},
    {"Undeclared", '&', "&nope; &amp;", "&nope; &", false},
    {"LoneAmp", '&', "a & b &", "a & b &", false},
    {"CrLf", '&', "a\r\nb\rc\r\r\nd", "a\nb\nc\n\nd", false},
    {"TrailingCr", '&', "a\r", "a\n", false},
    {"Empty", '&', "", "", false},
    {"CdataUntouched", 'c', "a&amp;\r\n&#65; \t", "a&amp;\n&#65; \t", false},
    {"CdataLt", 'c', "&lt;", "&lt;", false},
    {"AttrSpaces", ' ', "a\tb\nc\rd", "a b c d", false},
    {"AttrCharRefTabStays", ' ', "a&#9;b", "a\tb", false},
    {"AttrEntity", ' ', "x&lt;y", "x<y", true},
    {"TokenCollapse", '*', "  a   b ", "a b", false},
    {"TokenAllSpaces", '*', " \t\n ", "", false},
    {"TokenCharRefTab", '*', " a&#9; b ", "a\t b", false},
    {"PercentKeepsGeneral", '%', "&amp; &#65;", "&amp; A", false},
};

INSTANTIATE_TEST_SUITE_P(Modes, DecodeTable, ::testing::ValuesIn(cases),
                         [](const auto& i) { return std::string(i.param.name); });

// A writable entity list of name/replacement pairs.
struct List {
    std::vector<std::string> s;
    std::vector<char*> p;
    explicit List(std::vector<std::string> pairs) : s(std::move(pairs)) {
        for (auto& x : s)
            p.push_back(x.data());
        p.push_back(nullptr);
    }
    char** get() { return p.data(); }
};

TEST(Decode, ParameterReferencesInPercentMode) {
    List l({"p;", "x", "g;", "G"});
    EXPECT_EQ(decode("&g; %p; &#65; %q;", '%', l.get()).text, "&g; x A %q;");
    // In the other modes a percent sign is plain text.
    EXPECT_EQ(decode("%p;", '&', l.get()).text, "%p;");
}

TEST(Decode, ReplacementIsDecodedAgain) {
    // Own copies of two defaults: the replacement goes through the scan.
    List l({"amp;", "&#38;", "lt;", "&#60;", "e;", "&amp;lt;", "t;", "\tz", "a;", "&l"});
    Decoded d = decode("[&e;]", '&', l.get());
    EXPECT_EQ(d.text, "[&lt;]");
    EXPECT_TRUE(d.heap);
    // White space brought in by an entity is normalised like the value.
    EXPECT_EQ(decode("&t;", ' ', l.get()).text, " z");
    // A reference may continue past the end of a replacement.
    EXPECT_EQ(decode("&a;t;!", '&', l.get()).text, "<!");
}

// A default reference that lengthens the text moves the output to the heap
// before anything grows; later references of every kind must still land
// in the right place.
TEST(Decode, EveryReferenceAfterTheMoveToTheHeap) {
    // The defaults themselves, so that the list counts as a document's.
    std::vector<std::string> pairs;
    for (int i = 0; ent[i]; ++i)
        pairs.push_back(ent[i]);
    for (const char* x : {"e;", "0123456789", "s;", "s", "w;", "\tw"})
        pairs.push_back(x);
    List l(pairs);
    for (int i = 0; i < 10; ++i)
        l.p[i] = ent[i];
    Decoded d = decode("a&lt;b&s;c&e;d&s;&#65;&gt;", '&', l.get());
    EXPECT_EQ(d.text, "a<bsc0123456789dsA>");
    EXPECT_TRUE(d.heap);
    d = decode(" x&lt;\ty&w;&e; ", ' ', l.get());
    EXPECT_EQ(d.text, " x< y w0123456789 ");
    EXPECT_TRUE(d.heap);
    d = decode("  x&lt; &s;  y ", '*', l.get());
    EXPECT_EQ(d.text, "x< s y");
    EXPECT_TRUE(d.heap);
}

TEST(Decode, FirstMatchingNameWins) {
    List l({"a;", "1", "a;", "2"});
    EXPECT_EQ(decode("&a;", '&', l.get()).text, "1");
}

TEST(Decode, ShrinkingReplacementStaysInPlace) {
    List l({"long;", "s"});
    Decoded d = decode("x&long;y&long;z", '&', l.get());
    EXPECT_EQ(d.text, "xsysz");
    EXPECT_FALSE(d.heap);
}

TEST(Decode, ManyGrowingReplacementsInOneText) {
    List l({"e;", "0123456789"});
    std::string in, want;
    for (int i = 0; i < 20000; ++i) {
        in += "&e;-";
        want += "0123456789-";
    }
    Decoded d = decode(in, '&', l.get());
    EXPECT_EQ(d.text, want);
    EXPECT_TRUE(d.heap);
}

TEST(Decode, NothingPastTheNulIsTouched) {
    char buf[] = "a\r\0\r\nz";
    char* r = xmlt_decode(buf, ent, '&');
    EXPECT_EQ(r, buf);
    EXPECT_STREQ(buf, "a\n");
    EXPECT_EQ(std::memcmp(buf + 3, "\r\nz", 4), 0);
}

// Text and values decoded against the default list alone are read by a
// path of their own; the same list with one more entry takes the general
// one. Both must give the same text and the same ownership, for every mix
// of references, references left as written, line ends, white space and
// plain text, in the modes of texts ("&") and of values (" ").
TEST(Decode, DefaultListAloneDecodesLikeAnyOther) {
    std::vector<std::string> pairs;
    for (int i = 0; ent[i]; ++i)
        pairs.push_back(ent[i]);
    pairs.push_back("never-named;");
    pairs.push_back("!");
    List longer(pairs);
    for (int i = 0; i < 10; ++i)
        longer.p[i] = ent[i];
    const char* pieces[] = {"&lt;",
                            "&gt;",
                            "&amp;",
                            "&quot;",
                            "&apos;",
                            "&#169;",
                            "&#x20AC;",
                            "&#0;",
                            "&#;",
                            "&",
                            "&lt",
                            "&am;",
                            "&unknown;",
                            "&#-5;",
                            "&# 65;",
                            "&#x7FFFFFFF;",
                            "&#99999999999;",
                            "a",
                            "word ",
                            " ",
                            "\r\n",
                            "\r",
                            "\xC3\xA9",
                            "&&",
                            "&#38;",
                            "x&#60;y",
                            "\t",
                            "\n",
                            "\v\f",
                            "&#9;"};
    constexpr size_t count = sizeof pieces / sizeof pieces[0];
    uint32_t seed = 7;
    for (int round = 0; round < 3000; ++round) {
        std::string in;
        for (int k = int(seed % 12); k >= 0; --k) {
            seed = seed * 1103515245u + 12345u;
            in += pieces[(seed >> 8) % count];
        }
        for (char mode : {'&', ' '}) {
            Decoded fast = decode(in, mode);
            Decoded general = decode(in, mode, longer.get());
            ASSERT_EQ(fast.text, general.text) << "mode " << mode << ", input: " << in;
            ASSERT_EQ(fast.heap, general.heap) << "mode " << mode << ", input: " << in;
        }
    }
}

// A list that refers to itself (never accepted from a document, but the
// function is public) ends at the expansion limit instead of looping.
TEST(Decode, SelfReferenceStopsAtTheLimit) {
    List l({"a;", "&a;&a;"});
    Decoded d = decode("&a;", '&', l.get());
    EXPECT_TRUE(d.heap);
    EXPECT_LE(d.text.size(), size_t(16) << 20);
}

// ---- UTF-16 ----

std::string utf8(const std::string& in, bool* converted = nullptr) {
    std::string copy = in;
    char* s = copy.data();
    size_t len = copy.size();
    char* r = xmlt_str2utf8(&s, &len);
    if (converted)
        *converted = r != nullptr;
    if (!r)
        return copy;
    EXPECT_EQ(r, s);
    EXPECT_EQ(copy, in); // the input is not changed
    std::string out(r, len);
    std::free(r);
    return out;
}

TEST(Utf16, WithoutMarkNothingHappens) {
    bool conv = true;
    std::string in = "<a/>";
    char* s = in.data();
    size_t len = in.size();
    EXPECT_EQ(xmlt_str2utf8(&s, &len), nullptr);
    EXPECT_EQ(s, in.data());
    EXPECT_EQ(len, 4u);
    utf8("\xEF\xBB\xBF<a/>", &conv);
    EXPECT_FALSE(conv);
}

TEST(Utf16, BothByteOrders) {
    EXPECT_EQ(utf8(std::string("\xFF\xFE"
                               "a\0b\0",
                               6)),
              "ab");
    EXPECT_EQ(utf8(std::string("\xFE\xFF\0a\0b", 6)), "ab");
    EXPECT_EQ(utf8(std::string("\xFF\xFE\xAC\x20", 4)), "\xE2\x82\xAC");
    EXPECT_EQ(utf8(std::string("\xFE\xFF\x20\xAC", 4)), "\xE2\x82\xAC");
}

TEST(Utf16, SurrogatePairs) {
    EXPECT_EQ(utf8(std::string("\xFE\xFF\xD8\x3D\xDE\x00", 6)), "\xF0\x9F\x98\x80");
    EXPECT_EQ(utf8(std::string("\xFF\xFE\x3D\xD8\x00\xDE", 6)), "\xF0\x9F\x98\x80");
    // A lone surrogate at the end is written as it is.
    EXPECT_EQ(utf8(std::string("\xFE\xFF\xD8\x3D", 4)), "\xED\xA0\xBD");
}

TEST(Utf16, OddByteAndBareMark) {
    bool conv = false;
    EXPECT_EQ(utf8(std::string("\xFF\xFE\x41", 3), &conv), "");
    EXPECT_TRUE(conv);
    EXPECT_EQ(utf8(std::string("\xFE\xFF", 2), &conv), "");
    EXPECT_EQ(utf8(std::string("\xFF\xFE"
                               "a\0b",
                               5)),
              "a");
}

TEST(Utf16, SecondByteOfTheMarkIsNotExamined) {
    EXPECT_EQ(utf8(std::string("\xFE\x00\x00\x41", 4)), "A");
}

TEST(Utf16, LongTextGrowsTheBuffer) {
    std::string in("\xFF\xFE", 2), want;
    for (int i = 0; i < 5000; ++i) {
        in += std::string("\x3D\xD8\x00\xDE", 4); // 4 input bytes, 4 output bytes
        in += std::string("\xAC\x20", 2);         // 2 input bytes, 3 output bytes
        want += "\xF0\x9F\x98\x80\xE2\x82\xAC";
    }
    EXPECT_EQ(utf8(in), want);
}

} // namespace
