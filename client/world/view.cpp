// The world view's plugin and its rebuild rule: one drawn world per session world id.
#include "client/world/view.h"

#include <vector>

#include "client/session/session.h"
#include "client/session/session_tick.h"
#include "engine/render_plugin.h"
#include "engine/transform.h"

namespace veltrock::view {

namespace {

// Keeps one drawn world in step with the running session. In Update, `clear_world_view` first
// drops a world whose id no longer matches, then `run_world_view` builds the session's world if
// none stands and otherwise adds views for items that came later. `WorldFor` carries the built id
// between the two, and a system-local count says how many items already have views. In PostUpdate
// the item and sky systems move what was built.
constexpr float kAmbientBrightness = 900.0f;

// How many item views the current world has, so that items added later get theirs.
struct ItemViewsMade {
    std::optional<std::uint64_t> world;
    std::size_t count = 0;
};

// The result only borrows the world's stores, so it serves one build and is not kept.
// `OutlineMaterials` and `PropAssets` must exist by the time of the call.
WorldBuildContext build_context(engine::SystemContext& ctx) {
    engine::World& w = ctx.world();
    return WorldBuildContext{ctx.commands(),
                             w.resource_mut<engine::Assets<engine::Mesh>>(),
                             w.resource_mut<engine::Assets<engine::Image>>(),
                             w.resource_mut<engine::Assets<toon::ToonMaterial>>(),
                             w.resource_mut<engine::Assets<toon::TerrainMaterial>>(),
                             w.resource<toon::OutlineMaterials>(),
                             w.resource<props::PropAssets>()};
}

// Compares through the read access first, because the fog syncs scan the material stores whenever
// `Fog` counts as changed.
void write_fog_if_changed(engine::SystemContext& ctx, const toon::Fog& wanted) {
    const toon::Fog& now = ctx.resource<toon::Fog>();
    if (now.start != wanted.start || now.end != wanted.end) ctx.resource_mut<toon::Fog>() = wanted;
}

// Views for the items past those made, hidden until their snapshot shows them present.
void view_new_items(engine::SystemContext& ctx, const session::Session& s, ItemViewsMade& made) {
    const std::vector<sim::Item>& items = s.sim.items;
    // Relies on items only being appended: with 5 views made and 7 items, slots 5 and 6 get views.
    // A list that is not longer changes nothing.
    if (made.count >= items.size()) return;
    WorldBuildContext build = build_context(ctx);
    for (std::size_t i = made.count; i < items.size(); ++i)
        spawn_item_view(build, items[i].index, items[i].kind);
    made.count = items.size();
}

}  // namespace

void clear_world_view(engine::SystemContext& ctx) {
    const WorldFor& built = ctx.resource<WorldFor>();
    if (!built.id) return;
    const session::Session* s = ctx.get_resource<session::Session>();
    if (s && *built.id == s->world_id) return;
    // Emptied at once, so that `run_world_view`, next in the chain, can build the new world in the
    // same frame.
    ctx.resource_mut<WorldFor>().id.reset();
    std::vector<engine::Entity> roots;
    for (auto [e, marker] : ctx.query<const GameScene>()) roots.push_back(e);
    for (engine::Entity e : roots) ctx.commands().entity(e).despawn_recursive();
}

void setup_world_view(engine::SystemContext& ctx) {
    const session::Session* s = ctx.get_resource<session::Session>();
    if (!s || ctx.resource<WorldFor>().id) return;
    ctx.resource_mut<WorldFor>().id = s->world_id;
    WorldBuildContext build = build_context(ctx);
    // A copy, so that the build can set its fog without marking the resource as changed.
    toon::Fog fog = ctx.resource<toon::Fog>();
    build_world(build, fog, s->sim.level, s->sim.items);
    write_fog_if_changed(ctx, fog);
    // `run_world_view` passes its own context, so it reads this same record. The count starts at
    // the full size because `build_world` has already made a view for each item.
    ctx.local<ItemViewsMade>() = {s->world_id, s->sim.items.size()};
}

void run_world_view(engine::SystemContext& ctx) {
    setup_world_view(ctx);
    const session::Session* s = ctx.get_resource<session::Session>();
    ItemViewsMade& made = ctx.local<ItemViewsMade>();
    // Both records must name this session's world, or the count would belong to another world's
    // items. Right after a build the count equals the list size, so the call below adds nothing.
    if (!s || made.world != s->world_id || ctx.resource<WorldFor>().id != s->world_id) return;
    view_new_items(ctx, *s, made);
}

void ViewPlugin::build(engine::App& app) const {
    app.insert_resource(
        engine::AmbientLight{engine::Color::srgb_u8(220, 238, 255), kAmbientBrightness});
    app.add_systems(engine::Stage::Startup, VELTROCK_SYSTEM(spawn_sun_and_sky));
    app.init_resource<WorldFor>();
    app.add_systems(engine::Stage::Update,
                    chain(VELTROCK_SYSTEM(clear_world_view), VELTROCK_SYSTEM(run_world_view))
                        .in_set<WorldViewSet>()
                        .after<session::SessionSet>());
    app.add_systems(engine::Stage::PostUpdate, systems(VELTROCK_SYSTEM(interpolate_item_views),
                                                       VELTROCK_SYSTEM(center_sky_on_camera))
                                                   .in_set<WorldViewSet>()
                                                   .before<engine::TransformSystems>());
}

}  // namespace veltrock::view
