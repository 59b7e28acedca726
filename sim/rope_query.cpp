// Read-only rope queries along the arc: points between nodes, the rope's incline and the rising
// tests that tell a rope to climb from one to take by its end. The views call point_at between
// ticks.
#include "sim/check.h"
#include "sim/numeric.h"
#include "sim/rope.h"

namespace veltrock::sim {

namespace {

// The node index below arc position t, held within the chain.
std::size_t node_below(const Rope& rope, float t) {
    const float last = static_cast<float>(rope.nodes.size()) - 1.0001f;
    return static_cast<std::size_t>(pm::floor(clampf(t / rope.segment, 0.0f, last)));
}

}  // namespace

float Rope::arc_length() const {
    return static_cast<float>(nodes.size() - 1) * segment;
}

Vec3 Rope::point_at(float s) const {
    if (nodes.size() < 2)
        broken_invariant("rope %llu has fewer than 2 nodes", static_cast<unsigned long long>(id));
    // The upper bound keeps i + 1 a valid index.
    const float u = clampf(s / segment, 0.0f, static_cast<float>(nodes.size()) - 1.0001f);
    const float fi = pm::floor(u);
    const float f = u - fi;
    const auto i = static_cast<std::size_t>(fi);
    return nodes[i].pos * (1.0f - f) + nodes[i + 1].pos * f;
}

RopeSegmentAt Rope::segment_at(float s) const {
    if (nodes.size() < 2)
        broken_invariant("rope %llu has fewer than 2 nodes", static_cast<unsigned long long>(id));
    const float u = clampf(s / segment, 0.0f, static_cast<float>(nodes.size()) - 1.0001f);
    const float fi = pm::floor(u);
    return {static_cast<std::uint64_t>(fi), u - fi};
}

float Rope::up_direction(float s) const {
    const float length = arc_length();
    const Vec3 a = point_at(fmax(s - 3.0f, 0.0f));
    const Vec3 b = point_at(fmin(s + 3.0f, length));
    return b.y >= a.y ? 1.0f : -1.0f;  // an undecidable comparison counts as falling
}

float Rope::steepness_at(float s) const {
    const float length = arc_length();
    const auto on_rope = [length](float t) { return clampf(t, 0.0f, length); };
    // One side: the chord from 1.5 to 4 away, unusable when the clamp leaves it under 0.5.
    struct Side {
        bool usable = false;
        float value = 0.0f;
    };
    const auto side = [&](float far_arc, float near_arc) {
        Side out;
        if (pm::abs(near_arc - far_arc) < 0.5f) return out;
        out.usable = true;
        const Vec3 p = point_at(far_arc);
        const Vec3 q = point_at(near_arc);
        const float chord = (p - q).length();
        if (chord > 0.1f) out.value = fmax((p.y - q.y) / chord, 0.0f);
        return out;
    };
    const Side low = side(on_rope(s - 4.0f), on_rope(s - 1.5f));
    const Side high = side(on_rope(s + 4.0f), on_rope(s + 1.5f));
    if (!low.usable) return high.usable ? high.value : 0.0f;
    if (!high.usable) return low.value;
    return fmax(low.value, high.value);
}

bool Rope::top_ahead(float s) const {
    const float length = arc_length();
    const float dir =
        point_at(fmax(s - 3.0f, 0.0f)).y > point_at(fmin(s + 3.0f, length)).y ? -1.0f : 1.0f;
    const float y0 = point_at(s).y;
    std::optional<Vec3> found;
    for (int k = 0; k <= 28; ++k) {  // m = 1, 1.5, ..., 15
        const float m = 1.0f + 0.5f * static_cast<float>(k);
        const float t = s + dir * m;
        if (t < 0.0f || t > length) break;
        const RopeNode& node = nodes[node_below(*this, t)];
        if (node.contact && node.normal.y > 0.3f && node.pos.y > y0 + 1.0f) {
            found = node.pos;
            break;
        }
        const Vec3 q = point_at(t);
        if (q.y > y0 + 1.0f && (!found || q.y > found->y)) found = q;
    }
    if (!found) return false;
    const Vec3 p0 = point_at(s);
    return found->y - y0 > 0.707f * (*found - p0).length();
}

bool Rope::rises_ahead(float s, float dir, float s2) const {
    const float length = arc_length();
    const Vec3 p1 = point_at(clampf(s + 0.5f * dir, 0.0f, length));
    const Vec3 p2 = point_at(clampf(s + 3.0f * dir, 0.0f, length));
    if (top_ahead(s2)) return true;
    return p2.y - p1.y > 0.25f * (p2 - p1).length();
}

}  // namespace veltrock::sim
