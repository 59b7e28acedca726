// The developer options' data and systems: a replayed input file as the local player's input, a
// start position with an item in hand, a forced walk forward, a timed script of keys, camera
// settings and other actions, a screenshot then the exit, and the frame-time log. The entry point
// reads their values at start (command_line.h) and adds each system only when its option is given.
// Game thread only.
#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <glm/vec3.hpp>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "sim/input.h"
#include "sim/vec.h"

namespace veltrock::engine {
class App;
class SystemContext;
class World;
}  // namespace veltrock::engine

namespace veltrock {

// Where to put the local climber at start and which item of the world to hand it (0 the pole,
// 1 the rope). Removed once applied.
struct StartAt {
    std::optional<std::uint64_t> item;
    sim::Vec3 position;
};

}  // namespace veltrock

namespace veltrock::session {

using ReplayMap = std::map<std::uint64_t, sim::TickInput>;

// The parsed replay until feed_replay moves it into the first real session; empty afterwards.
struct ReplayInputs {
    std::optional<ReplayMap> inputs;
};

// Moves ReplayInputs into the first session that is not the backdrop, once.
void feed_replay(engine::SystemContext& ctx);
// Puts the local climber at StartAt (and hands it the item), then removes StartAt.
void apply_start_at(engine::SystemContext& ctx);
// Walks the local climber forward whatever the keys say.
void force_walk(engine::SystemContext& ctx);

// One action of a script, read once at start. The button bits are sim::Buttons.
struct ScriptPress {
    std::uint16_t pressed = 0;  // ORed into LocalControls::pressed
    std::uint16_t held = 0;     // ORed into LocalControls::script_held
};
struct ScriptRelease {
    std::uint16_t held = 0;  // cleared from LocalControls::script_held
};
struct ScriptWalk {
    std::int8_t forward = 0;  // LocalControls::forced_forward
};
struct ScriptGrapple {};
struct ScriptToggleList {};
struct ScriptFixedCam {
    glm::vec3 eye{0.0f};
    glm::vec3 target{0.0f};
};
enum class OrbitField : std::uint8_t { Yaw, Pitch, Distance };
struct ScriptOrbit {
    OrbitField field = OrbitField::Yaw;
    float value = 0.0f;  // radians, or yards for the distance
};
struct ScriptHang {
    std::chrono::nanoseconds duration{0};
};
struct ScriptRemove {
    std::uint8_t player = 0;
};
// std::monostate: the action does nothing.
using ScriptAction =
    std::variant<std::monostate, ScriptPress, ScriptRelease, ScriptWalk, ScriptGrapple,
                 ScriptToggleList, ScriptFixedCam, ScriptOrbit, ScriptHang, ScriptRemove>;

// One step: due once the script clock reaches `time` (seconds; never when not finite).
struct ScriptStep {
    float time = 0.0f;
    std::string action;  // trimmed
    ScriptAction act;
};

// The parsed script in written order and the index of the next step to run (only grows).
struct ScriptSteps {
    std::vector<ScriptStep> steps;
    std::size_t next = 0;
};

// Runs every step that is due by the script clock: the game's tick / 60 while a game (not the
// backdrop) runs, else 0. Keeps LocalControls::scripted set. "hang=" sleeps on the session
// clock (clock::sleep_for), so the whole frame waits.
void run_script(engine::SystemContext& ctx);

// Where the --shot capture goes and when (seconds on the screenshot clock).
struct ShotRequest {
    std::string path;
    float after = 3.0f;
};
inline constexpr float kShotExitDelay = 0.8f;  // seconds from the capture to the exit

// The screenshot clock: the game's tick / 60 while a game (not the backdrop) runs; else, on
// every page that is not a game (the lobby and the join page too), the engine's seconds since
// start.
float screenshot_clock(const engine::World& world);
// Captures the window once the clock reaches `after` and ends the program once the capture's
// outcome is known, from `after` + 0.8 s on: success when written, else failure with
// "--shot {path}: {error}". A game that is over steps no more, so its clock would never get
// there: then the capture is taken at once and the exit follows its outcome; so it does once
// the game the capture was timed on has gone.
void take_screenshot(engine::SystemContext& ctx);

// One measuring window of the frame-time log.
struct FrameTimes {
    float total = 0.0f;  // seconds summed
    std::uint32_t frames = 0;
    float slowest = 0.0f;  // seconds
};
inline constexpr float kFrameLogWindow = 2.0f;  // seconds
// Adds one frame; once the window spans 2 s, returns its line and starts a new window. A frame
// time that is not a number counts as a frame but adds no time.
std::optional<std::string> add_frame_time(FrameTimes& window, float seconds);
// Last stage: the real frame time (engine::RealTime, not the capped game clock) into the log,
// one info line every 2 s.
void log_frame_times(engine::SystemContext& ctx);

}  // namespace veltrock::session
