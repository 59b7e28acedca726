// The --script option: the system that carries the steps out on game time (read at start by
// option_values.cpp).
#include <chrono>
#include <cmath>
#include <string>

#include "client/app/developer_options.h"
#include "client/figures/camera.h"
#include "client/figures/overlays.h"
#include "client/session/clock.h"
#include "client/session/controls.h"
#include "client/session/session.h"
#include "engine/system.h"
#include "sim/input.h"

namespace veltrock::session {
namespace {

void press(engine::SystemContext& ctx, const ScriptPress& p) {
    if (auto* controls = ctx.get_resource_mut<LocalControls>()) {
        controls->pressed |= p.pressed;
        // A held bit outlasts this step: it stays set until a ScriptRelease step clears it.
        controls->script_held |= p.held;
    }
}

void set_orbit(engine::SystemContext& ctx, const ScriptOrbit& o) {
    auto* orbit = ctx.get_resource_mut<camera::OrbitCam>();
    if (!orbit) return;
    if (o.field == OrbitField::Yaw) orbit->yaw = o.value;
    if (o.field == OrbitField::Pitch) orbit->pitch = o.value;
    if (o.field == OrbitField::Distance) orbit->distance = o.value;
}

// Merges the lambdas into one callable for std::visit. None of them takes auto, so a new
// alternative in ScriptAction does not compile until carry_out has a lambda for it.
template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

void carry_out(engine::SystemContext& ctx, const ScriptAction& act) {
    auto* controls = ctx.get_resource_mut<LocalControls>();
    std::visit(Overloaded{
                   [](std::monostate) {},
                   [&](const ScriptPress& p) { press(ctx, p); },
                   [&](const ScriptRelease& r) {
                       // The complement is computed as int, hence the cast back to 16 bits. Only
                       // the named bits go: script_held 0x6 with r.held 0x2 leaves 0x4.
                       if (controls) controls->script_held &= static_cast<std::uint16_t>(~r.held);
                   },
                   [&](const ScriptWalk& w) {
                       if (controls) controls->forced_forward = w.forward;
                   },
                   [&](ScriptGrapple) {
                       if (controls) controls->hook_mode = 1;
                   },
                   [&](ScriptToggleList) {
                       if (auto* list = ctx.get_resource_mut<players::ListOpen>())
                           list->value = !list->value;
                   },
                   [&](const ScriptFixedCam& c) {
                       if (auto* fixed = ctx.get_resource_mut<camera::FixedCam>())
                           *fixed = camera::FixedCam{true, c.eye, c.target};
                   },
                   [&](const ScriptOrbit& o) { set_orbit(ctx, o); },
                   [](const ScriptHang& h) {
                       clock::sleep_for(std::chrono::duration_cast<Duration>(h.duration));
                   },
                   [&](const ScriptRemove& r) {
                       if (auto* session = ctx.get_resource_mut<Session>())
                           session->remove_player(r.player);
                   },
               },
               act);
}

// Tick 90 of a game gives 1.5 s. Outside a game the clock stands at 0, so a step timed at 0
// already runs in the menus.
float script_clock(const Session* session) {
    if (!session || session->backdrop) return 0.0f;
    return static_cast<float>(session->sim.tick) / 60.0f;
}

}  // namespace

// Steps run strictly in written order, since the loop stops at the first one that is not due. With
// "5:E;2:Q" the Q waits behind the E until 5 s, then both run in the same frame.
void run_script(engine::SystemContext& ctx) {
    auto* script = ctx.get_resource_mut<ScriptSteps>();
    if (!script) return;
    // Set on each run, before the first step is due and after the last one too.
    if (auto* controls = ctx.get_resource_mut<LocalControls>()) controls->scripted = true;
    const float now = script_clock(ctx.get_resource<Session>());
    // A time that is not a number compares false and, like infinity, is never due.
    while (script->next < script->steps.size() && now >= script->steps[script->next].time) {
        // The index only moves forward, so when a new game starts the clock again from a lower
        // tick, the steps already run are not repeated.
        const std::size_t due = script->next++;
        carry_out(ctx, script->steps[due].act);
    }
}

}  // namespace veltrock::session
