// Entity ids: an index into the world's slot table plus a generation, so that an id kept after
// its entity was despawned never names the entity that later reuses the slot.
#pragma once

#include <compare>
#include <cstdint>
#include <functional>
#include <vector>

namespace veltrock::engine {

struct Entity {
    std::uint32_t index = UINT32_MAX;
    std::uint32_t generation = 0;

    static constexpr Entity null() { return {}; }
    constexpr bool is_null() const { return index == UINT32_MAX; }
    // One 64-bit value (generation high, index low), e.g. for logs or as a map key.
    constexpr std::uint64_t bits() const {
        return (std::uint64_t{generation} << 32) | std::uint64_t{index};
    }
    friend constexpr auto operator<=>(const Entity&, const Entity&) = default;
};

// Hands out entity ids and recycles despawned slots with a bumped generation.
class EntityAllocator {
  public:
    Entity allocate();
    // False when `e` is not alive (already freed or never handed out).
    bool free(Entity e);
    bool alive(Entity e) const {
        return e.index < slots_.size() && slots_[e.index].alive &&
               slots_[e.index].generation == e.generation;
    }
    std::size_t alive_count() const { return alive_count_; }
    // Upper bound of indices ever handed out, for sizing per-index tables.
    std::size_t capacity() const { return slots_.size(); }

  private:
    struct Slot {
        std::uint32_t generation = 0;
        bool alive = false;
    };
    std::vector<Slot> slots_;
    std::vector<std::uint32_t> free_;
    std::size_t alive_count_ = 0;
};

}  // namespace veltrock::engine

template <>
struct std::hash<veltrock::engine::Entity> {
    std::size_t operator()(const veltrock::engine::Entity& e) const noexcept {
        return std::hash<std::uint64_t>{}(e.bits());
    }
};
