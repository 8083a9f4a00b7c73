/* Compiled as strict C11: the public header must be usable from C. */
#include "xmlt/xmlt.h"

int xmlt_header_c11_check(void);

int xmlt_header_c11_check(void)
{
    xmlt_t x = xmlt_parse_str(0, 0);
    const char* e = xmlt_error(x);
    int ok = e[0] != '\0' && XMLT_NIL[0] == 0 && ent[10] == 0;
    xmlt_free(x);
    return ok;
}
