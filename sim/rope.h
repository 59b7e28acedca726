// Thrown ropes and grappling hooks: chains of point masses, head first.
#pragma once

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "sim/vec.h"

namespace veltrock::sim {

struct Sim;
struct Avatar;

struct RopeNode {
    static constexpr std::int64_t NEVER = std::numeric_limits<std::int64_t>::min();

    std::int64_t held_tick = NEVER;  // Rope::ticks of the last taut span that placed this node
    Vec3 pos;
    Vec3 prev;              // one tick earlier; velocity is (pos - prev) / dt
    Vec3 safe_pos;          // end of the last collision pass; the next sweep starts here
    float inv_mass = 0.0f;  // 0 pins the node
    float radius = 0.0f;
    Vec3 normal;
    bool contact = false;
};

struct WallTouch {
    Vec3 normal;
    float x = 0.0f, z = 0.0f;
    float at = 0.0f;  // Rope::age at the touch
};

struct RopePullIn {
    std::uint8_t puller = 0;
    float remaining = 0.0f;
};

struct Rope {
    std::vector<RopeNode> nodes;  // head first, thrower's end last; never fewer than 2
    std::vector<std::pair<float, float>> taut_spans;
    std::uint32_t anchored = 0;  // the head is seated as a hook
    Vec3 anchor_point;
    Vec3 anchor_dir;
    Vec3 anchor_target;
    std::uint64_t id = 0;
    std::uint64_t item = 0;                 // the rope item that was thrown
    std::map<std::uint8_t, float> holders;  // climber id -> arc position
    std::set<std::uint8_t> hauled;
    std::uint64_t ticks = 0;
    std::optional<WallTouch> wall_touch;
    std::optional<RopePullIn> pull;
    std::optional<std::pair<Vec3, Vec3>> head_bend;
    float length = 0.0f;
    float segment = 0.5f;
    float coiled = 0.0f;
    float age = 0.0f;
    float slow_time = 0.0f;
    bool paying_out = false;
    std::uint8_t owner = 0;

    // The point at arc position s (distance from the head along the chain), interpolated
    // between nodes; s is held within the chain.
    Vec3 point_at(float s) const;
    // Whether, along its rising direction and within 15 of s, the rope reaches at least 1
    // higher at an angle steeper than 45 degrees (a node resting on an upward surface wins).
    bool top_ahead(float s) const;
    // The rope's full arc extent, (node count - 1) x segment.
    float arc_length() const;
    // +1 or -1: the arc direction toward the nearest other holder; without one, toward the
    // seated head, or else toward the farther end.
    float toward_partner(std::uint8_t climber, float x) const;

    // One tick of the rope (run by Sim::step for every rope in list order).
    void step(float dt, Sim& sim, std::map<std::uint8_t, Avatar>& avatars);
};

}  // namespace veltrock::sim
