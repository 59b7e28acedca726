// What the figure animation and the held items share while one figure is posed.
#pragma once

#include <array>
#include <glm/gtc/quaternion.hpp>
#include <glm/mat4x4.hpp>
#include <optional>
#include <vector>

#include "client/figures/character.h"

namespace veltrock::character::detail {

inline constexpr float kPi = 3.1415927f;

inline glm::quat about_x(float a) {
    return glm::angleAxis(a, glm::vec3(1, 0, 0));
}

// The body pose of one frame: targets in the leg frame (feet) and torso frame (hands), the hip.
struct Pose {
    std::array<glm::vec3, 2> hands{};
    std::array<glm::vec3, 2> feet{};
    float hip_lift = 0.85f;
    float pitch = 0.0f;
    glm::vec3 push{0.0f};  // the wall push on the hip
};

// Which hand row chose the hands (the held items follow it).
enum class HandRow : std::uint8_t { Other, HookSwing, RopeItem, RopeHang };

// One figure's frame: its climber, the root pose and everything the steps build.
struct Posing {
    const sim::Sim& sim;
    const ClimberView& c;
    Figure& fig;
    float dt;
    glm::vec3 pose_position;
    glm::quat pose_rotation;
    glm::quat root_rotation;
    glm::vec3 offset;  // simulation point + offset = drawn point
    float torso_s = 1.0f;
    float bob = 0.0f;
    Pose pose;
    HandRow row = HandRow::Other;
    float k = 0.0f;                                         // the grip smoothstep
    std::optional<std::vector<glm::vec3>> rope_end_strand;  // torso frame
};

// Root x tilt x hip x leg frame, from the current root rotation, tilt, hip and pitch.
glm::mat4 leg_frame(const Posing& p);
// The torso frame in the world: the leg frame with the torso's squash and bob.
glm::mat4 torso_frame(const Posing& p);
glm::vec3 apply(const glm::mat4& m, glm::vec3 point);
// The shortest turn of `from` onto the unit vector `to`: identity above a dot of 0.99999976, a
// half turn about z below its negative.
glm::quat shortest_turn(glm::vec3 from, glm::vec3 to);
// Spherical blend taking the shorter arc, normalised linear above a dot of 0.9999999.
glm::quat slerp_short(glm::quat from, glm::quat to, float t);

// The carried pole's unit direction with the hands at `grip` (world): up, lowered forward by the
// climber's pole lowering.
glm::vec3 carried_pole_direction(const Posing& p, glm::vec3 grip);

// The coil, hook, pole and both strands of a posed figure whose climber exists.
void place_held_items(engine::World& world, Posing& p);

}  // namespace veltrock::character::detail
