// The renderer's versioned slots, kept sort orders and buffer ranges, without a GPU.
#include "engine/renderer_cache.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <random>
#include <utility>
#include <vector>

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
    std::vector<std::vector<Key>> frames = {
        {{2, 1}, {1, 5}, {2, 0}, {1, 5}},
        {{2, 1}, {1, 5}, {2, 0}, {1, 5}},  // the same: kept
        {{2, 1}, {1, 5}, {0, 9}, {1, 5}},  // one key changed
        {{2, 1}, {1, 5}, {0, 9}},          // one fewer
        {},
        {{3, 3}, {3, 1}},
    };
    // Many ties among more keys than an insertion sort takes: the positions of equal keys end
    // as a sort of bare positions leaves them.
    std::vector<Key> ties;
    std::mt19937 random(3);
    for (int i = 0; i < 3000; ++i) ties.emplace_back(random() % 5, random() % 7);
    frames.push_back(ties);
    ties[1500] = {9, 9};
    frames.push_back(ties);
    const std::vector<bool> sorted_again = {true, false, true, true, true, true, true, true};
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

// Ranges are handed out first fit, freed ones merge, and growing adds room at the end.
TEST(RangeAllocator, TakesFirstFitMergesAndGrows) {
    enum class Do { Take, GiveBack, Grow };
    struct Step {
        Do what;
        uint32_t a = 0, b = 0;               // Take: count; GiveBack: first, count; Grow: capacity
        std::optional<uint32_t> taken = {};  // Take: the first unit expected
    };
    struct Case {
        const char* what;
        uint32_t capacity;
        std::vector<Step> steps;
        size_t free_ranges;
    };
    const Case cases[] = {
        {"first fit from the start",
         10,
         {{Do::Take, 3, 0, 0u},
          {Do::Take, 4, 0, 3u},
          {Do::Take, 4, 0, std::nullopt},
          {Do::Take, 3, 0, 7u}},
         0},
        {"a range given back is taken again",
         10,
         {{Do::Take, 3, 0, 0u},
          {Do::Take, 3, 0, 3u},
          {Do::GiveBack, 0, 3},
          {Do::Take, 2, 0, 0u},
          {Do::Take, 2, 0, 6u},
          {Do::Take, 1, 0, 2u}},
         1},
        {"neighbours on both sides merge",
         9,
         {{Do::Take, 3, 0, 0u},
          {Do::Take, 3, 0, 3u},
          {Do::Take, 3, 0, 6u},
          {Do::GiveBack, 0, 3},
          {Do::GiveBack, 6, 3},
          {Do::GiveBack, 3, 3},
          {Do::Take, 9, 0, 0u}},
         0},
        {"growing lengthens a free tail",
         4,
         {{Do::Take, 2, 0, 0u}, {Do::Grow, 8}, {Do::Take, 6, 0, 2u}},
         0},
        {"growing a full pool",
         4,
         {{Do::Take, 4, 0, 0u},
          {Do::Take, 1, 0, std::nullopt},
          {Do::Grow, 6},
          {Do::Take, 2, 0, 4u}},
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RangeAllocator ranges;
        ranges.grow(c.capacity);
        for (const Step& s : c.steps) {
            if (s.what == Do::Take) EXPECT_EQ(ranges.take(s.a), s.taken);
            if (s.what == Do::GiveBack) ranges.give_back(s.a, s.b);
            if (s.what == Do::Grow) ranges.grow(s.a);
        }
        EXPECT_EQ(ranges.free_ranges(), c.free_ranges);
    }
}

// Over many takes and returns no two ranges held at once overlap, and once all are back the
// pool is one free range again.
TEST(RangeAllocator, HeldRangesNeverOverlap) {
    constexpr uint32_t kCapacity = 512;
    RangeAllocator ranges;
    ranges.grow(kCapacity);
    std::vector<bool> used(kCapacity, false);
    std::vector<std::pair<uint32_t, uint32_t>> held;
    std::mt19937 random(7);
    for (int i = 0; i < 4000; ++i) {
        if (!held.empty() && random() % 2 == 0) {
            const size_t k = random() % held.size();
            const auto [first, count] = held[k];
            ranges.give_back(first, count);
            std::fill(used.begin() + first, used.begin() + first + count, false);
            held.erase(held.begin() + static_cast<std::ptrdiff_t>(k));
            continue;
        }
        const uint32_t count = 1 + random() % 40;
        const std::optional<uint32_t> first = ranges.take(count);
        if (!first) continue;
        ASSERT_LE(*first + count, kCapacity);
        for (uint32_t u = *first; u < *first + count; ++u) {
            ASSERT_FALSE(used[u]) << "unit " << u << " handed out twice";
            used[u] = true;
        }
        held.emplace_back(*first, count);
    }
    for (const auto& [first, count] : held) ranges.give_back(first, count);
    EXPECT_EQ(ranges.free_ranges(), 1u);
    EXPECT_EQ(ranges.take(kCapacity), 0u);
}

}  // namespace
}  // namespace veltrock::engine
