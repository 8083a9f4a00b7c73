// Block storage for what the parser allocates per element: element
// records, attribute lists with their marks, and joined texts; internal to
// the library (C++ only).
//
// One malloc per element, list and joined text was about half of the parse
// time of a large document. The parser therefore carves these objects out of
// large blocks, and each one still has to be released on its own: a node cut
// from its tree may be freed before or after its document or be linked into
// another document first, and editing replaces texts and lists. So every
// object in a block knows its block chain: the word in front of it points at
// the chain's NodeStore, which counts the objects still alive and releases
// the blocks with the last one. An attribute list keeps its marks in its own
// slot, behind the list.
//
// Telling block objects from heap ones needs no look at memory an object
// does not own: malloc returns 16-byte aligned memory, while a block slot
// puts its object at 8 past a 16-byte boundary. An object at such an address
// cannot be a malloc block, so it is one of ours. Where malloc alignment is
// not known to be 16, the parser allocates everything one by one.
#pragma once

#include "xmlt_internal.h"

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
    std::atomic<size_t> live{0}; // objects handed out and not yet released
    void* more = nullptr;        // further blocks, linked through their first word
};

// A slot: the store pointer, the object, padding to 16 bytes.
constexpr size_t slot_for(size_t bytes) {
    return (sizeof(void*) + bytes + 15) / 16 * 16;
}

// Larger objects are left to malloc: a block is about 64 KB.
constexpr size_t slot_most = 4096;

// Whether an object of n bytes goes to block storage (else to malloc).
inline bool fits_block(size_t n) {
    return node_blocks && n <= slot_most;
}

// Only for a pointer that is either a malloc block or a block object: a
// static or caller-owned object (XMLT_NIL, a text inside the document) may
// sit at any address.
inline bool in_block(const void* x) {
    return node_blocks && (reinterpret_cast<uintptr_t>(x) & 15) == 8;
}

inline NodeStore* store_of(const void* x) {
    NodeStore* s;
    __builtin_memcpy(&s, static_cast<const char*>(x) - sizeof(void*), sizeof s);
    return s;
}

// Hands out block objects for one parse.
class NodeCarver {
  public:
    NodeCarver() = default;
    NodeCarver(const NodeCarver&) = delete;
    NodeCarver& operator=(const NodeCarver&) = delete;
    // Publishes the count: from here on the objects may be released.
    ~NodeCarver();

    // Room for bytes (fits_block) at 8 past a 16-byte boundary.
    void* take(size_t bytes) {
        size_t n = slot_for(bytes);
        if (size_t(end_ - cur_) < n)
            grow(n);
        char* slot = cur_;
        cur_ += n;
        ++count_;
        __builtin_memcpy(slot, &store_, sizeof store_);
        return slot + sizeof(void*);
    }

    xmlt_t take_node() { return static_cast<xmlt_t>(take(sizeof(struct xmlt))); }

    // An object of this parse that nothing refers to any more (its room
    // stays in the block until the chain goes).
    void drop() { --count_; }

    const NodeStore* store() const { return store_; }

  private:
    void grow(size_t need);

    NodeStore* store_ = nullptr;
    char* cur_ = nullptr;
    char* end_ = nullptr;
    size_t count_ = 0;
    size_t size_ = 0; // size of the last block
};

// Releases objects in a row, heap or block, counting those of one store
// before settling with it.
class NodeReleaser {
  public:
    NodeReleaser() = default;
    NodeReleaser(const NodeReleaser&) = delete;
    NodeReleaser& operator=(const NodeReleaser&) = delete;
    ~NodeReleaser() { settle(); }

    // Frees a heap object, or counts a block object as released.
    void release(void* x);

  private:
    void settle();

    NodeStore* store_ = nullptr;
    size_t count_ = 0;
};

// xmlt_decode_x whose heap result, when it fits, is a block object of
// carver (null: always the heap).
char* decode_into(char* s, size_t* len, char** ent, char t, xmlt_expand* b, const void* index,
                  NodeCarver* carver);

// Releases one object, heap or block.
void release_one(void* p);

// A text of len characters (plus its NUL) in room for cap bytes: a heap
// copy when it is a block object, else the heap string resized.
char* regrow_text(char* p, size_t len, size_t cap);

} // namespace xmlt_detail
