// Clocks. Time is the virtual game clock: it advances by the measured frame time, capped so
// that a stall (a debugger break, a long load) does not become one huge step, and stands still
// while paused. RealTime is the wall clock as measured, never paused or capped.
#pragma once

#include <chrono>
#include <optional>

namespace veltrock::engine {

class App;

using Duration = std::chrono::nanoseconds;

class RealTime {
  public:
    Duration delta() const { return delta_; }
    float delta_secs() const { return std::chrono::duration<float>(delta_).count(); }
    Duration elapsed() const { return elapsed_; }
    double elapsed_secs_f64() const { return std::chrono::duration<double>(elapsed_).count(); }
    void advance(Duration delta);

  private:
    Duration delta_{0};
    Duration elapsed_{0};
};

class Time {
  public:
    static constexpr Duration kDefaultMaxDelta = std::chrono::milliseconds(250);

    // The last frame's step of the game clock, in seconds.
    float delta_secs() const { return std::chrono::duration<float>(delta_).count(); }
    Duration delta() const { return delta_; }
    // Game-clock time since start-up (not counting paused frames).
    float elapsed_secs() const { return std::chrono::duration<float>(elapsed_).count(); }
    double elapsed_secs_f64() const { return std::chrono::duration<double>(elapsed_).count(); }
    Duration elapsed() const { return elapsed_; }

    bool paused() const { return paused_; }
    void pause() { paused_ = true; }
    void unpause() { paused_ = false; }
    void set_paused(bool paused) { paused_ = paused; }

    Duration max_delta() const { return max_delta_; }
    // The cap of one step; a non-positive value means the default.
    void set_max_delta(Duration max);

    // One frame took `real_delta`: step by it, capped, or by zero while paused.
    void advance(Duration real_delta);

  private:
    Duration delta_{0};
    Duration elapsed_{0};
    Duration max_delta_ = kDefaultMaxDelta;
    bool paused_ = false;
};

// How the clocks learn the frame time: measured (the default), or a fixed step per frame, for
// tests and reproducible captures.
struct TimeUpdateStrategy {
    std::optional<Duration> fixed_step;
};

// Inserts RealTime, Time and TimeUpdateStrategy and advances the clocks at the start of every
// frame (the first frame has a zero step).
struct TimePlugin {
    void build(App& app) const;
};

}  // namespace veltrock::engine
