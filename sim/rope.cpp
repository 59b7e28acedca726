// The rope at its throw, and the small edits the climber's update makes to it: the flick of a
// held end, laying the rest of the coil at the thrower's feet, and seating the hook.
#include "sim/rope.h"

#include "sim/check.h"
#include "sim/numeric.h"
#include "sim/pmath.h"

namespace veltrock::sim {

namespace {

RopeNode free_node(Vec3 pos, Vec3 prev, Vec3 safe_pos) {
    RopeNode n;
    n.pos = pos;
    n.prev = prev;
    n.safe_pos = safe_pos;
    n.inv_mass = Rope::kNodeInvMass;
    n.radius = Rope::kNodeRadius;
    return n;
}

}  // namespace

Rope::Rope(std::uint64_t id_, std::uint64_t item_, Vec3 hand, Vec3 head, Vec3 velocity,
           std::uint8_t owner_, float length_)
    : id(id_), item(item_), length(length_), paying_out(true), owner(owner_) {
    RopeNode h;
    h.pos = head;
    h.prev = head - velocity * kTickSeconds;
    h.safe_pos = head;
    h.inv_mass = kHeadInvMass;
    h.radius = kHeadRadius;
    nodes.push_back(h);

    // At least one node besides the head, however close the hand.
    const Vec3 d = hand - head;
    std::uint64_t count = sat_cast<std::uint64_t>(pm::round(d.length() / 0.5f));
    if (count < 1) count = 1;
    const float n = static_cast<float>(count);
    nodes.reserve(count + 1);
    for (std::uint64_t i = 1; i <= count; ++i) {
        // Velocities fall off linearly along the chain: the node at the hand starts at rest.
        const float m = static_cast<float>(i) / n;
        const Vec3 pos = head + d * m;
        nodes.push_back(free_node(pos, pos - velocity * (1.0f - m) * kTickSeconds, head));
    }
    coiled = fmax(length - n * 0.5f, 0.0f);
    holders[owner] = 0.5f * n;
}

int Rope::swing_near_grip(std::uint8_t climber, Vec3 swing, float charge, Vec3 base) {
    const auto held = holders.find(climber);
    if (held == holders.end()) return 2;
    const float d = held->second;
    if (nodes.empty()) return d <= 2.5f ? 1 : 0;
    float strength = 20.0f * charge + 5.0f;
    if (d > 2.5f) strength = strength * 0.6f;
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        const float off = pm::abs(static_cast<float>(i) * segment - d);
        if (off > 2.5f) continue;
        const float w = (1.0f - off / 2.5f) * strength;
        nodes[i].prev = nodes[i].pos - (swing * w + base) * kTickSeconds;
    }
    return d <= 2.5f ? 1 : 0;
}

void Rope::drop_coil(std::uint8_t climber, Vec3 position, Vec3 facing) {
    if (!paying_out) return;
    if (nodes.empty())
        broken_invariant("Rope::drop_coil: rope %llu has no nodes",
                         static_cast<unsigned long long>(id));
    paying_out = false;
    std::uint64_t left = sat_cast<std::uint64_t>(pm::floor(coiled / segment + 0.000001f));
    coiled = 0.0f;
    if (const auto held = holders.find(climber); held != holders.end()) {
        held->second = static_cast<float>(nodes.size() - 1) * segment;
    }
    if (left == 0) return;

    const float cx = position.x + 0.45f * facing.x;
    const float cz = position.z + 0.45f * facing.z;
    const float h = position.y + 0.045f + 0.05f;
    const float theta = pm::atan2(-facing.z, -facing.x);  // from the pile's centre back
    // Lays nodes one segment apart from the newest node toward target while any remain and the
    // target is at least a segment away.
    const auto lay_toward = [&](Vec3 target) {
        while (left > 0) {
            const RopeNode& last = nodes.back();
            const Vec3 to = target - last.pos;
            const float dist = to.length();
            if (!(dist >= segment)) return;
            const Vec3 pos = last.pos + to * (segment / dist);
            nodes.push_back(free_node(pos, pos, last.pos));
            left -= 1;
        }
    };
    // A straight run to the pile's rim, then a spiral out from it, 0.1 wider per turn.
    const Vec3 start = nodes.back().pos;
    const pm::SinCos rim = pm::sincos(theta);
    const Vec3 rim_point{cx + 0.4f * rim.cos, h, cz + 0.4f * rim.sin};
    for (int j = 1; j <= 20 && left > 0; ++j) {
        const float t = static_cast<float>(j) / 20.0f;
        lay_toward(start * (1.0f - t) + rim_point * t);
    }
    for (int k = 0; left > 0; ++k) {
        const float phi = static_cast<float>(k) * 0.05f;
        if (!(phi < 400.0f)) break;
        const float r = 0.4f + phi * 0.015915494f;
        const pm::SinCos sc = pm::sincos(theta + phi);
        lay_toward({cx + r * sc.cos, h, cz + r * sc.sin});
    }
}

void Rope::anchor(Vec3 point, Vec3 direction, Vec3 target) {
    if (nodes.empty())
        broken_invariant("Rope::anchor: rope %llu has no nodes",
                         static_cast<unsigned long long>(id));
    float a = direction.x, b = direction.z;
    if (a * a + b * b < 0.000001f) {
        a = 0.0f;
        b = 1.0f;
    }
    const float len = pm::sqrt(a * a + b * b);
    anchored = 1;
    anchor_point = point;
    anchor_dir = Vec3{a, 0.0f, b} / len;
    anchor_target = target;
    nodes[0].pos = point;
    nodes[0].prev = point;
    nodes[0].inv_mass = 0.0f;
}

}  // namespace veltrock::sim
