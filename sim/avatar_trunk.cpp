// Climbing a column's trunk. Not built yet: the update's call lands here and does nothing.
#include "sim/avatar.h"
#include "sim/sim.h"

namespace veltrock::sim {

void Avatar::update_trunk_climb(Sim&, UpdateContext&) {}

}  // namespace veltrock::sim
