// The climber's stick, walking speeds and rope-load drag, shared by its update, its walking and
// its hauling of a rope.
#pragma once

namespace veltrock::sim {

inline constexpr float kStickRange = 127.0f;   // move units of a full stick
inline constexpr float kStickDeadZone = 0.1f;  // stick length that counts as walking
inline constexpr float kRunSpeed = 8.5f;       // m/s
inline constexpr float kWalkSpeed = 5.0f;      // m/s
// Rope load a running or walking climber (or yank) is dragged past.
inline constexpr float kYankLimitRun = 48.0f;
inline constexpr float kYankLimitWalk = 40.0f;
inline constexpr float kOverloadGain = 2.0f;  // drag share per share of load past the limit
inline constexpr float kMaxLoadShare = 1.5f;  // load / limit counted at most
inline constexpr float kDragSpeed = 0.35f;    // m/s of drag per share of load

}  // namespace veltrock::sim
