// Rope records and their step.
#include "sim/rope.h"

#include "sim/sim.h"

namespace veltrock::sim {

// The rope simulation arrives with the throw; until then a rope only counts its ticks.
void Rope::step(float, Sim&, std::map<std::uint8_t, Avatar>&) {
    ticks += 1;
}

}  // namespace veltrock::sim
