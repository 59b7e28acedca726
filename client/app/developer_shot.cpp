// The --shot option (one capture on the screenshot clock, then the exit) and the GXR_FPS
// frame-time log.
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include "client/app/developer_options.h"
#include "client/app/launch.h"
#include "client/session/session.h"
#include "engine/app.h"
#include "engine/events.h"
#include "engine/log.h"
#include "engine/render_plugin.h"
#include "engine/system.h"
#include "engine/time.h"

namespace veltrock::session {
namespace {

constexpr std::string_view kShotLogTarget = "veltrock";

struct ShotState {
    bool taken = false;
    std::optional<engine::ScreenshotOutcome> outcome;
    engine::EventCursor<engine::ScreenshotOutcome> cursor;
    std::optional<std::uint64_t> game;  // world id of the game whose ticks timed the capture
};

// The session whose ticks the clock counts: a game, not the backdrop.
const Session* clock_game(const engine::World& world) {
    const auto* session = world.get_resource<Session>();
    return session && !session->backdrop ? session : nullptr;
}

// Whether the clock can no longer reach the exit: the game is over (it steps no more), or the
// game the capture was timed on has gone (a guest's reconnection, the menu's Leave).
bool clock_stopped(const engine::World& world, const ShotState& state) {
    const Session* game = clock_game(world);
    if (game && game->game_over) return true;
    return state.game && (!game || game->world_id != *state.game);
}

// The first outcome for our path once the capture was asked for.
void watch_outcome(engine::SystemContext& ctx, ShotState& state, const std::string& path) {
    const auto* events = ctx.get_resource<engine::Events<engine::ScreenshotOutcome>>();
    if (!events) return;
    for (const engine::ScreenshotOutcome& outcome : events->read(state.cursor)) {
        if (state.taken && !state.outcome && outcome.path == path) {
            state.outcome = outcome;
            if (!outcome.written)
                engine::log::error(kShotLogTarget, "--shot {}: {}", outcome.path, outcome.error);
        }
    }
}

}  // namespace

float screenshot_clock(const engine::World& world) {
    if (const Session* game = clock_game(world)) return static_cast<float>(game->sim.tick) / 60.0f;
    // Every page that is not a game counts from the start, the lobby and the join page too: a
    // join that never gets its game still ends the run.
    const auto* time = world.get_resource<engine::Time>();
    return time ? time->elapsed_secs() : 0.0f;
}

void take_screenshot(engine::SystemContext& ctx) {
    const auto* request = ctx.get_resource<ShotRequest>();
    if (!request) return;
    ShotState& state = ctx.local<ShotState>();
    const float now = screenshot_clock(ctx.world());
    const bool stopped = clock_stopped(ctx.world(), state);
    if (!state.taken && (now >= request->after || stopped)) {
        state.taken = true;
        if (const Session* game = clock_game(ctx.world())) state.game = game->world_id;
        ctx.commands().spawn(engine::Screenshot{request->path});
    }
    watch_outcome(ctx, state, request->path);
    if (!state.outcome || !(now >= request->after + kShotExitDelay || stopped)) return;
    engine::request_exit(ctx.world(), state.outcome->written ? engine::AppExit::success()
                                                             : engine::AppExit::failure());
}

std::optional<std::string> add_frame_time(FrameTimes& window, float seconds) {
    ++window.frames;
    if (std::isnan(seconds)) return std::nullopt;
    window.total += seconds;
    if (seconds > window.slowest) window.slowest = seconds;
    if (!(window.total >= kFrameLogWindow)) return std::nullopt;
    const float fps = static_cast<float>(window.frames) / window.total;
    std::string line = fmt::format("fps {:.0f} (slowest frame {:.1f} ms)", fps, window.slowest * 1000.0f);
    window = FrameTimes{};
    return line;
}

void log_frame_times(engine::SystemContext& ctx) {
    // The wall clock: the game clock is capped per step and stands still while paused.
    const auto* time = ctx.get_resource<engine::RealTime>();
    if (!time) return;
    if (const auto line = add_frame_time(ctx.local<FrameTimes>(), time->delta_secs()))
        engine::log::info(kShotLogTarget, "{}", *line);
}

}  // namespace veltrock::session
