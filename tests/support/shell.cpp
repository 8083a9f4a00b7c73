#include "vx3260/test/shell.h"

namespace vx3260::test {

std::string quote(const std::string& s) {
    std::string q = "'";
    for (char c : s) {
        if (c == '\'')
            q += "'\\''";
        else
            q += c;
    }
    q += '\'';
    return q;
}

} // namespace vx3260::test
