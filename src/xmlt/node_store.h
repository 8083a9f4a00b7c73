// Block storage for what the parser allocates per element: element
// records, attribute lists with their marks, and joined texts; internal to
// the library (C++ only).
//
// One malloc per element, list and joined text was about half of the parse
// time of a large document. The parser therefore carves these objects out of
// large blocks, and each one still has to be released on its own: a node cut
// from its tree may be freed before or after its document or be linked into
// another document first, and editing replaces texts and lists. So every
// block knows its chain's NodeStore, which counts the objects still alive
// and releases the blocks with the last one. An attribute list keeps its
// marks in its own slot, behind the list.
//
// Whether an object lives in a block is looked up in a map of the library's
// own, from 4 KB units of address space to the live blocks that overlap
// them. An address inside a live block is one of its objects (nothing else
// can be allocated there); any other address is the heap, a static or
// caller memory. Nothing in front of an object is ever read, so any malloc
// may place its blocks anywhere. The map is shared by all threads without a
// lock: a block is entered when it is made and taken out before it is
// freed.
#pragma once

#include "xmlt_internal.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace xmlt_detail {

struct NodeStore;

// The start of every block.
struct BlockHead {
    NodeStore* store; // the chain the block belongs to
    char* end;        // one past the block
    BlockHead* next;  // the chain's next block (null in the last)
};

struct NodeStore {
    std::atomic<size_t> live{0}; // objects handed out and not yet released
    BlockHead* first = nullptr;  // the block that holds this record
    BlockHead* more = nullptr;   // the chain's other blocks
};

// The block holding p, or null when p is not in block storage.
BlockHead* block_of(const void* p);

// Slots keep what malloc guarantees, so any object may go there.
constexpr size_t slot_align = alignof(std::max_align_t);

constexpr size_t slot_for(size_t bytes) {
    return (bytes + slot_align - 1) / slot_align * slot_align;
}

// Larger objects are left to malloc: a block is at most 64 KB.
constexpr size_t slot_most = 4096;

// Whether an object of n bytes goes to block storage (else to malloc).
constexpr bool fits_block(size_t n) {
    return n <= slot_most;
}

// Hands out block objects for one parse.
class NodeCarver {
  public:
    NodeCarver() = default;
    NodeCarver(const NodeCarver&) = delete;
    NodeCarver& operator=(const NodeCarver&) = delete;
    // Publishes the count: from here on the objects may be released.
    ~NodeCarver();

    // Room for bytes (fits_block), aligned like malloc's.
    void* take(size_t bytes) {
        size_t n = slot_for(bytes);
        if (size_t(end_ - cur_) < n)
            grow(n);
        char* slot = cur_;
        cur_ += n;
        ++count_;
        return slot;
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

    // Whether x is a block object, remembering its block: objects released
    // in a row mostly share one.
    bool in_block(const void* x) {
        auto a = reinterpret_cast<uintptr_t>(x);
        if (a - lo_ < span_)
            return true;
        BlockHead* b = block_of(x);
        if (!b)
            return false;
        if (b->store != store_) {
            settle();
            store_ = b->store;
        }
        lo_ = reinterpret_cast<uintptr_t>(b);
        span_ = reinterpret_cast<uintptr_t>(b->end) - lo_;
        return true;
    }

    // Frees a heap object, or counts a block object as released.
    void release(void* x) {
        if (in_block(x))
            ++count_;
        else
            std::free(x);
    }

  private:
    // Also forgets the remembered block, which may go with its store.
    void settle();

    NodeStore* store_ = nullptr;
    size_t count_ = 0;
    uintptr_t lo_ = 0, span_ = 0; // the block last found: [lo_, lo_ + span_)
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
