// The renderer's versioned slots and kept sort orders, without a GPU.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

#include "engine/renderer_cache.h"

namespace veltrock::engine {
namespace {

using Table = SlotTable<int, int>;

// What a cached user of a key holds: the slot and the version it was filled at.
struct Held {
    uint32_t slot;
    uint64_t version;
    bool stale(const Table& t) const { return t.version(slot) != version; }
};

Held hold(const Table& t, int key) {
    const uint32_t s = t.slot_of(key);
    return {s, t.version(s)};
}

TEST(SlotTable, AChangeMakesStaleOnlyTheUsersOfItsKey) {
    struct Case {
        const char* what;
        void (*change)(Table&);
        bool a_stale, b_stale;
    };
    const Case cases[] = {
        {"nothing", [](Table&) {}, false, false},
        {"a replaced", [](Table& t) { t.put(1, std::make_unique<int>(11)); }, true, false},
        {"a dropped", [](Table& t) { t.erase(1); }, true, false},
        // The freed slot goes to another key: still stale for a's users.
        {"a dropped, its slot reused",
         [](Table& t) {
             t.erase(1);
             t.put(3, std::make_unique<int>(30));
         },
         true, false},
        {"a touched", [](Table& t) { t.touch(t.slot_of(1)); }, true, false},
        {"another key added", [](Table& t) { t.put(4, std::make_unique<int>(40)); }, false, false},
        {"b dropped", [](Table& t) { t.erase(2); }, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Table t;
        t.put(1, std::make_unique<int>(10));
        t.put(2, std::make_unique<int>(20));
        const Held a = hold(t, 1), b = hold(t, 2);
        c.change(t);
        EXPECT_EQ(a.stale(t), c.a_stale);
        EXPECT_EQ(b.stale(t), c.b_stale);
    }
}

TEST(SlotTable, FindsCopiesByKeyAndSlot) {
    Table t;
    t.put(1, std::make_unique<int>(10));
    t.put(2, std::make_unique<int>(20));
    EXPECT_EQ(*t.find(2), 20);
    t.put(2, std::make_unique<int>(21));
    EXPECT_EQ(*t.get(t.slot_of(2)), 21);
    EXPECT_EQ(t.size(), 2u);
    t.erase(1);
    EXPECT_EQ(t.find(1), nullptr);
    EXPECT_EQ(t.slot_of(1), Table::kNone);
    t.erase(1);  // twice: nothing
    EXPECT_EQ(t.size(), 1u);
}

// The kept order is the one a sort of this frame's keys gives, whichever keys came before.
TEST(KeptSort, OrderIsAlwaysThatOfASortOfTheKeys) {
    using Key = std::pair<int, int>;
    const std::vector<std::vector<Key>> frames = {
        {{2, 1}, {1, 5}, {2, 0}, {1, 5}},
        {{2, 1}, {1, 5}, {2, 0}, {1, 5}},  // the same: kept
        {{2, 1}, {1, 5}, {0, 9}, {1, 5}},  // one key changed
        {{2, 1}, {1, 5}, {0, 9}},          // one fewer
        {},
        {{3, 3}, {3, 1}},
    };
    const std::vector<bool> sorted_again = {true, false, true, true, true, true};
    KeptSort<Key> kept;
    for (size_t f = 0; f < frames.size(); ++f) {
        SCOPED_TRACE(f);
        kept.keys() = frames[f];
        EXPECT_EQ(kept.sort(), sorted_again[f]);
        std::vector<uint32_t> expected(frames[f].size());
        for (uint32_t i = 0; i < expected.size(); ++i) expected[i] = i;
        std::sort(expected.begin(), expected.end(),
                  [&](uint32_t a, uint32_t b) { return frames[f][a] < frames[f][b]; });
        EXPECT_EQ(kept.order(), expected);
    }
}

}  // namespace
}  // namespace veltrock::engine
