// Digest of thrown ropes: eight climbers on the playground swing and throw their hooks, then
// drag the ropes about, 600 ticks. The -O0 and -O2 builds must print the same values.
#include "digest.h"
#include "sim/sim.h"
#include "sim/tests/harness.h"

namespace veltrock::digest {
namespace {

const Register rope_section("rope", [](const Emit& emit) {
    constexpr std::uint64_t kTicks = 600;
    sim::testing::Harness h(sim::testing::playground_with_ropes());
    for (std::uint8_t id = 0; id < 8; ++id) h.add(id);
    h.script() = sim::testing::throwing_crowd_script(8, kTicks);
    Fnv1a every_tick;
    h.on_tick([&](const sim::Sim& s) { every_tick.u64(s.state_hash()); });
    h.run(kTicks);
    emit("crowd_600", h.sim().state_hash());
    emit("crowd_every_tick", every_tick.value());
    // What the state hash leaves out: velocities, contacts and the pulls on the climbers.
    Fnv1a detail;
    for (const sim::Rope& r : h.sim().ropes) {
        detail.u64(r.nodes.size());
        for (const sim::RopeNode& n : r.nodes) {
            detail.f32(n.prev.x);
            detail.f32(n.prev.y);
            detail.f32(n.prev.z);
            detail.u64(n.contact ? 1 : 0);
        }
        detail.u64(r.anchored);
        detail.f32(r.coiled);
        detail.u64(r.taut_spans.size());
    }
    for (const auto& [id, a] : h.sim().avatars) {
        detail.f32(a.rope_stretch);
        detail.f32(a.rope_pull ? a.rope_pull->felt_weight : -1.0f);
    }
    emit("crowd_detail", detail.value());
});

}  // namespace
}  // namespace veltrock::digest
