// Parse speed of xmlt beside pugixml, libxml2, expat, tinyxml2 and RapidXml
// on four generated documents: (a) ~20 MB data-heavy, (b) ~20 MB
// text-heavy, (c) a 1 KB configuration parsed many times, (d) ~20 MB map
// extract (empty elements full of attributes). Each measurement is parse plus
// release of the result, in thread CPU time, best of several rounds (other
// load on the machine only ever adds time). In-place parsers (xmlt, pugixml,
// RapidXml) get a fresh copy of the text before each parse of (a) and (b), outside the
// timed part; for (c) the copy is inside the loop, as a real caller pays it.
// Every buffer has a NUL behind the document, which RapidXml needs (the
// others are given the length without it).
// The allocator keeps the memory that a parse frees (no trimming, no
// separate mappings for large blocks): otherwise whichever parser runs
// first works in a different allocator state from the rest, and on this
// virtual machine a page fault costs so much that the order of the parsers
// alone moved the results by a factor of three.
// Prints throughput and the ratios of xmlt to every other parser; the targets
// are judged against the plain configurations, and two more rows show the
// same work as xmlt does (white-space-only text kept, every text decoded).
//
// Usage: bench_xmlt_parse [megabytes per big document, default 20]
//                         [parser, default all] [documents, default abcd]
// A parser name keeps that row only (ratios are then to itself, no targets
// judged); the documents are a subset of the letters a, b, c and d. Both make
// short runs for instruction counts under valgrind --tool=callgrind.
#include "docs.h"
#include "xmlt/xmlt.h"

#include <expat.h>
#include <libxml/parser.h>
#include <malloc.h>
#include <pugixml.hpp>
#include <rapidxml/rapidxml.hpp>
#include <tinyxml2.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

namespace {

double cpu_now() {
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

// One parser: parses len bytes at buf (which it may overwrite), releases
// the result, and returns false when the text did not parse.
struct Parser {
    const char* name;
    bool in_place;
    std::function<bool(char*, size_t)> parse;
};

void XMLCALL on_start(void*, const XML_Char*, const XML_Char**) {}
void XMLCALL on_end(void*, const XML_Char*) {}
void XMLCALL on_text(void*, const XML_Char*, int) {}

std::vector<Parser> parsers() {
    return {
        {"xmlt", true,
         [](char* b, size_t n) {
             xmlt_t x = xmlt_parse_str(b, n);
             bool ok = *xmlt_error(x) == '\0';
             xmlt_free(x);
             return ok;
         }},
        {"pugixml", true,
         [](char* b, size_t n) {
             pugi::xml_document d;
             return bool(d.load_buffer_inplace(b, n, pugi::parse_default, pugi::encoding_utf8));
         }},
        // For comparison only: the same work as xmlt, which keeps every text
        // (pugixml drops white-space-only text by default) ...
        {"pugixml-ws", true,
         [](char* b, size_t n) {
             pugi::xml_document d;
             return bool(d.load_buffer_inplace(b, n, pugi::parse_default | pugi::parse_ws_pcdata,
                                               pugi::encoding_utf8));
         }},
        {"libxml2", false,
         [](char* b, size_t n) {
             xmlDocPtr d =
                 xmlReadMemory(b, int(n), nullptr, nullptr, XML_PARSE_NONET | XML_PARSE_HUGE);
             xmlFreeDoc(d);
             return d != nullptr;
         }},
        {"expat", false,
         [](char* b, size_t n) {
             XML_Parser p = XML_ParserCreate(nullptr);
             XML_SetElementHandler(p, on_start, on_end);
             XML_SetCharacterDataHandler(p, on_text);
             bool ok = XML_Parse(p, b, int(n), 1) == XML_STATUS_OK;
             XML_ParserFree(p);
             return ok;
         }},
        {"tinyxml2", false,
         [](char* b, size_t n) {
             tinyxml2::XMLDocument d;
             return d.Parse(b, n) == tinyxml2::XML_SUCCESS;
         }},
        // Decodes references in place, keeps white-space-only text; the
        // buffer must end in a NUL.
        {"rapidxml", true,
         [](char* b, size_t) {
             try {
                 rapidxml::xml_document<> d;
                 d.parse<0>(b);
                 return true;
             } catch (const rapidxml::parse_error&) {
                 return false;
             }
         }},
        // ... and decodes every text while parsing (tinyxml2 decodes a text
        // the first time it is read).
        {"tinyxml2-read", false,
         [](char* b, size_t n) {
             tinyxml2::XMLDocument d;
             if (d.Parse(b, n) != tinyxml2::XML_SUCCESS)
                 return false;
             size_t sink = 0;
             for (tinyxml2::XMLNode* x = d.FirstChild(); x;) {
                 if (x->ToText())
                     sink += std::strlen(x->Value());
                 if (x->FirstChild()) {
                     x = x->FirstChild();
                     continue;
                 }
                 while (x && !x->NextSibling())
                     x = x->Parent();
                 if (x)
                     x = x->NextSibling();
             }
             return sink != size_t(-1);
         }},
    };
}

// Best time of one parse of a big document.
double time_big(const Parser& p, const std::string& doc, int rounds) {
    std::vector<char> buf(doc.size() + 1);
    double best = 1e30;
    for (int i = 0; i < rounds; ++i) {
        std::memcpy(buf.data(), doc.c_str(), doc.size() + 1);
        double t0 = cpu_now();
        if (!p.parse(buf.data(), doc.size())) {
            std::fprintf(stderr, "%s failed to parse\n", p.name);
            std::exit(1);
        }
        best = std::min(best, cpu_now() - t0);
    }
    return best;
}

// Best time per document over batches of the small document.
double time_small(const Parser& p, const std::string& doc, int batch, int rounds) {
    std::vector<char> buf(doc.size() + 1);
    std::memcpy(buf.data(), doc.c_str(), doc.size() + 1);
    double best = 1e30;
    for (int r = 0; r < rounds; ++r) {
        double t0 = cpu_now();
        for (int i = 0; i < batch; ++i) {
            if (p.in_place)
                std::memcpy(buf.data(), doc.c_str(), doc.size() + 1);
            if (!p.parse(buf.data(), doc.size())) {
                std::fprintf(stderr, "%s failed to parse\n", p.name);
                std::exit(1);
            }
        }
        best = std::min(best, (cpu_now() - t0) / batch);
    }
    return best;
}

struct Target {
    const char* other;
    double at_least;
};

void report(const char* title, const std::vector<Parser>& ps, const std::vector<double>& rate,
            const char* unit, const std::vector<Target>& targets, bool& all_met) {
    std::printf("\n%s\n", title);
    for (size_t i = 0; i < ps.size(); ++i)
        std::printf("  %-13s %12.1f %s   xmlt/%s = %.2f\n", ps[i].name, rate[i], unit, ps[i].name,
                    rate[0] / rate[i]);
    for (const Target& t : targets) {
        for (size_t i = 0; i < ps.size(); ++i) {
            if (std::strcmp(ps[i].name, t.other) != 0)
                continue;
            double ratio = rate[0] / rate[i];
            bool met = ratio >= t.at_least;
            all_met = all_met && met;
            std::printf("  target xmlt/%-13s >= %.1f: %.2f %s\n", t.other, t.at_least, ratio,
                        met ? "met" : "MISSED");
        }
    }
}

} // namespace

int main(int argc, char** argv) {
    size_t mb = argc > 1 ? size_t(std::atol(argv[1])) : 20;
    const char* only = argc > 2 && std::strcmp(argv[2], "all") != 0 ? argv[2] : nullptr;
    const std::string which = argc > 3 ? argv[3] : "abcd";
    mallopt(M_TRIM_THRESHOLD, 1 << 30);
    mallopt(M_MMAP_THRESHOLD, 1 << 30);
    xmlInitParser();
    const std::string a = xmlt_bench::data_heavy(mb << 20);
    const std::string b = xmlt_bench::text_heavy(mb << 20);
    const std::string c = xmlt_bench::config();
    const std::string d = xmlt_bench::map_extract(mb << 20);
    std::vector<Parser> ps = parsers();
    if (only) {
        std::erase_if(ps, [&](const Parser& p) { return std::strcmp(p.name, only) != 0; });
        if (ps.empty()) {
            std::fprintf(stderr, "bench_xmlt_parse: no parser named %s\n", only);
            return 2;
        }
    }
    std::printf("documents: (a) %.1f MB data-heavy, (b) %.1f MB text-heavy, (c) %zu bytes "
                "config, (d) %.1f MB map extract\n",
                double(a.size()) / 1e6, double(b.size()) / 1e6, c.size(), double(d.size()) / 1e6);

    const std::vector<Target> targets{
        {"pugixml", 1}, {"libxml2", 3}, {"expat", 3}, {"tinyxml2", 3}};
    const std::vector<Target> none;
    bool all_met = true;
    for (auto [letter, title, doc] : {std::tuple{'a', "(a) data-heavy, MB/s", &a},
                                      std::tuple{'b', "(b) text-heavy, MB/s", &b},
                                      std::tuple{'d', "(d) map extract, MB/s", &d}}) {
        if (which.find(letter) == std::string::npos)
            continue;
        std::vector<double> rate;
        for (const Parser& p : ps)
            rate.push_back(double(doc->size()) / 1e6 / time_big(p, *doc, 9));
        report(title, ps, rate, "MB/s", only ? none : targets, all_met);
    }
    if (which.find('c') != std::string::npos) {
        std::vector<double> rate;
        for (const Parser& p : ps)
            rate.push_back(1.0 / time_small(p, c, 2000, 15));
        report("(c) 1 KB config, documents/s", ps, rate, "doc/s", only ? none : targets, all_met);
    }
    if (!only)
        std::printf("\nall targets %s\n", all_met ? "met" : "NOT met");
    xmlCleanupParser();
    return 0;
}
