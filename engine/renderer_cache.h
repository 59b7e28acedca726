// What the renderer keeps between frames: GPU copies in versioned slots, sort orders, and the
// ranges of the buffers that meshes share.
#pragma once

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "slots/slots.h"

namespace veltrock::engine {

// GPU copies by key in slots that outlive them: a slot's version changes whenever its copy is
// put or dropped, so that what was cached from a copy can tell it is stale without a key lookup.
template <class Key, class T>
class SlotTable {
  public:
    static constexpr uint32_t kNone = UINT32_MAX;

    // The slot holding `key`'s copy, or kNone.
    uint32_t slot_of(Key key) const {
        auto it = slots_.find(key);
        return it == slots_.end() ? kNone : it->second;
    }
    // The copy in `slot` (valid), or nullptr.
    T* get(uint32_t slot) const { return entries_[slot].copy.get(); }
    T* find(Key key) const {
        const uint32_t s = slot_of(key);
        return s == kNone ? nullptr : get(s);
    }
    uint64_t version(uint32_t slot) const { return entries_[slot].version; }
    size_t size() const { return slots_.size(); }

    // Adds or replaces `key`'s copy; its slot gets a new version.
    void put(Key key, std::unique_ptr<T> copy) {
        auto [it, added] = slots_.try_emplace(key, kNone);
        if (added) it->second = slots::take(entries_, free_);
        Entry& e = entries_[it->second];
        e.copy = std::move(copy);
        e.version = ++clock_;
    }
    void erase(Key key) {
        auto it = slots_.find(key);
        if (it == slots_.end()) return;
        Entry& e = entries_[it->second];
        e.copy.reset();
        e.version = ++clock_;
        free_.push_back(it->second);
        slots_.erase(it);
    }
    // Gives `slot` a new version, as if its copy had been replaced.
    void touch(uint32_t slot) { entries_[slot].version = ++clock_; }
    template <class F>
    void for_each_slot(F&& f) const {
        for (const auto& [key, slot] : slots_) f(slot, *entries_[slot].copy);
    }

  private:
    struct Entry {
        std::unique_ptr<T> copy;
        uint64_t version = 0;
    };

    std::unordered_map<Key, uint32_t> slots_;
    std::vector<Entry> entries_;
    std::vector<uint32_t> free_;
    uint64_t clock_ = 0;
};

// A sort's order kept across frames: std::sort orders the same keys met in the same order the
// same way, so the order is made again only when the keys differ from those it was made for.
template <class Key>
class KeptSort {
  public:
    // This frame's keys, in the order their elements were met.
    std::vector<Key>& keys() {
        keys_.clear();
        return keys_;
    }
    // Positions into the keys, sorted by key; true when it had to sort again. The positions are
    // sorted beside copies of their keys (no lookup per comparison); std::sort moves elements by
    // the comparisons' outcomes alone, so ties end as a sort of bare positions leaves them.
    bool sort() {
        if (keys_ == sorted_for_) return false;
        keyed_.resize(keys_.size());
        for (uint32_t i = 0; i < keys_.size(); ++i) keyed_[i] = {keys_[i], i};
        std::sort(keyed_.begin(), keyed_.end(),
                  [](const auto& a, const auto& b) { return a.first < b.first; });
        order_.resize(keyed_.size());
        for (size_t i = 0; i < keyed_.size(); ++i) order_[i] = keyed_[i].second;
        sorted_for_ = keys_;
        return true;
    }
    const std::vector<uint32_t>& order() const { return order_; }

  private:
    std::vector<Key> keys_, sorted_for_;
    std::vector<std::pair<Key, uint32_t>> keyed_;
    std::vector<uint32_t> order_;
};

// Ranges of a pool of `capacity()` units (vertices, indices), handed out first fit; a range given
// back merges with its free neighbours. Growing adds room at the end and never moves a range.
class RangeAllocator {
  public:
    uint32_t capacity() const { return capacity_; }
    // The first unit of a free range of `count` (> 0) units, or nullopt when none is that long.
    std::optional<uint32_t> take(uint32_t count) {
        for (auto it = free_.begin(); it != free_.end(); ++it) {
            if (it->second < count) continue;
            const auto [first, length] = *it;
            free_.erase(it);
            if (length > count) free_.emplace(first + count, length - count);
            return first;
        }
        return std::nullopt;
    }
    // A range from take(), whole.
    void give_back(uint32_t first, uint32_t count) {
        auto next = free_.lower_bound(first);
        if (next != free_.end() && first + count == next->first) {
            count += next->second;
            next = free_.erase(next);
        }
        if (next != free_.begin()) {
            auto before = std::prev(next);
            if (before->first + before->second == first) {
                before->second += count;
                return;
            }
        }
        free_.emplace(first, count);
    }
    void grow(uint32_t capacity) {
        if (capacity <= capacity_) return;
        give_back(capacity_, capacity - capacity_);
        capacity_ = capacity;
    }
    size_t free_ranges() const { return free_.size(); }

  private:
    std::map<uint32_t, uint32_t> free_;  // first unit -> length
    uint32_t capacity_ = 0;
};

}  // namespace veltrock::engine
