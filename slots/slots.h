// Slot reuse for generational tables (the simulation's bodies and colliders, the engine's
// entities, assets and cached copies): the most recently freed slot comes back first (LIFO, so
// the same calls give the same indices), else the table grows by one default slot. The slot is
// handed back as it was left; its owner resets it and bumps the generation as it needs.
#pragma once

#include <cstdint>
#include <vector>

namespace veltrock::slots {

template <class Slot>
std::uint32_t take(std::vector<Slot>& table, std::vector<std::uint32_t>& free_slots) {
    if (!free_slots.empty()) {
        const std::uint32_t index = free_slots.back();
        free_slots.pop_back();
        return index;
    }
    table.emplace_back();
    return static_cast<std::uint32_t>(table.size() - 1);
}

}  // namespace veltrock::slots
