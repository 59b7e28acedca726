// Holding a gripped rope: coiling, letting go, climbing, sliding, flicking, and the swing push.
// Not built yet: the update's calls land here and do nothing.
#include "sim/avatar.h"
#include "sim/sim.h"

namespace veltrock::sim {

bool Avatar::update_gripped_rope(Sim&, UpdateContext&) {
    return false;
}

void Avatar::swing_push(Sim&, const UpdateContext&) {}

}  // namespace veltrock::sim
