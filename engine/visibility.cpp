#include "engine/visibility.h"

#include <utility>
#include <vector>

#include "engine/app.h"
#include "engine/transform.h"

namespace veltrock::engine {

void propagate_visibility(World& world) {
    auto& registry = world.components();
    auto* inherited = registry.find<InheritedVisibility>();
    if (!inherited) return;
    const auto* own = registry.find<Visibility>();
    const auto* parents = registry.find<Parent>();
    const auto* children = registry.find<Children>();
    const Tick tick = world.change_tick();

    std::vector<std::pair<Entity, bool>> stack;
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
        if (const Children* kids = children->get(e))
            for (auto it = kids->get().rbegin(); it != kids->get().rend(); ++it)
                stack.emplace_back(*it, visible);
    };

    for (std::size_t i = 0; i < inherited->size(); ++i) {
        const Entity root = inherited->entities()[i];
        if (parents && parents->contains(root)) continue;
        visit(root, true);
        while (!stack.empty()) {
            auto [e, visible] = stack.back();
            stack.pop_back();
            visit(e, visible);
        }
    }
}

void VisibilityPlugin::build(App& app) const {
    app.configure_sets(Stage::PostUpdate, system_set<VisibilitySystems>().after<TransformSystems>());
    app.add_systems(Stage::PostUpdate,
                    system(propagate_visibility, "propagate_visibility").in_set<VisibilitySystems>());
}

}  // namespace veltrock::engine
