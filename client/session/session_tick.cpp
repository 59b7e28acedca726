// The session tick: the frame driver, the plain frame of solo play and the backdrop, the
// catch-up loop of a player who joined a running game, and the plugin.
#include "client/session/session_tick.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "client/session/session_tick_internal.h"
#include "engine/app.h"
#include "engine/log.h"
#include "engine/time.h"

namespace veltrock::session {

namespace {

void handle_events(Session& s) {
    std::vector<net::NetEvent> waiting = std::exchange(s.deferred, {});
    for (net::NetEvent& e : waiting) s.handle_net_event(std::move(e));
    if (!s.net) return;
    for (net::NetEvent& e : s.net->drain()) s.handle_net_event(std::move(e));
}

// Solo play and the backdrop: ticks from the frame time, at most eight per frame; the local
// input is filed here, before each step, since no pump runs.
void plain_frame(Session& s, LocalControls& controls, float dt) {
    if (s.catching_up) {
        s.record_local_input(saturating_add(s.catch_up_target(), s.input_delay), controls);
        if (detail::catch_up_loop(s)) s.accumulator = 0.0f;
        return;
    }
    s.accumulator = std::min(s.accumulator + dt, kAccumulatorCap);
    while (s.accumulator >= kTickSeconds) {
        s.record_local_input(saturating_add(s.current_tick(), s.input_delay), controls);
        if (!s.step()) {
            s.accumulator = std::min(s.accumulator, kTickSeconds);
            s.drop_stalled_players();
            s.waited += dt;
            return;
        }
        s.accumulator -= kTickSeconds;
    }
    s.drop_stalled_players();
    s.waited = 0.0f;
}

// Once the game is over nobody takes the stamped inputs any more: the pump is told to stop.
bool stopped_when_over(Session& s) {
    if (!s.game_over) return false;
    if (s.pump && s.pump->pump_stop) s.pump->pump_stop->store(true);
    return true;
}

}  // namespace

namespace detail {

bool catch_up_loop(Session& s) {
    const Instant start = clock::now();
    for (;;) {
        if (clock::now() - start >= kCatchUpBudget) return false;
        if (saturating_add(s.current_tick(), kCatchUpSlack) >= s.catch_up_target()) {
            s.catching_up = false;
            engine::log::info(kLogTarget, "caught up at tick {}", s.current_tick());
            return true;
        }
        if (!s.step()) return false;
    }
}

}  // namespace detail

void tick_session(Session& session, LocalControls& controls, float dt) {
    if (stopped_when_over(session)) return;
    handle_events(session);
    if (stopped_when_over(session)) return;
    if (session.net && !session.backdrop) {
        detail::networked_frame(session, controls, dt);
        return;
    }
    plain_frame(session, controls, dt);
}

void session_tick(engine::SystemContext& ctx) {
    auto* session = ctx.get_resource_mut<Session>();
    if (!session) return;
    float dt = 0.0f;
    if (const auto* time = ctx.get_resource<engine::Time>(); time && !time->paused())
        dt = std::clamp(time->delta_secs(), 0.0f, kMaxFrameSeconds);
    LocalControls none;
    auto* controls = ctx.get_resource_mut<LocalControls>();
    tick_session(*session, controls ? *controls : none, dt);
}

void SessionPlugin::build(engine::App& app) const {
    app.add_systems(
        engine::Stage::Update,
        engine::system(session_tick, "session_tick").in_set<SessionSet>().after<ControlsSet>());
}

}  // namespace veltrock::session
