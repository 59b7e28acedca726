// What the renderer keeps between frames: GPU copies in versioned slots, and sort orders.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <numeric>
#include <unordered_map>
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
    // Positions into the keys, sorted by key; true when it had to sort again.
    bool sort() {
        if (keys_ == sorted_for_) return false;
        order_.resize(keys_.size());
        std::iota(order_.begin(), order_.end(), 0u);
        std::sort(order_.begin(), order_.end(),
                  [this](uint32_t a, uint32_t b) { return keys_[a] < keys_[b]; });
        sorted_for_ = keys_;
        return true;
    }
    const std::vector<uint32_t>& order() const { return order_; }

  private:
    std::vector<Key> keys_, sorted_for_;
    std::vector<uint32_t> order_;
};

}  // namespace veltrock::engine
