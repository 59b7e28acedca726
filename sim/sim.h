// The whole simulated world of one game and its fixed 1/60 s tick. Every peer builds it from the
// same level and feeds it the same inputs in the same order: climbers are visited in ascending id
// order, ropes and items in list order, and nothing depends on hash-map order or addresses.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <vector>

#include "sim/avatar.h"
#include "sim/input.h"
#include "sim/items.h"
#include "sim/level.h"
#include "sim/physics.h"
#include "sim/rope.h"

namespace veltrock::sim {

// One player's effective input per climber for one step.
using EffectiveInputs = std::map<std::uint8_t, TickInput>;

// The buddy call of one presser and its outcome.
struct BuddyOutcome {
    std::uint8_t presser = 0;
    AvatarEventKind kind = AvatarEventKind::NoRopeForBuddy;
};

// The physics-side fields come first (PhysicsSide), then the rest in this order.
struct Sim : PhysicsSide {
    Level level;
    std::vector<Item> items;                 // indices never change
    std::vector<Rope> ropes;                 // creation order
    std::map<std::uint8_t, Avatar> avatars;  // players 0 to 99, buddies id + 100
    std::uint64_t next_rope_id = 0;
    std::uint64_t tick = 0;
    std::set<std::uint8_t> disconnected;
    std::map<std::uint8_t, TickInput> latched_inputs;

    // Builds the physics world and the level's items.
    explicit Sim(Level level);

    // Adds the climber with that id; an id that already has one is a programming error.
    void add_avatar(std::uint8_t id);
    // Removes the climber and everything it holds; clears the id's bookkeeping either way.
    void remove_avatar(std::uint8_t id);
    // Whether a climber may stand with its feet at p.
    bool is_spot_free(Vec3 p) const;
    // One tick; entries for ids without a climber are ignored.
    void step(const std::map<std::uint8_t, TickInput>& inputs);
    // FNV-1a 64 over what diverges first between peers. Changes nothing.
    std::uint64_t state_hash() const;
    // Whether the ground falls away 0.8 ahead of `position` along the horizontal `direction`
    // (the hook's seating probe, rope_hook.cpp).
    bool drop_ahead(Vec3 position, Vec3 direction) const;

  private:
    float ground_height(float x, float z) const;
    EffectiveInputs effective_inputs(const std::map<std::uint8_t, TickInput>& inputs);
    AvatarEventKind buddy_call(std::uint8_t presser);
    void terrain_rescue();
};

}  // namespace veltrock::sim
