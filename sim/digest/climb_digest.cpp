// Digest of the climbing scenario: a pole vault, a trunk climb and slide, and a ledge climb-over
// on the playground, 600 ticks. The -O0 and -O2 builds must agree.
#include "digest.h"
#include "sim/sim.h"
#include "sim/tests/harness.h"

namespace veltrock::digest {
namespace {

const Register climb_section("climb", [](const Emit& emit) {
    emit_state_hashes(emit, "climb", 600, sim::testing::run_climbing_scenario);
});

}  // namespace
}  // namespace veltrock::digest
