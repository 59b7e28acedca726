// Digest of the full-activity scenario: eight climbers walking, vaulting, climbing trunks, ropes
// and ledges, throwing, pulling, coiling and flicking ropes and calling buddies, 3600 ticks. The
// -O0 and -O2 builds must agree.
#include "digest.h"
#include "sim/sim.h"
#include "sim/tests/harness.h"

namespace veltrock::digest {
namespace {

const Register reg("full", [](const Emit& emit) {
    Fnv1a every_tick;
    std::uint64_t last = 0;
    sim::testing::run_full_activity(3600, [&](const sim::Sim& world) {
        last = world.state_hash();
        every_tick.u64(last);
    });
    emit("full_3600", last);
    emit("full_every_tick", every_tick.value());
});

}  // namespace
}  // namespace veltrock::digest
