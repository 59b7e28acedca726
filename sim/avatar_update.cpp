// The climber's tick around the physics step. Walking, items, ropes, ledges, poles and trunks
// plug in here; until they do a climber only starts each tick with a clean event list.
#include "sim/sim.h"

namespace veltrock::sim {

void Avatar::update(const TickInput&, float, Sim&, std::vector<Item>&, std::vector<Rope>&,
                    std::uint64_t&) {
    events.clear();
    pulling = false;
}

void Avatar::post_physics(Sim&, std::vector<Item>&, std::vector<Rope>&) {}

void Avatar::release_all(Sim&, std::vector<Item>&, std::vector<Rope>&) {}

}  // namespace veltrock::sim
