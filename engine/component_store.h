// Per-type component storage: one sparse set per component type, with the tick at which each
// component was added and last changed (the basis of "added"/"changed" detection).
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "engine/entity.h"
#include "engine/type_info.h"

namespace veltrock::engine {

// World change counter. 0 means "never": a system that has not run yet has last_run 0, so
// everything counts as added/changed on its first run.
using Tick = std::uint64_t;

class ComponentStoreBase {
  public:
    virtual ~ComponentStoreBase() = default;
    virtual bool remove(Entity e) = 0;
    virtual std::string_view name() const = 0;

    bool contains(Entity e) const { return slot(e) != npos; }
    std::size_t size() const { return entities_.size(); }
    const std::vector<Entity>& entities() const { return entities_; }
    Tick added_tick(std::size_t slot) const { return added_[slot]; }
    Tick changed_tick(std::size_t slot) const { return changed_[slot]; }
    void mark_changed(std::size_t slot, Tick tick) {
        changed_[slot] = tick;
        if (tick > last_changed_) last_changed_ = tick;
    }
    // The latest tick any component of the store was added or changed at.
    Tick last_changed() const { return last_changed_; }
    // Counts entities joining and leaving the store (either may reorder its entities).
    std::uint64_t membership() const { return membership_; }
    // When a component was last removed from a live entity (removals leave no per-entity
    // trace, so systems that cache derived state recompute everything after one).
    Tick removed_tick() const { return removed_; }
    void note_removal(Tick tick) { removed_ = tick; }

    static constexpr std::size_t npos = SIZE_MAX;
    // Dense slot of `e`, or npos.
    std::size_t slot(Entity e) const {
        if (e.index >= sparse_.size()) return npos;
        const std::uint32_t s = sparse_[e.index];
        if (s == 0 || entities_[s - 1] != e) return npos;
        return s - 1;
    }

  protected:
    // sparse_[entity index] is dense slot + 1; 0 means absent.
    std::vector<std::uint32_t> sparse_;
    std::vector<Entity> entities_;
    std::vector<Tick> added_;
    std::vector<Tick> changed_;
    Tick removed_ = 0;
    Tick last_changed_ = 0;
    std::uint64_t membership_ = 0;
};

template <class T>
class ComponentStore final : public ComponentStoreBase {
    static_assert(std::is_move_constructible_v<T> && std::is_move_assignable_v<T>,
                  "components must be movable");

  public:
    // Inserts or overwrites. Overwriting counts as a change, not as an addition.
    T& insert(Entity e, T value, Tick tick) {
        if (const std::size_t s = slot(e); s != npos) {
            data_[s] = std::move(value);
            mark_changed(s, tick);
            return data_[s];
        }
        if (e.index >= sparse_.size()) sparse_.resize(std::size_t{e.index} + 1, 0);
        entities_.push_back(e);
        data_.push_back(std::move(value));
        added_.push_back(tick);
        changed_.push_back(tick);
        sparse_[e.index] = static_cast<std::uint32_t>(entities_.size());
        ++membership_;
        if (tick > last_changed_) last_changed_ = tick;
        return data_.back();
    }

    bool remove(Entity e) override { return take(e, nullptr); }

    // Moves the component out into *out (when given) and removes it.
    bool take(Entity e, T* out) {
        const std::size_t s = slot(e);
        if (s == npos) return false;
        // Move the value out of the store before destroying anything, so that a destructor
        // that touches the world sees a consistent store.
        T value = std::move(data_[s]);
        const std::size_t last = entities_.size() - 1;
        if (s != last) {
            data_[s] = std::move(data_[last]);
            entities_[s] = entities_[last];
            added_[s] = added_[last];
            changed_[s] = changed_[last];
            sparse_[entities_[s].index] = static_cast<std::uint32_t>(s + 1);
        }
        data_.pop_back();
        entities_.pop_back();
        added_.pop_back();
        changed_.pop_back();
        sparse_[e.index] = 0;
        ++membership_;
        if (out) *out = std::move(value);
        return true;
    }

    T* get(Entity e) {
        const std::size_t s = slot(e);
        return s == npos ? nullptr : &data_[s];
    }
    const T* get(Entity e) const {
        const std::size_t s = slot(e);
        return s == npos ? nullptr : &data_[s];
    }
    T& at_slot(std::size_t s) { return data_[s]; }
    const T& at_slot(std::size_t s) const { return data_[s]; }

    std::string_view name() const override { return type_name<T>(); }

  private:
    std::vector<T> data_;
};

// The set of component stores of one world, indexed by type.
class ComponentRegistry {
  public:
    template <class T>
    ComponentStore<T>* find() const {
        const TypeIndex i = type_index<T>();
        return i < stores_.size() ? static_cast<ComponentStore<T>*>(stores_[i].get()) : nullptr;
    }
    template <class T>
    ComponentStore<T>& get_or_create() {
        const TypeIndex i = type_index<T>();
        if (i >= stores_.size()) stores_.resize(i + 1);
        if (!stores_[i]) stores_[i] = std::make_unique<ComponentStore<T>>();
        return static_cast<ComponentStore<T>&>(*stores_[i]);
    }
    // Removes every component of `e`.
    void remove_all(Entity e) {
        for (auto& store : stores_)
            if (store) store->remove(e);
    }
    void clear() { stores_.clear(); }

  private:
    std::vector<std::unique_ptr<ComponentStoreBase>> stores_;
};

}  // namespace veltrock::engine
