// Grabbing the edge a climbed rope lies over and pulling up over it. The hang follows a fixed
// 1.1 s path with the collider off and gravity off, so nothing can block it halfway.
#include <cmath>
#include <limits>

#include "sim/avatar.h"
#include "sim/numeric.h"
#include "sim/rope.h"
#include "sim/sim.h"

namespace veltrock::sim {

namespace {

constexpr float kClimbOverTime = 1.1f;    // s
constexpr float kCatchSearch = 2.4f;      // m of arc searched for a catch point
constexpr float kCatchNormalY = 0.3f;     // a catch point rests on a surface at least this level
constexpr float kCatchBelowHands = 0.4f;  // m a catch point may lie below the hands
constexpr float kLevelPiece = 0.3f;       // rise per length of an edge piece at most
constexpr float kPieceReach = 0.4f;       // m beyond a piece's reach its edge still counts
constexpr float kPieceEndMargin = 0.4f;   // m the grip keeps off the ends of a piece
constexpr float kTooClose = 0.01f;        // m^2: nearer, the catch point gives no direction
constexpr float kWallReach = 2.5f;        // m from the chest to the wall at most
constexpr float kWallBelowCatch = 0.2f;   // m below the catch point the second wall ray runs
constexpr float kTopProbeAbove = 1.0f;    // m above the catch point the top probes start
constexpr float kTopProbeDepth = 2.0f;    // m
// Distances past the wall the top is probed at, nearest the deep hang first.
constexpr float kTopProbes[] = {0.6f, 0.45f, 0.3f, 0.15f};
constexpr float kDeepLedge = 0.75f;       // m: a hang this deep walks on after the climb
constexpr float kDepthStep = 0.1f;        // m between the depth probes
constexpr float kMaxDepthProbe = 1.2f;    // m past the wall
constexpr float kDepthProbeAbove = 0.3f;  // m above the top
constexpr float kDepthProbeReach = 0.6f;  // m down from there
constexpr float kDepthShare = 0.5f;       // of the probed depth the feet go in
constexpr float kHangOut = 0.58f;         // the hanging spot's distance out from the edge
constexpr float kAboveTop = 0.12f;        // m the feet end above the top
constexpr float kClimbOutSpeed = 1.5f;    // m/s onward after a deep climb
constexpr float kOverTopStart = 0.55f;    // share of the climb at which the feet go over the top
constexpr float kOverTopShare = 0.45f;    // share of the climb going over the top and in
constexpr float kToHangShare = 0.1925f;   // share of the climb reaching the hanging spot

float smoothstep(float x) {
    return (3.0f - 2.0f * x) * (x * x);
}

// The first rope node within reach of the hands that rests on a walkable surface, searching from
// arc g along u.
std::optional<Vec3> find_catch_point(const Rope& rope, float g, float u, Vec3 hand) {
    const float seg = rope.segment;
    const float count = static_cast<float>(rope.nodes.size());
    const float total = (count - 1.0f) * seg;
    for (int step = 0;; ++step) {
        const float s = static_cast<float>(step) * (0.5f * seg);  // half a segment a step
        if (!(s <= kCatchSearch)) return std::nullopt;
        const float arc = g + u * s;
        if (arc < 0.0f || arc > total) return std::nullopt;
        const float i = std::floor(clampf(arc / seg, 0.0f, count - 1.0001f));
        const RopeNode& node = rope.nodes.at(sat_cast<std::size_t>(i));
        if (node.contact && node.normal.y > kCatchNormalY &&
            node.pos.y > hand.y - kCatchBelowHands) {
            return node.pos;
        }
    }
}

// The level edge piece nearest the catch point, when it is long enough and nearly level.
const RopeCapsule* nearest_edge_capsule(const Sim& sim, Vec3 p) {
    const RopeCapsule* best = nullptr;
    float best_dist = std::numeric_limits<float>::infinity();
    for (const RopeCapsule& cap : sim.rope_capsules) {
        const Vec3 ab = cap.b - cap.a;
        const float len = ab.length();
        if (len < 1e-6f || std::fabs(cap.b.y - cap.a.y) > kLevelPiece * len) continue;
        const float t = clampf((p - cap.a).dot(ab) / ab.length_squared(), 0.0f, 1.0f);
        const float d = (cap.a + ab * t - p).length();
        if (d < cap.reach + kPieceReach && d < best_dist) {
            best = &cap;
            best_dist = d;
        }
    }
    return best;
}

// The hang from a level edge piece: the point of the piece nearest the chest, off its ends, and
// the piece's normal pointing away from the chest.
void hang_from_piece(const RopeCapsule& piece, Vec3 c, LedgeHang& hang) {
    const float dx = piece.b.x - piece.a.x, dz = piece.b.z - piece.a.z;
    const float l = pm::sqrt(dx * dx + dz * dz);
    const float m = fmin(l / 2.0f, kPieceEndMargin) / l;
    const float t =
        clampf(((c.x - piece.a.x) * dx + (c.z - piece.a.z) * dz) / (l * l), m, 1.0f - m);
    const float qx = piece.a.x + t * dx, qz = piece.a.z + t * dz;
    Vec3 n{-dz / l, 0.0f, dx / l};
    if ((qx - c.x) * n.x + (qz - c.z) * n.z < 0.0f) n = n * -1.0f;
    const float o = piece.radius;
    hang.edge = {qx - o * n.x, piece.top_y, qz - o * n.z};
    hang.normal = n;
    hang.top = piece.top_y;
    hang.depth = o;
}

// Toward the catch point from the chest, level; along the facing when they are too close.
Vec3 toward_catch(Vec3 c, Vec3 p, float facing) {
    const Vec3 dir{p.x - c.x, 0.0f, p.z - c.z};
    if (dir.x * dir.x + dir.z * dir.z < kTooClose) {
        const pm::SinCos f = pm::sincos(facing);
        return {f.sin, 0.0f, f.cos};
    }
    return dir.normalized();
}

// Probes past a wall for the ledge's top: where the edge is met, level, looking along `dir`.
struct TopProbe {
    const Sim& sim;
    ColliderHandle collider;
    float wx, wz;
    Vec3 dir;

    // The distance down to a walkable surface `k` past the wall from height `from_y`.
    std::optional<float> walkable_below(float k, float from_y, float max_toi) const {
        const RayHit h = sim.cast_ray({wx + k * dir.x, from_y, wz + k * dir.z}, {0.0f, -1.0f, 0.0f},
                                      max_toi, Solidity::Solid, collider);
        return h.hit_count != 0 && h.normal.y >= kWalkableNormalY ? std::optional<float>(h.toi)
                                                                  : std::nullopt;
    }
};

// Where the wall toward `dir` stands: at the chest's height, else just below the catch point;
// the catch point itself without a wall in reach.
TopProbe find_wall(const Sim& sim, ColliderHandle collider, Vec3 c, Vec3 p, Vec3 dir) {
    TopProbe probe{sim, collider, p.x, p.z, dir};
    RayHit wall = sim.cast_ray(c, dir, kWallReach, Solidity::Solid, collider);
    if (wall.hit_count == 0) {
        wall = sim.cast_ray({c.x, p.y - kWallBelowCatch, c.z}, dir, kWallReach, Solidity::Solid,
                            collider);
    }
    if (wall.hit_count != 0) {
        probe.wx = c.x + wall.toi * dir.x;
        probe.wz = c.z + wall.toi * dir.z;
    }
    return probe;
}

// The hang from the top found past the wall, deep when the farthest probe finds it, else as
// deep as the top goes on; false without a walkable top.
bool hang_from_probed_top(const TopProbe& probe, Vec3 p, LedgeHang& hang) {
    const float y0 = p.y + kTopProbeAbove;
    std::optional<float> top;
    float k = 0.0f;
    for (const float at : kTopProbes) {
        if (const std::optional<float> toi = probe.walkable_below(at, y0, kTopProbeDepth)) {
            top = y0 - *toi;
            k = at;
            break;
        }
    }
    if (!top) return false;
    float depth = kDeepLedge;
    if (k != kTopProbes[0]) {
        while (k + kDepthStep <= kMaxDepthProbe &&
               probe.walkable_below(k + kDepthStep, *top + kDepthProbeAbove, kDepthProbeReach)) {
            k += kDepthStep;
        }
        depth = kDepthShare * k;
    }
    hang.edge = {probe.wx, *top, probe.wz};
    hang.normal = probe.dir;
    hang.top = *top;
    hang.depth = depth;
    return true;
}

}  // namespace

bool Avatar::grab_ledge(Rope& rope, float g, float u, Sim& sim) {
    return grab_ledge_at(hand_position(sim), rope, g, u, sim);
}

bool Avatar::grab_ledge_at(Vec3 hand, Rope& rope, float g, float u, Sim& sim) {
    PhysicsWorld& world = sim.physics;
    const std::optional<Vec3> catch_point = find_catch_point(rope, g, u, hand);
    if (!catch_point) return false;
    const Vec3 p = *catch_point;
    const Vec3 c = world.center_of_mass(body);

    LedgeHang hang;
    hang.state = LedgeState::Hanging;
    hang.start = world.translation(body);
    if (const RopeCapsule* cap = nearest_edge_capsule(sim, p)) {
        hang_from_piece(*cap, c, hang);
    } else {
        const TopProbe probe = find_wall(sim, collider, c, p, toward_catch(c, p, facing));
        if (!hang_from_probed_top(probe, p, hang)) return false;
    }

    // Let go of the rope without an event: the hands move to the edge.
    rope.holders.erase(id);
    rope_grip.reset();
    facing = pm::atan2(hang.normal.x, hang.normal.z);
    ledge = hang;
    world.set_gravity_scale(body, 0.0f, Activation::Wake);
    push_event(AvatarEventKind::LedgeGrabbed);
    return true;
}

void Avatar::update_ledge_hang(Sim& sim, UpdateContext& ctx) {
    PhysicsWorld& world = sim.physics;
    const float dt = ctx.dt;
    const Vec3 s = ledge.start, e = ledge.edge, n = ledge.normal;
    const float t = ledge.time + dt;
    if (t / kClimbOverTime >= 1.0f) {
        const bool deep = ledge.depth >= kDeepLedge;
        ledge = LedgeHang{};
        world.set_gravity_scale(body, 1.0f, Activation::Wake);
        world.set_linvel(body,
                         deep ? Vec3{kClimbOutSpeed * n.x, 0.0f, kClimbOutSpeed * n.z} : Vec3{},
                         Activation::Wake);
        push_event(AvatarEventKind::LedgeClimbed);
        return;
    }
    ledge.time = t;
    const float q = fmin((t + dt) / kClimbOverTime, 1.0f);
    const float y = ledge.top + kAboveTop;
    const float hx = e.x - kHangOut * n.x, hz = e.z - kHangOut * n.z;
    const float fx = e.x + ledge.depth * n.x, fz = e.z + ledge.depth * n.z;
    Vec3 target;
    if (q >= kOverTopStart) {
        // Over the top and in.
        const float w = smoothstep(fmin((q - kOverTopStart) / kOverTopShare, 1.0f));
        target = {hx + (fx - hx) * w, y, hz + (fz - hz) * w};
    } else {
        // To the hanging spot within 0.21 s while rising to the top in 0.605 s.
        const float wh = smoothstep(fmin(q / kToHangShare, 1.0f));
        const float wv = smoothstep(q / kOverTopStart);
        target = {s.x + (hx - s.x) * wh, s.y + (y - s.y) * wv, s.z + (hz - s.z) * wh};
    }
    world.set_linvel(body, (target - world.translation(body)) / dt, Activation::Wake);
}

}  // namespace veltrock::sim
