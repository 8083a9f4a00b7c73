// Hashed lookup in an entity list, with the first-match result of the
// linear scan it replaces; internal to the library (C++ only).
#pragma once

#include <cstddef>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace xmlt_detail {

// Longest first segment (text up to and including its first ";") that is
// hashed; names with a longer one are checked one by one.
constexpr size_t seg_max = 256;

// The first segment of t, or an empty view when t has no ";" that close.
inline std::string_view segment(const char* t) {
    for (size_t i = 0; i <= seg_max; ++i) {
        if (t[i] == '\0')
            return {};
        if (t[i] == ';')
            return {t, i + 1};
    }
    return {};
}

// A name that is a prefix of a text ends with ";", so both share their first
// segment: the candidates for a text are the names filed under its segment.
class EntityIndex {
  public:
    // Files the pairs appended to the list since the last call.
    void sync(char** list) {
        for (; list[2 * pairs_]; ++pairs_) {
            std::string_view s = segment(list[2 * pairs_]);
            if (s.empty())
                odd_.push_back(pairs_);
            else
                by_seg_[s].push_back(pairs_);
        }
    }

    // The first pair whose name the text begins with; its name's length
    // through *len. -1 when none.
    long find(char** list, const char* text, size_t* len) const {
        long best = -1;
        auto try_pair = [&](size_t k) {
            if (best >= 0 && long(k) >= best)
                return;
            const char* n = list[2 * k];
            size_t l = 0;
            while (n[l] && n[l] == text[l])
                ++l;
            if (!n[l]) {
                best = long(k);
                *len = l;
            }
        };
        std::string_view s = segment(text);
        if (!s.empty()) {
            auto it = by_seg_.find(s);
            if (it != by_seg_.end())
                for (size_t k : it->second) {
                    try_pair(k);
                    if (best >= 0)
                        break; // ascending: the first match wins
                }
        }
        for (size_t k : odd_)
            try_pair(k);
        return best;
    }

  private:
    std::unordered_map<std::string_view, std::vector<size_t>> by_seg_;
    std::vector<size_t> odd_;
    size_t pairs_ = 0;
};

// Hashed views of a document's lists while it is parsed: entities, the
// per-target instruction lists and the per-tag default lists. Each map
// keeps the first slot of a name, as the linear scans it replaces would,
// and each filed list the slot of its terminating null.
struct DocIndex {
    struct Lists {
        std::unordered_map<std::string_view, size_t> slot;
        std::vector<size_t> end; // per filed list: where its null is
        size_t filed = 0;

        // Files lists appended since the last call; step is the width of a
        // list's entries (1 for instructions, 3 for attribute triples).
        void sync(char*** lists, size_t step) {
            for (; lists[filed]; ++filed) {
                slot.emplace(lists[filed][0], filed);
                size_t e = 1;
                while (lists[filed][e])
                    e += step;
                end.push_back(e);
            }
        }
        long find(const char* name) const {
            auto it = slot.find(name);
            return it == slot.end() ? -1 : long(it->second);
        }
    };

    EntityIndex entities;
    Lists targets, tags;
};

} // namespace xmlt_detail
