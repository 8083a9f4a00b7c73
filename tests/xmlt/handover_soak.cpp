// Hands heap strings and records to the library and frees them again, many
// times over, and checks that resident memory stays flat. A string taken
// for one of the parse's own objects by mistake is never freed (or crashes
// the program), and a storage that is never released piles up, whichever
// malloc the process runs with: scripts/ci-allocators.sh runs this with
// each of them preloaded.
//
// Usage: xmlt_handover_soak [iterations, default 1000000]
// Exit status 0 when memory stayed flat, 1 when it grew, 2 for bad usage.
#include "xmlt/xmlt.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool judge_rss = false; // the sanitizer's quarantine grows; its leak check judges
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool judge_rss = false;
#else
constexpr bool judge_rss = true;
#endif
#else
constexpr bool judge_rss = true;
#endif

// Growth allowed after the warm-up: allocator caches settle within it,
// while one leaked string per round would be tens of megabytes.
constexpr long slack_kb = 2048; // as printed below

long resident_kb() {
    FILE* f = std::fopen("/proc/self/status", "r");
    if (!f)
        return -1;
    char line[256];
    long kb = -1;
    while (std::fgets(line, sizeof line, f))
        if (std::strncmp(line, "VmRSS:", 6) == 0)
            kb = std::strtol(line + 6, nullptr, 10);
    std::fclose(f);
    return kb;
}

char* heap(const char* s) {
    return strdup(s);
}

const std::string parsed_text = "<r>head<a k=\"1 &amp; 2\">x<b/>y</a><a>z</a>tail</r>";

// One round of every way a string or record passes to the library.
void round(size_t i) {
    // Names, texts and attributes of a built tree.
    xmlt_t doc = xmlt_new(heap("root"));
    xmlt_set_flag(doc, XMLT_OWN_NAME);
    xmlt_t c = xmlt_add_child(doc, heap("child"), 0);
    xmlt_set_flag(c, XMLT_OWN_NAME);
    xmlt_set_txt(c, heap("first text"));
    xmlt_set_flag(c, XMLT_OWN_TXT);
    xmlt_set_txt(c, heap(i % 2 ? "second" : "a longer second text")); // frees the first
    xmlt_set_flag(c, XMLT_OWN_TXT);
    xmlt_set_flag(c, XMLT_ADOPT_ON_SET);
    xmlt_set_attr(c, heap("k"), heap("v"));
    xmlt_set_flag(c, XMLT_ADOPT_ON_SET);
    xmlt_set_attr(c, heap("k"), heap("w")); // frees the name copy and "v"
    xmlt_set_flag(c, XMLT_ADOPT_ON_SET);
    xmlt_set_attr(c, heap("gone"), heap("soon"));
    xmlt_set_attr(c, "gone", nullptr); // frees both

    // A record made by hand.
    auto* made = static_cast<xmlt_t>(std::calloc(1, sizeof(struct xmlt)));
    made->name = heap("made");
    made->attr = XMLT_NIL;
    made->txt = heap("by hand");
    made->flags = XMLT_OWN_NAME | XMLT_OWN_TXT;
    xmlt_insert(made, c, 0);

    // Texts that xmlt_char_content decodes and joins.
    char t1[] = "a&lt;b", t2[] = "cd&amp;", r[] = "r", e[] = "e";
    auto* built = reinterpret_cast<xmlt_doc*>(xmlt_new(nullptr));
    xmlt_open_tag(built, r, XMLT_NIL);
    xmlt_char_content(built, t1, sizeof t1 - 1, '&');
    xmlt_open_tag(built, e, XMLT_NIL);
    xmlt_close_tag(built, e, e);
    xmlt_char_content(built, t2, sizeof t2 - 1, '&');

    // A parsed document: a cut node freed after its document, a parsed
    // text and a parsed list replaced by heap ones.
    std::string text = parsed_text;
    xmlt_t p = xmlt_parse_str(text.data(), text.size());
    xmlt_t a = xmlt_child(p, "a");
    xmlt_set_txt(a, heap("replaced"));
    xmlt_set_flag(a, XMLT_OWN_TXT);
    xmlt_set_flag(a, XMLT_ADOPT_ON_SET);
    xmlt_set_attr(a, heap("k"), heap("new"));
    xmlt_t cut = xmlt_cut(xmlt_idx(a, 1));
    xmlt_insert(xmlt_cut(xmlt_child(a, "b")), c, 1); // moved into the built tree

    xmlt_free(p);
    xmlt_free(cut);
    xmlt_free(&built->root);
    xmlt_free(doc);
}

} // namespace

int main(int argc, char** argv) {
    long n = argc > 1 ? std::atol(argv[1]) : 1000000;
    if (argc > 2 || n < 10) {
        std::fprintf(stderr, "usage: xmlt_handover_soak [iterations >= 10]\n");
        return 2;
    }
    size_t total = size_t(n), warm = total / 10;
    for (size_t i = 0; i < warm; ++i)
        round(i);
    long start = resident_kb();
    for (size_t i = warm; i < total; ++i)
        round(i);
    long end = resident_kb();
    if (start < 0 || end < 0) {
        std::fprintf(stderr, "xmlt_handover_soak: cannot read VmRSS from /proc/self/status\n");
        return 1;
    }
    long growth = end - start;
    std::printf("xmlt_handover_soak: %zu rounds, resident %ld kB after %zu, %ld kB at the end "
                "(%+ld kB; %s)\n",
                total, start, warm, end, growth,
                judge_rss ? "at most +2048 kB allowed" : "not judged under the sanitizer");
    if (judge_rss && growth > slack_kb) {
        std::fprintf(stderr, "xmlt_handover_soak: resident memory grew by %ld kB\n", growth);
        return 1;
    }
    return 0;
}
