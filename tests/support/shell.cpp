/*
 * Quotes text as a shell word and evens out run times in program output; each function passes once
 * over its input and copies the rest through unchanged.
 */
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

std::string without_times(const std::string& s) {
    // No std::regex: g++ 12 under the sanitizers reports its std::function
    // members as uninitialized.
    std::string out;
    std::size_t at = 0;
    for (std::size_t hit; (hit = s.find(" in ", at)) != std::string::npos;) {
        std::size_t end = hit + 4;
        while (end < s.size() && s[end] >= '0' && s[end] <= '9')
            ++end;
        // At least one digit is needed: "in 12 ms" becomes "in N ms", "in ms" stays. At the end of
        // the text compare() just sees fewer characters.
        if (end > hit + 4 && s.compare(end, 3, " ms") == 0) {
            out.append(s, at, hit - at).append(" in N ms");
            at = end + 3;
        } else {
            out.append(s, at, hit + 4 - at);
            at = hit + 4;
        }
    }
    return out.append(s, at, std::string::npos);
}

} // namespace vx3260::test
