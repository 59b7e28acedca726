// How the two ends of a taut span react: how much of the velocity that carries them apart each
// loses, and how much of the span's stretch each gives back. A climber standing firm on the
// ground yields only sideways, a climber pulling the rope in hauls another, friction over the
// rope's bends favours the end that holds, and a climber hanging below a seated hook stays at
// exactly the rope's length.
#include <vector>

#include "sim/avatar.h"
#include "sim/numeric.h"
#include "sim/pmath.h"
#include "sim/rope.h"

namespace veltrock::sim {

namespace {

using Grip = Rope::RopeGrip;
using GripKind = Rope::GripKind;

// One end of the span as the exchange sees it.
struct End {
    Grip* grip = nullptr;
    const Avatar* climber = nullptr;  // kind 0 only
    Vec3 dir;                         // from the rope toward the grip's point
    bool firm = false;
    float w = 0.0f;      // inverse mass
    float scale = 1.0f;  // a firm end yields only sideways
    float w_eff = 0.0f;  // w x scale
    float m = 0.0f;      // outward momentum
    float role = 0.0f;
    bool resting_head = false;
    float lambda = 0.0f;  // velocity factor
    float share = 0.0f;   // position share
};

bool climbs(const End& e) {
    return e.climber != nullptr && e.climber->rope_grip && e.climber->rope_grip->climbing;
}

End make_end(Grip& g, Vec3 dir, const Rope& rope, const std::map<std::uint8_t, Avatar>& avatars) {
    End e;
    e.grip = &g;
    if (g.kind == GripKind::Climber) e.climber = &avatars.at(g.climber);
    e.firm = grip_stands_firm(g, avatars);
    e.w = g.inv_mass;
    e.dir = dir;
    if (e.firm) {
        e.scale = dir.x * dir.x + dir.z * dir.z;
        e.dir.y = 0.0f;
    }
    e.w_eff = e.w * e.scale;
    g.load = e.w_eff;
    e.m = e.w_eff > 0.0f ? fmax(g.velocity.dot(e.dir), 0.0f) / e.w_eff : 0.0f;
    if (e.w == 0.0f) {
        e.role = -1.0f;
    } else if (g.kind == GripKind::FreeHead) {
        e.role = -0.5f;
    } else if (climbs(e)) {
        e.role = 2.0f;
    } else {
        e.role = e.firm ? 0.0f : 1.0f;
    }
    const RopeNode& head = rope.nodes[0];
    e.resting_head = g.kind == GripKind::FreeHead && head.contact && head.normal.y > 0.5f;
    return e;
}

float outward(const End& e) {
    return e.grip->velocity.dot(e.dir);
}

// The exchange without friction over bends: both lose the separating velocity in proportion to
// their inverse masses.
void straight(End& a, End& b, const Rope& rope) {
    const float sum = a.w_eff + b.w_eff;
    const float lambda = sum > 0.0f ? fmax(outward(a) + outward(b), 0.0f) / sum : 0.0f;
    a.lambda = lambda;
    b.lambda = lambda;
    a.share = sum > 0.0f ? a.w_eff / sum : 0.0f;
    b.share = sum > 0.0f ? b.w_eff / sum : 0.0f;
    // Hauling: the puller keeps its place and the other climber comes along.
    for (auto [puller, hauled] : {std::pair{&a, &b}, std::pair{&b, &a}}) {
        if (!rope.pull || puller->grip->kind != GripKind::Climber ||
            puller->grip->climber != rope.pull->puller || !(puller->w > 0.0f)) {
            continue;
        }
        if (hauled->grip->kind != GripKind::Climber || hauled->grip->climber == rope.pull->puller ||
            !(hauled->w_eff > 0.0f) || hauled->climber->pulling) {
            continue;
        }
        puller->lambda = puller->m;
        hauled->lambda = hauled->m;
        hauled->share = 1.0f;
        puller->share = 0.0f;
        return;
    }
    // A firm climber climbing the rope pulls the free head to itself.
    for (auto [climber, head] : {std::pair{&a, &b}, std::pair{&b, &a}}) {
        if (climber->firm && climbs(*climber) && head->grip->kind == GripKind::FreeHead) {
            head->share = 1.0f;
            climber->share = 0.0f;
            return;
        }
    }
}

// With friction over bends (f > 1): the primary end wins only when it outpulls the secondary's
// hold times the friction.
void bent(End& a, End& b, float f, const Rope& rope) {
    End* p = &a;
    End* s = &b;
    if (a.role != b.role && (a.role == 2.0f || b.role == 2.0f)) {
        if (b.role > a.role) std::swap(p, s);
    } else if (!(a.m >= b.m)) {
        std::swap(p, s);
    }
    if (p->w_eff > 0.0f && s->w_eff > 0.0f) {
        float c = 0.0f;
        const RopeNode& head = rope.nodes[0];
        if (s->grip->kind == GripKind::FreeHead && head.contact) {
            c = fmax(head.normal.y, 0.0f) / 3.0f / s->w;
        } else if (s->firm &&
                   (!rope.pull || rope.pull->puller == s->grip->climber || s->climber->pulling)) {
            const float capacity = s->climber->speed_factor * 1.2f * 25.0f * kTickSeconds;
            c = capacity / s->w;
        }
        if (p->m > (c + s->m) * f) {
            const float denom = s->w_eff + f * p->w_eff;
            const float lambda = fmax(outward(*p) + outward(*s), 0.0f) / denom;
            s->lambda = lambda;
            p->lambda = f * lambda;
            s->share = s->w_eff / denom;
            p->share = f * p->w_eff / denom;
            return;
        }
    }
    // The secondary holds, or one end cannot move.
    p->lambda = p->w_eff > 0.0f ? p->m : 0.0f;
    s->lambda = s->w_eff > 0.0f ? s->m : 0.0f;
    if (p->firm && climbs(*p)) {
        const bool head = s->grip->kind == GripKind::FreeHead;
        s->share = head ? 1.0f : 0.0f;
        p->share = head ? 0.0f : 1.0f;
        return;
    }
    if ((s->firm || s->resting_head) && p->w_eff > 0.0f && s->m < 0.001f) {
        p->share = 1.0f;
        s->share = 0.0f;
        return;
    }
    float qp = f * p->w_eff;
    float qs = s->w_eff;
    if (p->firm || p->resting_head) qp = qp * 0.1f;
    if (s->firm || s->resting_head) qs = qs * 0.1f;
    const float sum = qp + qs;
    p->share = sum > 0.0f ? qp / sum : 0.0f;
    s->share = sum > 0.0f ? qs / sum : 0.0f;
}

Vec3 unit_from(Vec3 from, Vec3 to) {
    return (to - from).normalized_or_zero();
}

}  // namespace

float bend_factor(const std::vector<Vec3>& path) {
    float sum = 0.0f;
    bool sharp = false;
    for (std::size_t k = 1; k + 1 < path.size(); ++k) {
        const Vec3 u1 = unit_from(path[k - 1], path[k]);
        const Vec3 u2 = unit_from(path[k], path[k + 1]);
        // A repeated point is no bend.
        if (u1.length_squared() == 0.0f || u2.length_squared() == 0.0f) continue;
        const float angle = pm::acos(clampf(u1.dot(u2), -1.0f, 1.0f));
        sum += angle;
        sharp = sharp || angle > 0.35f;
    }
    return sharp ? pm::exp(0.3f * sum) : 1.0f;
}

void apply_span_tension(const Rope& rope, Grip& a, Grip& b, const RopeSpan& span,
                        const std::map<std::uint8_t, Avatar>& avatars) {
    const std::vector<Vec3>& path = span.path;
    const Vec3 dir_a = unit_from(path[1], a.point);
    const Vec3 dir_b = unit_from(path[path.size() - 2], b.point);

    if (span.hanging) {
        // Only the hanging climber moves, held at exactly the rope's length.
        Grip& g = a.inv_mass == 0.0f ? b : a;
        const Vec3 dir = &g == &a ? dir_a : dir_b;
        g.velocity_change -= dir * g.velocity.dot(dir);
        g.position_change -= dir * (span.length - span.span);
        return;
    }

    End ea = make_end(a, dir_a, rope, avatars);
    End eb = make_end(b, dir_b, rope, avatars);
    if (span.bend > 1.0f) {
        bent(ea, eb, span.bend, rope);
    } else {
        straight(ea, eb, rope);
    }
    const float stretch = fmax(span.length - span.span, 0.0f);
    for (const End* e : {&ea, &eb}) {
        if (!(e->w_eff > 0.0f)) continue;
        e->grip->velocity_change += e->dir * -(e->w * e->lambda);
        e->grip->position_change += e->dir * -(e->share * stretch / fmax(e->scale, 0.25f));
    }
}

}  // namespace veltrock::sim
