// The session's per-frame work: drain the network into the session, keep a guest's pump clock on
// the host's, exchange values with the controls pump, and step every tick that is due and
// complete (networked: up to the pump's clock; solo and backdrop: from the frame time), or, for a
// player who joined a running game, step within a time budget until caught up. Game thread only.
#pragma once

#include <cstdint>

#include "client/session/controls.h"
#include "client/session/session.h"
#include "sim/world_constants.h"

namespace veltrock::engine {
class App;
class SystemContext;
}  // namespace veltrock::engine

namespace veltrock::session {

// One tick, in seconds (f32): the simulation's.
using sim::kTickSeconds;
// The plain frame's accumulator never holds more than eight ticks.
inline constexpr float kAccumulatorCap = 0.13333334f;
// Most ticks one networked frame steps.
inline constexpr unsigned kMaxNetworkedSteps = 30;
// A guest pings the host when more than this has passed since its last ping.
inline constexpr double kPingIntervalSeconds = 0.5;
// A pump clock further than this from its target (ticks) jumps to it.
inline constexpr double kClockSnapTicks = 30.0;
// Clock rate = 1 + kClockGain x (target - clock), within [kMinClockRate, kMaxClockRate].
inline constexpr double kClockGain = 0.03;
inline constexpr double kMinClockRate = 0.85;
inline constexpr double kMaxClockRate = 1.2;
// Waits on other players' inputs longer than this (seconds) are logged when they end.
inline constexpr float kWaitWorthLogging = 0.1f;
// Time a catching-up frame may spend stepping.
inline constexpr Duration kCatchUpBudget = std::chrono::milliseconds(14);
// Catching up is done once the current tick + this reaches the catch-up target.
inline constexpr std::uint64_t kCatchUpSlack = 2;
// The frame time the system passes on is capped at this (seconds).
inline constexpr float kMaxFrameSeconds = 0.25f;

// The update-stage set holding session_tick, after ControlsSet. The HUD, the world view and the
// player list run after it; the camera's controls and the developer options' drivers between
// ControlsSet and it.
struct SessionSet {};

// One frame of `session` with `dt` seconds of frame time (the virtual clock's step): drains and
// handles the network events, then runs the networked frame (a network handle, not the backdrop)
// or the plain one. Reads `controls` and clears its press bits. Nothing happens once `game_over`
// is set, except that the pump is told to stop. The first networked frame starts the controls
// pump thread unless `session.pump` already holds a record (a joiner's, started before its world
// was built, or a test's, cycled by hand).
void tick_session(Session& session, LocalControls& controls, float dt);

// The engine system over tick_session: the Session resource if any, LocalControls (all zero when
// missing) and dt from Time (0 while paused, capped at kMaxFrameSeconds).
void session_tick(engine::SystemContext& ctx);

// Adds session_tick to the update stage in SessionSet, after ControlsSet.
struct SessionPlugin {
    void build(engine::App& app) const;
};

}  // namespace veltrock::session
