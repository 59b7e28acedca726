/*
 * Builds the despawn and hierarchy commands and runs the queue. Each lambda copies the entity id,
 * and liveness is judged when it runs, because an earlier command may have despawned the entity.
 */
#include "engine/commands.h"

#include "engine/log.h"

namespace veltrock::engine {

void CommandQueue::apply(World& world) {
    // An empty queue leaves the change tick untouched.
    if (commands_.empty()) return;
    world.increment_change_tick();
    while (!commands_.empty()) {
        std::vector<std::unique_ptr<Command>> batch;
        // Swapping first lets a running command push without invalidating the loop below; its
        // additions run in the next pass.
        batch.swap(commands_);
        for (auto& command : batch) command->apply(world);
    }
}

void EntityCommands::warn_dead(Entity e, const char* what) {
    log::warn(kEngineTarget, "{} skipped: entity {}v{} no longer exists", what, e.index,
              e.generation);
}

EntityCommands& EntityCommands::despawn() {
    commands_.queue_->push([e = entity_](World& w) {
        if (!w.despawn(e)) warn_dead(e, "despawn");
    });
    return *this;
}

EntityCommands& EntityCommands::despawn_recursive() {
    commands_.queue_->push([e = entity_](World& w) {
        if (w.despawn_recursive(e) == 0) warn_dead(e, "despawn");
    });
    return *this;
}

EntityCommands& EntityCommands::set_parent(Entity parent) {
    commands_.queue_->push([e = entity_, parent](World& w) {
        // When both are dead, the warning names the child.
        if (!w.alive(e) || !w.alive(parent))
            return warn_dead(w.alive(e) ? parent : e, "set_parent");
        if (!w.set_parent(e, parent))
            log::warn(kEngineTarget, "set_parent refused: {}v{} is an ancestor of {}v{}", e.index,
                      e.generation, parent.index, parent.generation);
    });
    return *this;
}

EntityCommands& EntityCommands::remove_parent() {
    commands_.queue_->push([e = entity_](World& w) { w.remove_parent(e); });
    return *this;
}

EntityCommands& EntityCommands::add_child(Entity child) {
    // Queues the link from the child's side, yet returns the parent's commands for further
    // chaining.
    EntityCommands(commands_, child).set_parent(entity_);
    return *this;
}

}  // namespace veltrock::engine
