// Digest of the walking crowd: eight climbers walking, running and jumping on the playground
// with an item carried and dropped, 1200 ticks. The -O0 and -O2 builds must agree.
#include "digest.h"
#include "sim/sim.h"
#include "sim/tests/harness.h"

namespace veltrock::digest {
namespace {

const Register walk_section("walk", [](const Emit& emit) {
    emit_state_hashes(emit, "crowd", 1200, sim::testing::run_walking_crowd);
});

}  // namespace
}  // namespace veltrock::digest
