// Digest of the climbing scenario: a pole vault, a trunk climb and slide, and a ledge climb-over
// on the playground, 600 ticks. The -O0 and -O2 builds must agree.
#include "digest.h"
#include "sim/sim.h"
#include "sim/tests/harness.h"

namespace veltrock::digest {
namespace {

const Register reg("climb", [](const Emit& emit) {
    Fnv1a every_tick;
    std::uint64_t last = 0;
    sim::testing::run_climbing_scenario(600, [&](const sim::Sim& world) {
        last = world.state_hash();
        every_tick.u64(last);
    });
    emit("climb_600", last);
    emit("climb_every_tick", every_tick.value());
});

}  // namespace
}  // namespace veltrock::digest
