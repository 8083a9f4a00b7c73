// Block storage for the element records that the parser creates; internal
// to the library (C++ only).
//
// One malloc per element was about half of the parse time of a large
// document. The parser therefore carves its records out of large blocks, and
// a record still has to be released one at a time: a node cut from its tree
// may be freed before or after its document, or be linked into another
// document first. So every record in a block knows its block chain: the
// word in front of it points at the chain's NodeStore, which counts the
// records still alive and releases the blocks with the last one.
//
// Telling the two kinds apart needs no look at memory a record does not
// own: malloc returns 16-byte aligned memory for a record, while a block
// slot puts its record at 8 past a 16-byte boundary. A record at such an
// address cannot be a malloc block, so it is one of ours. Where malloc
// alignment is not known to be 16, the parser allocates records one by one.
#pragma once

#include "xmlt/xmlt.h"

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace xmlt_detail {

#if defined(__GLIBC__) && UINTPTR_MAX > 0xFFFFFFFFu
constexpr bool node_blocks = true; // glibc: 16-byte malloc alignment on 64-bit
#else
constexpr bool node_blocks = alignof(std::max_align_t) >= 16;
#endif

struct NodeStore {
    std::atomic<size_t> live{0}; // records handed out and not yet released
    void* more = nullptr;        // further blocks, linked through their first word
};

// A slot: the store pointer, the record, padding to 16 bytes.
constexpr size_t slot_size = (sizeof(void*) + sizeof(struct xmlt) + 15) / 16 * 16;

inline bool in_block(const void* x) {
    return node_blocks && (reinterpret_cast<uintptr_t>(x) & 15) == 8;
}

inline NodeStore* store_of(const void* x) {
    NodeStore* s;
    __builtin_memcpy(&s, static_cast<const char*>(x) - sizeof(void*), sizeof s);
    return s;
}

// Hands out records for one parse.
class NodeCarver {
  public:
    NodeCarver() = default;
    NodeCarver(const NodeCarver&) = delete;
    NodeCarver& operator=(const NodeCarver&) = delete;
    // Publishes the count: from here on the records may be released.
    ~NodeCarver();

    xmlt_t take() {
        if (cur_ == end_)
            grow();
        char* slot = cur_;
        cur_ += slot_size;
        ++count_;
        __builtin_memcpy(slot, &store_, sizeof store_);
        return reinterpret_cast<xmlt_t>(slot + sizeof(void*));
    }

  private:
    void grow();

    NodeStore* store_ = nullptr;
    char* cur_ = nullptr;
    char* end_ = nullptr;
    size_t count_ = 0;
    size_t slots_ = 0; // size of the last block
};

// Releases records in a row, counting those of one store before settling
// with it.
class NodeReleaser {
  public:
    NodeReleaser() = default;
    NodeReleaser(const NodeReleaser&) = delete;
    NodeReleaser& operator=(const NodeReleaser&) = delete;
    ~NodeReleaser() { settle(); }

    void release(xmlt_t x);

  private:
    void settle();

    NodeStore* store_ = nullptr;
    size_t count_ = 0;
};

} // namespace xmlt_detail
