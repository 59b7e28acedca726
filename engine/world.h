// The world: entities, their components in per-type stores, resources keyed by type, the
// parent/child hierarchy and the change counter behind "added"/"changed" detection.
//
// Single-threaded: one World is used from one thread at a time (the app's main thread).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "engine/component_store.h"
#include "engine/entity.h"
#include "engine/hierarchy.h"
#include "engine/query.h"
#include "engine/type_info.h"

namespace veltrock::engine {

// Components that come with T: inserting T also inserts each of these, default-constructed,
// when the entity lacks it (Transform brings GlobalTransform, Visibility brings
// InheritedVisibility). Specialise next to the component's definition.
template <class T>
struct RequiredComponents {
    using type = std::tuple<>;
};

class World {
  public:
    World();
    ~World();
    World(const World&) = delete;
    World& operator=(const World&) = delete;

    // ---- Entities ----

    Entity spawn();
    template <class... Cs>
    Entity spawn(Cs&&... components) {
        const Entity e = spawn();
        (insert(e, std::forward<Cs>(components)), ...);
        return e;
    }
    bool alive(Entity e) const { return entities_.alive(e); }
    std::size_t entity_count() const { return entities_.alive_count(); }
    // Despawns one entity: it leaves its parent's children, and its own children become roots.
    // False when `e` is not alive.
    bool despawn(Entity e);
    // Despawns `e` and all its descendants; returns how many entities went.
    std::size_t despawn_recursive(Entity e);

    // ---- Components ----

    // Inserts or overwrites a component (overwriting counts as a change). False when the entity
    // is not alive.
    template <class T>
    bool insert(Entity e, T value) {
        using C = std::remove_cvref_t<T>;
        static_assert(!is_hierarchy_component<C>, "use set_parent / remove_parent");
        if (!alive(e)) return false;
        components_.get_or_create<C>().insert(e, std::move(value), change_tick_);
        insert_required<C>(e, typename RequiredComponents<C>::type{});
        return true;
    }
    template <class T>
    bool remove(Entity e) {
        static_assert(!is_hierarchy_component<T>, "use set_parent / remove_parent");
        auto* store = components_.find<T>();
        if (!store || !store->remove(e)) return false;
        store->note_removal(change_tick_);
        return true;
    }
    // Removes the component and hands it back.
    template <class T>
    std::optional<T> take(Entity e) {
        static_assert(!is_hierarchy_component<T>, "use set_parent / remove_parent");
        auto* store = components_.find<T>();
        if (!store || !store->contains(e)) return std::nullopt;
        std::optional<T> out(std::move(*store->get(e)));
        store->remove(e);
        store->note_removal(change_tick_);
        return out;
    }
    template <class T>
    bool has(Entity e) const {
        auto* store = components_.find<T>();
        return store && store->contains(e);
    }
    template <class T>
    const T* get(Entity e) const {
        auto* store = components_.find<T>();
        return store ? store->get(e) : nullptr;
    }
    // Mutable access; marks the component changed.
    template <class T>
    T* get_mut(Entity e) {
        static_assert(!is_hierarchy_component<T>, "the hierarchy is changed through the World");
        auto* store = components_.find<T>();
        if (!store) return nullptr;
        const std::size_t s = store->slot(e);
        if (s == ComponentStoreBase::npos) return nullptr;
        store->mark_changed(s, change_tick_);
        return &store->at_slot(s);
    }
    template <class T>
    bool added_since(Entity e, Tick since) const {
        return tick_since<T>(e, since, TickKind::Added);
    }
    template <class T>
    bool changed_since(Entity e, Tick since) const {
        return tick_since<T>(e, since, TickKind::Changed);
    }

    // A query as seen by a system that last ran at `last_run` (0: everything is new).
    template <class... Ts>
    Query<Ts...> query(Tick last_run = 0) {
        return Query<Ts...>(components_, last_run, change_tick_);
    }
    // Read-only queries work on a const world too.
    template <class... Ts>
    requires(std::is_const_v<Ts>&&...) Query<Ts...> query(Tick last_run = 0)
    const { return Query<Ts...>(components_, last_run, change_tick_); }

    // ---- Hierarchy ----

    // Makes `child` the last child of `parent`, leaving its previous parent. Refused (false)
    // when either is not alive, when they are the same entity, or when `parent` is a
    // descendant of `child` (that would make a cycle).
    bool set_parent(Entity child, Entity parent);
    // `child` becomes a root. False when it had no parent.
    bool remove_parent(Entity child);
    std::optional<Entity> parent(Entity e) const;
    // The children of `e` in attachment order (empty when none).
    const std::vector<Entity>& children(Entity e) const;

    // ---- Resources ----

    // Inserts or replaces a resource; a replaced value is destroyed. Both count as added.
    template <class T>
    T& insert_resource(T value) {
        return emplace_resource<std::remove_cvref_t<T>>(std::move(value));
    }
    template <class T, class... Args>
    T& emplace_resource(Args&&... args) {
        auto slot = std::make_unique<ResourceSlot<T>>(std::forward<Args>(args)...);
        slot->added = slot->changed = change_tick_;
        T& ref = slot->value;
        put_resource(type_index<T>(), std::move(slot));
        return ref;
    }
    // Inserts a default-constructed resource unless one is present.
    template <class T>
    T& init_resource() {
        if (T* r = get_resource_mut_untracked<T>()) return *r;
        return emplace_resource<T>();
    }
    template <class T>
    bool remove_resource() {
        return drop_resource(type_index<T>());
    }
    // Removes the resource and hands it back.
    template <class T>
    std::optional<T> take_resource() {
        T* r = get_resource_mut_untracked<T>();
        if (!r) return std::nullopt;
        std::optional<T> out(std::move(*r));
        drop_resource(type_index<T>());
        return out;
    }
    template <class T>
    bool has_resource() const {
        return slot_of<T>() != nullptr;
    }
    template <class T>
    const T* get_resource() const {
        auto* s = slot_of<T>();
        return s ? &s->value : nullptr;
    }
    // Mutable access; marks the resource changed.
    template <class T>
    T* get_resource_mut() {
        auto* s = slot_of<T>();
        if (!s) return nullptr;
        s->changed = change_tick_;
        return &s->value;
    }
    // As get_resource, but a missing resource is a programming error: it aborts naming the type.
    template <class T>
    const T& resource() const {
        if (auto* r = get_resource<T>()) return *r;
        missing_resource(type_name<T>());
    }
    template <class T>
    T& resource_mut() {
        if (auto* r = get_resource_mut<T>()) return *r;
        missing_resource(type_name<T>());
    }
    template <class T>
    bool resource_added_since(Tick since) const {
        auto* s = slot_of<T>();
        return s && s->added > since;
    }
    template <class T>
    bool resource_changed_since(Tick since) const {
        auto* s = slot_of<T>();
        return s && s->changed > since;
    }

    // ---- Change ticks ----

    // The tick that insertions and mutable accesses are stamped with.
    Tick change_tick() const { return change_tick_; }
    // Advances the counter; the scheduler calls this before each system and before applying
    // queued commands.
    Tick increment_change_tick() { return ++change_tick_; }

    ComponentRegistry& components() { return components_; }
    const ComponentRegistry& components() const { return components_; }

  private:
    struct ResourceSlotBase {
        virtual ~ResourceSlotBase() = default;
        Tick added = 0;
        Tick changed = 0;
    };
    template <class T>
    struct ResourceSlot final : ResourceSlotBase {
        template <class... Args>
        explicit ResourceSlot(Args&&... args) : value(std::forward<Args>(args)...) {}
        T value;
    };

    template <class T>
    ResourceSlot<T>* slot_of() const {
        const TypeIndex i = type_index<T>();
        return i < resources_.size() ? static_cast<ResourceSlot<T>*>(resources_[i].get()) : nullptr;
    }
    template <class T>
    T* get_resource_mut_untracked() {
        auto* s = slot_of<T>();
        return s ? &s->value : nullptr;
    }
    void put_resource(TypeIndex index, std::unique_ptr<ResourceSlotBase> slot);
    bool drop_resource(TypeIndex index);
    [[noreturn]] static void missing_resource(std::string_view name);

    template <class C, class... Rs>
    void insert_required([[maybe_unused]] Entity e, std::tuple<Rs...>) {
        ((has<Rs>(e) ? void() : void(insert(e, Rs{}))), ...);
    }
    // Which of a component's ticks a question is about.
    enum class TickKind : std::uint8_t { Added, Changed };
    template <class T>
    bool tick_since(Entity e, Tick since, TickKind kind) const {
        auto* store = components_.find<T>();
        if (!store) return false;
        const std::size_t s = store->slot(e);
        if (s == ComponentStoreBase::npos) return false;
        return (kind == TickKind::Added ? store->added_tick(s) : store->changed_tick(s)) > since;
    }

    // Noted: the child lives on without a parent, which derived state must notice; Ignored: it
    // is being despawned or gets its new parent at once.
    enum class LostLink : std::uint8_t { Noted, Ignored };
    void detach_from_parent(Entity child, LostLink link);
    bool is_descendant(Entity candidate, Entity ancestor) const;
    void collect_subtree(Entity root, std::vector<Entity>& out) const;
    void destroy(Entity e);

    EntityAllocator entities_;
    ComponentRegistry components_;
    std::vector<std::unique_ptr<ResourceSlotBase>> resources_;
    std::vector<TypeIndex> resource_order_;  // insertion order, torn down in reverse
    Tick change_tick_ = 1;
};

}  // namespace veltrock::engine
