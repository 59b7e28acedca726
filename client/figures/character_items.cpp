// What a figure holds: the rope coil at the hip, the grappling hook, the pole in the world, and
// the two rope strands (in the hands, and wrapped round a trunk), rebuilt behind their handles.
#include <algorithm>
#include <cmath>
#include <glm/geometric.hpp>

#include "client/figures/character_internal.h"
#include "client/figures/rope_view.h"
#include "client/session/engine_names.h"
#include "engine/visibility.h"
#include "sim/rope.h"
#include "sim/sim.h"

namespace veltrock::character::detail {

namespace {

constexpr float kCoilScale = 0.9f;
constexpr float kHookScale = 1.1f;
const glm::quat kQuarterAboutZ(0.70710677f, 0.0f, 0.0f, 0.70710677f);

using Points = std::vector<glm::vec3>;

// An empty `placed` hides the item and leaves its last transform alone. A placed item gets
// Inherited, so a hidden parent still hides it. A dead entity or an absent component is skipped.
void show(engine::World& world, Entity e, std::optional<Transform> placed) {
    if (!world.alive(e)) return;
    if (Visibility* v = world.get_mut<Visibility>(e))
        *v = placed ? Visibility::Inherited : Visibility::Hidden;
    if (!placed) return;
    if (Transform* t = world.get_mut<Transform>(e)) *t = *placed;
}

// A slow idle sway plus a walking sway scaled by the lean. hook_placement and hand_strand_points
// both take it with the same factors, so the hook and the rope's end move together.
float held_wiggle(const Posing& p) {
    return 0.03f * std::sin(2.4f * p.fig.clock) + 0.05f * std::sin(p.fig.walk_phase) * p.fig.lean;
}

// The hand circles the pivot (-0.62, 1.15, 0.15) at radius 0.14 in a plane of constant x; angle 0
// is straight below, at y 1.01.
glm::vec3 swing_hand(float angle) {
    return {-0.62f, 1.15f - 0.14f * std::cos(angle), 0.15f + 0.14f * std::sin(angle)};
}
// Same pivot and angle as swing_hand at radius 0.75, so pivot, hand and hook stay on one line,
// hand and hook 0.61 apart.
glm::vec3 swing_hook(float angle) {
    return {-0.62f, 1.15f - 0.75f * std::cos(angle), 0.15f + 0.75f * std::sin(angle)};
}

// The climber's own gripped rope with more than 2 % still coiled: the coiled share.
std::optional<float> own_coiled_share(const Posing& p) {
    if (p.c.grip == GripState::None) return std::nullopt;
    for (const sim::Rope& rope : p.sim.ropes) {
        if (rope.id != p.c.grip_rope) continue;
        // Written as a negated comparison so that a NaN length is refused along with zero, before
        // the division below.
        if (rope.owner != p.fig.player || !(rope.length > 0.0f)) return std::nullopt;
        const float share = rope.coiled / rope.length;
        return share > 0.02f ? std::optional(share) : std::nullopt;
    }
    return std::nullopt;
}

std::optional<Transform> coil_placement(const Posing& p) {
    std::optional<Transform> placed;
    if (p.row == HandRow::HookSwing || p.row == HandRow::RopeItem)
        placed = Transform{{0.61f, 0.46f, 0.22f}, kQuarterAboutZ, glm::vec3(kCoilScale)};
    // Runs after the hand row's choice and replaces it: a climber gripping their own partly coiled
    // rope shows what is left on the coil.
    if (const auto share = own_coiled_share(p)) {
        // The size follows the square root of the share, from 1.0 for a full coil down to about
        // 0.53 at the 2 % limit. A share of 0.25 gives 0.725, so a scale of 0.6525.
        const float z = 0.55f * std::sqrt(*share) + 0.45f;
        const glm::vec3 at = p.row == HandRow::RopeHang ? glm::vec3(0.42f, 0.7f, 0.1f)
                                                        : glm::vec3(0.42f, 0.74f, 0.28f);
        placed = Transform{at, kQuarterAboutZ, glm::vec3(kCoilScale * z)};
    }
    return placed;
}

std::optional<Transform> hook_placement(const Posing& p) {
    if (p.row == HandRow::HookSwing) {
        const float a = p.c.swing_angle;
        const glm::vec3 hook = swing_hook(a), hand = swing_hand(a);
        glm::vec3 d = hook - hand;
        d = glm::length(d) > 0.0f ? glm::normalize(d) : glm::vec3(0, -1, 0);
        return Transform{hook, shortest_turn({0, -1, 0}, d), glm::vec3(kHookScale)};
    }
    if (p.row == HandRow::RopeItem && p.c.hook_mode) {
        const float w = held_wiggle(p);
        // Must equal the last point that hand_strand_points adds in hook mode, or the hook parts
        // from its rope.
        return Transform{{2.5f * w - 0.63f, -0.16f, w + 0.3f}, {1, 0, 0, 0}, glm::vec3(kHookScale)};
    }
    return std::nullopt;
}

std::optional<Transform> pole_placement(const Posing& p) {
    if (p.c.held != HeldKind::Pole) return std::nullopt;
    // The hand's grip point, taken from the torso frame into the world, because pole_base and the
    // pole's transform are world values.
    const glm::vec3 g = apply(torso_frame(p), {-0.55f, 0.78f, 0.12f});
    if (p.c.pole_ride != sim::PoleRideState::None) {
        const glm::vec3 delta = g - p.c.pole_base;
        const float len = glm::length(delta);
        // The floor of 0.1 keeps the division by d below finite when the hand is at the base.
        const float d = std::fmax(len, 0.1f);
        // A hand right at the base: the pole points straight up.
        const glm::vec3 down = len > 0.0f ? -delta / len : glm::vec3(0, 1, 0);
        // The origin lies 1.2 past the hand on the line from the base, and local +y runs back down
        // to the base. With the hand 2.0 away, the factor 3.2 / 2.0 puts it 3.2 from the base with
        // a y scale of 0.32.
        return Transform{p.c.pole_base + delta * (d + 1.2f) / d,
                         shortest_turn({0, 1, 0}, down),
                         {1.0f, (d + 1.2f) / 10.0f, 1.0f}};
    }
    const glm::vec3 dir = carried_pole_direction(p, g);
    return Transform{g - 1.2f * dir, shortest_turn({0, 1, 0}, dir), glm::vec3(1.0f)};
}

std::optional<Points> hand_strand_points(const Posing& p) {
    std::optional<Points> out;
    if (p.row == HandRow::HookSwing) {
        const glm::vec3 hand = swing_hand(p.c.swing_angle), hook = swing_hook(p.c.swing_angle);
        out = Points{{0.57f, 0.2f, 0.28f},  {0.1f, 0.5f, 0.42f},
                     {-0.35f, 0.8f, 0.32f}, hand,
                     (hand + hook) / 2.0f,  hook};
    } else if (p.row == HandRow::RopeItem) {
        const float w = held_wiggle(p);
        out = Points{{0.57f, 0.2f, 0.28f},      {0.22f, 0.32f, 0.4f},
                     {-0.2f, 0.34f, 0.38f},     {-0.54f, 0.51f, 0.22f},
                     {w - 0.59f, 0.28f, 0.25f}, {2.0f * w - 0.62f, 0.06f, w + 0.28f}};
        if (p.c.hook_mode) out->push_back({2.5f * w - 0.63f, -0.16f, w + 0.3f});
    }
    // Strand points already stored in the pose win over the row's own; with neither, the empty
    // result makes draw_strand hide the strand.
    if (p.rope_end_strand) out = p.rope_end_strand;
    return out;
}

float trunk_radius_at(const sim::LedgeColumn& column, float y0) {
    const float b = column.base_y;
    // s runs from 0 at the base to 1 one unit above top_y, clamped outside. Halfway up, a radius
    // of 1 with a taper of 0.6 gives 0.8.
    const float s = std::clamp((y0 - b) / ((column.top_y + 1.0f) - b), 0.0f, 1.0f);
    float rho = column.radius * (1.0f - s * (1.0f - column.top_taper));
    if (!column.paths.empty())
        rho *= 1.0f + 0.5f * std::exp(-std::fmax(y0 - b - 0.6f, 0.0f) / (1.3f * column.radius));
    return rho;
}

std::optional<Points> world_strand_points(const Posing& p) {
    if (p.c.trunk_state == sim::TrunkState::None || p.c.held != HeldKind::Rope) return std::nullopt;
    // An index past the column list hides the strand instead of reading out of bounds.
    if (p.c.trunk_column >= p.sim.columns.size()) return std::nullopt;
    const sim::LedgeColumn& column = p.sim.columns[p.c.trunk_column];
    const glm::mat4 torso = torso_frame(p);
    const glm::vec3 p1 = apply(torso, p.pose.hands[0]), p2 = apply(torso, p.pose.hands[1]);
    const float y0 = (p1.y + p2.y) / 2.0f + 0.22f;
    // The loop starts 1.2 too wide and tightens onto the trunk over the first 0.3 of trunk_time;
    // at 0.15 it is still 0.6 wide of its final radius.
    const float r = trunk_radius_at(column, y0) + 0.04f + 0.05f +
                    1.2f * (1.0f - std::fmin(p.c.trunk_time / 0.3f, 1.0f));
    Points out{p1};
    for (int i = 0; i < 20; ++i) {
        // Twenty points from 35 to 320 degrees leave a gap of 75 degrees around trunk_angle, which
        // the two hand points close.
        const float alpha = (35.0f + 15.0f * static_cast<float>(i)) * kPi / 180.0f;
        const float around = alpha + p.c.trunk_angle;
        out.push_back({column.center_x + r * std::sin(around), y0 + 0.06f * std::sin(alpha / 2.0f),
                       column.center_z + r * std::cos(around)});
    }
    out.push_back(p2);
    return out;
}

void draw_strand(engine::World& world, const RopeStrand& strand, const std::optional<Points>& list,
                 float radius) {
    // A hidden strand keeps its old meshes, so no tube is built for it.
    if (!list) return show(world, strand.entity, std::nullopt);
    const Points smooth = rope_view::catmull_rom_points(*list, kStrandSubdivisions);
    auto& meshes = world.resource_mut<engine::Assets<engine::Mesh>>();
    (void)meshes.replace(strand.mesh.id(), rope_view::tube_mesh(smooth, radius));
    (void)meshes.replace(strand.shell_mesh.id(),
                         rope_view::tube_mesh(smooth, radius + kStrandShellGrowth));
    show(world, strand.entity, Transform{});
}

}  // namespace

// Call this once p.row, p.pose and p.rope_end_strand are final for the frame, since the placements
// read them.
void place_held_items(engine::World& world, Posing& p) {
    show(world, p.fig.coil, coil_placement(p));
    show(world, p.fig.hook, hook_placement(p));
    show(world, p.fig.pole, pole_placement(p));
    draw_strand(world, p.fig.hand_strand, hand_strand_points(p), kHandStrandRadius);
    draw_strand(world, p.fig.world_strand, world_strand_points(p), kWorldStrandRadius);
}

}  // namespace veltrock::character::detail
