// Block storage for parsed element records (see node_store.h).
#include "node_store.h"
#include "xmlt_internal.h"

#include <cstdlib>
#include <new>

namespace xmlt_detail {

namespace {

// Block header: the store in the first block, the chain link in the others;
// slots start 16-byte aligned behind it.
constexpr size_t head_size = (sizeof(NodeStore) + 15) / 16 * 16;
static_assert(sizeof(void*) <= head_size);

constexpr size_t first_slots = 32;  // a small configuration fits
constexpr size_t most_slots = 680;  // about 64 KB a block: heap, not a mapping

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

void NodeCarver::grow() {
    slots_ = slots_ ? (slots_ * 2 < most_slots ? slots_ * 2 : most_slots) : first_slots;
    auto* b = static_cast<char*>(xmlt_xmalloc(head_size + slots_ * slot_size));
    if (!store_) {
        store_ = new (b) NodeStore;
    } else {
        __builtin_memcpy(b, &store_->more, sizeof(void*));
        store_->more = b;
    }
    cur_ = b + head_size;
    end_ = cur_ + slots_ * slot_size;
}

NodeCarver::~NodeCarver() {
    if (store_)
        store_->live.fetch_add(count_, std::memory_order_release);
}

void NodeReleaser::release(xmlt_t x) {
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

} // namespace xmlt_detail
