/*
 * Issues entity ids from reusable slots, pairing each index with its slot's current generation.
 */
#include "engine/entity.h"

#include "slots/slots.h"

namespace veltrock::engine {

Entity EntityAllocator::allocate() {
    const std::uint32_t index = slots::take(slots_, free_);
    Slot& slot = slots_[index];
    slot.alive = true;
    ++alive_count_;
    return {index, slot.generation};
}

bool EntityAllocator::free(Entity e) {
    if (!alive(e)) return false;
    Slot& slot = slots_[e.index];
    slot.alive = false;
    // After 5v0 is freed, slot 5 next yields 5v1, so the stale id fails alive().
    ++slot.generation;
    --alive_count_;
    free_.push_back(e.index);
    return true;
}

}  // namespace veltrock::engine
