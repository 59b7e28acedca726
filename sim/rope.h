// Thrown ropes and grappling hooks: chains of point masses, head first. A rope is a Verlet
// particle chain stepped once per tick; the climbers holding it are listed with the arc position
// of their grip (the distance from the head along the chain at the rest spacing) and are coupled
// to it once per tick.
#pragma once

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "sim/rigid_body.h"
#include "sim/vec.h"
#include "sim/world_constants.h"

namespace veltrock::sim {

struct Sim;
struct Avatar;

struct RopeNode {
    static constexpr std::int64_t kNever = std::numeric_limits<std::int64_t>::min();

    std::int64_t held_tick = kNever;  // Rope::ticks of the last taut span that placed this node
    Vec3 pos;
    Vec3 prev;              // one tick earlier; velocity is (pos - prev) / dt
    Vec3 safe_pos;          // end of the last collision pass; the next sweep starts here
    float inv_mass = 0.0f;  // 0 pins the node
    float radius = 0.0f;
    Vec3 normal;  // this tick's contact normal, the most upward one when several
    bool contact = false;
};

struct WallTouch {
    Vec3 normal;
    float x = 0.0f, z = 0.0f;
    float at = 0.0f;  // Rope::age at the touch
};

struct RopePullIn {
    std::uint8_t puller = 0;
    float remaining = 0.0f;
};

// The node index below an arc position and the fraction toward the next node.
struct RopeSegmentAt {
    std::uint64_t index = 0;
    float fraction = 0.0f;
};

// The last relaxation of a rope: what it read and what it wrote. The relaxation is a function
// of the fields kept here and of queries over unmoving colliders, so while the world's
// fixed-query epoch stays, the same bits in give the same bits out: a rope at rest repeats its
// last result from here instead of relaxing again. Not state: losing it costs one relaxation.
class RelaxMemo {
  public:
    using Grips = std::vector<std::pair<float, Vec3>>;  // (arc, hand)
    // Whether relaxing `nodes` with these grips now would read exactly what the last one read.
    bool repeats(std::uint64_t epoch, const std::vector<RopeNode>& nodes, const Grips& grips,
                 float segment) const;
    // Writes the last relaxation's results onto nodes for which repeats() holds.
    void replay(std::vector<RopeNode>& nodes) const;
    // Around a relaxation: its input before, its output after.
    void record_input(std::uint64_t epoch, const std::vector<RopeNode>& nodes, const Grips& grips,
                      float segment);
    void record_output(const std::vector<RopeNode>& nodes);

  private:
    std::uint64_t epoch_ = 0;  // 0: nothing recorded
    std::uint64_t pending_epoch_ = 0;
    float segment_ = 0.0f;
    std::vector<RopeNode> in_, out_;
    Grips grips_;
};

// The last result of each node in each collision pass of the relaxation: what it read and
// what it wrote. A node's collision is a function of its own position, last safe position,
// radius, contact and normal and of queries over unmoving colliders, so while the world's
// fixed-query epoch stays, the same bits in give the same bits out: the nodes at rest on a rope
// whose held end moves (a balancing climber's hand) repeat their results from here. Not state.
class NodeCollisionMemo {
  public:
    // Before a relaxation in this epoch of `slots` slots (nodes x passes); 0 promises nothing,
    // and nothing repeats or is kept.
    void begin(std::uint64_t epoch, std::size_t slots);
    // Writes the recorded result onto `node` when it reads exactly what the node in this slot
    // (a node index and pass, below begin's count) last read, and returns true. Otherwise keeps
    // what the node reads now, for record() to complete once its collision has run, and
    // returns false.
    bool replay(std::size_t slot, RopeNode& node);
    // The result of the node's collision, after a replay() of the same slot returned false.
    void record(std::size_t slot, const RopeNode& after);

  private:
    struct Entry {
        bool used = false;
        bool contact_in = false, contact_out = false;
        float radius = 0.0f;
        Vec3 pos_in, safe_pos, normal_in;
        Vec3 pos_out, normal_out;
    };
    std::uint64_t epoch_ = 0;
    std::vector<Entry> entries_;
};

struct Rope {
    // Node constants.
    static constexpr float kHeadInvMass = 1.25f;
    static constexpr float kHeadRadius = 0.16f;
    static constexpr float kNodeInvMass = 166.66667f;  // 1 / 0.006
    static constexpr float kNodeRadius = 0.045f;
    static constexpr float kSegment = 0.5f;
    // Collision passes in one relaxation.
    static constexpr std::size_t kCollisionPasses = 5;

    std::vector<RopeNode> nodes;  // head first, thrower's end last; never fewer than 2
    std::vector<std::pair<float, float>> taut_spans;  // (lower, upper) arc of last tick's spans
    std::uint32_t anchored = 0;                       // the head is seated as a hook
    Vec3 anchor_point;
    Vec3 anchor_dir;  // horizontal unit vector of the seat
    Vec3 anchor_target;
    std::uint64_t id = 0;
    std::uint64_t item = 0;                 // the rope item that was thrown
    std::map<std::uint8_t, float> holders;  // climber id -> arc position
    std::set<std::uint8_t> hauled;
    std::uint64_t ticks = 0;
    std::optional<WallTouch> wall_touch;
    std::optional<RopePullIn> pull;
    std::optional<std::pair<Vec3, Vec3>> head_bend;
    float length = 0.0f;
    float segment = kSegment;
    float coiled = 0.0f;  // still in the thrower's hands; never negative
    float age = 0.0f;
    float slow_time = 0.0f;
    bool paying_out = false;
    std::uint8_t owner = 0;

    Rope() = default;
    // A rope at the moment of its throw: the head at `head` flying at `velocity`, nodes laid
    // toward the thrower's hand with velocities falling off to rest at the hand, the rest coiled.
    Rope(std::uint64_t id, std::uint64_t item, Vec3 hand, Vec3 head, Vec3 velocity,
         std::uint8_t owner, float length);

    // Queries along the arc (rope_query.cpp). A rope of fewer than 2 nodes stops the program.
    // The point at arc position s, interpolated between nodes; s is held within the chain.
    Vec3 point_at(float s) const;
    RopeSegmentAt segment_at(float s) const;
    // +1 when the rope rises toward the thrower's end around s, else -1.
    float up_direction(float s) const;
    // How steeply the rope climbs away from s on either side, as the sine of the incline.
    float steepness_at(float s) const;
    // Whether, along its rising direction and within 15 of s, the rope reaches at least 1
    // higher at an angle steeper than 45 degrees (a node resting on an upward surface wins).
    bool top_ahead(float s) const;
    bool rises_ahead(float s, float dir, float s2) const;
    bool is_hauled(std::uint8_t climber) const { return hauled.count(climber) != 0; }
    // The rope's full arc extent, (node count - 1) x segment.
    float arc_length() const;
    // +1 or -1: the arc direction toward the nearest other holder; without one, toward the
    // seated head, or else toward the farther end.
    float toward_partner(std::uint8_t climber, float x) const;

    // Small edits the climber's update makes (rope.cpp).
    // The flick of a held rope's end: 2 when `climber` holds no grip, else whether the grip lay
    // within 2.5 of the head.
    int swing_near_grip(std::uint8_t climber, Vec3 swing, float charge, Vec3 base);
    // Ends the pay-out and lays what is still coiled as a pile at the climber's feet.
    void drop_coil(std::uint8_t climber, Vec3 position, Vec3 facing);
    // Seats the hook: the head pinned at `point`.
    void anchor(Vec3 point, Vec3 direction, Vec3 target);

    // One tick of the rope (rope_step.cpp), run by Sim::step for every rope in list order.
    void step(float dt, Sim& sim, std::map<std::uint8_t, Avatar>& avatars);

    // The coupling with everything that holds the rope (rope_holders.cpp): the climbers of
    // `holders` and, as pseudo-holders at arc 0, a seated hook or a free head.
    enum class GripKind : std::uint8_t { Climber = 0, SeatedHook = 1, FreeHead = 2 };
    struct RopeGrip {
        static constexpr float kFreeHeadInvMass = 6.6666665f;

        float arc = 0.0f;
        Vec3 point;  // the climber's hand or the head's position
        Vec3 velocity;
        float inv_mass = 0.0f;
        float load = 0.0f;  // effective inverse mass in the current span
        Vec3 velocity_change;
        Vec3 position_change;
        GripKind kind = GripKind::Climber;
        std::uint8_t climber = 0;
    };
    void update_holders(Sim& sim, std::map<std::uint8_t, Avatar>& avatars);
    // The path of the rope between two hands: bent where the straight line is blocked.
    std::vector<Vec3> span_path(const Sim& sim, float arc_a, float arc_b, Vec3 point_a,
                                Vec3 point_b) const;

  private:
    // Steps of Rope::step, in their order.
    void integrate(float dt);
    void sweep_head(const Sim& sim);
    void pay_out(const Sim& sim, const std::map<std::uint8_t, Avatar>& avatars, float dt);
    void relax(const Sim& sim, const std::map<std::uint8_t, Avatar>& avatars);
    void relax_iterations(const Sim& sim, const RelaxMemo::Grips& grips);
    // Collision pass `pass` (below kCollisionPasses) of the relaxation. The query region near
    // the rope is made at the first node that needs it and kept for the relaxation's passes.
    void collide_nodes(const Sim& sim, std::size_t pass,
                       std::optional<PhysicsWorld::QueryRegion>& near_rope);
    void collide_capsules(const Sim& sim);
    void apply_friction(float dt);
    void end_pay_out(float dt);
    void update_hook(const Sim& sim);
    // Parts of the coupling (rope_holders.cpp).
    void place_span_nodes(const std::vector<Vec3>& path, float arc_a, float arc_b, float l);
    void write_pulls_and_hauled(const std::vector<RopeGrip>& grips, std::size_t a, std::size_t b,
                                const std::vector<Vec3>& path, float bend,
                                std::map<std::uint8_t, Avatar>& avatars);

    RelaxMemo relax_memo_;
    NodeCollisionMemo collision_memo_;
};

// One taut stretch of rope between two neighbouring grips.
struct RopeSpan {
    std::vector<Vec3> path;  // from the lower grip's point to the upper one's
    float length = 0.0f;     // of the path
    float span = 0.0f;       // arc distance between the grips
    bool hanging = false;    // a climber hangs in the air below an immovable grip
    float bend = 1.0f;       // friction over the path's bends
};

// The reaction of a taut span's two ends (rope_tension.cpp): adds to both grips' velocity and
// position changes. `a` is the grip lower on the arc.
void apply_span_tension(const Rope& rope, Rope::RopeGrip& a, Rope::RopeGrip& b,
                        const RopeSpan& span, const std::map<std::uint8_t, Avatar>& avatars);
// exp(0.3 x the sum of the turning angles at the path's interior points) when one of them
// exceeds 0.35 radians, else 1.
float bend_factor(const std::vector<Vec3>& path);
// A climber on the ground that the rope cannot drag along: it pulls, holds no grip, or holds
// the rope by its end.
bool climber_stands_firm(const Avatar& climber);
// Whether a grip is a climber with positive inverse mass that stands firm.
bool grip_stands_firm(const Rope::RopeGrip& g, const std::map<std::uint8_t, Avatar>& avatars);

// For tests: while off on this thread, the coupling finds the path of every span, also of
// those whose nodes already show it slack.
void set_slack_span_shortcut(bool on);

}  // namespace veltrock::sim
