// The climber after the physics step: what it perceives (trunk, rope and item in reach, the
// ground under it) and what follows from its motion (landing, timers, falling, hard landings,
// the end of a pole ride). It never moves the body.
#include <limits>
#include <vector>

#include "sim/avatar.h"
#include "sim/items.h"
#include "sim/numeric.h"
#include "sim/rope.h"
#include "sim/sim.h"

namespace veltrock::sim {

namespace {

// Whether no sample of the rope can lie within 1.4 across and -0.3 to 2.7 up of the feet at f:
// every sample lies between two nodes, so within the nodes' bounds give or take rounding, which
// the margin covers many times over. Never for non-finite values (their samples pass the
// search's tests) nor for a rope of fewer than 2 nodes (its samples stop the program).
bool rope_beyond_reach(const Rope& rope, Vec3 f) {
    // A false answer only means the caller must sample the rope itself, so every doubtful case
    // returns false. A wrong true would hide a rope that is in reach.
    if (rope.nodes.size() < 2 || !f.is_finite()) return false;
    // fmin and fmax without their NaN cases, which the finiteness test leaves out.
    const auto lower = [](float a, float b) { return b < a ? b : a; };
    const auto higher = [](float a, float b) { return b > a ? b : a; };
    Vec3 lo = rope.nodes[0].pos, hi = lo;
    for (const RopeNode& n : rope.nodes) {
        if (!n.pos.is_finite()) return false;
        lo = {lower(lo.x, n.pos.x), lower(lo.y, n.pos.y), lower(lo.z, n.pos.z)};
        hi = {higher(hi.x, n.pos.x), higher(hi.y, n.pos.y), higher(hi.z, n.pos.z)};
    }
    const auto largest = [](Vec3 v) {
        return fmax(pm::abs(v.x), fmax(pm::abs(v.y), pm::abs(v.z)));
    };
    const float size = fmax(fmax(largest(lo), largest(hi)), largest(f));
    // The margin grows with the coordinates because float rounding does: about 0.1 near the
    // origin, 0.11 at 1000 units and 0.2 at 10000.
    const float margin = 0.1f + 1e-5f * size;
    if (hi.y - f.y < -0.3f - margin || lo.y - f.y > 2.7f + margin) return true;
    // Per axis, the distance from the feet to the nodes' box, zero when the feet are between the
    // bounds. With the box from 5 to 8 and the feet at 3 it is max(2, -5) = 2.
    const float dx = fmax(fmax(lo.x - f.x, f.x - hi.x), 0.0f);
    const float dz = fmax(fmax(lo.z - f.z, f.z - hi.z), 0.0f);
    const float reach = 1.4f + margin;
    // The box distance is a lower bound for the distance to each sample, so exceeding the reach
    // here rules them all out. Comparing squares avoids the root.
    return dx * dx + dz * dz > reach * reach;
}

}  // namespace

// Index into sim.columns of the trunk whose surface is nearest the climber's capsule, or none when
// no gap is under 1.4. The strict comparison gives a tie to the lower index, which is why the
// order of the candidates matters.
std::optional<std::uint64_t> Avatar::find_trunk(const Sim& sim) const {
    const Vec3 f = sim.physics.translation(body);
    std::optional<std::uint64_t> answer;
    float best = 1.4f;
    // The columns near the feet, in index order; beyond them none can come within reach.
    std::vector<std::uint32_t> near;
    // Non-finite feet can't be used to look up nearby columns, so every column is tested instead.
    if (f.is_finite()) {
        sim.columns_near(f, near);
    } else {
        near.resize(sim.columns.size());
        for (std::size_t i = 0; i < near.size(); ++i) near[i] = static_cast<std::uint32_t>(i);
    }
    for (const std::uint32_t i : near) {
        const LedgeColumn& c = sim.columns[i];
        const float d = Vec3{f.x - c.center_x, 0.0f, f.z - c.center_z}.length();
        const float y = f.y + 1.0f;
        // The trunk is measured 1 above the feet, and t runs from 0 at the base to 1 at 1 above
        // top_y. With base 0, top 9 and feet at 4, y is 5 and t is 0.5; a top_taper of 0.6 then
        // leaves 0.8 of the radius.
        const float t = clampf((y - c.base_y) / (c.top_y + 1.0f - c.base_y), 0.0f, 1.0f);
        float r = (1.0f - t * (1.0f - c.top_taper)) * c.radius;
        // The factor is 1.5 up to 0.6 above the base and decays toward 1 above that. With radius
        // 1, at 1.9 above the base, it is 1 + 0.5 * exp(-1), about 1.18.
        if (!c.paths.empty()) {
            // The flare at the foot of a rooted trunk.
            r = r * (1.0f + 0.5f * pm::exp(-fmax(y - c.base_y - 0.6f, 0.0f) / (1.3f * c.radius)));
        }
        // Surface to surface, so it goes negative when the capsule overlaps the modelled trunk;
        // such a trunk still counts and wins over others.
        const float gap = d - r - kCapsuleRadius;
        // The feet must be more than 2.1 below the top, so a trunk that ends near head height is
        // not offered.
        if (f.y < c.top_y - 2.1f && gap < best) {
            best = gap;
            answer = i;
        }
    }
    return answer;
}

// The order matters. The old grounded value is saved before probe_ground overwrites it, and the
// timers, the fall check and the pole check all read the fresh ground state. The pole check comes
// last, so the zero that end_pole_ride puts in ground_time is not added to in the same tick.
void Avatar::post_physics(Sim& sim, std::vector<Item>& items, std::vector<Rope>& ropes) {
    update_trunk_hint(sim, items);
    find_rope_in_reach(sim, ropes);
    find_item_in_reach(sim, items);
    const bool was_grounded = grounded;
    probe_ground(sim);
    if (!was_grounded && grounded) push_event(AvatarEventKind::Landed);
    update_air_timers(kTickSeconds);
    update_falling(sim);
    end_finished_pole_ride();
}

// Searches only while a rope item is held and no hook mode, trunk or pole ride is going on. In all
// other cases the hint is cleared, so no stale trunk stays on offer.
void Avatar::update_trunk_hint(const Sim& sim, const std::vector<Item>& items) {
    const bool rope_in_hand = holds_rope_item(items);
    if (rope_in_hand && !hook_mode && !trunk.active() && !pole_ride.active()) {
        trunk_in_reach = find_trunk(sim);
    } else {
        trunk_in_reach.reset();
    }
}

// Samples ropes along their arc and keeps the point that best matches the view. With empty hands
// every rope not paying out is a candidate; while holding a rope's end only that rope is, and only
// for points to climb from. When nothing is found just the kind is reset, so the other fields mean
// nothing until kind has been checked.
void Avatar::find_rope_in_reach(const Sim& sim, const std::vector<Rope>& ropes) {
    rope_in_reach.kind = RopeReachKind::None;
    const bool free_search = !rope_grip && !ledge.active() && !held_item;
    const bool climb_search = rope_grip && !rope_grip->climbing && !ledge.active();
    if (!free_search && !climb_search) return;

    const Vec3 f = sim.physics.translation(body);
    const Vec3 head{f.x, f.y + 1.6f, f.z};
    const pm::SinCos yaw = pm::sincos(look_yaw);
    const pm::SinCos pitch = pm::sincos(look_pitch);
    // At yaw 0 the camera looks along -z, and a positive pitch looks down. This is the opposite of
    // facing, where 0 is +z.
    const Vec3 look{-yaw.sin * pitch.cos, -pitch.sin, -yaw.cos * pitch.cos};

    float best = -kInf;
    RopeInReach found;
    std::vector<float> others;
    for (const Rope& rope : ropes) {
        if (rope.paying_out) continue;
        if (climb_search && rope.id != rope_grip->rope) continue;
        if (rope_beyond_reach(rope, f)) continue;
        others.clear();
        std::optional<float> mine;
        for (const auto& [holder, arc] : rope.holders) {
            if (holder == id) {
                mine = arc;
            } else {
                others.push_back(arc);
            }
        }
        const float length = static_cast<float>(rope.nodes.size() - 1) * rope.segment;
        for (std::uint64_t k = 0;; ++k) {
            // Computed from k rather than summed, so rounding doesn't pile up along a long rope. A
            // length of 1.1 gives samples at 0, 0.25, 0.5, 0.75 and 1.0; the remainder at the end
            // is not sampled.
            const float s = static_cast<float>(k) * 0.25f;
            if (!(s <= length)) break;
            const Vec3 p = rope.point_at(s);
            const float h = Vec3{p.x - f.x, 0.0f, p.z - f.z}.length();
            if (h > 1.4f) continue;
            const float dy = p.y - f.y;
            if (dy < -0.3f || dy > 2.7f) continue;
            bool near_other = false;
            // Points within 0.6 of arc of another holder's hands are taken.
            for (float a : others) near_other = near_other || pm::abs(a - s) < 0.6f;
            if (near_other) continue;
            // A climber already on the rope is only offered points at least 2 of arc away from its
            // own hands.
            if (mine && pm::abs(*mine - s) < 2.0f) continue;
            RopeReachKind kind;
            // More than 0.5 above the feet, the point is for climbing if the rope's top lies ahead
            // of it; lower points can only be taken in the hand.
            if (dy > 0.5f) {
                kind = rope.top_ahead(s) ? RopeReachKind::Climb : RopeReachKind::Take;
                if (climb_search && kind == RopeReachKind::Take) continue;
            } else {
                if (climb_search) continue;
                kind = RopeReachKind::Take;
            }
            const Vec3 to_point = (p - head).normalized_or_zero();
            // The cosine between the view and the direction from the head, less 0.15 per unit of
            // horizontal distance. A point dead ahead at distance 1 scores 0.85 and beats one at
            // distance 0 that is 45 degrees off, at 0.71.
            const float score = to_point.dot(look) - 0.15f * h;
            if (score > best) {
                best = score;
                found = RopeInReach{rope.id, s, p, kind};
            }
        }
    }
    if (found.kind != RopeReachKind::None) rope_in_reach = found;
}

// The nearest loose item wins whatever its kind, but a pole may be 2.6 away and other items only
// 2.2. Items that are held or have a rope out are skipped.
void Avatar::find_item_in_reach(const Sim& sim, const std::vector<Item>& items) {
    item_in_reach = ItemInReach::None;
    if (held_item || rope_grip) return;
    const Vec3 c = sim.physics.center_of_mass(body);
    float best = kInf;
    for (const Item& item : items) {
        if (item.held || item.rope) continue;
        const float d = item.distance_to(sim, c);
        const float reach = item.kind == ItemKind::Pole ? 2.6f : 2.2f;
        if (d < reach && d < best) {
            best = d;
            item_in_reach = item.kind == ItemKind::Pole ? ItemInReach::Pole : ItemInReach::Rope;
        }
    }
}

// Combines a short ray straight down with the physics contacts. The ray is preferred, since it
// names the collider stood on; contacts keep the climber grounded where the ray misses, as on an
// edge.
void Avatar::probe_ground(const Sim& sim) {
    const PhysicsWorld& world = sim.physics;
    const Vec3 centre = world.center_of_mass(body);
    const RayHit ray = sim.cast_ray(centre, {0.0f, -1.0f, 0.0f}, 1.15f, Solidity::Solid, collider);

    // Contact normals pointing toward the climber; flat and downward ones are ignored.
    Vec3 sum;
    for (const ContactPair& pair : world.contact_pairs_with(collider)) {
        const bool first = pair.collider1 == collider;
        for (const ContactManifold& manifold : pair.manifolds) {
            bool close = false;
            // A manifold can exist before the shapes touch, so it counts only if one of its points
            // is closer than 0.05.
            for (const ContactPoint& point : manifold.points)
                close = close || point.distance < 0.05f;
            if (!close) continue;
            // The normal's sign depends on which collider of the pair is the climber's.
            const Vec3 n = first ? -manifold.normal : manifold.normal;
            if (n.y > 0.1f) sum += n;
        }
    }
    touching = !(sum.x == 0.0f && sum.y == 0.0f && sum.z == 0.0f);
    // Without contacts the normal falls back to straight up, which would pass the slope test
    // below; this is why that test also asks for touching.
    contact_normal = sum.can_normalize() ? sum.normalized() : Vec3{0.0f, 1.0f, 0.0f};
    if (!contact_normal.is_finite()) contact_normal = {0.0f, 1.0f, 0.0f};

    // A normal y of 0.7 is a slope of about 46 degrees.
    const bool ray_ground = ray.hit_count && ray.normal.y >= 0.7f;
    grounded = ray_ground || (touching && contact_normal.y >= 0.7f);
    if (ray_ground) {
        ground_normal = ray.normal;
        steep_contact.reset();
        ground_owner = owner_of(sim, ray.collider);
    } else if (grounded) {
        ground_normal = contact_normal;
        steep_contact.reset();
        ground_owner = ColliderOwner{};
    } else {
        ground_normal = {0.0f, 1.0f, 0.0f};
        ground_owner = ColliderOwner{};
        // Reached only when not grounded: the ray's slope is too steep to stand on but not a wall,
        // roughly 46 to 73 degrees.
        if (ray.hit_count && 0.3f < ray.normal.y) {
            steep_contact = ray.normal;
        } else {
            steep_contact.reset();
        }
    }
}

void Avatar::update_air_timers(float dt) {
    if (grounded) {
        ground_time += dt;
        air_time = 0.0f;
    } else {
        ground_time = 0.0f;
        air_time += dt;
    }
}

// A fall starts below -14 vertical speed in the air and ends on landing, or when touching
// something at under 3. Taking hold of a rope, ledge, trunk or pole cancels it without a hard
// landing.
void Avatar::update_falling(const Sim& sim) {
    const Vec3 v = sim.physics.linvel(body);
    if (rope_grip || ledge.active() || pole_ride.active() || trunk.active()) {
        falling = false;
    } else if (falling) {
        const bool lands = grounded || (v.length() < 3.0f && touching);
        if (lands) {
            falling = false;
            // prev_vy is the vertical speed of the tick before the impact.
            if (prev_vy < -17.0f) {
                // One second at 17, plus 0.06 for each unit of speed beyond it. An impact at 25
                // stuns for 1.48 s, and the cap of 2.5 is reached at 42.
                stun = fmin((-17.0f - prev_vy) * 0.06f + 1.0f, 2.5f);
                stand_up = 0.3f;
                push_event(AvatarEvent::hard_landing(-prev_vy));
            }
        }
    } else if (v.y < -14.0f && !grounded) {
        falling = true;
        push_event(AvatarEventKind::Falling);
    }
    // Stored on every path, including while holding on, because the step that stops the body has
    // already wiped out the impact speed.
    prev_vy = v.y;
}

// Ends a ride once the pole leans within about 32 degrees of the plant facing, or when it lasts
// too long: over 0.3 s if on the ground, over 4 s in the air. A ride that is only planted is left
// alone.
void Avatar::end_finished_pole_ride() {
    if (pole_ride.state != PoleRideState::Riding) return;
    const PoleRide& ride = pole_ride;
    const bool vaulted_over = ride.lean.dot(ride.plant_facing) > 0.85f;
    const bool too_long = grounded ? ride.timer > 0.3f : ride.timer > 4.0f;
    if (!vaulted_over && !too_long) return;
    end_pole_ride();
}

// Clears the whole ride, plant facing included, so a caller that still needs it must copy it
// first, as leap_off and meet_obstacle do. The held item is not touched; letting go of the pole is
// up to the caller.
void Avatar::end_pole_ride() {
    pole_ride = PoleRide{};
    pole_lowering = fmin(pole_lowering, 0.7f);
    pole_cooldown = true;
    ground_time = 0.0f;
    push_event(AvatarEventKind::PoleRideEnded);
}

}  // namespace veltrock::sim
