// The grappling hook: a seated head holds until the rope is pulled past the seat, rises above it
// or a climber grips close to it; a free head seats when it catches on a lip it touched, when
// it lies on a top and the rope leaves it over an edge, or when the rope is drawn sideways along
// an edge close to it.
#include "sim/numeric.h"
#include "sim/pmath.h"
#include "sim/rope.h"
#include "sim/sim.h"
#include "sim/terrain.h"

namespace veltrock::sim {

namespace {

constexpr Vec3 kDown{0.0f, -1.0f, 0.0f};
constexpr float kDropAhead = 0.8f;          // m ahead of the head a drop is looked for
constexpr float kDropProbeHeight = 0.3f;    // m above the head
constexpr float kDropProbeDepth = 1.2f;     // m down from there
constexpr float kDropDepth = 0.9f;          // m: a drop is deeper than this
constexpr float kNearGrip = 1.0f;           // m of arc: a grip this close to the head frees it
constexpr float kSeatCheckArc = 2.0f;       // m of arc from the head the pull is read at
constexpr float kPastSeat = 1.0f;           // m the rope is pulled past the seat to free it
constexpr float kAboveSeat = 1.0f;          // m the rope rises above the seat to free it
constexpr float kSeatSlide = 0.03f;         // m per tick the seated head slides to its target
constexpr float kSteepWallNormalY = 0.5f;   // a touched wall's normal y stays below this
constexpr float kRopeAboveHead = 0.2f;      // m the rope rises above the head at a wall touch
constexpr float kLipCatchTime = 0.4f;       // s after a wall touch the lip can still catch
constexpr float kLipCatchDrop = 0.5f;       // m the rope may run below the head for a catch
constexpr float kLipInset = 0.35f;          // m inside the wall the lip's top is looked for
constexpr float kLipAbove = 0.5f;           // m above the head
constexpr float kLipProbeDepth = 1.6f;      // m down from there
constexpr float kSeatBelowTop = 0.16f;      // m the seat sits below the lip's top
constexpr float kTopNormalY = 0.8f;         // a top's normal y is above this
constexpr float kTopProbeMargin = 0.3f;     // m below the head's radius a top is looked for
constexpr float kMinRopeLeave = 0.000001f;  // m^2: the rope leaves the head horizontally
constexpr float kOverEdgeDrop = 0.2f;       // m the rope drops below the head over an edge
constexpr float kLevelLeave = 0.05f;        // m the rope rises at most over a drop ahead
constexpr float kEdgeHeadNormalY = 0.6f;    // a head resting by an edge: normal y above this
constexpr float kEdgeHeight = 0.6f;         // m between head and edge at most
constexpr float kMaxEdgeSlope = 0.5f;       // rise per length of a level edge
constexpr float kMinEdgeLength = 0.3f;      // m
constexpr float kEdgeReach = 0.6f;          // m from the head to the edge at most
constexpr float kEdgeOffHead = 0.05f;       // m: nearer, the rope's direction stands for it
constexpr float kSidewaysAngle = 0.8f;      // rad between the edge and the head's side

// Inside a collider of the level geometry, the terrain's included.
bool inside_level(const Sim& sim, Vec3 p) {
    const std::optional<PointProjection> proj =
        sim.physics.project_point(p, 0.001f, Solidity::Solid, QueryFilter::only_group(Group::kG1));
    return proj && proj->is_inside;
}

// A seated head holds, sliding toward its target, until a grip near it, a pull past the seat or
// a rope rising above it frees it.
void hold_seat(Rope& rope, bool near) {
    RopeNode& head = rope.nodes[0];
    const Vec3 h = head.pos;
    const Vec3 p = rope.point_at(kSeatCheckArc);
    const float past_seat = (p.x - h.x) * rope.anchor_dir.x + (p.z - h.z) * rope.anchor_dir.z;
    if (near || past_seat > kPastSeat || p.y > h.y + kAboveSeat) {
        rope.anchored = 0;
        head.inv_mass = Rope::kHeadInvMass;
        return;
    }
    const Vec3 to = rope.anchor_target - rope.anchor_point;
    const float dist = to.length();
    rope.anchor_point =
        dist <= kSeatSlide ? rope.anchor_target : rope.anchor_point + to * (kSeatSlide / dist);
    head.pos = rope.anchor_point;
    head.prev = rope.anchor_point;
    head.contact = true;
    head.normal = {0.0f, 1.0f, 0.0f};
}

// Catch on the lip of the touched wall: a flat top just inside it, a little above the head.
void catch_on_lip(Rope& rope, const Sim& sim) {
    const Vec3 h = rope.nodes[0].pos;
    const WallTouch w = *rope.wall_touch;
    const Vec3 q{w.x - kLipInset * w.normal.x, h.y + kLipAbove, w.z - kLipInset * w.normal.z};
    if (sim.terrain && sim.terrain->height_at(q.x, q.z) > q.y) return;
    if (inside_level(sim, q)) return;
    const RayHit top = sim.cast_ray_static(q, kDown, kLipProbeDepth, Solidity::Solid);
    if (top.hit_count && top.normal.y >= kWalkableNormalY) {
        // Never above the head.
        const Vec3 seat{w.x, fmin(h.y, q.y - top.toi - kSeatBelowTop), w.z};
        rope.wall_touch.reset();
        rope.anchor(seat, {w.normal.x, 0.0f, w.normal.z}, seat);
    }
}

// The head lies on a top and the rope leaves it over an edge: it seats. Whether the hook's step
// ends here: seated, or not on a top after all.
bool seat_on_top(Rope& rope, const Sim& sim) {
    const RopeNode& head = rope.nodes[0];
    const Vec3 h = head.pos;
    const Vec3 n1 = rope.nodes[1].pos;
    const Vec3 d{n1.x - h.x, 0.0f, n1.z - h.z};
    if (!head.contact) {
        const RayHit below =
            sim.cast_ray_static(h, kDown, head.radius + kTopProbeMargin, Solidity::Solid);
        if (!(below.hit_count && below.normal.y > kTopNormalY)) return true;
    }
    if (d.length_squared() > kMinRopeLeave &&
        (n1.y < h.y - kOverEdgeDrop || (n1.y < h.y + kLevelLeave && sim.drop_ahead(h, d)))) {
        rope.anchor(h, -d, h);
        return true;
    }
    return false;
}

// The taut rope drawn sideways along an edge close to a resting head.
void seat_along_edge(Rope& rope) {
    const RopeNode& head = rope.nodes[0];
    if (!(rope.head_bend && head.normal.y > kEdgeHeadNormalY && head.contact)) return;
    const Vec3 h = head.pos;
    const Vec3 n1 = rope.nodes[1].pos;
    const Vec3 d{n1.x - h.x, 0.0f, n1.z - h.z};
    const auto [e1, e2] = *rope.head_bend;
    const float a = horizontal_distance(e1, e2);
    const float off = horizontal_distance(h, e1);
    if (!(kMaxEdgeSlope * a > pm::abs(e2.y - e1.y) && pm::abs(e1.y - h.y) < kEdgeHeight &&
          a > kMinEdgeLength && off < kEdgeReach)) {
        return;
    }
    const Vec3 u =
        off > kEdgeOffHead ? Vec3{e1.x - h.x, 0.0f, e1.z - h.z} / off : d.normalized_or_zero();
    const Vec3 edge = Vec3{e2.x - e1.x, 0.0f, e2.z - e1.z} / a;
    if (pm::acos(clampf(edge.dot(u), -1.0f, 1.0f)) > kSidewaysAngle) {
        rope.anchor(h, {-(e2.x - e1.x), 0.0f, -(e2.z - e1.z)}, h);
    }
}

}  // namespace

bool Sim::drop_ahead(Vec3 p, Vec3 d) const {
    const float len = d.length();
    const Vec3 q{p.x + kDropAhead * d.x / len, p.y + kDropProbeHeight,
                 p.z + kDropAhead * d.z / len};
    if (terrain && q.y < terrain->height_at(q.x, q.z)) return false;
    if (inside_level(*this, q)) return false;
    const RayHit hit = cast_ray_static(q, kDown, kDropProbeDepth, Solidity::Solid);
    return !hit.hit_count || hit.toi > kDropDepth;
}

void Rope::update_hook(const Sim& sim) {
    bool near = false;
    for (const auto& [climber, arc] : holders) near = near || arc < kNearGrip;
    if (anchored == 1) {
        hold_seat(*this, near);
        return;
    }
    if (paying_out || near || nodes.size() < 3) return;

    // A touch of a steep wall with the head hanging below the rope.
    const RopeNode& head = nodes[0];
    const Vec3 h = head.pos;
    const Vec3 n1 = nodes[1].pos;
    if (head.contact && pm::abs(head.normal.y) < kSteepWallNormalY && n1.y > h.y + kRopeAboveHead) {
        wall_touch = WallTouch{head.normal, h.x, h.z, age};
    }
    if (wall_touch && age - wall_touch->at < kLipCatchTime && n1.y > h.y - kLipCatchDrop) {
        catch_on_lip(*this, sim);
        return;
    }
    if (head.normal.y > kTopNormalY && seat_on_top(*this, sim)) return;
    seat_along_edge(*this);
}

}  // namespace veltrock::sim
