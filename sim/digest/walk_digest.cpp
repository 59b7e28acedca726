// Digest of the walking crowd: eight climbers walking, running and jumping on the playground
// with an item carried and dropped, 1200 ticks. The -O0 and -O2 builds must agree.
#include "digest.h"
#include "sim/sim.h"
#include "sim/tests/harness.h"

namespace veltrock::digest {
namespace {

const Register reg("walk", [](const Emit& emit) {
    Fnv1a every_tick;
    std::uint64_t last = 0;
    sim::testing::run_walking_crowd(1200, [&](const sim::Sim& world) {
        last = world.state_hash();
        every_tick.u64(last);
    });
    emit("crowd_1200", last);
    emit("crowd_every_tick", every_tick.value());
});

}  // namespace
}  // namespace veltrock::digest
