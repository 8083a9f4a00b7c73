// A C++ program built against the installed libxmlt-dev through CMake's
// find_package(xmlt), with the C++ layer xmlt/xmlt.hpp. Does what
// xmlt_consumer.c does and prints the same document.
#include <xmlt/xmlt.hpp>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

int fail(const char* what) {
    std::fprintf(stderr, "xmlt_cxx_consumer: %s\n", what);
    return 1;
}

} // namespace

int main() {
    char text[] = "<?xml version=\"1.0\"?>\n"
                  "<epd><mode>2</mode><pictures dir=\"/srv/pics/\">"
                  "<pic name=\"a.bmp\"/><pic name=\"b&amp;c.bmp\"/></pictures></epd>";
    xmlt_cpp::document doc(xmlt_parse_str(text, std::strlen(text)));
    if (!doc)
        return fail("no document");
    if (doc.error()[0] != '\0')
        return fail(doc.error());

    xmlt_t mode = xmlt_child(doc.get(), "mode");
    if (mode == nullptr || std::strcmp(mode->txt, "2") != 0)
        return fail("mode");
    std::string names;
    for (xmlt_t pic : xmlt_cpp::children(xmlt_child(doc.get(), "pictures"), "pic"))
        names += std::string(xmlt_attr(pic, "name")) + ";";
    if (names != "a.bmp;b&c.bmp;")
        return fail("pictures");

    xmlt_set_attr(mode, "levels", "16");
    std::puts(xmlt_cpp::to_xml(doc.get()).c_str());
    return 0;
}
