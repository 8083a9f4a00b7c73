/*
 * Quotes text for the shell and splits text at blanks, with no shared state.
 */
#include "words.h"

namespace vx3260emu::launcher {

std::string shell_quote(const std::string& s) {
    std::string q = "'";
    // With input it's the result is 'it'\''s'.
    for (char c : s)
        q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

std::vector<std::string> split_blanks(const std::string& s) {
    std::vector<std::string> out;
    std::size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && (s[i] == ' ' || s[i] == '\t'))
            ++i;
        std::size_t j = i;
        while (j < s.size() && s[j] != ' ' && s[j] != '\t')
            ++j;
        // Trailing blanks leave j equal to i, so no empty word is added.
        if (j > i)
            out.push_back(s.substr(i, j - i));
        i = j;
    }
    return out;
}

} // namespace vx3260emu::launcher
