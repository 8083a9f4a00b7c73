/*
 * A C program built against the installed libxmlt-dev, the way a user of the
 * package builds one: through pkg-config or CMake's find_package(xmlt).
 * It parses a signage-like document in place, reads it, edits it, writes it
 * back and frees everything. Prints the serialised document and exits 0.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <xmlt/xmlt.h>

static int fail(const char* what) {
    fprintf(stderr, "xmlt_consumer: %s\n", what);
    return 1;
}

int main(void) {
    char text[] = "<?xml version=\"1.0\"?>\n"
                  "<epd><mode>2</mode><pictures dir=\"/srv/pics/\">"
                  "<pic name=\"a.bmp\"/><pic name=\"b&amp;c.bmp\"/></pictures></epd>";
    xmlt_t doc = xmlt_parse_str(text, strlen(text));
    if (doc == NULL)
        return fail("no document");
    if (xmlt_error(doc)[0] != '\0')
        return fail(xmlt_error(doc));

    xmlt_t mode = xmlt_child(doc, "mode");
    if (mode == NULL || strcmp(mode->txt, "2") != 0)
        return fail("mode");
    xmlt_t second = xmlt_get(doc, "pictures", 0, "pic", 1, "");
    const char* name = xmlt_attr(second, "name");
    if (name == NULL || strcmp(name, "b&c.bmp") != 0)
        return fail("second picture");

    xmlt_set_attr(mode, "levels", "16");
    char* out = xmlt_toxml(doc);
    if (out == NULL)
        return fail("serialise");
    puts(out);
    free(out);
    xmlt_free(doc);
    return 0;
}
