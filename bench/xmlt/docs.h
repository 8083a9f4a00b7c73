// Generated benchmark documents, the same on every run:
//   data_heavy(n)  many elements with several attributes and short texts
//   text_heavy(n)  long texts with entity and character references and
//                  CDATA sections
//   config()       a configuration document of about 1 KB
#pragma once

#include <cstdint>
#include <string>

namespace xmlt_bench {

// A small deterministic generator: the documents must not vary by run.
class Lcg {
  public:
    explicit Lcg(uint64_t seed) : s_(seed) {}
    uint32_t next() {
        s_ = s_ * 6364136223846793005ULL + 1442695040888963407ULL;
        return uint32_t(s_ >> 33);
    }
    uint32_t below(uint32_t n) { return next() % n; }

  private:
    uint64_t s_;
};

inline const char* pick(Lcg& r, const char* const* words, uint32_t n) {
    return words[r.below(n)];
}

constexpr const char* kWords[] = {"signage", "panel",   "refresh", "waveform", "gray",
                                  "picture", "display", "update",  "lobby",    "window",
                                  "paper",   "ink",     "slide",   "dwell",    "controller"};
constexpr uint32_t kWordCount = sizeof kWords / sizeof kWords[0];

// About `bytes` of records: <item> elements with five attributes and two
// short text children, indented, one per line.
inline std::string data_heavy(size_t bytes) {
    Lcg r(1);
    std::string s = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<catalog version=\"3\">\n";
    s.reserve(bytes + 4096);
    for (uint32_t id = 1; s.size() < bytes; ++id) {
        s += "  <item id=\"" + std::to_string(id) + "\" sku=\"SK-" +
             std::to_string(r.below(99999)) + "\" price=\"" +
             std::to_string(r.below(10000) / 100.0).substr(0, 5) + "\" qty=\"" +
             std::to_string(r.below(50)) + "\" state=\"" + (r.below(2) ? "active" : "retired") +
             "\">\n    <name>" + pick(r, kWords, kWordCount) + " " + pick(r, kWords, kWordCount) +
             "</name>\n    <group>" + pick(r, kWords, kWordCount) + "</group>\n  </item>\n";
    }
    s += "</catalog>\n";
    return s;
}

// About `bytes` of prose: chapters of paragraphs of a few hundred words with
// a few references each, an inline element now and then, and code samples
// in CDATA sections.
inline std::string text_heavy(size_t bytes) {
    Lcg r(2);
    std::string s = "<?xml version=\"1.0\"?>\n<book>\n";
    s.reserve(bytes + 8192);
    for (uint32_t ch = 1; s.size() < bytes; ++ch) {
        s += "<chapter n=\"" + std::to_string(ch) + "\">\n<title>Chapter " + std::to_string(ch) +
             "</title>\n";
        for (int p = 0; p < 20 && s.size() < bytes; ++p) {
            s += "<p>";
            uint32_t words = 150 + r.below(250);
            for (uint32_t w = 0; w < words; ++w) {
                s += pick(r, kWords, kWordCount);
                switch (r.below(64)) {
                case 0:
                    s += " &amp; ";
                    break;
                case 1:
                    s += " &lt;tag&gt; ";
                    break;
                case 2:
                    s += " &#169; ";
                    break;
                case 3:
                    s += " &#x20AC; ";
                    break;
                case 4:
                    s += ", &quot;quoted&quot; ";
                    break;
                case 5:
                    s += ". ";
                    break;
                default:
                    s += ' ';
                }
            }
            s += "</p>\n";
            if (r.below(4) == 0)
                s += "<code><![CDATA[if (a < b && c > d) { swap(a, b); } // raw <markup> & more\n"
                     "for (int i = 0; i < n; ++i) total += v[i];]]></code>\n";
        }
        s += "</chapter>\n";
    }
    s += "</book>\n";
    return s;
}

// A configuration of about 1 KB, like the signage file.
inline std::string config() {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<!-- Slide show settings for the lobby panel. -->\n"
           "<signage version=\"2\">\n"
           "  <epd name=\"lobby\" model=\"VX3260\">\n"
           "    <image_path>/srv/signage/pictures/</image_path>\n"
           "    <dwell_time>5</dwell_time>\n"
           "    <vcom>1500</vcom>\n"
           "    <en_set_temperature>0</en_set_temperature>\n"
           "    <temperature>25</temperature>\n"
           "    <waveform_mode>2</waveform_mode>\n"
           "    <en_slide_show>1</en_slide_show>\n"
           "    <enable_mirror>0</enable_mirror>\n"
           "    <enable_flip>0</enable_flip>\n"
           "    <enable_rotate>1</enable_rotate>\n"
           "  </epd>\n"
           "  <group name=\"morning\" repeat=\"yes\">\n"
           "    <image_name>welcome.bmp</image_name>\n"
           "    <image_name>agenda.bmp</image_name>\n"
           "    <image_name>menu.bmp</image_name>\n"
           "  </group>\n"
           "  <group name=\"afternoon\" repeat=\"no\">\n"
           "    <image_name>talks.bmp</image_name>\n"
           "    <image_name>map.bmp</image_name>\n"
           "    <image_name>contacts.bmp</image_name>\n"
           "  </group>\n"
           "  <note>Pictures are 24-bit BMP files &amp; are shown in list order.</note>\n"
           "</signage>\n";
}

} // namespace xmlt_bench
