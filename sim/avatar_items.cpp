// Items in hand: picking up, dropping, the held pole, the hook swing and the throw, and starting
// a trunk climb with the rope item. Not built yet: the update's calls land here and do nothing.
#include "sim/avatar.h"
#include "sim/sim.h"

namespace veltrock::sim {

void Avatar::pick_up_nearest(Sim&, UpdateContext&) {}

void Avatar::drop_held_item(Sim&, UpdateContext&) {}

bool Avatar::update_held_items(Sim&, UpdateContext&) {
    return false;
}

}  // namespace veltrock::sim
