// Digest of the full-activity scenario: eight climbers walking, vaulting, climbing trunks, ropes
// and ledges, throwing, pulling, coiling and flicking ropes and calling buddies, 3600 ticks. The
// -O0 and -O2 builds must agree.
#include "digest.h"
#include "sim/sim.h"
#include "sim/tests/harness.h"

namespace veltrock::digest {
namespace {

const Register full_section("full", [](const Emit& emit) {
    emit_state_hashes(emit, "full", 3600, sim::testing::run_full_activity);
});

}  // namespace
}  // namespace veltrock::digest
