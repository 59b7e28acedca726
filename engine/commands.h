// Deferred world changes. Systems queue structural changes (spawn, insert, remove, despawn,
// hierarchy links, resources) through Commands; the scheduler applies the queue at the end of
// each stage, and before a system that is ordered after a system that queued something.
//
// Entity ids are handed out at once (spawn() returns a usable id), the components arrive when
// the queue is applied. A queued change for an entity that is gone by then is skipped with a
// warning.
#pragma once

#include <memory>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "engine/entity.h"
#include "engine/world.h"

namespace veltrock::engine {

class CommandQueue {
  public:
    struct Command {
        virtual ~Command() = default;
        virtual void apply(World& world) = 0;
    };

    template <class F>
    void push(F&& f) {
        struct Fn final : Command {
            explicit Fn(F&& fn) : fn(std::forward<F>(fn)) {}
            void apply(World& world) override { fn(world); }
            std::decay_t<F> fn;
        };
        commands_.push_back(std::make_unique<Fn>(std::forward<F>(f)));
    }

    // Applies every queued command in order, stamped with a fresh change tick. Commands queued
    // while applying run after those already queued.
    void apply(World& world);
    bool empty() const { return commands_.empty(); }
    std::size_t size() const { return commands_.size(); }
    void clear() { commands_.clear(); }

  private:
    std::vector<std::unique_ptr<Command>> commands_;
};

class EntityCommands;

class Commands {
  public:
    Commands(World& world, CommandQueue& queue) : world_(&world), queue_(&queue) {}

    // A new entity with these components (when the queue is applied).
    template <class... Cs>
    EntityCommands spawn(Cs&&... components);
    // Queued changes to an existing entity.
    EntityCommands entity(Entity e);

    template <class T>
    void insert_resource(T value) {
        queue_->push([v = std::move(value)](World& w) mutable { w.insert_resource(std::move(v)); });
    }
    template <class T>
    void init_resource() {
        queue_->push([](World& w) { w.init_resource<T>(); });
    }
    template <class T>
    void remove_resource() {
        queue_->push([](World& w) { w.remove_resource<T>(); });
    }
    // Any other deferred change.
    template <class F>
    void add(F&& f) {
        queue_->push(std::forward<F>(f));
    }

    CommandQueue& queue() { return *queue_; }

  private:
    friend class EntityCommands;
    World* world_;
    CommandQueue* queue_;
};

class EntityCommands {
  public:
    EntityCommands(Commands& commands, Entity e) : commands_(commands), entity_(e) {}

    Entity id() const { return entity_; }

    template <class... Cs>
    EntityCommands& insert(Cs&&... components) {
        if constexpr (sizeof...(Cs) > 0) {
            commands_.queue_->push([e = entity_, bundle = std::make_tuple(std::forward<Cs>(
                                                     components)...)](World& w) mutable {
                if (!w.alive(e)) return warn_dead(e, "insert");
                std::apply([&](auto&... c) { (w.insert(e, std::move(c)), ...); }, bundle);
            });
        }
        return *this;
    }
    template <class T>
    EntityCommands& remove() {
        commands_.queue_->push([e = entity_](World& w) { w.remove<T>(e); });
        return *this;
    }
    // Despawns this entity only; its children become roots.
    EntityCommands& despawn();
    // Despawns this entity and its descendants.
    EntityCommands& despawn_recursive();
    EntityCommands& set_parent(Entity parent);
    EntityCommands& remove_parent();
    EntityCommands& add_child(Entity child);
    // Spawns children: f(ChildSpawner&) calls spawner.spawn(components...) per child, in order.
    template <class F>
    EntityCommands& with_children(F&& f);

    static void warn_dead(Entity e, const char* what);

  private:
    Commands& commands_;
    Entity entity_;
};

// Spawns children of one parent (see EntityCommands::with_children).
class ChildSpawner {
  public:
    ChildSpawner(Commands& commands, Entity parent) : commands_(commands), parent_(parent) {}
    template <class... Cs>
    EntityCommands spawn(Cs&&... components) {
        EntityCommands child = commands_.spawn(std::forward<Cs>(components)...);
        child.set_parent(parent_);
        return child;
    }
    Entity parent() const { return parent_; }

  private:
    Commands& commands_;
    Entity parent_;
};

template <class... Cs>
EntityCommands Commands::spawn(Cs&&... components) {
    EntityCommands ec(*this, world_->spawn());
    ec.insert(std::forward<Cs>(components)...);
    return ec;
}

inline EntityCommands Commands::entity(Entity e) {
    return EntityCommands(*this, e);
}

template <class F>
EntityCommands& EntityCommands::with_children(F&& f) {
    ChildSpawner spawner(commands_, entity_);
    f(spawner);
    return *this;
}

}  // namespace veltrock::engine
