// One stage's systems and the order they run in.
//
// The order is a stable topological sort of the constraints (before/after a set or a system,
// chains, set-against-set orders): among the systems whose predecessors have all run, the one
// added first runs next. Unordered systems therefore run in the order they were added, every
// run, on every machine. A cycle is a programming error: it aborts naming the systems.
#pragma once

#include <string>
#include <vector>

#include "engine/commands.h"
#include "engine/system.h"
#include "engine/world.h"

namespace veltrock::engine {

class Schedule {
  public:
    void add_systems(SystemConfigs configs);
    void configure_set(SetConfig config);

    // Runs every system once, in order. Queued commands are applied before a system that is
    // ordered after a system that queued some, and at the end.
    void run(World& world, CommandQueue& queue);

    // System names in run order (sorting first when needed).
    std::vector<std::string> order();
    std::size_t size() const { return nodes_.size(); }

  private:
    struct Node {
        SystemDescriptor system;
        SystemLocals locals;
        Tick last_run = 0;
        std::vector<std::size_t> predecessors;  // direct, deduplicated
    };

    void build();
    bool member(std::size_t node, const SetLabel& label) const;

    std::vector<Node> nodes_;
    std::vector<SetConfig> set_configs_;
    std::vector<std::size_t> order_;
    // Per run: which systems queued commands not applied yet (kept to spare an allocation).
    std::vector<char> queued_;
    bool dirty_ = true;
};

}  // namespace veltrock::engine
