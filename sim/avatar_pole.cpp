// Riding a planted pole. Not built yet: the update's call lands here and does nothing.
#include "sim/avatar.h"
#include "sim/sim.h"

namespace veltrock::sim {

void Avatar::update_pole_ride(Sim&, UpdateContext&) {}

}  // namespace veltrock::sim
