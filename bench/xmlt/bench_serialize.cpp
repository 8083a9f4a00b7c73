// Serialisation speed of xmlt beside pugixml's save on the two generated
// ~20 MB documents (data-heavy and text-heavy). Each document is parsed once
// by each library; a measurement is writing the whole tree to one string and
// releasing it, in thread CPU time, best of several rounds taken in turns
// with the other library. pugixml writes
// raw (no indentation, no declaration), like xmlt, into a std::string.
// Prints throughput in MB of written text per second and the ratio of xmlt
// to pugixml; the target is a ratio of at least 1 on both documents.
//
// Usage: bench_xmlt_serialize [megabytes per document, default 20]
#include "docs.h"
#include "xmlt/xmlt.h"

#include <pugixml.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace {

double cpu_now() {
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

struct StringWriter : pugi::xml_writer {
    std::string out;
    void write(const void* data, size_t size) override {
        out.append(static_cast<const char*>(data), size);
    }
};

// Best times of a and b over rounds, taken in turns: each writer leaves the
// allocator in a state the next one inherits (freed pages kept or returned),
// and on a virtual machine a page fault costs as much as writing the page,
// so running them in turns gives both the same conditions.
template <class A, class B>
void best_in_turns(int rounds, double& ta, double& tb, size_t& la, size_t& lb, A a, B b) {
    ta = tb = 1e30;
    for (int i = 0; i < rounds; ++i) {
        double t0 = cpu_now();
        la = a();
        double t1 = cpu_now();
        lb = b();
        double t2 = cpu_now();
        ta = std::min(ta, t1 - t0);
        tb = std::min(tb, t2 - t1);
    }
}

bool run(const char* title, const std::string& doc, int rounds) {
    std::vector<char> text(doc.begin(), doc.end());
    xmlt_t x = xmlt_parse_str(text.data(), text.size());
    if (*xmlt_error(x)) {
        std::fprintf(stderr, "xmlt failed to parse: %s\n", xmlt_error(x));
        std::exit(1);
    }
    pugi::xml_document p;
    if (!p.load_buffer(doc.data(), doc.size())) {
        std::fprintf(stderr, "pugixml failed to parse\n");
        std::exit(1);
    }

    size_t xlen = 0, plen = 0;
    double xt = 0, pt = 0;
    best_in_turns(
        rounds, xt, pt, xlen, plen,
        [&] {
            std::free(xmlt_toxml(x));
            return size_t(0);
        },
        [&] {
            StringWriter w;
            p.save(w, "", pugi::format_raw | pugi::format_no_declaration, pugi::encoding_utf8);
            return w.out.size();
        });
    char* once = xmlt_toxml(x); // the length, outside the timed part
    xlen = std::strlen(once);
    std::free(once);
    xmlt_free(x);

    double xr = double(xlen) / 1e6 / xt, pr = double(plen) / 1e6 / pt;
    double ratio = pt / xt; // same tree, so time is what compares
    std::printf("\n%s (%.1f MB of input)\n", title, double(doc.size()) / 1e6);
    std::printf("  %-9s %8.1f ms %9.1f MB/s written (%zu bytes)\n", "xmlt", xt * 1e3, xr, xlen);
    std::printf("  %-9s %8.1f ms %9.1f MB/s written (%zu bytes)\n", "pugixml", pt * 1e3, pr, plen);
    bool met = ratio >= 1.0;
    std::printf("  target time(pugixml)/time(xmlt) >= 1.0: %.2f %s\n", ratio,
                met ? "met" : "MISSED");
    return met;
}

} // namespace

int main(int argc, char** argv) {
    size_t mb = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 20;
    if (mb == 0)
        mb = 20;
    const int rounds = 7;
    bool ok = run("(a) data-heavy", xmlt_bench::data_heavy(mb << 20), rounds);
    ok = run("(b) text-heavy", xmlt_bench::text_heavy(mb << 20), rounds) && ok;
    std::printf("\n%s\n", ok ? "all targets met" : "some target MISSED");
    return ok ? 0 : 1;
}
