// Item views: a hidden root per simulation item with its pole or rope-coil model, placed every
// frame between the session's previous and current snapshot.
#include <algorithm>
#include <cmath>

#include "client/session/session.h"
#include "client/world/view_internal.h"
#include "engine/render_plugin.h"

namespace veltrock::view {

using namespace engine;

namespace {

constexpr float kTickSeconds = 0.016666668f;
// Above this dot product two rotations are blended linearly (1 - 2^-23).
constexpr float kNlerpDot = 0.99999988f;
constexpr float kPoleFootOffset = -5.0f;  // the 10-yard model is centred on the item
constexpr float kCoilHalfGap = 0.025f;

sim::Quat scaled_sum(sim::Quat a, float wa, sim::Quat b, float wb) {
    return {a.x * wa + b.x * wb, a.y * wa + b.y * wb, a.z * wa + b.z * wb, a.w * wa + b.w * wb};
}

sim::Quat normalised(sim::Quat q) {
    const float n = std::sqrt(((q.x * q.x + q.y * q.y) + q.z * q.z) + q.w * q.w);
    if (!(n > 0.0f)) return sim::Quat::identity();
    return {q.x / n, q.y / n, q.z / n, q.w / n};
}

glm::quat quat_to_glm(sim::Quat q) {
    return glm::quat(q.w, q.x, q.y, q.z);
}

const session::ItemSnapshot* present_at(const session::ViewSnapshot& snap, std::uint64_t i) {
    if (i >= snap.items.size() || !snap.items[i].present) return nullptr;
    return &snap.items[i];
}

// The pose and visibility an item view should have this frame; no transform when hidden.
struct ItemPlacement {
    std::optional<Transform> transform;
};

ItemPlacement place_item(const session::Session& s, std::uint64_t index, float alpha) {
    const session::ItemSnapshot* cur = present_at(s.current, index);
    if (!cur) return {};
    const session::ItemSnapshot* prev = present_at(s.previous, index);
    if (!prev)
        return {Transform{view::to_glm(cur->position), quat_to_glm(cur->rotation), glm::vec3(1)}};
    const sim::Vec3 a = prev->position, b = cur->position;
    const float keep = 1.0f - alpha;
    const glm::vec3 position{a.x * keep + b.x * alpha, a.y * keep + b.y * alpha,
                             a.z * keep + b.z * alpha};
    return {Transform{position, quat_to_glm(slerp_shortest(prev->rotation, cur->rotation, alpha)),
                      glm::vec3(1)}};
}

void spawn_rope_coil(WorldBuildContext& ctx, Entity root) {
    const Entity pivot =
        ctx.commands.spawn(Transform{}, Visibility::Inherited).set_parent(root).id();
    const props::PropAssets& p = ctx.props;
    mesh_builders::spawn_outlined_part(ctx.commands, pivot, p.coil_outer.body, p.coil_outer.shell,
                                       1.0f, p.coil_material, ctx.outlines.shell,
                                       Transform::from_xyz(0.0f, kCoilHalfGap, 0.0f));
    mesh_builders::spawn_outlined_part(ctx.commands, pivot, p.coil_inner.body, p.coil_inner.shell,
                                       1.0f, p.coil_material, ctx.outlines.shell,
                                       Transform::from_xyz(0.0f, -kCoilHalfGap, 0.0f));
}

}  // namespace

float interpolation_alpha(float accumulator) {
    return std::clamp(accumulator / kTickSeconds, 0.0f, 1.0f);
}

sim::Quat slerp_shortest(sim::Quat from, sim::Quat to, float alpha) {
    float d = ((from.x * to.x + from.y * to.y) + from.z * to.z) + from.w * to.w;
    if (d < 0.0f) {
        to = {-to.x, -to.y, -to.z, -to.w};
        d = -d;
    }
    if (d > kNlerpDot) return normalised(scaled_sum(from, 1.0f - alpha, to, alpha));
    const float theta = std::acos(d);
    const float s = std::sin(theta);
    return scaled_sum(from, std::sin((1.0f - alpha) * theta) / s, to, std::sin(alpha * theta) / s);
}

Entity spawn_item_view(WorldBuildContext& ctx, std::uint64_t index, sim::ItemKind kind) {
    const Entity root = ctx.commands
                            .spawn(Transform{}, Visibility::Hidden, ItemView{index}, GameScene{},
                                   toon::Unshadowed{})
                            .id();
    if (kind == sim::ItemKind::Pole)
        props::spawn_pole_model(ctx.props, ctx.commands, root, ctx.outlines.shell,
                                Transform::from_xyz(0.0f, kPoleFootOffset, 0.0f));
    else
        spawn_rope_coil(ctx, root);
    return root;
}

void interpolate_item_views(SystemContext& ctx) {
    const session::Session* s = ctx.get_resource<session::Session>();
    if (!s) return;
    const float alpha = interpolation_alpha(s->accumulator);
    World& world = ctx.world();
    for (auto [e, view, transform, visibility] :
         ctx.query<const ItemView, const Transform, const Visibility>()) {
        const ItemPlacement placed = place_item(*s, view.index, alpha);
        const Visibility wanted = placed.transform ? Visibility::Inherited : Visibility::Hidden;
        // Written only when different, so that still items stay unchanged for propagation.
        if (visibility != wanted) *world.get_mut<Visibility>(e) = wanted;
        if (placed.transform && transform != *placed.transform)
            *world.get_mut<Transform>(e) = *placed.transform;
    }
}

}  // namespace veltrock::view
