// One system function run outside a schedule, for benchmarks that time single systems.
#pragma once

#include "engine/commands.h"
#include "engine/system.h"
#include "engine/world.h"

namespace veltrock::bench {

// Runs a system as the scheduler would: fresh change ticks, its own locals, commands applied.
struct Driven {
    explicit Driven(void (*f)(engine::SystemContext&)) : fn(f) {}
    void (*fn)(engine::SystemContext&);
    engine::SystemLocals locals;
    engine::Tick last_run = 0;

    void run(engine::World& world, engine::CommandQueue& queue) {
        const engine::Tick this_run = world.increment_change_tick();
        engine::SystemContext ctx(world, queue, locals, last_run, this_run);
        fn(ctx);
        last_run = this_run;
        world.increment_change_tick();
        queue.apply(world);
    }
};

}  // namespace veltrock::bench
