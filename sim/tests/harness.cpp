#include "sim/tests/harness.h"

#include <algorithm>
#include <cassert>
#include <cstdio>
#include <cstdlib>

#include "sim/numeric.h"
#include "sim/pmath.h"

namespace veltrock::sim::testing {

// ---- script ----

Script::Span Script::during(std::uint8_t player, std::uint64_t from, std::uint64_t to) {
    assert(from <= to);
    Action a;
    a.player = player;
    a.from = from;
    a.to = to;
    actions_.push_back(a);
    return Span(*this, actions_.size() - 1);
}

Script::Span Script::at(std::uint8_t player, std::uint64_t tick) {
    return during(player, tick, tick + 1);
}

Script::Span& Script::Span::move(float x, float z) {
    action().move = {x, z};
    action().keys.reset();
    return *this;
}

Script::Span& Script::Span::keys(int forward, int right) {
    action().keys = {forward, right};
    action().move.reset();
    return *this;
}

Script::Span& Script::Span::look(float yaw, float pitch) {
    action().look = {yaw, pitch};
    return *this;
}

Script::Span& Script::Span::hold(std::uint16_t buttons) {
    action().buttons |= buttons;
    return *this;
}

TickInput Script::input(std::uint8_t player, std::uint64_t tick) const {
    TickInput in;
    float yaw = 0.0f;
    std::optional<std::pair<int, int>> keys;
    for (const Action& a : actions_) {
        if (a.player != player || tick < a.from || tick >= a.to) continue;
        in.buttons |= a.buttons;
        if (a.look) {
            yaw = a.look->first;
            in.yaw = yaw_units(a.look->first);
            in.pitch = pitch_units(a.look->second);
        }
        if (a.move) {
            const auto [mx, mz] = pack_move(a.move->first, a.move->second);
            in.move_x = mx;
            in.move_z = mz;
            keys.reset();
            in.forward = 0;
            in.right = 0;
        }
        if (a.keys) keys = a.keys;
    }
    if (keys) {
        // The keys turn with the latest look, whichever was written first.
        const auto [mx, mz] = pack_keys(keys->first, keys->second, yaw);
        in.move_x = mx;
        in.move_z = mz;
        in.forward = static_cast<std::int8_t>(keys->first);
        in.right = static_cast<std::int8_t>(keys->second);
    }
    return in;
}

std::map<std::uint8_t, TickInput> Script::inputs(std::uint64_t tick) const {
    std::map<std::uint8_t, TickInput> out;
    for (const Action& a : actions_) {
        if (out.count(a.player) == 0) out[a.player] = input(a.player, tick);
    }
    return out;
}

std::uint64_t Script::end() const {
    std::uint64_t e = 0;
    for (const Action& a : actions_) e = std::max(e, a.to);
    return e;
}

// ---- harness ----

Harness::Harness(Level level) : sim_(std::move(level)) {}

Avatar& Harness::add(std::uint8_t id) {
    sim_.add_avatar(id);
    return climber(id);
}

Avatar& Harness::climber(std::uint8_t id) {
    const auto it = sim_.avatars.find(id);
    if (it == sim_.avatars.end()) {
        std::fprintf(stderr, "harness: no climber %u\n", static_cast<unsigned>(id));
        std::abort();
    }
    return it->second;
}

void Harness::place(std::uint8_t id, Vec3 feet, float facing) {
    Avatar& a = climber(id);
    PhysicsWorld& world = sim_.physics;
    world.set_translation(a.body, feet, Activation::Wake);
    world.set_rotation(a.body, Quat::identity(), Activation::Wake);
    world.set_linvel(a.body, {}, Activation::Wake);
    world.set_angvel(a.body, {}, Activation::Wake);
    a.facing = facing;
}

void Harness::before_tick(std::uint64_t tick, std::function<void(Sim&)> action) {
    actions_.emplace(tick, std::move(action));
}

void Harness::step() {
    const std::uint64_t tick = sim_.tick;
    const auto [first, last] = actions_.equal_range(tick);
    for (auto it = first; it != last; ++it) it->second(sim_);
    sim_.step(script_.inputs(tick));
    for (const auto& [id, avatar] : sim_.avatars) {
        for (const AvatarEvent& e : avatar.events) events_.push_back({tick, id, e});
    }
    for (const auto& observer : observers_) observer(sim_);
}

void Harness::run(std::uint64_t ticks) {
    for (std::uint64_t i = 0; i < ticks; ++i) step();
}

void Harness::run_until(std::uint64_t tick) {
    while (sim_.tick < tick) step();
}

bool Harness::run_until(const std::function<bool(const Sim&)>& done, std::uint64_t max_ticks) {
    for (std::uint64_t i = 0; i < max_ticks; ++i) {
        step();
        if (done(sim_)) return true;
    }
    return false;
}

std::vector<RecordedEvent> Harness::events(std::uint8_t player, AvatarEventKind kind) const {
    std::vector<RecordedEvent> out;
    for (const RecordedEvent& e : events_) {
        if (e.player == player && e.event.kind == kind) out.push_back(e);
    }
    return out;
}

std::size_t Harness::count(std::uint8_t player, AvatarEventKind kind) const {
    return events(player, kind).size();
}

Vec3 Harness::feet(std::uint8_t id) const {
    return sim_.physics.translation(sim_.avatars.at(id).body);
}

Vec3 Harness::velocity(std::uint8_t id) const {
    return sim_.physics.linvel(sim_.avatars.at(id).body);
}

// ---- levels and scenarios ----

Level empty_level() {
    Level level;
    level.spawn = {0.0f, 0.2f, 0.0f};
    level.max_throw_speed = 33.0f;
    level.rope_length = 40.0f;
    return level;
}

Level& add_box(Level& level, Vec3 center, Vec3 half_extents) {
    LevelStep step;
    step.center = center;
    step.half_extents = half_extents;
    level.steps.push_back(step);
    return level;
}

void walk_about(Script& script, std::uint8_t id, std::uint64_t from, std::uint64_t to) {
    // A heading of its own per climber in one-second legs, turning by a fixed step, running
    // every third leg and jumping twice per leg, with the odd leg spent standing.
    constexpr std::uint64_t kLeg = 60;
    const float heading0 = static_cast<float>(id) * 0.785398f;
    for (std::uint64_t leg = 0; from + leg * kLeg < to; ++leg) {
        const std::uint64_t start = from + leg * kLeg;
        const std::uint64_t end = std::min(start + kLeg, to);
        const float yaw = heading0 + static_cast<float>(leg) * 1.3f;
        if ((leg + id) % 5 == 4) {
            script.during(id, start, end).look(yaw, 0.2f);  // stands and looks around
            continue;
        }
        Script::Span span = script.during(id, start, end);
        span.look(yaw, -0.1f).keys(1, (leg % 2 == 0) ? 0 : 1);
        if ((leg + id) % 3 == 0) span.run();
        script.at(id, start + 10 + id).jump();
        script.at(id, start + 40).jump();
    }
}

Script walking_crowd_script(std::uint8_t climbers, std::uint64_t ticks) {
    Script script;
    for (std::uint8_t id = 0; id < climbers; ++id) walk_about(script, id, 0, ticks);
    return script;
}

namespace {
constexpr std::uint8_t kCrowd = 8;
constexpr std::uint8_t kCarrier = 3;
constexpr std::uint64_t kPole = 0;
}  // namespace

void run_walking_crowd(std::uint64_t ticks, const std::function<void(const Sim&)>& after_step) {
    Harness h(playground_level());
    for (std::uint8_t id = 0; id < kCrowd; ++id) h.add(id);
    h.script() = walking_crowd_script(kCrowd, ticks);
    h.before_tick(300, [](Sim& sim) {
        Item& pole = sim.items[kPole];
        if (pole.held) return;
        pole.pick_up(sim, kCarrier);
        sim.avatars.at(kCarrier).held_item = kPole;
    });
    h.before_tick(420, [](Sim& sim) {
        Avatar& carrier = sim.avatars.at(kCarrier);
        if (carrier.held_item != kPole) return;
        // Let go of it lying across the way, 1.5 ahead and 1 up, moving with the climber.
        const pm::SinCos f = pm::sincos(carrier.facing);
        const Vec3 ahead{f.sin, 0.0f, f.cos};
        const Vec3 side{f.cos, 0.0f, -f.sin};
        const Vec3 at =
            sim.physics.center_of_mass(carrier.body) + ahead * 1.5f + Vec3{0.0f, 1.0f, 0.0f};
        sim.items[kPole].release(sim, at, side, sim.physics.linvel(carrier.body));
        carrier.held_item.reset();
    });
    h.on_tick(after_step);
    h.run(ticks);
}

void run_climbing_scenario(std::uint64_t ticks, const std::function<void(const Sim&)>& after_step) {
    static constexpr std::uint8_t kVaulter = 0, kClimber = 1, kHanger = 2;
    Harness h(playground_level());
    for (std::uint8_t id = 0; id < 3; ++id) h.add(id);
    h.place(kVaulter, {0.0f, 0.0f, -10.0f}, 0.0f);
    h.place(kClimber, {-14.0f - 1.52f, 0.0f, -7.0f}, pm::kPi / 2.0f);
    h.place(kHanger, {-38.5f, 0.0f, -29.3f}, pm::kPi);
    Script& script = h.script();
    // The vaulter runs along +z, plants the pole at tick 90, holds on and vaults at tick 130.
    script.during(kVaulter, 40, 90).move(0.0f, 1.0f).run();
    script.during(kVaulter, 90, 130).hold(Buttons::PRIMARY);
    script.at(kVaulter, 130).jump();
    h.before_tick(30, [](Sim& sim) {
        Item& pole = sim.items[kPole];
        if (pole.held) return;
        pole.pick_up(sim, kVaulter);
        sim.avatars.at(kVaulter).held_item = kPole;
    });
    h.before_tick(90, [](Sim& sim) { sim.avatars.at(kVaulter).plant_pole(sim); });
    // The trunk climber goes up for 3 s, around for 1 s, then slides back down.
    h.before_tick(40, [](Sim& sim) { sim.avatars.at(kClimber).start_trunk_climb(0, sim); });
    script.during(kClimber, 41, 221).keys(1, 0).look(-pm::kPi / 2.0f);
    script.during(kClimber, 221, 281).keys(0, 1).look(-pm::kPi / 2.0f);
    script.during(kClimber, 281, 600).keys(-1, 0).look(-pm::kPi / 2.0f);
    // The hanger's rope lies over the cube's edge.
    h.before_tick(50, [](Sim& sim) {
        Avatar& a = sim.avatars.at(kHanger);
        Rope rope;
        rope.segment = 0.5f;
        RopeNode head;
        head.pos = {-38.5f, 3.0f, -30.4f};
        head.contact = true;
        head.normal = {0.0f, 1.0f, 0.0f};
        RopeNode end;
        end.pos = sim.physics.center_of_mass(a.body);
        rope.nodes = {head, end};
        a.grab_ledge_at(end.pos + Vec3{0.0f, 0.25f, 0.0f}, rope, 0.5f, -1.0f, sim);
    });
    h.on_tick(after_step);
    h.run(ticks);
}

Level playground_with_ropes() {
    Level level = playground_level();
    level.own_rope = true;
    return level;
}

Script throwing_crowd_script(std::uint8_t climbers, std::uint64_t ticks) {
    Script script;
    for (std::uint8_t id = 0; id < climbers; ++id) {
        const float yaw = 0.3f + static_cast<float>(id) * 0.785398f;
        const float pitch = -0.2f + 0.1f * static_cast<float>(id % 4);
        const std::uint64_t swing_from = 10 + 3 * static_cast<std::uint64_t>(id);
        const std::uint64_t swing_to = swing_from + 4 + 9 * static_cast<std::uint64_t>(id % 5);
        script.during(id, 0, ticks).look(yaw, pitch).hold(Buttons::HOOK_MODE);
        script.during(id, swing_from, std::min(swing_to, ticks)).hold(Buttons::THROW);
        // Off to one side of the throw after the rope has landed, running every other leg.
        for (std::uint64_t from = 240; from < ticks; from += 90) {
            const std::uint64_t to = std::min(from + 60, ticks);
            Script::Span walk = script.during(id, from, to);
            walk.keys((id % 3 == 0) ? -1 : 1, (id % 2 == 0) ? 1 : -1);
            if ((from / 90 + id) % 2 == 0) walk.run();
        }
    }
    return script;
}

// ---- the full-activity scenario ----

namespace {

// Who does what in the full-activity scenario.
constexpr std::uint8_t kVaulter = 0;       // drops its rope, picks up the pole, vaults
constexpr std::uint8_t kTrunkClimber = 1;  // climbs a trunk and slides back down
constexpr std::uint8_t kLedgeClimber = 2;  // seats its hook on a cube, climbs, slides, climbs over
constexpr std::uint8_t kSecond = 3;        // swings its hook and stops, climbs after climber 2
constexpr std::uint8_t kThrower = 4;       // throws, is pulled at, coils, throws again, flicks
constexpr std::uint8_t kPuller = 5;        // takes hold of the thrower's rope and pulls it in
constexpr std::uint8_t kCaller = 6;        // calls its buddy, first without a rope, then with one
constexpr std::uint8_t kWalker = 7;        // walks, runs and jumps all the time

// Yaw of a look along a world direction: yaw 0 looks along -z, pi / 2 along -x.
constexpr float kLookPlusX = -pm::kPi / 2.0f;
constexpr float kLookMinusX = pm::kPi / 2.0f;
constexpr float kLookMinusZ = 0.0f;
constexpr float kLookPlusZ = pm::kPi;

// Facing f points along (sin f, 0, cos f).
constexpr float kFacePlusX = pm::kPi / 2.0f;
constexpr float kFaceMinusX = -pm::kPi / 2.0f;

void vaulter_part(Harness& h, std::uint64_t ticks) {
    Script& s = h.script();
    // Drops its own rope behind it, walks up to the pole leaning on the wall and takes it.
    h.place(kVaulter, {0.0f, 0.0f, 1.0f}, kFaceMinusX);
    s.at(kVaulter, 20).hold(Buttons::DROP);
    s.during(kVaulter, 30, 82).move(1.0f, 0.0f);
    s.during(kVaulter, 90, 96).hold(Buttons::USE);
    // Runs away from the wall, plants the pole, rides it and vaults off.
    s.during(kVaulter, 110, 170).move(-1.0f, 0.0f).run();
    s.during(kVaulter, 170, 210).hold(Buttons::PRIMARY);
    s.at(kVaulter, 210).jump();
    walk_about(s, kVaulter, 400, ticks);
}

void trunk_climber_part(Harness& h, std::uint64_t ticks) {
    Script& s = h.script();
    // Next to the first trunk with its rope in hand: a primary press wraps the rope around it.
    h.place(kTrunkClimber, {-14.0f - 1.52f, 0.0f, -7.0f}, kFacePlusX);
    s.during(kTrunkClimber, 0, 620).look(kLookPlusX);
    s.at(kTrunkClimber, 40).hold(Buttons::PRIMARY);
    // Up for 3 s, around for 1 s, then sliding back down to the ground.
    s.during(kTrunkClimber, 41, 221).keys(1, 0);
    s.during(kTrunkClimber, 221, 281).keys(0, 1);
    s.during(kTrunkClimber, 281, 600).keys(-1, 0);
    walk_about(s, kTrunkClimber, 640, ticks);
}

void ledge_climber_part(Harness& h, std::uint64_t ticks) {
    Script& s = h.script();
    // Throws its hook onto the top of the 6 m cube, then runs back with the end until the rope
    // draws the head to the near edge, where it seats.
    h.place(kLedgeClimber, {-26.0f, 0.0f, -24.0f}, pm::kPi);
    s.during(kLedgeClimber, 0, 200).look(kLookMinusZ, -0.5f).hold(Buttons::HOOK_MODE);
    s.during(kLedgeClimber, 30, 56).hold(Buttons::THROW);
    s.during(kLedgeClimber, 200, 330).move(0.0f, 1.0f).run();
    // Lets go of the end, runs up to the wall below the hook and climbs the rope, slides down a
    // little on the way, then climbs on up to the top and over the edge.
    s.at(kLedgeClimber, 340).hold(Buttons::DROP);
    s.during(kLedgeClimber, 340, 1000).look(kLookMinusZ, -0.6f);
    s.during(kLedgeClimber, 345, 480).move(0.0f, -1.0f).run();
    s.during(kLedgeClimber, 500, 700).hold(Buttons::PRIMARY);
    s.during(kLedgeClimber, 700, 760).hold(Buttons::SECONDARY);
    s.during(kLedgeClimber, 765, 960).hold(Buttons::PRIMARY);
    walk_about(s, kLedgeClimber, 1000, ticks);
}

void second_climber_part(Harness& h, std::uint64_t ticks) {
    Script& s = h.script();
    // Waits by the 6 m cube a little aside from where the hook will hang, swings its own hook and
    // stops, then puts its rope down.
    h.place(kSecond, {-24.9f, 0.0f, -29.4f}, 0.0f);
    s.during(kSecond, 0, 120).look(kLookPlusZ, -0.2f).hold(Buttons::HOOK_MODE);
    s.during(kSecond, 30, 100).hold(Buttons::THROW);
    s.at(kSecond, 80).hold(Buttons::DROP);
    s.at(kSecond, 130).hold(Buttons::DROP);
    // Takes hold of the ledge climber's rope above its head while that one hangs on it, lets go
    // of the button so the rope takes its weight, and climbs after it once the other is at the
    // edge.
    s.during(kSecond, 130, 1100).look(kLookMinusX, -0.6f);
    s.during(kSecond, 780, 790).hold(Buttons::PRIMARY);
    s.during(kSecond, 870, 1100).hold(Buttons::PRIMARY);
    walk_about(s, kSecond, 1150, ticks);
}

void rope_pair_part(Harness& h, std::uint64_t ticks) {
    Script& s = h.script();
    // The thrower lays its rope along +x over open ground.
    h.place(kThrower, {25.0f, 0.0f, -5.0f}, kFacePlusX);
    s.during(kThrower, 0, 760).look(kLookPlusX, -0.2f);
    s.during(kThrower, 0, 200).hold(Buttons::HOOK_MODE);
    s.during(kThrower, 30, 50).hold(Buttons::THROW);
    // The puller puts its own rope down, takes hold of the thrower's and pulls it in.
    h.place(kPuller, {31.0f, 0.0f, -4.2f}, 0.0f);
    s.at(kPuller, 10).hold(Buttons::DROP);
    s.during(kPuller, 200, 500).look(kLookMinusZ, 0.5f);
    s.during(kPuller, 250, 400).hold(Buttons::PRIMARY);
    // The thrower can't coil a rope someone else holds; once the puller lets go it can.
    s.at(kThrower, 320).hold(Buttons::USE);
    s.at(kPuller, 420).hold(Buttons::DROP);
    s.at(kThrower, 450).hold(Buttons::USE);
    // The puller takes back its own rope.
    s.during(kPuller, 470, 476).hold(Buttons::USE);
    walk_about(s, kPuller, 520, ticks);
    // The thrower throws again and flicks the rope off once it lies still.
    s.during(kThrower, 470, 560).hold(Buttons::HOOK_MODE);
    s.during(kThrower, 490, 505).hold(Buttons::THROW);
    s.during(kThrower, 700, 740).hold(Buttons::THROW);
    walk_about(s, kThrower, 780, ticks);
}

void caller_part(Harness& h, std::uint64_t ticks) {
    Script& s = h.script();
    h.place(kCaller, {-5.0f, 0.0f, 20.0f}, 0.0f);
    // Nothing in hand to pass on yet.
    s.at(kCaller, 20).hold(Buttons::BUDDY);
    s.during(kCaller, 0, 320).look(kLookPlusZ, -0.2f);
    s.during(kCaller, 0, 200).hold(Buttons::HOOK_MODE);
    s.during(kCaller, 40, 60).hold(Buttons::THROW);
    // Hands the rope's end to its buddy.
    s.at(kCaller, 300).hold(Buttons::BUDDY);
    walk_about(s, kCaller, 320, ticks);
}

void walker_part(Harness& h, std::uint64_t ticks) {
    h.place(kWalker, {-40.0f, 0.0f, 45.0f}, 0.0f);
    walk_about(h.script(), kWalker, 0, ticks);
}

}  // namespace

void setup_full_activity(Harness& h, std::uint64_t ticks) {
    for (std::uint8_t id = 0; id < 8; ++id) h.add(id);
    vaulter_part(h, ticks);
    trunk_climber_part(h, ticks);
    ledge_climber_part(h, ticks);
    second_climber_part(h, ticks);
    rope_pair_part(h, ticks);
    caller_part(h, ticks);
    walker_part(h, ticks);
}

void run_full_activity(std::uint64_t ticks, const std::function<void(const Sim&)>& after_step) {
    Harness h(playground_with_ropes());
    setup_full_activity(h, ticks);
    h.on_tick(after_step);
    h.run(ticks);
}

}  // namespace veltrock::sim::testing
