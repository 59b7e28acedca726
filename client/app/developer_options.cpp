/*
 * Carries the replay, the start position and the forced walk into the live game, one system for
 * each. A system that finds its resources missing returns and tries again on its next run, so a
 * session need not exist yet at start. The first two are used up: the replay is moved out of
 * ReplayInputs, and StartAt is removed as a resource. The forced walk has no end and is written
 * again on each run.
 */
#include "client/app/developer_options.h"

#include <cmath>
#include <cstddef>
#include <string>

#include "client/session/controls.h"
#include "client/session/session.h"
#include "engine/log.h"
#include "engine/system.h"
#include "sim/items.h"

namespace veltrock::session {
namespace {

constexpr std::string_view kDevTarget = "veltrock";

// Lets go of the climber's current item through the simulation's own drop.
void drop_current_item(sim::Sim& sim, sim::Avatar& avatar) {
    if (!avatar.held_item) return;
    const sim::TickInput none;
    sim::Avatar::UpdateContext ctx{none,
                                   sim.integration.dt,
                                   sim.items,
                                   sim.ropes,
                                   sim.next_rope_id,
                                   sim.physics.rotation(avatar.body),
                                   sim.physics.linvel(avatar.body),
                                   sim.physics.angvel(avatar.body)};
    avatar.drop_held_item(sim, ctx);
}

void hand_item(sim::Sim& sim, sim::Avatar& avatar, std::uint64_t index) {
    if (index >= sim.items.size()) {
        engine::log::warn(kDevTarget, "--hold: the world has no item {}", index);
        return;
    }
    sim::Item& item = sim.items[index];
    // These checks come before the drop, so a refused item leaves the climber holding what it had.
    if (item.held || item.rope || !item.body) {
        engine::log::warn(kDevTarget, "--hold: item {} is not lying in the world", index);
        return;
    }
    drop_current_item(sim, avatar);
    item.pick_up(sim, avatar.id);
    avatar.held_item = index;
    avatar.pole_lowering = 0.0f;
}

}  // namespace

void feed_replay(engine::SystemContext& ctx) {
    auto* replay = ctx.get_resource_mut<ReplayInputs>();
    auto* session = ctx.get_resource_mut<Session>();
    if (!replay || !replay->inputs || !session || session->backdrop) return;
    session->replay = std::move(*replay->inputs);
    // A moved-from map leaves the optional set; without the reset the next run would move that
    // leftover over the session's replay.
    replay->inputs.reset();
}

void apply_start_at(engine::SystemContext& ctx) {
    const auto* start = ctx.get_resource<StartAt>();
    auto* session = ctx.get_resource_mut<Session>();
    if (!start || !session) return;
    if (session->net) {
        engine::log::warn(kDevTarget,
                          "--at: a networked game starts every climber in its own place; ignored");
        ctx.commands().remove_resource<StartAt>();
        return;
    }
    const auto found = session->sim.avatars.find(session->local_player);
    if (found == session->sim.avatars.end()) return;  // wait for the local climber
    sim::Sim& sim = session->sim;
    sim::Avatar& avatar = found->second;
    sim.physics.set_translation(avatar.body, start->position, sim::Activation::Wake);
    if (start->item) hand_item(sim, avatar, *start->item);
    // Reached even when hand_item refused the item: the hand-over is tried once, and the climber
    // is not put back at the start position on the next run.
    ctx.commands().remove_resource<StartAt>();
}

void force_walk(engine::SystemContext& ctx) {
    auto* controls = ctx.get_resource_mut<LocalControls>();
    if (!controls) return;
    controls->scripted = true;
    controls->forward = 1;
}

}  // namespace veltrock::session
