// Block storage of the parser (internal): every object handed out is found
// in its block, and nothing else is, also heap blocks that malloc puts right
// before, between or after the storage's blocks.
#include "node_store.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <utility>
#include <vector>

namespace {

using xmlt_detail::block_of;

TEST(Store, ObjectsAndTheirNeighbours) {
    std::vector<std::pair<char*, size_t>> objects;
    std::vector<char*> heap;
    const xmlt_detail::NodeStore* store;
    {
        xmlt_detail::NodeCarver carver;
        for (size_t i = 0; i < 20000; ++i) {
            size_t n = 1 + i * 37 % 700; // blocks of every size, ends at every place
            objects.emplace_back(static_cast<char*>(carver.take(n)), n);
            if (i % 5 == 0)
                heap.push_back(static_cast<char*>(std::malloc(1 + i % 200)));
        }
        store = carver.store();
    }
    for (auto [p, n] : objects) {
        ASSERT_NE(block_of(p), nullptr);
        EXPECT_EQ(block_of(p)->store, store);
        EXPECT_EQ(block_of(p + n - 1), block_of(p));
    }
    for (char* h : heap)
        EXPECT_EQ(block_of(h), nullptr);
    int local = 0;
    static int global = 0;
    EXPECT_EQ(block_of(&local), nullptr);
    EXPECT_EQ(block_of(&global), nullptr);
    EXPECT_EQ(block_of(XMLT_NIL), nullptr);
    EXPECT_EQ(block_of(nullptr), nullptr);

    {
        xmlt_detail::NodeReleaser r;
        for (auto [p, n] : objects)
            r.release(p); // the last one releases the blocks
    }
    for (auto [p, n] : objects)
        EXPECT_EQ(block_of(p), nullptr);
    for (char* h : heap)
        std::free(h);
}

// A parse may give up every object it took before its count is published;
// the storage then goes at once.
TEST(Store, GivenUpDuringTheParse) {
    char* p;
    {
        xmlt_detail::NodeCarver carver;
        p = static_cast<char*>(carver.take(100));
        ASSERT_NE(block_of(p), nullptr);
        carver.drop();
    }
    EXPECT_EQ(block_of(p), nullptr);
}

} // namespace
