// Holding a gripped rope: coiling, letting go, climbing, sliding, flicking, and the swing push.
#include <cmath>
#include <limits>
#include <optional>

#include "sim/avatar.h"
#include "sim/items.h"
#include "sim/numeric.h"
#include "sim/rope.h"
#include "sim/sim.h"

namespace veltrock::sim {

namespace {

constexpr float kTwoPi = 2.0f * pm::kPi;
constexpr float kBraceRayLength = 1.7f;  // brace rays from the climber's centre, in units

// fmod keeps the sign of its input, so negative results are shifted up by a full turn: -pi/2
// becomes 3pi/2.
float wrap_angle(float a) {
    a = std::fmod(a, kTwoPi);
    if (a < 0.0f) a += kTwoPi;
    return a;
}

// |a - b| folded into [0, pi].
float angle_between(float a, float b) {
    // For 0.1 and 6.2 the difference -6.1 wraps to about 0.18, the short way round across zero.
    const float d = wrap_angle(a - b);
    return d > pm::kPi ? kTwoPi - d : d;
}

// A hit beats a miss, and a tie keeps a. When both miss, the result is a miss too, so calls can be
// chained.
RayHit nearer(const RayHit& a, const RayHit& b) {
    if (!b.hit_count) return a;
    if (!a.hit_count || b.toi < a.toi) return b;
    return a;
}

// The hands on a climbed rope: where they are (`a`) and which way is up (`u`).
struct ClimbSpot {
    // Refers into the caller's list of ropes, so a spot must not outlive a change to that list.
    Rope& rope;
    float length;  // the rope's arc length
    // A working copy of this climber's entry in rope.holders. Moving through move_hands keeps both
    // in step; code that changes the holders directly must read it again.
    float a;
    // Used as a sign along the arc: positive when up is toward larger arcs. It is worked out once
    // per tick, before the hands move.
    float u;
};

// The entry must already exist, since at() throws otherwise; gripped_rope_index has checked this
// before any spot is made.
void move_hands(Avatar& av, ClimbSpot& s, float a) {
    s.a = a;
    s.rope.holders.at(av.id) = clampf(a, 0.0f, s.length);
}

// Index in `ropes` of the gripped rope while this climber still holds it.
std::optional<std::size_t> gripped_rope_index(const Avatar& av, const std::vector<Rope>& ropes) {
    // Needs rope_grip to be set. A rope that is gone and a rope that no longer lists this climber
    // both give none, and the caller then drops the grip.
    for (std::size_t i = 0; i < ropes.size(); ++i) {
        if (ropes[i].id != av.rope_grip->rope) continue;
        if (ropes[i].holders.count(av.id) == 0) return std::nullopt;
        return i;
    }
    return std::nullopt;
}

// The last pull stays in mind a little while after the rope goes slack; the climbing pose blends
// in and out over a quarter of a second.
void remember_pull_and_blend(Avatar& av, float dt) {
    if (av.rope_pull) {
        av.recent_rope_pull = av.rope_pull;
        av.recent_pull_time = 0.25f;
    } else {
        av.recent_pull_time = av.recent_pull_time - dt;
    }
    RopeGrip& g = *av.rope_grip;
    // A grip without a blend yet starts at the end that fits it, so a fresh grip doesn't play a
    // transition.
    const float blend = g.climb_blend.value_or(g.climbing ? 1.0f : 0.0f);
    g.climb_blend = clampf(g.climbing ? blend + 4.0f * dt : blend - 4.0f * dt, 0.0f, 1.0f);
}

// Whether anyone besides this climber and its buddy holds the rope.
bool held_by_other(const Avatar& av, const Rope& rope) {
    // Climber 3 has holder 103 as its buddy. The cast keeps the sum in the 8 bits of an id, so it
    // wraps past 255.
    const auto buddy = static_cast<std::uint8_t>(av.id + 100);
    bool other = false;
    for (const auto& [holder, at] : rope.holders)
        other = other || (holder != av.id && holder != buddy);
    return other;
}

// Climb input: a primary held from before the grip counts only after a release. None when a
// primary press ended this climber's pay-out instead.
std::optional<float> climb_input(Avatar& av, Sim& sim, const Avatar::UpdateContext& ctx,
                                 Rope& rope) {
    // Gives 1 for climbing or pulling, -1 for the opposite and 0 for neither or both buttons.
    // primary_released stays false until the button has been up or a new press arrives, which
    // keeps the press that made the grip from also climbing.
    RopeGrip& g = *av.rope_grip;
    float in = 0.0f;
    if (!ctx.primary_edge) {
        if (!ctx.input.has(Buttons::PRIMARY) && !ctx.input.has(Buttons::PRIMARY_PRESSED)) {
            g.primary_released = true;
            in = 0.0f;
        } else {
            in = g.primary_released ? 1.0f : 0.0f;
        }
    } else {
        if (rope.paying_out && rope.owner == av.id) {
            const pm::SinCos f = pm::sincos(av.facing);
            rope.drop_coil(av.id, sim.physics.translation(av.body), {f.sin, 0.0f, f.cos});
            // The same press is still down next tick; clearing the flag stops it from turning into
            // a pull.
            g.primary_released = false;
            av.throw_charge = 0.0f;
            av.push_event(AvatarEventKind::PayOutStopped);
            return std::nullopt;
        }
        g.primary_released = true;
        in = 1.0f;
    }
    if (ctx.input.has(Buttons::SECONDARY)) in = in - 1.0f;
    return in;
}

// Time in the air and on the ground while holding the rope.
void update_grip_timers(Avatar& av, float dt) {
    RopeGrip& g = *av.rope_grip;
    if (!av.grounded) {
        g.grip_air_time = g.grip_air_time + dt;
        g.grip_ground_time = 0.0f;
        // Sticky: landing doesn't clear it here, and later code uses it to step down to the rope's
        // end once on the ground.
        g.was_airborne = true;
    } else {
        g.grip_air_time = 0.0f;
        g.grip_ground_time = g.grip_ground_time + dt;
    }
}

// Automatic switches between holding the end and climbing.
void switch_grip_by_itself(Avatar& av, Rope& rope, float in) {
    // Goes to climbing after 0.1 s in the air, or when someone else hauls this climber up a steep
    // rope and it isn't pulling. Goes back to the end after 0.25 s on the ground, but only for
    // grips that began automatically or have been in the air.
    RopeGrip& g = *av.rope_grip;
    const float a = rope.holders.at(av.id);
    const bool other_pulls = rope.pull && rope.pull->puller != av.id;
    const bool hauled_steep = other_pulls && rope.is_hauled(av.id) && rope.steepness_at(a) > 0.9f;
    const bool own_payout = rope.paying_out && rope.owner == av.id;
    const bool to_climb =
        !g.climbing && !own_payout && ((in <= 0.0f && hauled_steep) || g.grip_air_time > 0.1f);
    // With the feet braced on a wall the climber steps down only where the rope is nearly flat, so
    // brushing the ground doesn't end a wall climb.
    const bool step_ok = g.brace > 0.5f ? rope.steepness_at(a) <= 0.35f : true;
    if (g.climbing && in <= 0.0f && !g.hands_low && g.grip_ground_time > 0.25f && !hauled_steep &&
        (g.auto_grip || g.was_airborne)) {
        if (step_ok) av.rope_step(rope);
    } else if (to_climb) {
        av.take_climbing_grip(rope, GripSwitch::ByItself, GripHands::StepUp);
    }
}

// Standing up takes a climbing grip, at the arc in reach when that is this rope.
void stand_up_on_rope(Avatar& av, Rope& rope) {
    // The arc comes from find_rope_in_reach. It is stored as the hand position first, because the
    // Stay grip then leaves the hands where they are. On a climbing grip the same button steps
    // down, if on the ground.
    if (!av.rope_grip->climbing) {
        const RopeInReach& reach = av.rope_in_reach;
        if (reach.kind == RopeReachKind::Climb && reach.rope == rope.id) {
            rope.holders.at(av.id) = reach.arc;
            av.take_climbing_grip(rope, GripSwitch::ByPlayer, GripHands::Stay);
        } else {
            av.take_climbing_grip(rope, GripSwitch::ByPlayer, GripHands::StepUp);
        }
    } else if (av.grounded) {
        av.rope_step(rope);
    }
}

// Hands up on a steep rope or in the air, low on a gentle rope on the ground. False when the
// climber stepped down to holding the end instead.
bool settle_hands(Avatar& av, const ClimbSpot& spot, float dt) {
    // hang runs from 0, hands low, to 1, hands up, and moves toward a target. hands_low is derived
    // from it at the half-way mark.
    RopeGrip& g = *av.rope_grip;
    const float s = spot.rope.steepness_at(spot.a);
    bool hysteresis = false;
    float h = 1.0f;
    float target = 1.0f;
    if (s >= 0.42f || !av.grounded || g.brace >= 0.5f) {
        if (!av.grounded) {
            if (!g.hang) g.hang = 1.0f;
            h = *g.hang;
            target = 1.0f;
        } else {
            hysteresis = true;
        }
    } else if (g.auto_grip || g.was_airborne) {
        av.rope_step(spot.rope);
        return false;
    } else {
        hysteresis = true;
    }
    if (hysteresis) {
        // Above 0.64 steepness the hands go up, below 0.42 they go low, and between them they stay
        // on the side they are on. With hang at 0.3 and steepness 0.5 the target is 0, so small
        // changes in slope don't make the hands flap.
        if (!g.hang) g.hang = s < 0.5f ? 0.0f : 1.0f;
        h = *g.hang;
        if (s > 0.64f) {
            target = 1.0f;
        } else if (s < 0.42f) {
            target = 0.0f;
        } else {
            target = h < 0.5f ? 0.0f : 1.0f;
        }
    }
    // At 1.5 per second a full change takes two thirds of a second, and hands_low flips a third of
    // a second in.
    g.hang = h + clampf(target - h, -1.5f * dt, 1.5f * dt);
    g.hands_low = *g.hang < 0.5f;
    return true;
}

// Hands low: walking along the rope, first choosing the way the camera looks.
void walk_along_rope(Avatar& av, const Avatar::UpdateContext& ctx, ClimbSpot& spot, Vec3 feet) {
    RopeGrip& g = *av.rope_grip;
    const Rope& rope = spot.rope;
    const float length = spot.length;
    // Zero means no direction chosen yet. Once set it is kept here, so turning the camera in
    // mid-walk doesn't reverse the walk.
    if (g.walk_dir == 0.0f) {
        const pm::SinCos look = pm::sincos(av.look_yaw);
        auto score = [&](float k) {
            const float want = spot.a + 3.0f * k;
            const float at = clampf(want, 0.0f, length);
            // Rules out a direction with less than 1 of rope left. From arc 0.5 going down, the
            // wanted -2.5 is clamped to 0, which is 2.5 off.
            if (std::fabs(at - want) > 2.0f) return -std::numeric_limits<float>::infinity();
            const Vec3 p = rope.point_at(at);
            const float dx = p.x - feet.x;
            const float dz = p.z - feet.z;
            const float d = pm::sqrt(dx * dx + dz * dz);
            // A point right above or below the feet has no horizontal direction, so it gets the
            // worst cosine instead of a division by almost zero.
            if (d < 0.01f) return -1.0f;
            return (dx * -look.sin + dz * -look.cos) / d;
        };
        g.walk_dir = score(1.0f) < score(-1.0f) ? -1.0f : 1.0f;
    }
    if (std::fabs(static_cast<float>(ctx.input.forward)) > 0.1f) {
        const float sign = ctx.input.forward > 0 ? 1.0f : -1.0f;
        move_hands(av, spot, clampf(spot.a + sign * g.walk_dir * 1.8f * ctx.dt, 0.0f, length));
    }
    // Looks toward the point 1.5 farther along the chosen direction, also when walking backward.
    // Within 0.2 of the feet the angle would jump about, so the old facing stays.
    const Vec3 p = rope.point_at(clampf(spot.a + 1.5f * g.walk_dir, 0.0f, length));
    if (horizontal_distance(feet, p) > 0.2f) av.facing = pm::atan2(p.x - feet.x, p.z - feet.z);
}

// Brace rays from the centre: feet braced on a wall let the hands slide down the rope.
void brace_on_wall(Avatar& av, Sim& sim, const Avatar::UpdateContext& ctx, ClimbSpot& spot) {
    RopeGrip& g = *av.rope_grip;
    const Vec3 centre = sim.physics.center_of_mass(av.body);
    Vec3 f = ctx.q.rotate({0.0f, 0.0f, 1.0f});
    f = Vec3{f.x, 0.0f, f.z};
    // A body pointing straight up or down has no horizontal heading; +z stands in so the rays keep
    // a valid direction.
    f = f.can_normalize() ? f.normalized() : Vec3{0.0f, 0.0f, 1.0f};
    const ColliderHandle self = av.collider;
    const RayHit down =
        sim.cast_ray(centre, {0.0f, -1.0f, 0.0f}, kBraceRayLength, Solidity::Solid, self);
    // Four rays fan out from straight down to straight ahead, this one about 22 degrees off
    // vertical and the next one 45, so a wall is found at several leg angles.
    const RayHit slant = sim.cast_ray(centre, Vec3{0.4f * f.x, -1.0f, 0.4f * f.z}.normalized(),
                                      kBraceRayLength, Solidity::Solid, self);
    const RayHit diag = sim.cast_ray(centre, Vec3{f.x, -1.0f, f.z}.normalized(), kBraceRayLength,
                                     Solidity::Solid, self);
    const RayHit ahead = sim.cast_ray(centre, f, kBraceRayLength, Solidity::Solid, self);
    const RayHit first = nearer(nearer(down, slant), diag);
    // When nothing is hit this is the forward ray's miss, and the hit test below then fails.
    const RayHit wall =
        (first.hit_count && (!ahead.hit_count || first.toi <= ahead.toi)) ? first : ahead;

    // Leaves out near-level ground and strong overhangs, and the heading must point into the
    // surface. A flat floor gives a dot product of 0 and doesn't brace.
    const bool braced = wall.hit_count && -0.3f < wall.normal.y && wall.normal.y < 0.95f &&
                        f.dot(wall.normal) < -0.15f;
    const float old_brace = g.brace;
    g.brace = clampf(braced ? g.brace + 6.0f * ctx.dt : g.brace - 6.0f * ctx.dt, 0.0f, 1.0f);
    // A full brace, reached in a sixth of a second, slides the hands 0.75 down the rope. Losing
    // the brace makes the difference negative and brings them back up.
    const float d = 0.75f * (g.brace - old_brace);
    if (d != 0.0f) move_hands(av, spot, clampf(spot.a - d * spot.u, 0.0f, spot.length));
}

// The ledge at the top, then climbing and sliding; true when the climber took hold of a ledge.
bool climb_or_slide(Avatar& av, Sim& sim, const Avatar::UpdateContext& ctx, ClimbSpot& spot,
                    float in) {
    RopeGrip& g = *av.rope_grip;
    Rope& rope = spot.rope;
    const float u = spot.u;
    // A climber rising in the air keeps a short lift time.
    const Vec3 v = sim.physics.linvel(av.body);
    // Rising faster than 0.3 in the air refills the time to 0.4 s; otherwise it runs down to zero.
    g.lift_time = (v.y > 0.3f && !av.grounded) ? 0.4f : fmax(g.lift_time - ctx.dt, 0.0f);
    const bool other_pull = rope.pull && rope.pull->puller != av.id;

    if ((g.lift_time > 0.0f && in <= 0.1f) || (g.lift_time <= 0.0f && in <= 0.1f && other_pull)) {
        // Without climb input a ledge is tried when another climber pulls, or when the rope stops
        // rising just above the hands. While it still rises and nobody else pulls, there is no top
        // to take hold of yet.
        if (!(!other_pull && rope.rises_ahead(spot.a, u, spot.a + 0.05f * u))) {
            if (av.grab_ledge(rope, spot.a, u, sim)) return true;
        }
    }

    if (in > 0.1f) {
        // Standing on the ground the hands run up the rope at 3 per second. Off the ground or
        // hauled, the climber moves at 1.4, or 1.82 with run.
        if (!rope.is_hauled(av.id) && av.grounded) {
            move_hands(av, spot, clampf(spot.a + 3.0f * u * ctx.dt, 0.0f, spot.length));
        } else {
            float speed = 1.4f * u;
            if (ctx.input.has(Buttons::RUN)) speed = speed * 1.3f;
            const float a2 = spot.a + speed * ctx.dt;
            // Climbing stops where the rope no longer rises, or 1.2 short of an anchored end at
            // arc 0. There a ledge is tried; if that fails the hands stay put for this tick.
            if ((a2 < 1.2f && u < 0.0f && rope.anchored != 0) || !rope.rises_ahead(spot.a, u, a2)) {
                if (av.grab_ledge(rope, spot.a, u, sim)) return true;
            } else {
                move_hands(av, spot, clampf(a2, 0.0f, spot.length));
            }
        }
    } else if (in < -0.1f) {
        move_hands(av, spot, clampf(spot.a - 2.6f * u * ctx.dt, 0.0f, spot.length));
        if (av.grounded) {
            av.rope_step(rope);
            // rope_step may move the hands in the holders, so the working copy is read again for
            // the facing that follows.
            spot.a = rope.holders.at(av.id);
        }
    }
    return false;
}

// Face the rope or turn the back to it, following the camera with some hysteresis.
void face_climbed_rope(Avatar& av, const ClimbSpot& spot, Vec3 feet) {
    const Rope& rope = spot.rope;
    const float a = spot.a;
    const Vec3 p = rope.point_at(clampf(a + 1.5f * spot.u, 0.0f, spot.length));
    // A facing of 0 is +z while a camera yaw of 0 looks along -z, hence the half turn.
    const float look = wrap_angle(av.look_yaw + pm::kPi);
    // A rope hanging nearly straight gives no useful direction. If it lies against a steep surface
    // the climber faces into that surface, otherwise it follows the camera.
    if (horizontal_distance(feet, p) <= 0.35f) {
        const RopeNode& node = rope.nodes[rope.segment_at(a).index];
        if (node.contact && std::fabs(node.normal.y) < 0.5f) {
            av.facing = pm::atan2(-node.normal.x, -node.normal.z);
        } else {
            av.facing = look;
        }
    } else {
        const float b = pm::atan2(p.x - feet.x, p.z - feet.z);
        if (av.rope_grip->brace > 0.5f) {
            av.facing = b;
        } else {
            const float facing = av.facing;
            const bool b_near = angle_between(b, facing) <= pm::kPi * 0.5f;
            const float c_near = b_near ? b : b + pm::kPi;
            const float c_far = b_near ? b + pm::kPi : b;
            // Both candidates are half a turn apart, so the 0.6 rad advantage means the camera
            // must be about 107 degrees away from the present side before the climber turns round.
            const bool far = angle_between(c_far, look) < angle_between(c_near, look) - 0.6f;
            av.facing = wrap_angle(far ? c_far : c_near);
        }
    }
}

}  // namespace

void Avatar::coil_rope(std::vector<Rope>& ropes, std::vector<Item>& items, std::size_t index) {
    // Read before the erase, which destroys the rope and shifts later ones down. References into
    // ropes from this index on are invalid afterwards, so update_gripped_rope returns right after
    // this call.
    const std::uint64_t item = ropes[index].item;
    ropes.erase(ropes.begin() + static_cast<std::ptrdiff_t>(index));
    Item& it = items.at(item);
    it.rope.reset();
    it.held = true;
    it.holder = id;
    held_item = item;
    rope_grip.reset();
    push_event(AvatarEventKind::RopeCoiled);
}

// Needs rope_grip to be set. Coiling and letting go come first and end the update; then the input,
// the timers and the automatic and manual switches settle the kind of grip, and only then does the
// tick go to hold_rope_end or climb_rope.
bool Avatar::update_gripped_rope(Sim& sim, UpdateContext& ctx) {
    const TickInput& input = ctx.input;
    const std::optional<std::size_t> index = gripped_rope_index(*this, ctx.ropes);
    if (!index) {
        rope_grip.reset();
        return false;
    }
    Rope& rope = ctx.ropes[*index];
    remember_pull_and_blend(*this, ctx.dt);

    if (input.has(Buttons::USE)) {
        if (!held_by_other(*this, rope)) {
            coil_rope(ctx.ropes, ctx.items, *index);
            return false;
        }
        // A refused coil doesn't end the update; the rest of the input still counts this tick.
        push_event(AvatarEventKind::RopeHeldByOther);
    }
    // Jumping while standing with the end in the hands keeps the grip.
    if (input.has(Buttons::DROP) ||
        (input.has(Buttons::JUMP) && !(!rope_grip->climbing && grounded))) {
        let_go_rope(ctx.ropes, LetGoEvent::Announce);
        return false;
    }

    const std::optional<float> in = climb_input(*this, sim, ctx, rope);
    if (!in) return false;
    pulling = *in > 0.0f;
    update_grip_timers(*this, ctx.dt);
    switch_grip_by_itself(*this, rope, *in);
    if (input.has(Buttons::STAND_UP)) stand_up_on_rope(*this, rope);

    if (!rope_grip->climbing) return hold_rope_end(sim, ctx, rope, *in);
    return climb_rope(sim, ctx, rope, *in);
}

bool Avatar::hold_rope_end(Sim& sim, UpdateContext& ctx, Rope& rope, float in) {
    const TickInput& input = ctx.input;
    rope_grip->hands_low = false;
    pull_blocked = PullBlock::None;
    // Winding up a flick.
    if (input.has(Buttons::THROW) && (throw_charge > 0.0f || ctx.throw_edge)) {
        throw_charge = fmin(throw_charge + ctx.dt, 1.1f);
        return false;
    }
    if (!input.has(Buttons::THROW) && throw_charge > 0.0f) {
        // Share of the full 1.1 s charge: half a second gives about 0.45.
        const float k = throw_charge / 1.1f;
        throw_charge = 0.0f;
        const Vec3 dir = throw_direction(look_yaw, look_pitch);
        const Vec3 v = sim.physics.linvel(body);
        const int r = rope.swing_near_grip(id, dir, k, {v.x, 0.0f, v.z});
        facing = look_yaw + pm::kPi;
        // A result of 2 keeps the grip and reports nothing; the others are sent with the event and
        // the rope leaves the hands. Letting go is silent as the flick has been announced.
        if (r != 2) {
            push_event(AvatarEvent::rope_flicked(static_cast<std::uint8_t>(r)));
            let_go_rope(ctx.ropes, LetGoEvent::Silent);
        }
        return false;
    }
    if (in != 0.0f && grounded) return pull_along(rope, input, ctx.dt, in, sim);
    return false;
}

bool Avatar::climb_rope(Sim& sim, UpdateContext& ctx, Rope& rope, float in) {
    // Tipped over.
    if (!rope_grip->hands_low && up.y < 0.5f) {
        let_go_rope(ctx.ropes, LetGoEvent::Announce);
        return false;
    }
    const float a = rope.holders.at(id);
    ClimbSpot spot{rope, rope.arc_length(), a, rope.up_direction(a)};
    // False means the grip is now on the end, so no climbing may follow this tick.
    if (!settle_hands(*this, spot, ctx.dt)) return false;
    const Vec3 feet = sim.physics.translation(body);
    if (rope_grip->hands_low) {
        walk_along_rope(*this, ctx, spot, feet);
        return true;
    }
    // The brace moves the hands first, and climbing and facing then work from the new position
    // through the same spot.
    brace_on_wall(*this, sim, ctx, spot);
    if (climb_or_slide(*this, sim, ctx, spot, in)) return true;
    face_climbed_rope(*this, spot, feet);
    return true;
}

// Pushes a climber hanging in the air with the hands up. The length test comes first, so the
// division below can't be by zero.
void Avatar::swing_push(Sim& sim, const UpdateContext& ctx) {
    if (ctx.move_len < 0.1f || !rope_grip || !rope_grip->climbing || grounded ||
        rope_grip->hands_low) {
        return;
    }
    PhysicsWorld& world = sim.physics;
    const float dx = ctx.mx / ctx.move_len;
    const float dz = ctx.mz / ctx.move_len;
    const Vec3 v = world.linvel(body);
    // Only the speed along the push is limited, so a climber swinging fast one way can still brake
    // or steer sideways. Scaling by mass gives the same acceleration of 7 for any body.
    if (dx * v.x + dz * v.z <= 9.0f) {
        const float m = world.mass(body);
        world.add_force(body, Vec3{dx, 0.0f, dz} * (7.0f * m), Activation::Wake);
    }
}

}  // namespace veltrock::sim
