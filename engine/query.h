// Queries over one or several component types, with filters (with, without, added, changed).
//
//   for (auto [e, transform, mesh] : world.query<Transform, const Mesh3d>()) ...
//
// A `const T` element is read-only; a non-const `T` element marks the component changed for
// every entity the query hands out (change detection is per visit, not per write: read through
// a `const T` query and use World::get_mut where "changed" must mean "written").
// Structural changes (spawn, insert, remove, despawn) must not happen while a query iterates:
// systems make them through Commands, which are applied later.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "engine/check.h"
#include "engine/component_store.h"

namespace veltrock::engine {

enum class QuerySingleError { NoEntities, MultipleEntities };

constexpr std::string_view describe(QuerySingleError e) {
    return e == QuerySingleError::NoEntities ? "no entity matches the query"
                                             : "more than one entity matches the query";
}

// Result of a single-entity query: the item when exactly one entity matched, else the error.
template <class Item>
class Single {
  public:
    explicit Single(Item item) : item_(std::move(item)) {}
    explicit Single(QuerySingleError error) : error_(error) {}
    bool ok() const { return item_.has_value(); }
    explicit operator bool() const { return ok(); }
    Item& operator*() { return *item_; }
    Item* operator->() { return &*item_; }
    // Meaningful only when !ok().
    QuerySingleError error() const { return error_; }

  private:
    std::optional<Item> item_;
    QuerySingleError error_ = QuerySingleError::NoEntities;
};

template <class... Ts>
class Query {
    static_assert(sizeof...(Ts) > 0, "a query fetches at least one component type");
    static_assert(((!std::is_reference_v<Ts>)&&...), "query elements are component types");

    template <class T>
    using Bare = std::remove_const_t<T>;
    static constexpr std::size_t N = sizeof...(Ts);
    using Slots = std::array<std::size_t, N>;

  public:
    using Item = std::tuple<Entity, Ts&...>;

    Query(const ComponentRegistry& registry, Tick last_run, Tick this_run)
        : registry_(&registry),
          stores_{registry.find<Bare<Ts>>()...},
          last_run_(last_run),
          this_run_(this_run) {
        pick_driver();
    }

    // Filters; each narrows the entities handed out. On a temporary query they return the
    // query by value, so `for (auto [e, t] : world.query<T>().with<U>())` is safe.
    template <class T>
    Query& with() & {
        return add_filter(registry_->find<T>(), Filter::With);
    }
    template <class T>
    Query with() && {
        return std::move(add_filter(registry_->find<T>(), Filter::With));
    }
    template <class T>
    Query& without() & {
        return add_filter(registry_->find<T>(), Filter::Without);
    }
    template <class T>
    Query without() && {
        return std::move(add_filter(registry_->find<T>(), Filter::Without));
    }
    // Component added since the querying system last ran.
    template <class T>
    Query& added() & {
        return add_filter(registry_->find<T>(), Filter::Added);
    }
    template <class T>
    Query added() && {
        return std::move(add_filter(registry_->find<T>(), Filter::Added));
    }
    // Component added or changed since the querying system last ran.
    template <class T>
    Query& changed() & {
        return add_filter(registry_->find<T>(), Filter::Changed);
    }
    template <class T>
    Query changed() && {
        return std::move(add_filter(registry_->find<T>(), Filter::Changed));
    }

    class iterator {
      public:
        using value_type = Item;
        using difference_type = std::ptrdiff_t;
        iterator() = default;
        iterator(Query* q, std::size_t pos) : q_(q), pos_(pos) { settle(); }
        Item operator*() const { return q_->fetch(q_->driver_->entities()[pos_], slots_); }
        iterator& operator++() {
            ++pos_;
            settle();
            return *this;
        }
        void operator++(int) { ++*this; }
        bool operator==(const iterator& o) const { return pos_ == o.pos_; }

      private:
        void settle() {
            while (q_ && pos_ < q_->end_pos() && !q_->match(q_->driver_->entities()[pos_], slots_))
                ++pos_;
        }
        Query* q_ = nullptr;
        std::size_t pos_ = 0;
        Slots slots_{};
    };

    iterator begin() { return iterator(this, 0); }
    iterator end() { return iterator(nullptr, end_pos()); }

    // The item of one entity, when it matches.
    std::optional<Item> get(Entity e) {
        Slots slots;
        if (!driver_ || !match(e, slots)) return std::nullopt;
        return fetch(e, slots);
    }
    bool contains(Entity e) {
        Slots slots;
        return driver_ && match(e, slots);
    }

    // Exactly one matching entity, else NoEntities / MultipleEntities.
    Single<Item> single() {
        auto it = begin();
        if (it == end()) return Single<Item>(QuerySingleError::NoEntities);
        auto next = it;
        ++next;
        if (next != end()) return Single<Item>(QuerySingleError::MultipleEntities);
        return Single<Item>(*it);
    }

    std::size_t count() {
        std::size_t n = 0;
        for (auto it = begin(); it != end(); ++it) ++n;
        return n;
    }
    bool empty() { return begin() == end(); }

    // Calls f(entity, components...) for every match.
    template <class F>
    void for_each(F&& f) {
        for (auto it = begin(); it != end(); ++it) std::apply(f, *it);
    }

  private:
    enum class Filter { With, Without, Added, Changed };
    struct FilterEntry {
        const ComponentStoreBase* store;
        Filter kind;
    };

    Query& add_filter(const ComponentStoreBase* store, Filter kind) {
        if (filter_count_ == filters_.size()) {
            broken_invariant("Query: more than " + std::to_string(filters_.size()) + " filters");
        }
        filters_[filter_count_++] = {store, kind};
        // A filter on a type no entity has ever carried matches nothing (Without: everything).
        if (!store && kind != Filter::Without) driver_ = nullptr;
        return *this;
    }

    void pick_driver() {
        driver_ = nullptr;
        bool all = true;
        std::apply(
            [&](auto*... s) {
                (
                    [&](const ComponentStoreBase* store) {
                        if (!store) {
                            all = false;
                        } else if (!driver_ || store->size() < driver_->size()) {
                            driver_ = store;
                        }
                    }(s),
                    ...);
            },
            stores_);
        if (!all) driver_ = nullptr;
    }

    std::size_t end_pos() const { return driver_ ? driver_->size() : 0; }

    bool match(Entity e, Slots& slots) const {
        bool ok = true;
        std::size_t i = 0;
        std::apply(
            [&](auto*... s) {
                ((ok = ok && (slots[i] = s->slot(e)) != ComponentStoreBase::npos, ++i), ...);
            },
            stores_);
        if (!ok) return false;
        for (std::size_t f = 0; f < filter_count_; ++f)
            if (!pass(filters_[f], e)) return false;
        return true;
    }

    bool pass(const FilterEntry& f, Entity e) const {
        const std::size_t s = f.store ? f.store->slot(e) : ComponentStoreBase::npos;
        switch (f.kind) {
            case Filter::With:
                return s != ComponentStoreBase::npos;
            case Filter::Without:
                return s == ComponentStoreBase::npos;
            case Filter::Added:
                return s != ComponentStoreBase::npos && f.store->added_tick(s) > last_run_;
            case Filter::Changed:
                return s != ComponentStoreBase::npos && f.store->changed_tick(s) > last_run_;
        }
        return false;
    }

    Item fetch(Entity e, const Slots& slots) const {
        return fetch_impl(e, slots, std::index_sequence_for<Ts...>{});
    }
    template <std::size_t... I>
    Item fetch_impl(Entity e, const Slots& slots, std::index_sequence<I...>) const {
        return Item(e, element<I, Ts>(slots[I])...);
    }
    template <std::size_t I, class T>
    T& element(std::size_t slot) const {
        auto* store = std::get<I>(stores_);
        if constexpr (!std::is_const_v<T>) store->mark_changed(slot, this_run_);
        return store->at_slot(slot);
    }

    const ComponentRegistry* registry_;
    std::tuple<ComponentStore<Bare<Ts>>*...> stores_;
    const ComponentStoreBase* driver_ = nullptr;
    // Inline, so that a query made every frame allocates nothing.
    std::array<FilterEntry, 6> filters_{};
    std::size_t filter_count_ = 0;
    Tick last_run_;
    Tick this_run_;
};

}  // namespace veltrock::engine
