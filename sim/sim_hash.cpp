// The state hash: FNV-1a 64 over 64-bit little-endian values, in a fixed order.
#include <cstring>

#include "sim/sim.h"

namespace veltrock::sim {

namespace {

// Folds the simulation state into one 64-bit number that peers can compare. state_hash feeds the
// tick, then climbers, ropes and items through a single Hasher. Its running value makes the result
// depend on order, so each container has to be walked in the same order on every peer.
constexpr std::uint64_t kNone = 0xffffffffffffffffull;

class Hasher {
  public:
    // Shifting takes the lowest byte first whatever the machine's byte order: 0x0102 feeds 02, 01,
    // then six zero bytes.
    void u64(std::uint64_t v) {
        for (int i = 0; i < 8; ++i) {
            h_ ^= (v >> (8 * i)) & 0xffu;
            h_ *= 0x100000001b3ull;
        }
    }
    // The bit pattern, so that 0.0 and -0.0 differ and nothing is rounded.
    void f32(float f) {
        std::uint32_t bits;
        std::memcpy(&bits, &f, sizeof bits);
        u64(bits);
    }
    void vec(Vec3 v) {
        f32(v.x);
        f32(v.y);
        f32(v.z);
    }
    void quat(Quat q) {
        f32(q.x);
        f32(q.y);
        f32(q.z);
        f32(q.w);
    }
    std::uint64_t value() const { return h_; }

  private:
    std::uint64_t h_ = 0xcbf29ce484222325ull;
};

}  // namespace

std::uint64_t Sim::state_hash() const {
    Hasher h;
    h.u64(tick);
    for (const auto& [id, a] : avatars) {
        h.u64(id);
        h.vec(physics.translation(a.body));
        h.vec(physics.linvel(a.body));
        h.quat(physics.rotation(a.body));
        h.f32(a.facing);
        h.f32(a.stand_up);
        h.f32(a.pole_lowering);
        // Item index 0 is valid, so empty hands need a value of their own.
        h.u64(a.held_item ? *a.held_item : kNone);
        h.u64(disconnected.count(id) != 0 ? 1 : 0);
    }
    for (const Rope& r : ropes) {
        h.u64(r.id);
        for (const RopeNode& n : r.nodes) h.vec(n.pos);
        for (const auto& [id, arc] : r.holders) {
            h.u64(id);
            h.f32(arc);
        }
    }
    for (const Item& item : items) {
        // An item without a body has no pose to hash, so its holder stands in for it.
        if (item.body) {
            h.vec(physics.translation(*item.body));
            h.quat(physics.rotation(*item.body));
        } else {
            h.u64(item.held ? item.holder : kNone);
        }
    }
    return h.value();
}

}  // namespace veltrock::sim
