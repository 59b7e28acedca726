// Items: poles and rope coils, free in the world with a body, or in a climber's hands.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <utility>

#include "sim/level.h"
#include "sim/rigid_body.h"
#include "sim/vec.h"

namespace veltrock::sim {

struct Sim;
struct Avatar;

// What Item::create_body needs besides position and direction.
struct ItemBodyParams {
    Vec3 velocity;
    bool dropped = false;
    std::uint8_t dropper = 0;
    bool asleep = false;
    bool fixed = false;
};

struct Item {
    std::optional<std::uint64_t> rope;  // present while this rope item is out as a thrown Rope
    std::uint64_t index = 0;            // own index in Sim::items; its collider owner's payload
    std::optional<BodyHandle> body;     // present exactly while free
    std::optional<ColliderHandle> collider;
    float length = 0.0f;  // 10 for a pole, 0 for a rope item
    float settle_time = 0.0f;
    bool held = false;
    std::uint8_t holder = 0;  // meaningful while held
    bool dropped = false;     // passes through all climbers until the dropper is clear
    std::uint8_t dropper = 0;
    ItemKind kind = ItemKind::Pole;
    bool pushed = false;

    // A new item from a spawn entry, with its body already in the world.
    static Item spawn(Sim& sim, std::uint64_t index, const ItemSpawn& spawn);
    // Gives a bodiless item its body and collider, centred at position, local y along direction.
    void create_body(Sim& sim, Vec3 position, Vec3 direction, const ItemBodyParams& params);
    // Into the holder's hands: the body and its owner entry leave the world.
    void pick_up(Sim& sim, std::uint8_t holder_id);

    // Out of the holder's hands into the world, with the former holder as its dropper.
    void release(Sim& sim, Vec3 position, Vec3 direction, Vec3 velocity);
    // The two world end points of the item's axis; none without a body.
    std::optional<std::pair<Vec3, Vec3>> pole_ends(const Sim& sim) const;
    // How far p is from the free item (infinity without a body).
    float distance_to(const Sim& sim, Vec3 p) const;

    // Per-tick steps, in this order for each item.
    void clear_dropper(Sim& sim, const std::map<std::uint8_t, Avatar>& avatars);
    bool push_test(Sim& sim, const std::map<std::uint8_t, Avatar>& avatars);
    void update(Sim& sim, float dt);
};

}  // namespace veltrock::sim
