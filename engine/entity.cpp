#include "engine/entity.h"

namespace veltrock::engine {

Entity EntityAllocator::allocate() {
    std::uint32_t index;
    if (!free_.empty()) {
        index = free_.back();
        free_.pop_back();
    } else {
        index = static_cast<std::uint32_t>(slots_.size());
        slots_.push_back({});
    }
    Slot& slot = slots_[index];
    slot.alive = true;
    ++alive_count_;
    return {index, slot.generation};
}

bool EntityAllocator::free(Entity e) {
    if (!alive(e)) return false;
    Slot& slot = slots_[e.index];
    slot.alive = false;
    ++slot.generation;
    --alive_count_;
    free_.push_back(e.index);
    return true;
}

}  // namespace veltrock::engine
