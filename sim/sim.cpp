// Building the world, adding and removing climbers, and the ten phases of a tick.
#include "sim/sim.h"

#include "sim/check.h"
#include "sim/numeric.h"
#include "sim/pmath.h"
#include "sim/terrain.h"

namespace veltrock::sim {

// Keeps the set of climbers and advances the whole world by one fixed tick. step settles one input
// per climber, resolves buddy calls and updates the climbers before the physics step; terrain
// correction, ropes and items come after it and so work on the new positions. Climbers enter
// through add_avatar, which searches with is_spot_free, and buddy_call uses the same path in
// mid-tick. A hold on a rope is recorded twice, in the rope's holders and in the climber's
// rope_grip, so both have to change together.
Sim::Sim(Level lvl) : PhysicsSide(build_physics_world(lvl)) {
    for (std::size_t i = 0; i < lvl.item_spawns.size(); ++i) {
        Item item = Item::spawn(*this, i, lvl.item_spawns[i]);
        items.push_back(item);
    }
    // Moved last, because the loop above still reads lvl.item_spawns.
    level = std::move(lvl);
}

float Sim::ground_height(float x, float z) const {
    return terrain ? terrain->height_at(x, z) : 0.0f;
}

// ---- Climbers ----

void Sim::add_avatar(std::uint8_t id) {
    if (avatars.count(id) != 0) {
        // The caller checks first; going on would leak a body into the world.
        broken_invariant("Sim::add_avatar: climber %u already exists", unsigned{id});
    }
    // The newcomer stays out of avatars until the end of this function, so is_spot_free does not
    // measure it against itself.
    Avatar a = Avatar::create_body(*this, id, level.spawn);
    Vec3 p = physics.translation(a.body);
    const float lowest = ground_height(p.x, p.z) + 0.1f;
    if (lowest > p.y) p.y = lowest;  // a terrain height that is not a number leaves p.y
    if (!is_spot_free(p)) {
        // Circles of 1.5, 3, ... 16.5 around the spot, 6 i points on circle i.
        bool found = false;
        // Both the radius and the point count grow with i, so neighbours stay about 1.57 apart
        // along every circle: circle 2 has radius 3 and 12 points, 30 degrees apart. If none of
        // the points is free, p keeps the starting spot.
        for (int i = 1; i <= 11 && !found; ++i) {
            const int n = 6 * i;
            const float ring = static_cast<float>(i);
            for (int j = 0; j < n; ++j) {
                const float ang = (static_cast<float>(j) * pm::kTau) / static_cast<float>(n);
                const pm::SinCos sc = pm::sincos(ang);
                Vec3 q{p.x + (sc.cos * 1.5f) * ring, 0.0f, p.z + (sc.sin * 1.5f) * ring};
                // Each candidate takes the ground height at its own x and z, not the height of the
                // spawn point.
                q.y = ground_height(q.x, q.z) + 0.1f;
                if (is_spot_free(q)) {
                    p = q;
                    found = true;
                    break;
                }
            }
        }
    }
    physics.set_translation(a.body, p, Activation::Wake);
    // Ids from 100 up are buddies and get no rope of their own.
    if (id <= 99 && level.own_rope) {
        ItemSpawn own;
        own.placement = SpawnPlacement::AtPoint;
        own.kind = ItemKind::Rope;
        own.fixed = 0;
        own.a = level.spawn;
        own.b = {0.0f, 1.0f, 0.0f};
        // The index is read before the push_back, so it equals the slot the item lands in, and
        // held_item can refer to it.
        const std::uint64_t index = items.size();
        Item item = Item::spawn(*this, index, own);
        item.pick_up(*this, id);
        items.push_back(item);
        a.held_item = index;
    }
    avatars.emplace(id, std::move(a));
}

bool Sim::is_spot_free(Vec3 p) const {
    for (const auto& [id, a] : avatars) {
        const Vec3 t = physics.translation(a.body);
        // Both distances must be small to block: a climber 3 straight above leaves the spot free,
        // since 3 exceeds 2.2.
        if (pm::hypot(t.x - p.x, t.z - p.z) <= 1.4f && pm::abs(t.y - p.y) <= 2.2f) return false;
    }
    if (point_in_static_box({p.x, p.y + 1.0f, p.z}, 0.6f)) return false;
    if (terrain && terrain->height_at(p.x, p.z) > p.y + 0.5f) return false;
    const std::optional<PointProjection> proj = physics.project_point(
        {p.x, p.y + 0.5f, p.z}, 1000.0f, Solidity::Solid, QueryFilter::only_group(Group::kG1));
    // Only a point inside a collider blocks; a surface that is merely found within the 1000 range
    // does not.
    return !(proj && proj->is_inside);
}

void Sim::remove_avatar(std::uint8_t id) {
    // Cleared before the lookup, so an id without a climber loses its bookkeeping too.
    disconnected.erase(id);
    latched_inputs.erase(id);
    const auto it = avatars.find(id);
    if (it == avatars.end()) return;
    Avatar a = std::move(it->second);
    avatars.erase(it);
    a.release_all(*this, items, ropes);
    collider_owners.erase(a.collider);
    // The body goes last, so it still exists while release_all runs.
    physics.remove_body(a.body);
}

// ---- The tick ----

EffectiveInputs Sim::effective_inputs(const std::map<std::uint8_t, TickInput>& inputs) {
    EffectiveInputs eff;
    // Walking avatars instead of inputs drops entries for unknown ids and gives a connected
    // climber without an entry the default input.
    for (const auto& [id, a] : avatars) {
        TickInput in;
        if (disconnected.count(id) != 0) {
            // A disconnected player keeps only its look and its hook mode.
            const auto latched = latched_inputs.find(id);
            if (latched != latched_inputs.end()) {
                in.yaw = latched->second.yaw;
                in.pitch = latched->second.pitch;
                in.buttons = latched->second.buttons & Buttons::HOOK_MODE;
            }
        } else if (const auto given = inputs.find(id); given != inputs.end()) {
            in = given->second;
        }
        eff.emplace_hint(eff.end(), id, in);  // in id order
    }
    // For a disconnected climber this stores the reduced input again, so look and hook mode carry
    // over from tick to tick.
    for (const auto& [id, in] : eff) latched_inputs[id] = in;
    return eff;
}

// Hands the presser's hold on a rope to its buddy, creating the buddy if needed. Every refusal
// returns before the first change, so a failed call leaves the world as it was.
AvatarEventKind Sim::buddy_call(std::uint8_t presser) {
    // A buddy has no buddy of its own, and id + 100 must stay a valid 8-bit id.
    if (presser > 99) return AvatarEventKind::NoRopeForBuddy;
    Avatar& p = avatars.at(presser);
    if (!p.rope_grip) return AvatarEventKind::NoRopeForBuddy;
    Rope* rope = nullptr;
    for (Rope& r : ropes) {
        if (r.id == p.rope_grip->rope) {
            rope = &r;
            break;
        }
    }
    if (rope == nullptr) return AvatarEventKind::NoRopeForBuddy;
    const auto held = rope->holders.find(presser);
    if (held == rope->holders.end()) return AvatarEventKind::NoRopeForBuddy;

    const float arc = held->second;
    const Vec3 t = physics.translation(p.body);
    const float f = p.facing;
    const float climb_dir = p.rope_grip->climb_dir;
    const auto buddy_id = static_cast<std::uint8_t>(presser + 100);
    // Inserting into a std::map leaves references to other entries valid, so p survives this call.
    if (avatars.count(buddy_id) == 0) add_avatar(buddy_id);
    Avatar& b = avatars.at(buddy_id);
    // An existing buddy lets go first; done after the hand-over below, this could undo the new
    // hold.
    b.release_all(*this, items, ropes);
    const pm::SinCos sc = pm::sincos(f);
    // The buddy lands 0.9 from the presser, against the direction (sin f, cos f): with f = 0 that
    // is z - 0.9.
    physics.set_translation(b.body, {t.x - 0.9f * sc.sin, t.y + 0.1f, t.z - 0.9f * sc.cos},
                            Activation::Wake);
    physics.set_linvel(b.body, {}, Activation::Wake);
    physics.set_angvel(b.body, {}, Activation::Wake);
    b.facing = f;
    // The buddy takes over the same arc, so the rope is held at the same place as before.
    rope->holders[buddy_id] = arc;
    if (rope->owner == presser) rope->owner = buddy_id;
    RopeGrip grip;
    grip.rope = rope->id;
    grip.climbing = false;
    grip.climb_dir = climb_dir;
    b.rope_grip = grip;
    p.rope_grip.reset();
    rope->holders.erase(presser);
    return AvatarEventKind::BuddyHolding;
}

void Sim::terrain_rescue() {
    if (!terrain) return;
    for (const auto& [id, a] : avatars) {
        const Vec3 t = physics.translation(a.body);
        const float h = terrain->height_at(t.x, t.z);
        // Sinking by up to 0.75 is tolerated. With ground at 5, a climber at 4.3 stays and one at
        // 4.2 is put at 5.2. The vertical speed is then zeroed so that it does not drive the
        // climber down again.
        if (t.y < h - 0.75f) {
            physics.set_translation(a.body, {t.x, h + 0.2f, t.z}, Activation::Wake);
            const Vec3 v = physics.linvel(a.body);
            physics.set_linvel(a.body, {v.x, 0.0f, v.z}, Activation::Wake);
        }
    }
}

void Sim::step(const std::map<std::uint8_t, TickInput>& inputs) {
    const float dt = integration.dt;
    // Effective inputs, latched for disconnected players.
    const EffectiveInputs eff = effective_inputs(inputs);
    // Buddy calls, in presser order.
    std::vector<BuddyOutcome> outcomes;
    // Iterates eff, not avatars, because buddy_call may add a climber to avatars.
    for (const auto& [id, in] : eff) {
        if (in.has(Buttons::BUDDY)) outcomes.push_back({id, buddy_call(id)});
    }
    // Climber updates, a buddy just called included (with the zero input).
    for (auto& [id, a] : avatars) {
        const auto in = eff.find(id);
        a.update(in != eff.end() ? in->second : TickInput{}, dt, *this, items, ropes, next_rope_id);
    }
    // Buddy outcomes as the pressers' events.
    for (const BuddyOutcome& o : outcomes) {
        avatars.at(o.presser).push_event(AvatarEvent::of(o.kind));
    }
    // The physics step.
    physics.step(gravity, dt);
    // Climbers pushed below the terrain come back onto it.
    terrain_rescue();
    // Climbers after the physics step.
    for (auto& [id, a] : avatars) a.post_physics(*this, items, ropes);
    // Ropes.
    for (Rope& r : ropes) r.step(dt, *this, avatars);
    // Items.
    for (Item& item : items) {
        item.clear_dropper(*this, avatars);
        // Stored before update, so the item's update can use this tick's result.
        item.pushed = item.push_test(*this, avatars);
        item.update(*this, dt);
    }
    // The tick is over.
    tick += 1;
}

}  // namespace veltrock::sim
