// Block storage for what the parser allocates per element (see node_store.h).
#include "node_store.h"
#include "xmlt_internal.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace xmlt_detail {

namespace {

// Block header: the store in the first block, the chain link in the others;
// slots start 16-byte aligned behind it.
constexpr size_t head_size = (sizeof(NodeStore) + 15) / 16 * 16;
static_assert(sizeof(void*) <= head_size);

constexpr size_t first_block = 4096; // a small configuration fits
constexpr size_t most_block = 65536; // heap, not a mapping

void destroy(NodeStore* s) {
    void* b = s->more;
    while (b) {
        void* next;
        __builtin_memcpy(&next, b, sizeof next);
        std::free(b);
        b = next;
    }
    s->~NodeStore();
    std::free(s);
}

} // namespace

void NodeCarver::grow(size_t need) {
    size_ = size_ ? (size_ * 2 < most_block ? size_ * 2 : most_block) : first_block;
    if (size_ < need)
        size_ = need;
    auto* b = static_cast<char*>(xmlt_xmalloc(head_size + size_));
    if (!store_) {
        store_ = new (b) NodeStore;
    } else {
        __builtin_memcpy(b, &store_->more, sizeof(void*));
        store_->more = b;
    }
    cur_ = b + head_size;
    end_ = cur_ + size_;
}

NodeCarver::~NodeCarver() {
    // Objects given up during the parse have already been counted off (the
    // count may have gone below zero meanwhile, modulo 2^64): with nothing
    // left alive, the storage goes now.
    if (store_ && store_->live.fetch_add(count_, std::memory_order_acq_rel) + count_ == 0)
        destroy(store_);
}

void NodeReleaser::release(void* x) {
    if (!in_block(x)) {
        std::free(x);
        return;
    }
    NodeStore* s = store_of(x);
    if (s != store_) {
        settle();
        store_ = s;
    }
    ++count_;
}

void NodeReleaser::settle() {
    if (store_ && store_->live.fetch_sub(count_, std::memory_order_acq_rel) == count_)
        destroy(store_);
    store_ = nullptr;
    count_ = 0;
}

void release_one(void* p) {
    NodeReleaser r;
    r.release(p);
}

char* regrow_text(char* p, size_t len, size_t cap) {
    if (!in_block(p))
        return static_cast<char*>(xmlt_xrealloc(p, cap));
    char* n = static_cast<char*>(xmlt_xmalloc(cap));
    std::memcpy(n, p, len + 1);
    release_one(p);
    return n;
}

} // namespace xmlt_detail
