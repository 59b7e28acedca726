// Scripted play for simulation tests: a script of timed controls per player ("hold W from tick 10
// to 70", "press jump at tick 40", "look north-east"), a harness that steps a Sim with it and
// records every climber event, and small level builders. Free of any test framework, so the
// digest program and the benchmarks can run the same scripts.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <vector>

#include "sim/avatar.h"
#include "sim/input.h"
#include "sim/level.h"
#include "sim/sim.h"

namespace veltrock::sim::testing {

// Ticks are Sim::tick values of the step that reads the input; spans are [from, to).
class Script {
  public:
    class Span;

    // What one player does during ticks [from, to).
    Span during(std::uint8_t player, std::uint64_t from, std::uint64_t to);
    // What one player does in a single tick (press bits belong here).
    Span at(std::uint8_t player, std::uint64_t tick);

    // The input of one player for one tick: all actions covering the tick, applied in the order
    // they were written (a later look or move overrides an earlier one; buttons add up).
    TickInput input(std::uint8_t player, std::uint64_t tick) const;
    // Inputs of every scripted player for one tick (players without actions are left out).
    std::map<std::uint8_t, TickInput> inputs(std::uint64_t tick) const;
    // One past the last tick any action covers.
    std::uint64_t end() const;

  private:
    struct Action {
        std::uint8_t player = 0;
        std::uint64_t from = 0, to = 0;
        std::uint16_t buttons = 0;
        std::optional<std::pair<float, float>> move;  // world-frame (x, z), at most 1 long
        std::optional<std::pair<int, int>> keys;      // raw (forward, right), turned by the yaw
        std::optional<std::pair<float, float>> look;  // yaw and pitch in radians
    };
    std::vector<Action> actions_;
};

class Script::Span {
  public:
    // World-frame walking direction (x, z); shortened to length 1.
    Span& move(float x, float z);
    // The move keys as a player presses them (+1 forward / right, -1 back / left), turned into
    // the world frame by the look yaw the way the game's controls pack them.
    Span& keys(int forward, int right);
    // Look direction: yaw in radians (0 looks along -z, pi / 2 along -x), pitch in radians.
    Span& look(float yaw, float pitch = 0.0f);
    // Any Buttons bits; press bits belong in single-tick spans.
    Span& hold(std::uint16_t buttons);
    Span& run() { return hold(Buttons::RUN); }
    Span& jump() { return hold(Buttons::JUMP); }

  private:
    friend class Script;
    Span(Script& script, std::size_t action) : script_(&script), action_(action) {}
    Action& action() { return script_->actions_[action_]; }
    Script* script_;
    std::size_t action_;
};

// The game's packing rule (sim/input.h), which the script's inputs are built with.
using sim::pack_keys;
using sim::pack_move;
using sim::pitch_units;
using sim::yaw_units;

struct RecordedEvent {
    std::uint64_t tick = 0;  // Sim::tick of the step that produced it
    std::uint8_t player = 0;
    AvatarEvent event;
};

// Steps a Sim with a script and records what happens.
class Harness {
  public:
    explicit Harness(Level level);

    Sim& sim() { return sim_; }
    const Sim& sim() const { return sim_; }
    Script& script() { return script_; }

    Avatar& add(std::uint8_t id);
    Avatar& climber(std::uint8_t id);
    // Puts a climber's feet at a point, standing still, facing along `facing` (like a start
    // option acting between ticks).
    void place(std::uint8_t id, Vec3 feet, float facing = 0.0f);

    // Runs `action` between ticks, just before the step whose Sim::tick is `tick` (what the
    // game's start options do: move a climber, hand it an item).
    void before_tick(std::uint64_t tick, std::function<void(Sim&)> action);
    // Called after every step.
    void on_tick(std::function<void(const Sim&)> observer) {
        observers_.push_back(std::move(observer));
    }

    // Steps `ticks` times with the script's inputs.
    void run(std::uint64_t ticks);
    // Steps until Sim::tick reaches `tick`.
    void run_until(std::uint64_t tick);
    // Steps until the predicate holds after a step or `max_ticks` steps have run; whether it held.
    bool run_until(const std::function<bool(const Sim&)>& done, std::uint64_t max_ticks);

    const std::vector<RecordedEvent>& events() const { return events_; }
    // Events of one kind for one player, in order.
    std::vector<RecordedEvent> events(std::uint8_t player, AvatarEventKind kind) const;
    std::size_t count(std::uint8_t player, AvatarEventKind kind) const;

    Vec3 feet(std::uint8_t id) const;
    Vec3 velocity(std::uint8_t id) const;

  private:
    void step();

    Sim sim_;
    Script script_;
    std::vector<RecordedEvent> events_;
    std::vector<std::function<void(const Sim&)>> observers_;
    std::multimap<std::uint64_t, std::function<void(Sim&)>> actions_;
};

// Levels for tests: flat ground at y = 0 with nothing on it, spawn at (0, 0.2, 0).
Level empty_level();
// A static box given by its centre and half extents.
Level& add_box(Level& level, Vec3 center, Vec3 half_extents);

// The climbing scenario on the playground: climber 0 plants the pole, rides it and vaults off,
// climber 1 climbs a trunk and slides back down, climber 2 grabs the edge of the smallest cube
// and climbs over it. `after_step` sees the world after every step.
void run_climbing_scenario(std::uint64_t ticks, const std::function<void(const Sim&)>& after_step);

// One climber walking, running, turning and jumping around during ticks [from, to).
void walk_about(Script& script, std::uint8_t id, std::uint64_t from, std::uint64_t to);
// Climbers 0 to climbers - 1 walking about for `ticks` ticks.
Script walking_crowd_script(std::uint8_t climbers, std::uint64_t ticks);

// The determinism scenario: eight climbers (ids 0 to 7) on the playground playing
// walking_crowd_script; climber 3 is handed the pole at tick 300 and lets it fall in front of it
// at tick 420. `after_step` sees the world after every step.
void run_walking_crowd(std::uint64_t ticks, const std::function<void(const Sim&)>& after_step);

// The playground with a rope item in every player's hands.
Level playground_with_ropes();
// Climbers with a rope item each: in hook mode they swing and throw their hooks in different
// directions with different charges during the first second, then walk about dragging the
// ropes, each in its own direction, for the rest of `ticks`.
Script throwing_crowd_script(std::uint8_t climbers, std::uint64_t ticks);

// Every climbing activity at once on the playground with a rope item in every player's hands,
// all of it from the inputs (the start only places the climbers). Eight climbers (ids 0 to 7)
// walk, run and jump; 0 drops its rope, picks up the pole, plants it, rides it and vaults; 1
// wraps its rope around a trunk, climbs and slides back down; 2 seats its hook on the 6 m cube,
// climbs the rope, slides a little, climbs on and over the edge; 3 swings its hook and stops,
// then takes hold of 2's rope while 2 hangs on it and climbs over after it; 5 takes hold of 4's
// rope and pulls it in while 4 tries to coil it, then 4 coils it, throws again and flicks it; 6
// calls its buddy (id + 100), first with no rope, then handing it its rope's end. Most of it
// happens in the first 20 s; afterwards they walk about. Players 0 to 7 are added and placed.
void setup_full_activity(Harness& h, std::uint64_t ticks);
// The same in a fresh world, stepped `ticks` times; `after_step` sees the world after each step.
void run_full_activity(std::uint64_t ticks, const std::function<void(const Sim&)>& after_step);

}  // namespace veltrock::sim::testing
