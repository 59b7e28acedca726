// Item views: a hidden root per simulation item with its pole or rope-coil model, placed every
// frame between the session's previous and current snapshot.
#include <optional>

#include "client/session/interpolation.h"
#include "client/session/session.h"
#include "client/world/to_glm.h"
#include "client/world/view_internal.h"
#include "engine/render_plugin.h"

namespace veltrock::view {

namespace {

// Shows each simulation item as a root entity with a pole or rope model below it.
// `spawn_item_view` queues the root, hidden and at the origin, with the item's index in
// `ItemView`. Each frame `interpolate_item_views` looks that index up in the session's two
// snapshots and moves or hides the root, and the model follows as its descendant.
constexpr float kPoleFootOffset = -5.0f;  // the 10-yard model is centred on the item
constexpr float kCoilHalfGap = 0.025f;

// An index past the end counts as absent, so a view may exist before the snapshot lists its item.
// The pointer leads into the snapshot and is valid only as long as its item list is unchanged.
const session::ItemSnapshot* present_at(const session::ViewSnapshot& snap, std::uint64_t i) {
    if (i >= snap.items.size() || !snap.items[i].present) return nullptr;
    return &snap.items[i];
}

// The pose and visibility an item view should have this frame; no transform when hidden.
struct ItemPlacement {
    std::optional<engine::Transform> transform;
};

ItemPlacement place_item(const session::Session& s, std::uint64_t index, float alpha) {
    const session::ItemSnapshot* cur = present_at(s.current, index);
    if (!cur) return {};
    const session::ItemSnapshot* prev = present_at(s.previous, index);
    // An item that has just appeared has no earlier pose to blend from, so it stands at its
    // current one for the whole tick.
    if (!prev)
        return {engine::Transform{to_glm(cur->position), to_glm(cur->rotation), glm::vec3(1)}};
    // The drawn pose trails the current snapshot by up to one tick: moving from x = 2 to x = 4, an
    // alpha of 0.25 draws the item at 2.5.
    const glm::vec3 position = to_glm(session::lerp(prev->position, cur->position, alpha));
    const sim::Quat rotation = session::slerp_shortest(prev->rotation, cur->rotation, alpha);
    return {engine::Transform{position, to_glm(rotation), glm::vec3(1)}};
}

void spawn_rope_coil(WorldBuildContext& ctx, engine::Entity root) {
    const engine::Entity pivot =
        ctx.commands.spawn(engine::Transform{}, engine::Visibility::Inherited)
            .set_parent(root)
            .id();
    const props::PropAssets& p = ctx.props;
    // The two coils sit at +0.025 and -0.025 along the pivot's y axis, so their origins are 0.05
    // yards apart.
    mesh_builders::spawn_outlined_part(ctx.commands, pivot, p.coil_outer.body, p.coil_outer.shell,
                                       1.0f, p.coil_material, ctx.outlines.shell,
                                       engine::Transform::from_xyz(0.0f, kCoilHalfGap, 0.0f));
    mesh_builders::spawn_outlined_part(ctx.commands, pivot, p.coil_inner.body, p.coil_inner.shell,
                                       1.0f, p.coil_material, ctx.outlines.shell,
                                       engine::Transform::from_xyz(0.0f, -kCoilHalfGap, 0.0f));
}

}  // namespace

engine::Entity spawn_item_view(WorldBuildContext& ctx, std::uint64_t index, sim::ItemKind kind) {
    // Hidden at first, as the root would otherwise show at the origin before it is placed.
    // `Unshadowed` on the root covers the model's meshes below it.
    const engine::Entity root = ctx.commands
                                    .spawn(engine::Transform{}, engine::Visibility::Hidden,
                                           ItemView{index}, GameScene{}, toon::Unshadowed{})
                                    .id();
    if (kind == sim::ItemKind::Pole)
        props::spawn_pole_model(ctx.props, ctx.commands, root, ctx.outlines.shell,
                                engine::Transform::from_xyz(0.0f, kPoleFootOffset, 0.0f));
    else
        spawn_rope_coil(ctx, root);
    return root;
}

void interpolate_item_views(engine::SystemContext& ctx) {
    const session::Session* s = ctx.get_resource<session::Session>();
    if (!s) return;
    const float alpha = session::tick_fraction(s->accumulator);
    engine::World& world = ctx.world();
    // The query is read-only on purpose; writes go through `get_mut` below, for just the entities
    // that differ.
    for (auto [e, view, transform, visibility] :
         ctx.query<const ItemView, const engine::Transform, const engine::Visibility>()) {
        const ItemPlacement placed = place_item(*s, view.index, alpha);
        const engine::Visibility wanted =
            placed.transform ? engine::Visibility::Inherited : engine::Visibility::Hidden;
        // Written only when different, so that still items stay unchanged for propagation.
        if (visibility != wanted) *world.get_mut<engine::Visibility>(e) = wanted;
        // A hidden item keeps its last transform. When it returns, visibility and pose are set in
        // the same pass, so it is not drawn at the old place.
        if (placed.transform && transform != *placed.transform)
            *world.get_mut<engine::Transform>(e) = *placed.transform;
    }
}

}  // namespace veltrock::view
