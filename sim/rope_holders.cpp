// Coupling a rope with what holds it, once per tick: between every two neighbouring grips the
// rope hangs slack or is taut. A taut span is laid along the path between the two hands, bent
// over what lies between them; it moves the nodes between the grips onto that path, exchanges
// velocity and stretch between its ends, and tells each climber end how hard it is loaded and
// which way the rope leaves its hand.
#include <algorithm>
#include <vector>

#include "sim/avatar.h"
#include "sim/numeric.h"
#include "sim/pmath.h"
#include "sim/rope.h"
#include "sim/sim.h"

namespace veltrock::sim {

namespace {

using Grip = Rope::RopeGrip;
using GripKind = Rope::GripKind;

constexpr float kTickOfGravity = 0.4166667f;  // one tick of gravity, in units per second
static_assert(kTickOfGravity == kGravity * kTickSeconds);
constexpr float kMaxPositionChange = 0.12f;

thread_local bool t_slack_span_shortcut = true;

// The nodes strictly inside a span's arc range, [first, last] (empty when first > last), as the
// span's path visits them.
struct SpanNodes {
    std::size_t first = 0, last = 0;
};

SpanNodes span_nodes(const Rope& rope, float arc_a, float arc_b) {
    const float last = static_cast<float>(rope.nodes.size()) - 1.0001f;
    return {static_cast<std::size_t>(pm::floor(clampf(arc_a / rope.segment, 0.0f, last))) + 1,
            static_cast<std::size_t>(pm::floor(clampf(arc_b / rope.segment, 0.0f, last)))};
}

// More than the length of span_path's path between the grips. That path runs through points
// of the line from point_a through the span's nodes to point_b, in their order, so in exact
// arithmetic it is no longer than that line; the margin covers the rounding of both many
// times over. Not finite where a point is not.
float span_path_bound(const Rope& rope, float arc_a, float arc_b, Vec3 point_a, Vec3 point_b) {
    const auto [first, last] = span_nodes(rope, arc_a, arc_b);
    const auto largest = [](Vec3 v) {
        return fmax(pm::abs(v.x), fmax(pm::abs(v.y), pm::abs(v.z)));
    };
    float line = 0.0f;
    float size = fmax(largest(point_a), largest(point_b));
    float points = 2.0f;
    Vec3 at = point_a;
    for (std::size_t k = first; k <= last; ++k) {
        const Vec3 p = rope.nodes[k].pos;
        if (!p.is_finite()) return kInf;
        line += (p - at).length();
        size = fmax(size, largest(p));
        points += 1.0f;
        at = p;
    }
    line += (point_b - at).length();
    return line + line * (1e-4f + points * 2.5e-7f) + points * size * 2e-6f + 1e-3f;
}

float path_length(const std::vector<Vec3>& path) {
    float l = 0.0f;
    for (std::size_t i = 0; i + 1 < path.size(); ++i) l += (path[i + 1] - path[i]).length();
    return l;
}

// Stable, by arc position.
void sort_by_arc(std::vector<Grip>& grips) {
    const auto lower = [](const Grip& x, const Grip& y) { return x.arc < y.arc; };
    if (grips.size() > 20) {
        std::stable_sort(grips.begin(), grips.end(), lower);
        return;
    }
    for (std::size_t i = 1; i < grips.size(); ++i) {
        for (std::size_t j = i; j > 0 && lower(grips[j], grips[j - 1]); --j) {
            std::swap(grips[j], grips[j - 1]);
        }
    }
}

// The axis parameter of the point of the capsule's axis line nearest p.
float axis_parameter(const RopeCapsule& cap, Vec3 p) {
    const Vec3 ab = cap.b - cap.a;
    return (p - cap.a).dot(ab) / ab.length_squared();
}

// A hook seated on a branch: the rope leaves it around the branch rather than through it.
void wrap_hook_around_branch(const Sim& sim, std::vector<Vec3>& path) {
    const Vec3 hook = path.front();
    // A capsule whose axis passes within its reach + 0.6 has its bounds within 0.6 of the
    // hook, so the grid finds every candidate; the lowest index wins as in list order.
    const Vec3 grow{0.65f, 0.65f, 0.65f};
    std::vector<std::uint32_t> near;
    sim.capsules_near(hook - grow, hook + grow, near);
    for (const std::uint32_t index : near) {
        const RopeCapsule& cap = sim.rope_capsules[index];
        const float t = axis_parameter(cap, hook);
        if (!(0.0f < t && t < 1.0f)) continue;
        const Vec3 x = cap.a + (cap.b - cap.a) * t;
        if (!((hook - x).length() < cap.reach + 0.6f)) continue;
        const auto hugs = [&](Vec3 p) {
            const float u = axis_parameter(cap, p);
            return 0.0f < u && u < 1.0f &&
                   (p - (cap.a + (cap.b - cap.a) * u)).length() < cap.reach + 0.3f;
        };
        std::vector<Vec3> wrapped{hook, x};
        for (std::size_t i = 1; i + 1 < path.size(); ++i) {
            if (!hugs(path[i])) wrapped.push_back(path[i]);
        }
        wrapped.push_back(path.back());
        path = std::move(wrapped);
        return;
    }
}

// The horizontal unit direction from `from` toward `to`; zero when they stand on one vertical.
Vec3 horizontal_direction(Vec3 from, Vec3 to) {
    const Vec3 d{to.x - from.x, 0.0f, to.z - from.z};
    const float sq = d.x * d.x + d.z * d.z;
    if (!(sq > 0.000001f)) return {};
    return d / pm::sqrt(sq);
}

bool head_rests(const RopeNode& head) {
    return head.contact && head.normal.y >= 0.5f;
}

// The grips: climbers, then the head as a pseudo-holder at arc 0.
std::vector<Grip> collect_grips(const Sim& sim, const Rope& rope,
                                const std::map<std::uint8_t, Avatar>& avatars) {
    const PhysicsWorld& world = sim.physics;
    std::vector<Grip> grips;
    bool near_head = false;
    for (const auto& [climber, arc] : rope.holders) {
        near_head = near_head || arc < 1.0f;
        if (rope.paying_out && climber == rope.owner) continue;  // the pay-out places that end
        const auto it = avatars.find(climber);
        if (it == avatars.end()) continue;
        const Avatar& a = it->second;
        Grip g;
        g.kind = GripKind::Climber;
        g.climber = climber;
        g.arc = arc;
        g.point = a.hand_position(sim);
        g.velocity = world.linvel(a.body);
        if (!a.grounded && world.gravity_scale(a.body) > 0.0f) g.velocity.y -= kTickOfGravity;
        g.inv_mass = 1.0f / world.mass(a.body);  // infinity without mass
        grips.push_back(g);
    }
    const RopeNode& head = rope.nodes[0];
    if (rope.anchored == 1) {
        Grip g;
        g.kind = GripKind::SeatedHook;
        g.point = head.pos;
        grips.push_back(g);
    } else if (!near_head && !rope.paying_out) {
        Grip g;
        g.kind = GripKind::FreeHead;
        g.point = head.pos;
        g.velocity = (head.pos - head.prev) / kTickSeconds;
        if (!head_rests(head)) g.velocity.y -= kTickOfGravity;
        g.inv_mass = Grip::kFreeHeadInvMass;
        grips.push_back(g);
    }
    return grips;
}

// A climber hanging in the air on a climbing grip.
bool hangs(const Grip& g, const std::map<std::uint8_t, Avatar>& avatars) {
    if (g.kind != GripKind::Climber) return false;
    const Avatar& c = avatars.at(g.climber);
    return !c.grounded && c.rope_grip && c.rope_grip->climbing && !c.rope_grip->hands_low;
}

// Where a taut span from the free head first bends, and the next point more than 1 beyond it.
std::pair<Vec3, Vec3> head_bend_of(const std::vector<Vec3>& path) {
    const Vec3 bend = path[1];
    Vec3 next = path.back();
    for (std::size_t k = 2; k < path.size(); ++k) {
        if ((path[k] - bend).length() > 1.0f) {
            next = path[k];
            break;
        }
    }
    return {bend, next};
}

// Applies the spans' changes, at most 0.12 of movement per tick so that a large stretch cannot
// throw anyone.
void apply_grip_changes(PhysicsWorld& world, const std::vector<Grip>& grips, RopeNode& head,
                        const std::map<std::uint8_t, Avatar>& avatars) {
    for (const Grip& g : grips) {
        if (g.inv_mass == 0.0f) continue;
        Vec3 dp = g.position_change;
        const float len = dp.length();
        if (len > kMaxPositionChange) dp = dp * (kMaxPositionChange / len);
        const Vec3 dv = g.velocity_change;
        if (g.kind == GripKind::Climber) {
            const BodyHandle body = avatars.at(g.climber).body;
            if (world.body_type(body) == BodyType::Fixed) continue;
            if (dv.length_squared() > 1e-12f)
                world.set_linvel(body, world.linvel(body) + dv, Activation::Wake);
            if (dp.length_squared() > 1e-12f) {
                world.set_translation(body, world.translation(body) + dp, Activation::Wake);
            }
        } else if (g.kind == GripKind::FreeHead) {
            head.prev -= dv * kTickSeconds;
            head.pos += dp;
            head.prev += dp;
        }
    }
}

}  // namespace

bool climber_stands_firm(const Avatar& climber) {
    return climber.grounded &&
           (climber.pulling || !climber.rope_grip || !climber.rope_grip->climbing);
}

bool grip_stands_firm(const Grip& g, const std::map<std::uint8_t, Avatar>& avatars) {
    return g.kind == GripKind::Climber && g.inv_mass > 0.0f &&
           climber_stands_firm(avatars.at(g.climber));
}

std::vector<Vec3> Rope::span_path(const Sim& sim, float arc_a, float arc_b, Vec3 point_a,
                                  Vec3 point_b) const {
    std::vector<Vec3> path{point_a};
    Vec3 c = point_a;
    const auto visible = [&](Vec3 p) {
        const Vec3 d = p - c;
        const float len = d.length();
        if (len < 0.08f) return true;
        return !sim.ray_toi(c, d / len, len - 0.04f, Solidity::Solid).found;
    };
    Vec3 q = point_a;  // the previous candidate
    const auto visit = [&](Vec3 p) {
        if (p == q) return;
        if (!visible(p)) {
            // The last visible point between the previous candidate and this one is a bend.
            float lo = 0.0f, hi = 1.0f;
            for (int i = 0; i < 6; ++i) {
                const float m = (lo + hi) * 0.5f;
                if (visible(q + (p - q) * m)) {
                    lo = m;
                } else {
                    hi = m;
                }
            }
            c = q + (p - q) * lo;
            path.push_back(c);
        }
        q = p;
    };
    const auto [first_node, last_node] = span_nodes(*this, arc_a, arc_b);
    // Every ray runs between points of the span: their candidates come from one list.
    Vec3 lo = point_a, hi = point_a;
    take_into_box(point_b, lo, hi);
    for (std::size_t k = first_node; k <= last_node; ++k) take_into_box(nodes[k].pos, lo, hi);
    const Vec3 grow{0.5f, 0.5f, 0.5f};
    const PhysicsWorld::QueryRegion near_span(sim.physics, lo - grow, hi + grow,
                                              QueryFilter::only_group(Group::kG1).groups);
    for (std::size_t k = first_node; k <= last_node; ++k) visit(nodes[k].pos);
    visit(point_b);
    path.push_back(point_b);
    return path;
}

void Rope::place_span_nodes(const std::vector<Vec3>& path, float arc_a, float arc_b, float l) {
    const float span = arc_b - arc_a;
    for (std::size_t k = 0; k < nodes.size(); ++k) {
        const float s = static_cast<float>(k) * segment;
        if (!(arc_a < s && s < arc_b)) continue;
        RopeNode& node = nodes[k];
        if (node.inv_mass == 0.0f) continue;
        // The path segment holding the node's share of the path's length.
        const float along = (s - arc_a) / span * l;
        float start = 0.0f;
        std::size_t j = 0;
        float seg_len = 0.0f;
        for (;; ++j) {
            seg_len = (path[j + 1] - path[j]).length();
            if (along <= start + seg_len || j + 2 >= path.size()) break;
            start += seg_len;
        }
        const Vec3 from = path[j];
        const Vec3 to = path[j + 1];
        Vec3 target = from;
        if (!(seg_len < 0.000001f))
            target = from + (to - from) * fmin((along - start) / seg_len, 1.0f);
        node.pos = node.pos + (target - node.pos) * 0.5f;
        node.safe_pos = node.pos;
        node.held_tick = static_cast<std::int64_t>(ticks);
        // Only the motion along the path survives.
        if (!(seg_len < 0.000001f)) {
            const Vec3 axis = (to - from) / seg_len;
            const Vec3 moved = node.pos - node.prev;
            node.prev = node.pos - axis * moved.dot(axis);
        }
    }
}

void Rope::write_pulls_and_hauled(const std::vector<Grip>& grips, std::size_t a, std::size_t b,
                                  const std::vector<Vec3>& path, float bend,
                                  std::map<std::uint8_t, Avatar>& avatars) {
    const RopeNode& head = nodes[0];
    for (const std::size_t end : {a, b}) {
        const Grip& g = grips[end];
        if (g.kind != GripKind::Climber || !(g.inv_mass > 0.0f)) continue;
        const bool lower = end == a;
        const std::size_t other = lower ? b : a;
        // The load: the grips beyond the span's other end, walking away from this hand, until
        // something holds.
        float raw = 0.0f;
        for (std::size_t j = other; j < grips.size(); j = lower ? j + 1 : j - 1) {
            const Grip& o = grips[j];
            if (o.kind == GripKind::Climber) {
                if (climber_stands_firm(avatars.at(o.climber))) break;
                raw += o.inv_mass > 0.0f ? 25.0f / o.inv_mass : 25.0f;
            } else if (o.kind == GripKind::FreeHead) {
                if (head_rests(head)) break;
                raw += 3.7500002f;
            } else {
                break;
            }
            if (j == 0) break;
        }
        const Vec3 next = lower ? path[1] : path[path.size() - 2];
        Avatar& climber = avatars.at(g.climber);
        const float felt = bend * raw;
        if (!climber.rope_pull || felt > climber.rope_pull->felt_weight) {
            climber.rope_pull = RopePull{felt, raw / bend, raw, lower ? 1.0f : -1.0f,
                                         horizontal_direction(g.point, next)};
        }
        // Hauled: the rope rises steeply from this hand toward a grip that is not a free head.
        if (grips[other].kind != GripKind::FreeHead &&
            next.y - g.point.y > 0.7f * (next - g.point).length()) {
            hauled.insert(g.climber);
        }
    }
}

void set_slack_span_shortcut(bool on) {
    t_slack_span_shortcut = on;
}

void Rope::update_holders(Sim& sim, std::map<std::uint8_t, Avatar>& avatars) {
    // Last tick's spans, hauls and head bend are cleared.
    hauled.clear();
    taut_spans.clear();
    head_bend.reset();

    std::vector<Grip> grips = collect_grips(sim, *this, avatars);
    // The grips in arc order; each climber learns whether it is the top one.
    sort_by_arc(grips);
    for (const Grip& g : grips) {
        if (g.kind != GripKind::Climber) continue;
        Avatar& a = avatars.at(g.climber);
        a.rope_pull.reset();
        a.rope_stretch = 0.0f;
    }

    // Every neighbouring pair, in arc order.
    for (std::size_t i = 0; i + 1 < grips.size(); ++i) {
        Grip& a = grips[i];
        Grip& b = grips[i + 1];
        RopeSpan span;
        span.span = b.arc - a.arc;
        // A climber hanging in the air below an immovable grip keeps some slack.
        span.hanging =
            (a.inv_mass == 0.0f && hangs(b, avatars)) || (b.inv_mass == 0.0f && hangs(a, avatars));
        const float margin = span.hanging ? 0.35f : 0.03f;
        const bool wraps = a.kind == GripKind::SeatedHook && a.arc == 0.0f;
        // Slack for sure when even the line through the nodes is short: no path to find.
        if (t_slack_span_shortcut && !wraps &&
            span_path_bound(*this, a.arc, b.arc, a.point, b.point) < span.span - margin) {
            continue;
        }
        span.path = span_path(sim, a.arc, b.arc, a.point, b.point);
        if (wraps) wrap_hook_around_branch(sim, span.path);
        span.length = path_length(span.path);
        if (!(span.span - margin <= span.length)) continue;  // slack

        taut_spans.emplace_back(a.arc, b.arc);
        place_span_nodes(span.path, a.arc, b.arc, span.length);
        if (a.kind == GripKind::FreeHead && span.path.size() > 2)
            head_bend = head_bend_of(span.path);
        if (a.inv_mass == 0.0f && b.inv_mass == 0.0f) continue;

        const float stretch = fmax(span.length - span.span, 0.0f);
        for (const Grip* g : {&a, &b}) {
            if (g->kind != GripKind::Climber) continue;
            float& s = avatars.at(g->climber).rope_stretch;
            s = fmax(s, stretch);
        }
        span.bend = bend_factor(span.path);
        apply_span_tension(*this, a, b, span, avatars);
        write_pulls_and_hauled(grips, i, i + 1, span.path, span.bend, avatars);
    }
    apply_grip_changes(sim.physics, grips, nodes[0], avatars);
}

}  // namespace veltrock::sim
