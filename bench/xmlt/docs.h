// Generated benchmark documents, the same on every run:
//   data_heavy(n)  many elements with several attributes and short texts
//   text_heavy(n)  long texts with entity and character references and
//                  CDATA sections
//   map_extract(n) a map extract: nodes with coordinates, version data and
//                  tags, ways listing their nodes, as map databases export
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

// About `bytes` of a map extract: runs of <node> elements (most of them
// empty, some with <tag> children), then <way> elements with their <nd>
// references and tags. Every element has attributes and no text, names and
// values are short, and a few values hold references.
inline std::string map_extract(size_t bytes) {
    static constexpr const char* kUsers[] = {"mapper_42", "Anna K", "osmfan", "B&amp;B Survey",
                                             "trail crew", "j.doe"};
    static constexpr const char* kKeys[] = {"amenity", "name", "highway", "surface", "building",
                                            "addr:street", "addr:housenumber", "opening_hours"};
    static constexpr const char* kValues[] = {"cafe", "residential", "asphalt", "yes",
                                              "Mo-Fr 08:00-18:00", "Rose &amp; Crown", "12a",
                                              "&quot;The Lobby&quot;", "Main Street", "footway"};
    Lcg r(3);
    std::string s = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                    "<osm version=\"0.6\" generator=\"signage-export 1.2\">\n"
                    " <bounds minlat=\"51.5000000\" minlon=\"-0.1300000\" maxlat=\"51.5200000\" "
                    "maxlon=\"-0.1000000\"/>\n";
    s.reserve(bytes + 4096);
    auto coord = [&](int whole) {
        std::string c = std::to_string(r.below(10000000));
        return std::to_string(whole) + "." + std::string(7 - c.size(), '0') + c;
    };
    auto tags = [&](uint32_t n, const char* indent) {
        for (uint32_t t = 0; t < n; ++t)
            s += std::string(indent) + "<tag k=\"" + pick(r, kKeys, 8) + "\" v=\"" +
                 pick(r, kValues, 10) + "\"/>\n";
    };
    uint32_t id = 1000;
    while (s.size() < bytes) {
        for (int n = 0; n < 40 && s.size() < bytes; ++n, ++id) {
            uint32_t t = r.below(8) == 0 ? 1 + r.below(4) : 0;
            s += " <node id=\"" + std::to_string(id) + "\" visible=\"true\" version=\"" +
                 std::to_string(1 + r.below(9)) + "\" changeset=\"" +
                 std::to_string(1000000 + r.below(9000000)) + "\" timestamp=\"2024-0" +
                 std::to_string(1 + r.below(9)) + "-1" + std::to_string(r.below(10)) + "T0" +
                 std::to_string(r.below(10)) + ":2" + std::to_string(r.below(10)) +
                 ":00Z\" user=\"" + pick(r, kUsers, 6) + "\" uid=\"" +
                 std::to_string(r.below(900000)) + "\" lat=\"" + coord(51) + "\" lon=\"-" +
                 coord(0) + "\"" + (t ? ">\n" : "/>\n");
            if (t) {
                tags(t, "  ");
                s += " </node>\n";
            }
        }
        for (int w = 0; w < 4 && s.size() < bytes; ++w, ++id) {
            s += " <way id=\"" + std::to_string(id) + "\" visible=\"true\" version=\"2\" " +
                 "changeset=\"" + std::to_string(1000000 + r.below(9000000)) + "\" user=\"" +
                 pick(r, kUsers, 6) + "\">\n";
            for (uint32_t k = 2 + r.below(8); k > 0; --k)
                s += "  <nd ref=\"" + std::to_string(1000 + r.below(id - 999)) + "\"/>\n";
            tags(1 + r.below(3), "  ");
            s += " </way>\n";
        }
    }
    s += "</osm>\n";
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
