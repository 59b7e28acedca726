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
    if ((own && own->removed_tick() > since) || (parents && parents->removed_tick() > since))
        since = 0;

    auto own_change = [&](Entity e, std::size_t slot) {
        if (since == 0 || slot == ComponentStoreBase::npos) return true;
        if (inherited->added_tick(slot) > since) return true;
        if (own) {
            const std::size_t s = own->slot(e);
            if (s != ComponentStoreBase::npos && own->changed_tick(s) > since) return true;
        }
        if (parents) {
            const std::size_t s = parents->slot(e);
            if (s != ComponentStoreBase::npos && parents->changed_tick(s) > since) return true;
        }
        return false;
    };

    struct Pending {
        Entity entity;
        bool parent_visible;
        bool dirty;
    };
    std::vector<Pending> stack;
    auto visit = [&](Entity e, bool parent_visible, bool parent_dirty) {
        const std::size_t slot = inherited->slot(e);
        const bool dirty = parent_dirty || own_change(e, slot);
        bool visible;
        if (dirty) {
            const Visibility* v = own ? own->get(e) : nullptr;
            visible = parent_visible;
            if (v && *v == Visibility::Hidden) visible = false;
            if (v && *v == Visibility::Visible) visible = true;
            if (slot != ComponentStoreBase::npos && inherited->at_slot(slot).visible != visible) {
                inherited->at_slot(slot).visible = visible;
                inherited->mark_changed(slot, tick);
            }
        } else {
            visible = inherited->at_slot(slot).visible;
        }
        if (!children) return;
        if (const Children* kids = children->get(e))
            for (auto it = kids->get().rbegin(); it != kids->get().rend(); ++it)
                stack.push_back({*it, visible, dirty});
    };

    for (std::size_t i = 0; i < inherited->size(); ++i) {
        const Entity root = inherited->entities()[i];
        if (parents && parents->contains(root)) continue;
        visit(root, true, false);
        while (!stack.empty()) {
            const Pending next = stack.back();
            stack.pop_back();
            visit(next.entity, next.parent_visible, next.dirty);
        }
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
