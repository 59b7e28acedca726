// Slot reuse for the engine's generational tables (entities, assets): the most recently freed
// slot comes back first (LIFO, so the same calls give the same indices), else the table grows
// by one default slot. The slot is handed back as it was left; its owner bumps the generation
// when it frees it.
#pragma once

#include <cstdint>
#include <vector>

namespace veltrock::engine {

template <class Slot>
std::uint32_t take_slot(std::vector<Slot>& slots, std::vector<std::uint32_t>& free_slots) {
    if (!free_slots.empty()) {
        const std::uint32_t index = free_slots.back();
        free_slots.pop_back();
        return index;
    }
    slots.emplace_back();
    return static_cast<std::uint32_t>(slots.size() - 1);
}

}  // namespace veltrock::engine
