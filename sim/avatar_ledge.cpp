// Hanging from a ledge and climbing over it. Not built yet: the update's call lands here and
// does nothing.
#include "sim/avatar.h"
#include "sim/sim.h"

namespace veltrock::sim {

void Avatar::update_ledge_hang(Sim&, UpdateContext&) {}

}  // namespace veltrock::sim
