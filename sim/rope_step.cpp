// One tick of a rope: a position-based particle chain. Integrate, sweep the fast head, pay rope
// out of the thrower's hand, relax distance, bending, grip and collision constraints, apply
// contact friction, end the pay-out, seat or release the hook, and couple the holders.
#include <bit>
#include <cstdint>
#include <vector>

#include "sim/avatar.h"
#include "sim/numeric.h"
#include "sim/pmath.h"
#include "sim/rope.h"
#include "sim/sim.h"

namespace veltrock::sim {

namespace {

constexpr int kIterations = 12;

constexpr bool collides_on(int iteration) {
    return iteration % 3 == 0 || iteration == kIterations - 1;
}

constexpr std::size_t collision_passes() {
    std::size_t n = 0;
    for (int k = 0; k < kIterations; ++k) n += collides_on(k) ? 1 : 0;
    return n;
}
static_assert(collision_passes() == Rope::kCollisionPasses);

}  // namespace

void Rope::step(float dt, Sim& sim, std::map<std::uint8_t, Avatar>& avatars) {
    // Clocks.
    age += dt;
    ticks += 1;
    if (pull) {
        if (pull->remaining > dt) {
            pull->remaining -= dt;
        } else {
            pull.reset();
        }
    }
    integrate(dt);
    sweep_head(sim);
    pay_out(sim, avatars, dt);
    // Holders that left the world are dropped before anything asks for their hands.
    for (auto it = holders.begin(); it != holders.end();) {
        it = avatars.count(it->first) == 0 ? holders.erase(it) : std::next(it);
    }
    // 7 to 11.
    relax(sim, avatars);
    apply_friction(dt);
    end_pay_out(dt);
    update_hook(sim);
    update_holders(sim, avatars);
}

void Rope::integrate(float dt) {
    const Vec3 fall{0.0f, -kGravity * (dt * dt), 0.0f};
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        RopeNode& n = nodes[i];
        if (n.inv_mass == 0.0f) {
            n.prev = n.pos;
            continue;
        }
        const Vec3 d = n.pos - n.prev;
        float damping;
        if (i == 0) {
            // The head keeps its speed in flight and settles once slow.
            const float v = d.length() / dt;
            damping = (paying_out || v >= 1.0f) ? 0.999f : 0.984015f;
        } else if (paying_out) {
            damping = 0.999f;
        } else {
            // Air drag that grows with speed; a rope at rest settles quickly.
            const float v = d.length() / dt;
            damping = 0.999f / (1.0f + 0.06f * v * dt);
            if (v < 1.0f) damping = damping * 0.985f;
        }
        n.prev = n.pos;
        n.pos = n.pos + d * damping + fall;
        n.contact = false;
    }
}

void Rope::sweep_head(const Sim& sim) {
    // The fast head cannot pass through a wall in one tick.
    RopeNode& head = nodes[0];
    const Vec3 d = head.pos - head.prev;
    const float len = d.length();
    if (!(len >= 0.0001f)) return;
    const RayToi hit = sim.ray_toi(head.prev, d / len, head.radius + len, Solidity::Solid);
    if (hit.found) head.pos = head.prev + d * fmax(hit.toi - head.radius, 0.0f) / len;
}

void Rope::pay_out(const Sim& sim, const std::map<std::uint8_t, Avatar>& avatars, float dt) {
    if (!paying_out) return;
    const auto thrower = avatars.find(owner);
    if (thrower == avatars.end()) return;
    const Vec3 hand = thrower->second.hand_position(sim);
    // The rope unreels from the hand as the head flies, one segment at a time.
    while (coiled >= segment) {
        const RopeNode last = nodes.back();
        const Vec3 to_hand = hand - last.pos;
        const float dist = to_hand.length();
        if (dist <= segment) break;
        RopeNode n;
        n.pos = last.pos + to_hand * segment / dist;
        n.prev = n.pos - (last.pos - last.prev) * (0.95f / dt) * kTickSeconds;
        n.safe_pos = last.safe_pos;
        n.inv_mass = kNodeInvMass;
        n.radius = kNodeRadius;
        nodes.push_back(n);
        coiled -= segment;
        if (!(segment <= coiled)) break;
    }
    if (const auto held = holders.find(owner); held != holders.end()) {
        held->second = segment * static_cast<float>(nodes.size() - 1);
    }
}

void Rope::relax(const Sim& sim, const std::map<std::uint8_t, Avatar>& avatars) {
    // The hands to hold; the owner's end is already placed by the pay-out.
    RelaxMemo::Grips grips;
    for (const auto& [climber, arc] : holders) {
        if (paying_out && climber == owner) continue;
        grips.emplace_back(arc, avatars.at(climber).hand_position(sim));
    }
    // Rope collisions query group 1 only.
    const std::uint64_t epoch = sim.physics.fixed_query_epoch(Group::kG1);
    if (relax_memo_.repeats(epoch, nodes, grips, segment)) {
        relax_memo_.replay(nodes);
        return;
    }
    relax_memo_.record_input(epoch, nodes, grips, segment);
    collision_memo_.begin(epoch, nodes.size() * kCollisionPasses);
    relax_iterations(sim, grips);
    relax_memo_.record_output(nodes);
}

void Rope::relax_iterations(const Sim& sim, const RelaxMemo::Grips& grips) {
    const std::size_t n = nodes.size();
    const float last = static_cast<float>(n) - 1.0001f;
    const float rest_min = 0.95f * segment;
    const float fold_min = 0.9f * segment;
    std::size_t pass = 0;
    std::optional<PhysicsWorld::QueryRegion> near_rope;
    for (int k = 0; k < kIterations; ++k) {
        // Distance (slack between 0.95 and 1 segment) and bending (nodes two apart stay at
        // least 0.9 segment apart, corrected at half strength, so the rope cannot fold).
        for (std::size_t i = 0; i + 1 < n; ++i) {
            RopeNode& p = nodes[i];
            RopeNode& q = nodes[i + 1];
            const float w1 = p.inv_mass, w2 = q.inv_mass;
            if (w1 + w2 != 0.0f) {
                const Vec3 delta = q.pos - p.pos;
                const float dist = delta.length();
                if (!(dist < 0.000001f) && (dist > segment || dist < rest_min)) {
                    const float rest = dist > segment ? segment : rest_min;
                    const float c = (dist - rest) / ((w1 + w2) * dist);
                    p.pos += delta * w1 * c;
                    q.pos -= delta * w2 * c;
                }
            }
            if (i + 2 < n) {
                RopeNode& r = nodes[i + 2];
                const float w3 = r.inv_mass;
                if (w1 + w3 != 0.0f) {
                    const Vec3 delta = r.pos - p.pos;
                    const float dist = delta.length();
                    if (!(dist < 0.000001f) && dist < fold_min) {
                        const float c = 0.5f * (dist - fold_min) / ((w1 + w3) * dist);
                        p.pos += delta * w1 * c;
                        r.pos -= delta * w3 * c;
                    }
                }
            }
        }
        // Grips: the rope's point at each held arc goes exactly onto the hand.
        for (const auto& [s, target] : grips) {
            const float u = clampf(s / segment, 0.0f, last);
            const float fi = pm::floor(u);
            const float f = u - fi;
            const auto i = static_cast<std::size_t>(fi);
            RopeNode& p = nodes[i];
            RopeNode& q = nodes[i + 1];
            const float wi = p.inv_mass, wj = q.inv_mass;
            const float m = f * f * wj + (1.0f - f) * (1.0f - f) * wi;
            if (!(m > 0.0f)) continue;
            const Vec3 corr = (target - (p.pos * (1.0f - f) + q.pos * f)) / m;
            p.pos += corr * wi * (1.0f - f);
            q.pos += corr * wj * f;
        }
        // Collisions on five of the twelve iterations.
        if (collides_on(k)) {
            collide_nodes(sim, pass++, near_rope);
            collide_capsules(sim);
            for (RopeNode& node : nodes) node.safe_pos = node.pos;
        }
    }
}

namespace {

bool same_bits(float a, float b) {
    return std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b);
}

bool same_bits(Vec3 a, Vec3 b) {
    return same_bits(a.x, b.x) && same_bits(a.y, b.y) && same_bits(a.z, b.z);
}

// The fields the relaxation reads; it never reads prev or held_tick.
bool same_relax_input(const RopeNode& a, const RopeNode& b) {
    return same_bits(a.pos, b.pos) && same_bits(a.safe_pos, b.safe_pos) &&
           same_bits(a.inv_mass, b.inv_mass) && same_bits(a.radius, b.radius) &&
           same_bits(a.normal, b.normal) && a.contact == b.contact;
}

}  // namespace

bool RelaxMemo::repeats(std::uint64_t epoch, const std::vector<RopeNode>& nodes,
                        const Grips& grips, float segment) const {
    if (epoch == 0 || epoch != epoch_ || !same_bits(segment, segment_)) return false;
    if (nodes.size() != in_.size() || grips.size() != grips_.size()) return false;
    for (std::size_t i = 0; i < grips.size(); ++i) {
        if (!same_bits(grips[i].first, grips_[i].first) ||
            !same_bits(grips[i].second, grips_[i].second)) {
            return false;
        }
    }
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        if (!same_relax_input(nodes[i], in_[i])) return false;
    }
    return true;
}

void RelaxMemo::replay(std::vector<RopeNode>& nodes) const {
    // The fields the relaxation writes.
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        nodes[i].pos = out_[i].pos;
        nodes[i].safe_pos = out_[i].safe_pos;
        nodes[i].normal = out_[i].normal;
        nodes[i].contact = out_[i].contact;
    }
}

void RelaxMemo::record_input(std::uint64_t epoch, const std::vector<RopeNode>& nodes,
                             const Grips& grips, float segment) {
    epoch_ = 0;  // until the output is recorded
    in_ = nodes;
    grips_ = grips;
    segment_ = segment;
    pending_epoch_ = epoch;
}

void RelaxMemo::record_output(const std::vector<RopeNode>& nodes) {
    out_ = nodes;
    epoch_ = pending_epoch_;
}

void NodeCollisionMemo::begin(std::uint64_t epoch, std::size_t slots) {
    if (epoch != epoch_) entries_.clear();
    epoch_ = epoch;
    if (epoch_ != 0 && entries_.size() < slots) entries_.resize(slots);
}

bool NodeCollisionMemo::replay(std::size_t slot, RopeNode& node) {
    if (epoch_ == 0) return false;
    Entry& e = entries_[slot];
    if (e.used && same_bits(e.pos_in, node.pos) && same_bits(e.safe_pos, node.safe_pos) &&
        e.contact_in == node.contact && same_bits(e.normal_in, node.normal) &&
        same_bits(e.radius, node.radius)) {
        node.pos = e.pos_out;
        node.normal = e.normal_out;
        node.contact = e.contact_out;
        return true;
    }
    e.used = false;  // until record()
    e.contact_in = node.contact;
    e.radius = node.radius;
    e.pos_in = node.pos;
    e.safe_pos = node.safe_pos;
    e.normal_in = node.normal;
    return false;
}

void NodeCollisionMemo::record(std::size_t slot, const RopeNode& after) {
    if (epoch_ == 0) return;
    Entry& e = entries_[slot];
    e.used = true;
    e.pos_out = after.pos;
    e.normal_out = after.normal;
    e.contact_out = after.contact;
}

void Rope::apply_friction(float dt) {
    // Nodes a taut span placed this tick or the last slide freely.
    const auto recent = static_cast<std::int64_t>(ticks) - 1;
    const std::size_t n = nodes.size();
    const float taut = 1.01f * segment;
    for (std::size_t i = 0; i < n; ++i) {
        RopeNode& node = nodes[i];
        if (!node.contact || !(node.held_tick < recent)) continue;
        if (i > 0 && i + 1 < n) {
            // A taut rope slides over edges freely.
            const float before = (node.pos - nodes[i - 1].pos).length();
            const float after = (nodes[i + 1].pos - node.pos).length();
            if (before > taut && after > taut) continue;
        }
        const Vec3 nrm = node.normal;
        const Vec3 d = node.pos - node.prev;
        const float dn = d.dot(nrm);
        Vec3 t = d - nrm * dn;
        const float speed = t.length() / dt;
        // Sloped faces grip harder than flat ground.
        const float mu = (0.15f < nrm.y && nrm.y < 0.95f) ? 1.6f : fmax(nrm.y, 0.0f);
        if (speed < 1e-9f || speed < 0.4f * mu) {
            t = Vec3{};
        } else {
            t = t * fmax(speed - 20.0f * mu * dt, 0.0f) / speed;
        }
        // Motion into the surface is removed, motion away from it kept.
        node.prev = node.pos - t - nrm * fmax(dn, 0.0f);
    }
}

void Rope::end_pay_out(float dt) {
    if (!paying_out) return;
    const RopeNode& head = nodes[0];
    const float speed = (head.pos - head.prev).length() / dt;
    slow_time = speed < 1.2f ? slow_time + dt : 0.0f;
    // The rest stays coiled until the owner lets go.
    if (!(slow_time <= 0.35f && age <= 3.5f && segment <= coiled)) paying_out = false;
}

}  // namespace veltrock::sim
