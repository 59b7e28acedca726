// Digest of a playground run: eight climbers, fixed inputs and shoves, 600 ticks. The -O0 and
// -O2 builds must print the same state hashes.
#include <iterator>
#include <map>

#include "digest.h"
#include "sim/sim.h"

namespace veltrock::digest {
namespace {

namespace Buttons = sim::Buttons;
using sim::TickInput;

// Runs one playground world through scripted inputs, emitting its hash at the start and end plus
// one hash folded over the ticks.
const Register sim_section("sim", [](const Emit& emit) {
    sim::Sim world{sim::playground_level()};
    // A separate temporary world, so the playground world below is not touched.
    emit("empty_world", sim::Sim{sim::Level{}}.state_hash());
    // These ids only partly match the input ids 0 to 7: input 4 has no avatar here, and avatar 100
    // gets no input entry.
    for (std::uint8_t id : {0, 1, 2, 3, 5, 6, 7, 100}) world.add_avatar(id);
    emit("playground_start", world.state_hash());
    Fnv1a every_tick;
    for (int t = 0; t < 600; ++t) {
        // Shoves fall on ticks 10, 50, 90 and so on; t / 40 picks the position, so tick 50 shoves
        // the avatar at position 1.
        if (t % 40 == 10) {
            auto it = world.avatars.begin();
            std::advance(it, (t / 40) % world.avatars.size());
            world.physics.set_linvel(it->second.body,
                                     {7.0f, 3.0f, 0.5f * static_cast<float>(t % 3)},
                                     veltrock::sim::Activation::Wake);
        }
        std::map<std::uint8_t, TickInput> inputs;
        for (std::uint8_t id = 0; id < 8; ++id) {
            TickInput in;
            // A remainder of 0 to 254 less 127 gives -127 to 127, which fits the int8.
            in.move_x = static_cast<std::int8_t>((t * 7 + id * 13) % 255 - 127);
            in.yaw = static_cast<std::uint16_t>(t * 300 + id);
            in.buttons = (t + id) % 9 == 0 ? Buttons::JUMP : 0;
            inputs[id] = in;
        }
        if (t == 200) world.disconnected.insert(2);
        world.step(inputs);
        // Folding in each tick also catches a difference that has vanished again by tick 600.
        every_tick.u64(world.state_hash());
    }
    emit("playground_600", world.state_hash());
    emit("playground_every_tick", every_tick.value());
});

}  // namespace
}  // namespace veltrock::digest
