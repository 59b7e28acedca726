/*
 * Works out for each entity whether it is shown, from its own Visibility and its parent's result,
 * walking the hierarchy from parents to children. When little has changed since the given tick, it
 * walks just the subtrees under changed entities, starting from the stored result of each one's
 * parent; otherwise it walks down from the roots. The plugin runs this in PostUpdate with the tick
 * of the system's last run.
 */
#include "engine/visibility.h"

#include <utility>
#include <vector>

#include "engine/app.h"
#include "engine/transform.h"

namespace veltrock::engine {

void propagate_visibility(World& world, Tick since) {
    auto& registry = world.components();
    auto* inherited = registry.find<InheritedVisibility>();
    if (!inherited) return;
    const auto* own = registry.find<Visibility>();
    const auto* parents = registry.find<Parent>();
    const auto* children = registry.find<Children>();
    const Tick tick = world.change_tick();
    // A removed component is no longer in its store to be found as changed, so a removal forces
    // the full pass.
    if ((own && own->removed_tick() > since) || (parents && parents->removed_tick() > since))
        since = 0;

    // An explicit stack instead of recursion, so a deep hierarchy cannot exhaust the call stack.
    std::vector<std::pair<Entity, bool>> stack;
    // A Visible entity under a Hidden parent becomes true and passes true on to its own children.
    // Writing only on a difference keeps unchanged entities from being marked as changed.
    auto visit = [&](Entity e, bool parent_visible) {
        const Visibility* v = own ? own->get(e) : nullptr;
        bool visible = parent_visible;
        if (v && *v == Visibility::Hidden) visible = false;
        if (v && *v == Visibility::Visible) visible = true;
        const std::size_t slot = inherited->slot(e);
        if (slot != ComponentStoreBase::npos && inherited->at_slot(slot).visible != visible) {
            inherited->at_slot(slot).visible = visible;
            inherited->mark_changed(slot, tick);
        }
        if (!children) return;
        // Pushed in reverse so that the first child is popped and visited first.
        if (const Children* kids = children->get(e))
            for (auto it = kids->get().rbegin(); it != kids->get().rend(); ++it)
                stack.emplace_back(*it, visible);
    };
    auto subtree = [&](Entity top, bool parent_visible) {
        visit(top, parent_visible);
        while (!stack.empty()) {
            // Copied out before the pop, because visit pushes onto the same stack.
            const auto [e, visible] = stack.back();
            stack.pop_back();
            visit(e, visible);
        }
    };

    // Few changes: only their subtrees. Many: one pass over everything is cheaper.
    const auto tops = since > 0 ? changed_subtree_roots(world, {own, parents}, {inherited}, since,
                                                        inherited->size() / 4)
                                : std::nullopt;
    if (tops) {
        for (Entity top : *tops) {
            const auto parent = world.parent(top);
            if (!parent) {
                if (inherited->contains(top)) subtree(top, true);
                continue;
            }
            const InheritedVisibility* above = inherited->get(*parent);
            // Restarting partway is harmless: values already written are simply found equal. With
            // 0 the tops branch is not taken, so this cannot recurse again.
            if (!above) return propagate_visibility(world, 0);  // a parent without one: rare
            subtree(top, above->visible);
        }
        return;
    }
    for (std::size_t i = 0; i < inherited->size(); ++i) {
        const Entity root = inherited->entities()[i];
        // An entity with a parent must not start a walk, as it would be treated as if its parent
        // were visible.
        if (!parents || !parents->contains(root)) subtree(root, true);
    }
}

namespace {

void propagate_visibility_system(SystemContext& ctx) {
    propagate_visibility(ctx.world(), ctx.last_run());
}

}  // namespace

void VisibilityPlugin::build(App& app) const {
    app.configure_sets(Stage::PostUpdate,
                       system_set<VisibilitySystems>().after<TransformSystems>());
    app.add_systems(
        Stage::PostUpdate,
        system(propagate_visibility_system, "propagate_visibility").in_set<VisibilitySystems>());
}

}  // namespace veltrock::engine
