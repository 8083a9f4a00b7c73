// Block storage for what the parser allocates per element (see node_store.h).
#include "node_store.h"
#include "xmlt_internal.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace xmlt_detail {

namespace {

// ---- the map from 4 KB units to live blocks ----

constexpr unsigned unit_bits = 12;
constexpr size_t unit = size_t(1) << unit_bits;

// What lives in one unit. Blocks come from malloc and are at least a unit
// long, so at most two overlap a unit: one that holds its first byte, and
// one that starts further in and runs past its end. Each entry is read
// without a lock while other threads add and remove blocks, and is judged
// by its own words alone: the head of a block that does not hold the
// address in question may be going away, so it is never read.
struct Unit {
    std::atomic<uintptr_t> first_end{0};    // end of the block holding the unit's first byte
    std::atomic<BlockHead*> first{nullptr}; // that block
    std::atomic<BlockHead*> later{nullptr}; // the block starting inside the unit
};

// A unit number (an address shifted right by unit_bits, at most 52 bits) is
// looked up in four levels: 18 bits in a static table, then 12, 12 and 10
// bits in tables made when first needed and kept for the life of the
// process (one leaf covers 4 MB of address space).
constexpr unsigned root_bits = 18, mid_bits = 12, leaf_bits = 10;

template <class T, unsigned Bits> struct Table {
    T at[size_t(1) << Bits] = {};
};
using Leaf = Table<Unit, leaf_bits>;
using Mid = Table<std::atomic<Leaf*>, mid_bits>;
using Top = Table<std::atomic<Mid*>, mid_bits>;

std::atomic<Top*> root[size_t(1) << root_bits] = {};

size_t bits_at(uint64_t u, unsigned shift, unsigned bits) {
    return size_t(u >> shift) & ((size_t(1) << bits) - 1);
}

// The table behind slot, made when missing. Tables are never freed, so a
// reader may follow a pointer it has seen at any time.
template <class T> T* table(std::atomic<T*>& slot) {
    T* t = slot.load(std::memory_order_acquire);
    if (t)
        return t;
    T* made = new (std::nothrow) T();
    if (!made) {
        std::fprintf(stderr, "xmlt: out of memory (%zu bytes)\n", sizeof(T));
        std::abort();
    }
    if (slot.compare_exchange_strong(t, made, std::memory_order_acq_rel))
        return made;
    delete made; // another thread was first; t is its table
    return t;
}

// The leaf that a thread entered a block in last, by its number (the unit
// number without its leaf bits): blocks made and freed one after another
// mostly come back to the same few megabytes.
struct LastLeaf {
    uint64_t number = ~uint64_t(0);
    Leaf* leaf = nullptr;
};
thread_local LastLeaf last_leaf;

Unit& unit_for(uint64_t u) {
    LastLeaf& last = last_leaf;
    if (last.number != u >> leaf_bits) {
        Top* top = table(root[bits_at(u, 2 * mid_bits + leaf_bits, root_bits)]);
        Mid* mid = table(top->at[bits_at(u, mid_bits + leaf_bits, mid_bits)]);
        last.leaf = table(mid->at[bits_at(u, leaf_bits, mid_bits)]);
        last.number = u >> leaf_bits;
    }
    return last.leaf->at[bits_at(u, 0, leaf_bits)];
}

// Enters block b in the units it overlaps (on) or takes it out (off). A
// unit's entry belongs to one live block at a time, so no two threads
// write it at once; the end is written after the head and cleared before
// it, so that a reader who finds an address below the end also finds the
// head.
void enter(BlockHead* b, bool on) {
    auto start = reinterpret_cast<uintptr_t>(b);
    auto end = reinterpret_cast<uintptr_t>(b->end);
    uint64_t u = start >> unit_bits;
    if (start & (unit - 1)) {
        unit_for(u).later.store(on ? b : nullptr, std::memory_order_release);
        ++u;
    }
    for (; u <= (end - 1) >> unit_bits; ++u) {
        Unit& e = unit_for(u);
        if (on) {
            e.first.store(b, std::memory_order_release);
            e.first_end.store(end, std::memory_order_release);
        } else {
            e.first_end.store(0, std::memory_order_release);
            e.first.store(nullptr, std::memory_order_release);
        }
    }
}

// ---- blocks ----

// Block sizes double from the first to the last. None is shorter than a
// unit (see Unit).
constexpr size_t first_block = unit; // a small configuration fits
constexpr size_t most_block = 16 * unit;
static_assert(slot_for(sizeof(BlockHead)) + slot_for(sizeof(NodeStore)) + slot_for(slot_most) <=
              most_block);

BlockHead* new_block(NodeStore* s, size_t size) {
    auto* b = static_cast<BlockHead*>(xmlt_xmalloc(size));
    b->store = s;
    b->end = reinterpret_cast<char*>(b) + size;
    b->next = nullptr;
    return b;
}

void free_block(BlockHead* b) {
    // Out of the map before the memory goes back: once malloc can hand it
    // out again, no lookup may take it for a block.
    enter(b, false);
    std::free(b);
}

void destroy(NodeStore* s) {
    for (BlockHead* b = s->more; b;) {
        BlockHead* next = b->next;
        free_block(b);
        b = next;
    }
    BlockHead* first = s->first; // holds s itself
    s->~NodeStore();
    free_block(first);
}

} // namespace

BlockHead* block_of(const void* p) {
    auto a = reinterpret_cast<uintptr_t>(p);
    uint64_t u = a >> unit_bits;
    Top* top =
        root[bits_at(u, 2 * mid_bits + leaf_bits, root_bits)].load(std::memory_order_acquire);
    if (!top)
        return nullptr;
    Mid* mid = top->at[bits_at(u, mid_bits + leaf_bits, mid_bits)].load(std::memory_order_acquire);
    if (!mid)
        return nullptr;
    Leaf* leaf = mid->at[bits_at(u, leaf_bits, mid_bits)].load(std::memory_order_acquire);
    if (!leaf)
        return nullptr;
    Unit& e = leaf->at[bits_at(u, 0, leaf_bits)];
    BlockHead* later = e.later.load(std::memory_order_acquire);
    if (later && a >= reinterpret_cast<uintptr_t>(later))
        return later;
    if (a < e.first_end.load(std::memory_order_acquire))
        return e.first.load(std::memory_order_acquire);
    return nullptr;
}

void NodeCarver::grow(size_t need) {
    size_ = size_ ? (size_ * 2 < most_block ? size_ * 2 : most_block) : first_block;
    size_t head = slot_for(sizeof(BlockHead)) + (store_ ? 0 : slot_for(sizeof(NodeStore)));
    if (size_ < head + need)
        size_ = head + need;
    BlockHead* b = new_block(store_, size_);
    char* room = reinterpret_cast<char*>(b) + slot_for(sizeof(BlockHead));
    if (!store_) {
        store_ = new (room) NodeStore;
        store_->first = b;
        b->store = store_;
    } else {
        b->next = store_->more;
        store_->more = b;
    }
    // Entered last: a lookup that finds the block sees its head complete.
    enter(b, true);
    cur_ = reinterpret_cast<char*>(b) + head;
    end_ = b->end;
}

NodeCarver::~NodeCarver() {
    // Objects given up during the parse have already been counted off, on
    // this thread (the count may have gone below zero meanwhile, modulo
    // 2^64): no other thread can reach an object of this storage before the
    // parse hands over its result, and one that gets it later does so
    // through the caller's own synchronisation, which carries this count
    // along. So a plain read and write do, without a locked instruction.
    // With nothing left alive, the storage goes now.
    if (!store_)
        return;
    size_t live = store_->live.load(std::memory_order_relaxed) + count_;
    if (live == 0)
        destroy(store_);
    else
        store_->live.store(live, std::memory_order_relaxed);
}

void NodeReleaser::settle() {
    if (store_ && store_->live.fetch_sub(count_, std::memory_order_acq_rel) == count_)
        destroy(store_);
    store_ = nullptr;
    count_ = 0;
    lo_ = span_ = 0;
}

void release_one(void* p) {
    NodeReleaser r;
    r.release(p);
}

char* regrow_text(char* p, size_t len, size_t cap) {
    if (!block_of(p))
        return static_cast<char*>(xmlt_xrealloc(p, cap));
    char* n = static_cast<char*>(xmlt_xmalloc(cap));
    std::memcpy(n, p, len + 1);
    release_one(p);
    return n;
}

} // namespace xmlt_detail
