// A climber: its dynamic capsule in the physics world and the record of everything it does. The
// views, the camera and the HUD read these fields between ticks and never write them.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "sim/input.h"
#include "sim/level.h"
#include "sim/physics.h"
#include "sim/rigid_body.h"
#include "sim/vec.h"

namespace veltrock::sim {

struct Sim;
struct Item;
struct Rope;

enum class AvatarEventKind : std::uint8_t {
    Jumped = 0,
    Landed = 1,
    PickedUp = 2,
    Dropped = 3,
    Restarted = 4,
    HookSwingStarted = 5,
    HookSwingStopped = 6,
    Thrown = 7,
    RopeFlicked = 8,
    PayOutStopped = 9,
    RopeCoiled = 10,
    RopeHeldByOther = 11,
    RopeEndTaken = 12,
    LetGo = 13,
    RopeGripped = 14,
    RopeStep = 15,
    LedgeGrabbed = 16,
    LedgeClimbed = 17,
    PolePlanted = 18,
    NothingToPlantOn = 19,
    PoleRideEnded = 20,
    PoleSlipped = 21,
    Bonk = 22,
    PoleLeap = 23,
    TrunkClimbStarted = 24,
    GripReleased = 25,
    LeapedOff = 26,
    NoRopeForBuddy = 27,
    BuddyHolding = 28,
    Falling = 29,
    HardLanding = 30,
};

// A kind and the payload that kind carries: PickedUp the item kind (`byte`) and index; Dropped
// the index; RopeFlicked a byte; Thrown and HardLanding a float. Other kinds carry nothing.
struct AvatarEvent {
    AvatarEventKind kind = AvatarEventKind::Jumped;
    std::uint8_t byte = 0;
    std::uint64_t index = 0;
    float value = 0.0f;

    static AvatarEvent of(AvatarEventKind k) { return {k}; }
    static AvatarEvent picked_up(ItemKind item_kind, std::uint64_t item) {
        return {AvatarEventKind::PickedUp, static_cast<std::uint8_t>(item_kind), item};
    }
    static AvatarEvent dropped(std::uint64_t item) { return {AvatarEventKind::Dropped, 0, item}; }
    static AvatarEvent rope_flicked(std::uint8_t near_head) {
        return {AvatarEventKind::RopeFlicked, near_head};
    }
    static AvatarEvent thrown(float charge) { return {AvatarEventKind::Thrown, 0, 0, charge}; }
    static AvatarEvent hard_landing(float speed) {
        return {AvatarEventKind::HardLanding, 0, 0, speed};
    }
    bool operator==(const AvatarEvent&) const = default;
};

// The grappling hook being swung.
struct HookSwing {
    float time = 0.0f;
    float angle = 0.0f;
    float charge = 0.0f;  // 0.1 to 1
};

// The rope this climber holds.
struct RopeGrip {
    std::uint64_t rope = 0;     // Rope::id
    bool climbing = false;      // false: holding the rope's end; true: hanging on it to climb
    float climb_dir = 0.0f;     // +1 or -1: the arc direction that counts as up
    std::optional<float> hang;  // absent behaves as 1
    std::optional<float> climb_blend;  // absent: 1 when climbing, else 0
    float brace = 0.0f;
    float walk_dir = 0.0f;
    float lift_time = 0.0f;
    float grip_air_time = 0.0f;
    float grip_ground_time = 0.0f;
    bool hands_low = false;
    bool primary_released = false;
    bool auto_grip = false;
    bool was_airborne = false;
};

// The nearest rope the climber could take.
// Take: grip the end and hold it; Climb: hang on the rope to climb it.
enum class RopeReachKind : std::uint8_t { Take = 0, Climb = 1, None = 2 };

struct RopeInReach {
    std::uint64_t rope = 0;
    float arc = 0.0f;
    Vec3 point;
    RopeReachKind kind = RopeReachKind::None;
};

// The pull of the gripped rope on the climber.
struct RopePull {
    float felt_weight = 0.0f;
    float weight_to_overcome = 0.0f;
    float raw_weight = 0.0f;
    float toward = 0.0f;  // +1 toward the thrower's end, -1 toward the head
    Vec3 direction;       // horizontal unit vector in which the rope leaves the hand
};

enum class LedgeState : std::uint8_t { None = 0, Hanging = 1 };

struct LedgeHang {
    LedgeState state = LedgeState::None;
    float time = 0.0f;
    Vec3 start;
    Vec3 edge;
    Vec3 normal;
    float top = 0.0f;
    float depth = 0.0f;
    bool active() const { return state != LedgeState::None; }
};

// Planted on the tick the tip is set, Riding while the climber swings over it.
enum class PoleRideState : std::uint8_t { Planted = 0, Riding = 1, None = 2 };

struct PoleRide {
    PoleRideState state = PoleRideState::None;
    Vec3 tip;
    float length = 0.0f;
    Vec3 plant_facing;
    float timer = 0.0f;
    float plant_speed = 0.0f;
    Vec3 lean;  // unit vector from the tip to the chest, while riding
    bool active() const { return state != PoleRideState::None; }
};

enum class TrunkState : std::uint8_t { Climbing = 0, Sliding = 1, None = 2 };

struct TrunkClimb {
    TrunkState state = TrunkState::None;
    std::uint64_t column = 0;
    float angle = 0.0f;
    float distance = 0.0f;
    float height = 0.0f;
    float phase = 0.0f;
    float time = 0.0f;
    float slide = 0.0f;
    bool moving = false;
    bool active() const { return state != TrunkState::None; }
};

// The climber's capsule, in units: it stands on the body origin (the feet), its segment's half
// length plus the radius reaching half the height.
inline constexpr float kCapsuleRadius = 0.5f;
inline constexpr float kCapsuleHalfSegment = 0.475f;
inline constexpr float kClimberHeight = 1.95f;  // feet to head

// The free item nearest the climber within its pick-up reach; the values of the item kinds.
enum class ItemInReach : std::uint8_t { Pole = 0, Rope = 1, None = 2 };

// Who switches the grip to climbing: the player, or the grip by itself (a haul that gets nowhere,
// a climber off the ground), which it may later undo by itself.
enum class GripSwitch : std::uint8_t { ByPlayer, ByItself };
// Whether the hands move up the rope as the grip switches to climbing.
enum class GripHands : std::uint8_t { StepUp, Stay };
// Whether letting go of a rope says so with a LetGo event.
enum class LetGoEvent : std::uint8_t { Silent, Announce };

// Why pulling the rope in gets nowhere this tick.
enum class PullBlock : std::uint8_t { None, Heavy, Stuck };

struct Avatar {
    // Identity and body.
    std::uint8_t id = 0;  // player 0 to 99, buddy id + 100
    BodyHandle body;
    ColliderHandle collider;
    Vec3 start_point;
    std::vector<AvatarEvent> events;  // this tick's only

    // Posture, look and timers.
    float facing = pm::kPi;  // facing f points along (sin f, 0, cos f)
    float look_yaw = 0.0f;
    float look_pitch = 0.0f;
    Vec3 up{0.0f, 1.0f, 0.0f};
    bool upright = false;
    float stand_up = 1.0f;
    float stun = 0.0f;
    bool falling = false;
    float air_time = 0.0f;
    float ground_time = 0.0f;
    float prev_vy = 0.0f;
    float jump_cooldown = 0.0f;
    bool jumped = false;
    float grab_buffer = 0.0f;
    bool primary_down = false;
    bool throw_down = false;
    bool hook_mode = false;
    bool pulling = false;
    float speed_factor = 1.0f;
    float rope_walk_factor = 0.0f;

    // Contacts.
    bool grounded = false;
    Vec3 ground_normal{0.0f, 1.0f, 0.0f};
    Vec3 contact_normal{0.0f, 1.0f, 0.0f};
    bool touching = false;
    std::optional<Vec3> steep_contact;
    ColliderOwner ground_owner;      // kind None
    ItemInReach item_in_reach = ItemInReach::None;
    std::optional<std::uint64_t> trunk_in_reach;

    // Hands and items.
    std::optional<std::uint64_t> held_item;
    float throw_charge = 0.0f;
    std::optional<HookSwing> hook_swing;
    float pole_lowering = 0.0f;
    bool pole_cooldown = false;

    // Rope.
    std::optional<RopeGrip> rope_grip;
    RopeInReach rope_in_reach;
    std::optional<RopePull> rope_pull;
    std::optional<RopePull> recent_rope_pull;
    float recent_pull_time = 0.0f;
    float rope_stretch = 0.0f;
    PullBlock pull_blocked = PullBlock::None;

    // Other states.
    LedgeHang ledge;
    PoleRide pole_ride;
    TrunkClimb trunk;
    bool low_friction = false;
    bool collider_off = false;

    // Inserts the climber's body and collider at position, registers the collider's owner,
    // then puts it on its start spot.
    static Avatar create_body(Sim& sim, std::uint8_t id, Vec3 position);
    // Back to the start spot, standing still.
    void reset_to_start(Sim& sim);

    // The tick's halves around the physics step.
    void update(const TickInput& input, float dt, Sim& sim, std::vector<Item>& items,
                std::vector<Rope>& ropes, std::uint64_t& next_rope_id);
    void post_physics(Sim& sim, std::vector<Item>& items, std::vector<Rope>& ropes);
    // Drops the held item and lets go of every rope.
    void release_all(Sim& sim, std::vector<Item>& items, std::vector<Rope>& ropes);

    void push_event(AvatarEvent e) { events.push_back(e); }
    void push_event(AvatarEventKind kind) { events.push_back(AvatarEvent::of(kind)); }

    // What the steps of one update share: the input, where items and ropes live, the body as
    // read at the start of the update, the move input and this tick's press edges.
    struct UpdateContext {
        const TickInput& input;
        float dt;
        std::vector<Item>& items;
        std::vector<Rope>& ropes;
        std::uint64_t& next_rope_id;
        Quat q;
        Vec3 v;
        Vec3 w;
        float mx = 0.0f, mz = 0.0f;  // move input, (move_x, move_z) / 127
        float move_len = 0.0f;
        bool primary_edge = false;
        bool throw_edge = false;
        bool rope_handled = false;  // the gripped-rope step drove the body itself
        bool along_pull = true;     // walking counts as along the gripped rope's pull
    };

    // Steps of the update on foot (avatar_update.cpp, avatar_walk.cpp).
    void apply_upright_lock(Sim& sim, const UpdateContext& ctx);
    void choose_first_friction(Sim& sim);
    void balance(Sim& sim, UpdateContext& ctx);
    void walk(Sim& sim, const UpdateContext& ctx);
    void step_up(Sim& sim, const UpdateContext& ctx);
    void try_jump(Sim& sim, const UpdateContext& ctx);
    // `rope_pull`, or `recent_rope_pull` while it is still recent; null without either.
    const RopePull* pull_record() const;
    bool holds_rope_item(const std::vector<Item>& items) const;

    // Activities the update dispatches to, each in its own topic file.
    // Gripped rope (avatar_rope.cpp): returns the rope-handled flag.
    bool update_gripped_rope(Sim& sim, UpdateContext& ctx);
    void swing_push(Sim& sim, const UpdateContext& ctx);
    // Items in hand (avatar_items.cpp); update_held_items returns whether the update ends.
    void pick_up_nearest(Sim& sim, UpdateContext& ctx);
    void drop_held_item(Sim& sim, UpdateContext& ctx);
    bool update_held_items(Sim& sim, UpdateContext& ctx);
    // The hook swing of a held rope item in hook mode; whether the update ends.
    bool swing_hook(Sim& sim, UpdateContext& ctx);
    // Lowering the held pole for planting; whether the update ends.
    bool lower_pole(Sim& sim, UpdateContext& ctx);
    // Throws the held rope item as a new rope whose hand end this climber grips
    // (avatar_throw.cpp). Does nothing without a held item.
    void throw_rope(float charge, Sim& sim, std::vector<Item>& items, std::vector<Rope>& ropes,
                    std::uint64_t& next_rope_id);
    // Where the hands are: the rope's pinned end and the holder coupling use it every tick.
    Vec3 hand_position(const Sim& sim) const;
    void update_pole_ride(Sim& sim, UpdateContext& ctx);    // avatar_pole.cpp
    void update_trunk_climb(Sim& sim, UpdateContext& ctx);  // avatar_trunk.cpp
    void update_ledge_hang(Sim& sim, UpdateContext& ctx);   // avatar_ledge.cpp
    // Takes hold of a rope found in reach (avatar_grip.cpp).
    void grab_rope(std::vector<Rope>& ropes, const RopeInReach& reach);
    // Plants the held pole ahead and launches the ride, or reports that nothing takes the tip
    // (avatar_pole.cpp).
    void plant_pole(Sim& sim);
    // Wraps the rope around the trunk of Sim::columns[column] (avatar_trunk.cpp).
    void start_trunk_climb(std::uint64_t column, Sim& sim);
    // Finds the edge the gripped rope lies over near arc position g, searching along u (+1 or -1),
    // lets go of the rope and starts hanging from it; whether it did (avatar_ledge.cpp).
    bool grab_ledge(Rope& rope, float g, float u, Sim& sim);
    // The same with the hands at `hand`.
    bool grab_ledge_at(Vec3 hand, Rope& rope, float g, float u, Sim& sim);
    // Switches the grip to climbing; with GripHands::StepUp the hands move 0.7 up the rope.
    void take_climbing_grip(Rope& rope, GripSwitch by, GripHands hands);
    // Back to holding the end, the hands one step down the rope.
    void rope_step(Rope& rope);
    // Ends the grip; LetGo only when a grip ended and the event is announced.
    void let_go_rope(std::vector<Rope>& ropes, LetGoEvent event);
    // Ends the grip without an event, leaving the rope's holders.
    void leave_gripped_rope(std::vector<Rope>& ropes);
    // Pulling in (in > 0) or letting out (in < 0) while standing with the end; true when it set
    // the body's velocity itself or switched to climbing.
    bool pull_along(Rope& rope, const TickInput& input, float dt, float in, Sim& sim);
    // Parts of the gripped-rope step (avatar_rope.cpp).
    void coil_rope(std::vector<Rope>& ropes, std::vector<Item>& items, std::size_t index);
    bool hold_rope_end(Sim& sim, UpdateContext& ctx, Rope& rope, float in);
    bool climb_rope(Sim& sim, UpdateContext& ctx, Rope& rope, float in);

    // After the physics step (avatar_post_physics.cpp).
    // The column whose trunk a primary press would start climbing, by its index in Sim::columns.
    [[nodiscard]] std::optional<std::uint64_t> find_trunk(const Sim& sim) const;
    // Every end of a pole ride: the pole stays up a while before it lowers again.
    void end_pole_ride();
    void update_trunk_hint(const Sim& sim, const std::vector<Item>& items);
    void find_rope_in_reach(const Sim& sim, const std::vector<Rope>& ropes);
    void find_item_in_reach(const Sim& sim, const std::vector<Item>& items);
    void probe_ground(const Sim& sim);
    void update_air_timers(float dt);
    void update_falling(const Sim& sim);
    void end_finished_pole_ride();
};

// The aim of a throw or a flick: away from the camera and upward.
Vec3 throw_direction(float yaw, float pitch);

}  // namespace veltrock::sim
