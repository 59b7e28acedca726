/*
 * Advances both clocks once per frame from a single step, so they differ only by the cap and pause
 * that Time applies. The step is the time since the system's previous run, or the configured fixed
 * step.
 */
#include "engine/time.h"

#include <algorithm>

#include "engine/app.h"

namespace veltrock::engine {

void RealTime::advance(Duration delta) {
    delta_ = std::max(delta, Duration{0});
    elapsed_ += delta_;
}

void Time::set_max_delta(Duration max) {
    // Keeps the cap above zero, since std::clamp in advance() needs its upper bound no lower than
    // its lower one.
    max_delta_ = max > Duration{0} ? max : kDefaultMaxDelta;
}

void Time::advance(Duration real_delta) {
    // With a 250 ms cap, a 2 s frame adds 250 ms and a negative one adds 0.
    delta_ = paused_ ? Duration{0} : std::clamp(real_delta, Duration{0}, max_delta_);
    elapsed_ += delta_;
}

namespace {

using Clock = std::chrono::steady_clock;

void update_time(SystemContext& ctx) {
    auto& last = ctx.local<std::optional<Clock::time_point>>();
    const Clock::time_point now = Clock::now();
    Duration step{0};
    // The first run has no earlier reading, so its step is zero even with a fixed step set.
    if (last) {
        const auto* strategy = ctx.get_resource<TimeUpdateStrategy>();
        step = strategy && strategy->fixed_step ? *strategy->fixed_step
                                                : std::chrono::duration_cast<Duration>(now - *last);
    }
    last = now;
    ctx.resource_mut<RealTime>().advance(step);
    ctx.resource_mut<Time>().advance(step);
}

}  // namespace

void TimePlugin::build(App& app) const {
    app.init_resource<RealTime>();
    app.init_resource<Time>();
    app.init_resource<TimeUpdateStrategy>();
    app.add_systems(Stage::First, system(update_time, "update_time").in_set<EngineBookkeeping>());
}

}  // namespace veltrock::engine
