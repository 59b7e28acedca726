// Starting and ending rope grips. Not built yet: grabbing does nothing and releasing lets go of
// nothing.
#include "sim/avatar.h"
#include "sim/sim.h"

namespace veltrock::sim {

void Avatar::grab_rope(std::vector<Rope>&, const RopeInReach&) {}

void Avatar::release_all(Sim&, std::vector<Item>&, std::vector<Rope>&) {}

}  // namespace veltrock::sim
