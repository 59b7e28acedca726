// The rope pass (tubes, shells, hook roots) and the grab ring.
#include "client/figures/rope_view.h"

#include <algorithm>
#include <cmath>
#include <glm/geometric.hpp>
#include <map>
#include <set>

#include "client/session/engine_names.h"
#include "client/session/interpolation.h"
#include "client/session/session.h"
#include "client/world/mesh_builders.h"
#include "client/world/props.h"
#include "client/world/to_glm.h"
#include "client/world/toon.h"
#include "client/world/view.h"
#include "engine/app.h"
#include "engine/color.h"
#include "engine/render_plugin.h"
#include "engine/render_types.h"
#include "engine/system.h"
#include "engine/time.h"
#include "engine/transform.h"
#include "engine/visibility.h"
#include "sim/rope.h"
#include "sim/sim.h"

namespace veltrock::rope_view {

using session::Session;
using view::to_glm;

namespace {

constexpr float kRingRadius = 0.2f;
constexpr float kRingTube = 0.025f;
constexpr float kFullTurn = 6.2831855f;
constexpr std::uint32_t kRingSegments = 32;
constexpr std::uint32_t kRingTubeSegments = 6;

using Points = std::vector<glm::vec3>;

// Despawns `e` with its children unless the world view has taken it already.
void despawn_if_alive(engine::Commands& commands, Entity e) {
    // The check sits inside the queued command, so it sees the world as it is when the command
    // runs; an earlier command may have despawned the entity by then.
    commands.add([e](engine::World& world) {
        if (world.alive(e)) world.despawn_recursive(e);
    });
}

// Removes every view whose rope is not in `ids`, its hook root first.
void remove_gone_views(SystemContext& ctx, const std::set<std::uint64_t>& ids) {
    for (auto [e, view] : ctx.query<const RopeView>()) {
        if (ids.contains(view.rope_id)) continue;
        // The hook is a root of its own, so despawning the view's children would not reach it.
        despawn_if_alive(ctx.commands(), view.hook);
        despawn_if_alive(ctx.commands(), e);
    }
}

// The nodes at this frame: the current ones blended with the previous tick's by alpha.
Points target_points(const Session& s, std::uint64_t id, const std::vector<sim::Vec3>& current) {
    // The snapshots change once per tick while frames fall between ticks; the fraction places this
    // frame between the two.
    const float alpha = session::tick_fraction(s.accumulator);
    const auto previous = s.previous.ropes.find(id);
    Points out;
    out.reserve(current.size());
    for (std::size_t i = 0; i < current.size(); ++i) {
        // Nodes are paired by index. A new rope, or a node beyond the previous count, has nothing
        // to blend from and is drawn at its current place.
        if (previous == s.previous.ropes.end() || i >= previous->second.size()) {
            out.push_back(to_glm(current[i]));
            continue;
        }
        out.push_back(to_glm(session::lerp(previous->second[i], current[i], alpha)));
    }
    return out;
}

// Points from the second node to the head, so the hook carries on the rope's line. Needs at least
// two points, which draw_rope checks.
glm::vec3 head_direction(const Points& points) {
    const glm::vec3 d = points[0] - points[1];
    const float inverse = 1.0f / glm::length(d);
    // Coinciding nodes make the inverse infinite, and a NaN fails the comparison; both fall back
    // to straight down, the direction for which hook_rotation needs no turn.
    if (!(inverse > 0.0f && std::isfinite(inverse))) return {0.0f, -1.0f, 0.0f};
    return d * inverse;
}

Transform hook_transform(const Points& drawn) {
    return Transform{drawn[0], hook_rotation(head_direction(drawn)), glm::vec3(kHookScale)};
}

struct Tubes {
    Mesh body;
    Mesh shell;
};

// Both tubes follow one curve, so the shell stays an even 0.02 outside the body. Five nodes become
// 3 * 4 + 1 = 13 curve points.
Tubes build_tubes(const Points& drawn) {
    const Points curve = catmull_rom_points(drawn, kRopeCurveSubdivisions);
    return {tube_mesh(curve, kRopeBodyRadius), tube_mesh(curve, kRopeShellRadius)};
}

// The meshes go back behind the view's handles; the hook root follows the head.
void update_view(SystemContext& ctx, const RopeView& view, Tubes tubes, const Points& drawn) {
    auto& meshes = ctx.resource_mut<engine::Assets<Mesh>>();
    (void)meshes.replace(view.body_mesh.id(), std::move(tubes.body));
    (void)meshes.replace(view.shell_mesh.id(), std::move(tubes.shell));
    engine::World& world = ctx.world();
    // The hook can be gone before its view; the tubes are still updated then and only the hook is
    // skipped.
    if (!world.alive(view.hook) || !world.get<Transform>(view.hook)) return;
    *world.get_mut<Transform>(view.hook) = hook_transform(drawn);
}

// The hook is spawned first because RopeView stores its entity, and `drawn` is moved into RopeView
// only after hook_transform has read it.
void spawn_view(SystemContext& ctx, std::uint64_t id, Tubes tubes, Points drawn) {
    const auto& props = ctx.resource<props::PropAssets>();
    const auto& outlines = ctx.resource<toon::OutlineMaterials>();
    auto& meshes = ctx.resource_mut<engine::Assets<Mesh>>();
    Handle<Mesh> body = meshes.add(std::move(tubes.body));
    Handle<Mesh> shell = meshes.add(std::move(tubes.shell));
    engine::Commands& commands = ctx.commands();
    const Entity hook = commands
                            .spawn(hook_transform(drawn), Visibility::Inherited, view::GameScene{},
                                   toon::Unshadowed{})
                            .id();
    // The model hangs under the hook root with an identity transform, so update_view need only
    // move the root to carry it along.
    props::spawn_hook_model(props, commands, hook, outlines.shell, Transform{}, 1.0f);
    // The root stays at the identity because the tube vertices are already world positions. The
    // stored points are where the next frame's easing starts.
    const Entity root =
        commands
            .spawn(Transform{}, Visibility::Inherited, view::GameScene{}, toon::Unshadowed{},
                   RopeView{std::move(drawn), body, shell, hook, id})
            .id();
    commands
        .spawn(engine::Mesh3d{body},
               engine::MeshMaterial3d<toon::ToonMaterial>{props.strand_material}, Transform{},
               Visibility::Inherited)
        .set_parent(root);
    // Only the shell is marked NotShadowCaster, which keeps the wider outline from thickening the
    // rope's shadow.
    commands
        .spawn(engine::Mesh3d{shell},
               engine::MeshMaterial3d<engine::StandardMaterial>{outlines.shell},
               engine::NotShadowCaster{}, Transform{}, Visibility::Inherited)
        .set_parent(root);
}

// One rope of the current snapshot: eased, rebuilt and put back, or given a new view.
void draw_rope(SystemContext& ctx, const Session& s, std::uint64_t id,
               const std::map<std::uint64_t, Entity>& views, float dt) {
    const auto current = s.current.ropes.find(id);
    if (current == s.current.ropes.end() || current->second.empty()) return;
    Points target = target_points(s, id, current->second);
    // One node gives neither a tube segment nor a direction for the hook.
    if (target.size() < 2) return;
    const auto found = views.find(id);
    if (found == views.end()) {
        // A new rope is drawn right at its target, as there are no earlier points to ease from.
        Tubes tubes = build_tubes(target);
        return spawn_view(ctx, id, std::move(tubes), std::move(target));
    }
    RopeView& view = *ctx.world().get_mut<RopeView>(found->second);
    // The eased points are written back before the tubes are built: they are both this frame's
    // drawing and the start of the next frame's easing.
    view.points = eased_points(view.points, target, dt);
    update_view(ctx, view, build_tubes(view.points), view.points);
}

}  // namespace

Points eased_points(const Points& stored, const Points& target, float dt) {
    // With different counts the nodes cannot be paired, so easing starts afresh from the target.
    if (stored.size() != target.size()) return target;
    // The share of the distance left after dt. The exponential makes small moves settle at the
    // same speed at any frame rate; at 1/60 s it is about 0.61.
    const float e = std::exp(-kEaseRate * dt);
    Points out = stored;
    for (std::size_t i = 0; i < out.size(); ++i) {
        const float d = glm::length(target[i] - out[i]);
        const float fade = std::clamp((d - kEaseDeadBand) / kEaseSpan, 0.0f, 1.0f);
        // w is the part of the way covered this frame. At 1/60 s a node 0.02 or less away covers
        // 0.39 of it; at 0.05 the fade is 0.5 and w about 0.70; from 0.08 on w is 1 and the node
        // lands on its target.
        const float w = fade * e + (1.0f - e);
        out[i] = out[i] + (target[i] - out[i]) * w;
    }
    return out;
}

glm::vec3 ring_axis(const sim::Rope& rope, float s) {
    const glm::vec3 a = to_glm(rope.point_at(s + kRingHalfSpan));
    // Near the head the lower sample stops at arc 0, so for s = 0.1 the axis runs from 0 to 0.4.
    const glm::vec3 b = to_glm(rope.point_at(std::max(s - kRingHalfSpan, 0.0f)));
    const glm::vec3 d = a - b;
    const float inverse = 1.0f / glm::length(d);
    if (!(inverse > 0.0f && std::isfinite(inverse))) return {0.0f, 1.0f, 0.0f};
    return d * inverse;
}

void update_rope_meshes(SystemContext& ctx) {
    // spawn_view fetches both resources without a check, so nothing is drawn until they exist.
    if (!ctx.get_resource<props::PropAssets>() || !ctx.get_resource<toon::OutlineMaterials>())
        return;
    const Session* s = ctx.get_resource<Session>();
    std::set<std::uint64_t> ids;
    if (s)
        for (const auto& [id, nodes] : s->current.ropes) ids.insert(id);
    // Comes before the session check: without a session `ids` is empty, and this call then clears
    // the remaining views.
    remove_gone_views(ctx, ids);
    if (!s) return;
    // emplace ignores a second view with the same id. Views spawned in the loop below are queued
    // and not in this map, but each id is drawn once, so none is doubled.
    std::map<std::uint64_t, Entity> views;  // the first view of each rope id
    for (auto [e, view] : ctx.query<const RopeView>()) views.emplace(view.rope_id, e);
    const float dt = ctx.resource<engine::Time>().delta_secs();
    for (const std::uint64_t id : ids) draw_rope(ctx, *s, id, views, dt);
}

void spawn_grab_ring(SystemContext& ctx) {
    auto& meshes = ctx.resource_mut<engine::Assets<Mesh>>();
    auto& materials = ctx.resource_mut<engine::Assets<engine::StandardMaterial>>();
    engine::StandardMaterial material;
    material.base_color = engine::Color::srgb(1.0f, 0.85f, 0.3f, 1.0f);
    material.emissive = engine::Color::linear(1.4f, 1.1f, 0.3f, 1.0f);
    material.unlit = true;
    // Starts hidden at the identity; place_grab_ring moves and shows it. Spawn exactly one, since
    // that system fetches it with single().
    ctx.commands().spawn(engine::Mesh3d{meshes.add(mesh_builders::torus_mesh(
                             kRingRadius, kRingTube, kFullTurn, kRingSegments, kRingTubeSegments))},
                         engine::MeshMaterial3d<engine::StandardMaterial>{materials.add(material)},
                         Transform{}, Visibility::Hidden, engine::NotShadowCaster{}, GrabRing{});
}

namespace {

// The rope the local climber could take now and the grab point on it; none hides the ring.
struct RingSpot {
    // Points into the session's rope list, so use it within the frame and do not store it.
    const sim::Rope* rope = nullptr;
    float arc = 0.0f;
    glm::vec3 point{0.0f};
};

// Reads the live simulation, not the two snapshots the tubes are blended from.
std::optional<RingSpot> ring_spot(const Session* s) {
    if (!s) return std::nullopt;
    const auto avatar = s->sim.avatars.find(s->local_player);
    if (avatar == s->sim.avatars.end()) return std::nullopt;
    const sim::RopeInReach& reach = avatar->second.rope_in_reach;
    if (reach.kind == sim::RopeReachKind::None) return std::nullopt;
    const auto& ropes = s->sim.ropes;
    // The reach holds only a rope id, so the rope is looked up again and may no longer be found.
    const auto rope = std::find_if(ropes.begin(), ropes.end(),
                                   [&](const sim::Rope& r) { return r.id == reach.rope; });
    // point_at needs two nodes; a shorter rope shows no ring.
    if (rope == ropes.end() || rope->nodes.size() < 2) return std::nullopt;
    return RingSpot{&*rope, reach.arc, to_glm(reach.point)};
}

}  // namespace

void place_grab_ring(SystemContext& ctx) {
    // The marker fetched drives the query (one entity), where a filter would walk every transform.
    auto ring = ctx.query<const Transform, const Visibility, const GrabRing>().single();
    if (!ring) return;
    const Entity e = std::get<0>(*ring);
    engine::World& world = ctx.world();
    const std::optional<RingSpot> spot = ring_spot(ctx.get_resource<Session>());
    Visibility wanted = Visibility::Hidden;
    if (spot) {
        // The scale swings between 0.88 and 1.12, about once a second at 6 radians per second.
        const float k = 1.0f + kRingPulse * std::sin(kRingPulseRate *
                                                     ctx.resource<engine::Time>().elapsed_secs());
        const Transform placed{spot->point, ring_rotation(ring_axis(*spot->rope, spot->arc)),
                               glm::vec3(k)};
        // Compared first so that mutable access is taken only for a real change. A hidden ring
        // keeps its last transform.
        if (std::get<1>(*ring) != placed) *world.get_mut<Transform>(e) = placed;
        wanted = Visibility::Inherited;
    }
    if (std::get<2>(*ring) != wanted) *world.get_mut<Visibility>(e) = wanted;
}

void RopeViewPlugin::build(engine::App& app) const {
    app.add_systems(engine::Stage::Startup, VELTROCK_SYSTEM(spawn_grab_ring));
    // Both systems write transforms, so they run before propagation to show in the same frame.
    // They need no order between them, as the ring reads the simulation and not the rope views.
    app.add_systems(engine::Stage::PostUpdate, engine::systems(VELTROCK_SYSTEM(update_rope_meshes),
                                                               VELTROCK_SYSTEM(place_grab_ring))
                                                   .before<engine::TransformSystems>());
}

}  // namespace veltrock::rope_view
