// A counting allocator for the xmlt tests (see alloc_count.h).
#include "alloc_count.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_set>

extern "C" {
void* __real_malloc(size_t n);
void* __real_calloc(size_t n, size_t size);
void* __real_realloc(void* p, size_t n);
int __real_posix_memalign(void** p, size_t align, size_t n);
void __real_free(void* p);
}

namespace {

// The set's own memory comes from operator new, which the wrapping does
// not reach (it lives in the C++ runtime), so the hooks never recurse.
struct Blocks {
    std::mutex lock;
    std::unordered_set<const void*> live;
    std::atomic<size_t> frees{0};
};

Blocks& blocks() {
    static Blocks* b = new Blocks; // never destroyed: frees may come after main
    return *b;
}

void* taken(void* p) {
    if (p) {
        Blocks& b = blocks();
        std::lock_guard<std::mutex> g(b.lock);
        b.live.insert(p);
    }
    return p;
}

// Before the real free: afterwards the address may be taken again.
void given_back(void* p) {
    Blocks& b = blocks();
    b.frees.fetch_add(1, std::memory_order_relaxed);
    std::lock_guard<std::mutex> g(b.lock);
    b.live.erase(p);
}

// Fails a test that leaves blocks behind. It runs before the result printer
// (end events go to the listeners in reverse order), so the test is
// reported with the failure.
class LeakCheck : public ::testing::EmptyTestEventListener {
    size_t at_start_ = 0;
    void OnTestStart(const ::testing::TestInfo&) override { at_start_ = xmlt_test::live_blocks(); }
    void OnTestEnd(const ::testing::TestInfo&) override {
        size_t now = xmlt_test::live_blocks();
        if (now > at_start_)
            ADD_FAILURE() << now - at_start_ << " block(s) taken by the test are never freed";
    }
};

[[maybe_unused]] const bool registered = [] {
    ::testing::UnitTest::GetInstance()->listeners().Append(new LeakCheck);
    return true;
}();

} // namespace

namespace xmlt_test {

size_t live_blocks() {
    Blocks& b = blocks();
    std::lock_guard<std::mutex> g(b.lock);
    return b.live.size();
}

size_t frees() {
    return blocks().frees.load(std::memory_order_relaxed);
}

bool is_live(const void* p) {
    Blocks& b = blocks();
    std::lock_guard<std::mutex> g(b.lock);
    return b.live.count(p) != 0;
}

} // namespace xmlt_test

extern "C" {

void* __wrap_malloc(size_t n) {
    return taken(__real_malloc(n));
}

void* __wrap_calloc(size_t n, size_t size) {
    return taken(__real_calloc(n, size));
}

void* __wrap_realloc(void* p, size_t n) {
    // Held across the call: once p is given back, another thread's malloc
    // may return that address, and its entry must not be the one erased.
    Blocks& b = blocks();
    std::lock_guard<std::mutex> g(b.lock);
    void* q = __real_realloc(p, n);
    if (q) {
        b.live.erase(p);
        b.live.insert(q);
    }
    return q;
}

int __wrap_posix_memalign(void** p, size_t align, size_t n) {
    int r = __real_posix_memalign(p, align, n);
    if (r == 0)
        taken(*p);
    return r;
}

char* __wrap_strndup(const char* s, size_t n) {
    size_t len = strnlen(s, n);
    auto* d = static_cast<char*>(__wrap_malloc(len + 1));
    if (d) {
        std::memcpy(d, s, len);
        d[len] = '\0';
    }
    return d;
}

char* __wrap_strdup(const char* s) {
    return __wrap_strndup(s, SIZE_MAX);
}

void __wrap_free(void* p) {
    if (p)
        given_back(p);
    __real_free(p);
}

} // extern "C"
