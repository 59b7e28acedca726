/*
 * Turns ordering constraints between systems into one run order and executes it. The builder half
 * records group boundaries and turns chains into key-based constraints. Adding systems or set
 * orders marks the schedule dirty, and the next run or name listing rebuilds the order, resolving
 * labels against the systems present by then. A run walks that order, gives each system its change
 * ticks, and applies queued commands where a later system depends on them.
 */
#include "engine/schedule.h"

#include <algorithm>
#include <set>

#include "engine/check.h"

namespace veltrock::engine {

// The part's own boundaries are dropped, so a nested group counts as one part here. Constraints it
// gained from an earlier chain survive, because they are stored in its systems.
SystemConfigs& SystemConfigs::add(SystemConfigs part) {
    part_starts_.push_back(systems_.size());
    for (auto& s : part.systems_) systems_.push_back(std::move(s));
    return *this;
}

SystemConfigs& SystemConfigs::chain() {
    // Each system gets the keys of all systems in the part just before its own. With four systems
    // and parts starting at 0, 2 and 3, system 2 waits for 0 and 1, and system 3 waits for 2.
    for (std::size_t p = 1; p < part_starts_.size(); ++p) {
        const std::size_t prev_begin = part_starts_[p - 1];
        const std::size_t begin = part_starts_[p];
        const std::size_t end = p + 1 < part_starts_.size() ? part_starts_[p + 1] : systems_.size();
        for (std::size_t i = begin; i < end; ++i)
            for (std::size_t j = prev_begin; j < begin; ++j)
                systems_[i].after_keys.push_back(systems_[j].key);
    }
    return *this;
}

void Schedule::add_systems(SystemConfigs configs) {
    for (auto& d : configs.descriptors()) nodes_.push_back(Node{std::move(d), {}, 0, {}});
    dirty_ = true;
}

void Schedule::configure_set(SetConfig config) {
    set_configs_.push_back(std::move(config));
    dirty_ = true;
}

bool Schedule::member(std::size_t node, const SetLabel& label) const {
    const auto& sets = nodes_[node].system.sets;
    return std::find(sets.begin(), sets.end(), label) != sets.end();
}

void Schedule::build() {
    const std::size_t n = nodes_.size();
    std::vector<std::vector<std::size_t>> succ(n);
    auto edge = [&](std::size_t from, std::size_t to) {
        // Dropping self-edges lets a system be ordered against a set it belongs to without forming
        // a cycle with itself.
        if (from != to) succ[from].push_back(to);
    };
    auto members = [&](const SetLabel& label) {
        std::vector<std::size_t> out;
        for (std::size_t j = 0; j < n; ++j)
            if (member(j, label)) out.push_back(j);
        return out;
    };

    for (std::size_t i = 0; i < n; ++i) {
        const SystemDescriptor& s = nodes_[i].system;
        for (const SetLabel& label : s.before)
            for (std::size_t j : members(label)) edge(i, j);
        for (const SetLabel& label : s.after)
            for (std::size_t j : members(label)) edge(j, i);
        // A key that matches no system in this schedule adds no edge, and neither does a label
        // without members.
        for (std::uint64_t key : s.after_keys)
            for (std::size_t j = 0; j < n; ++j)
                if (nodes_[j].system.key == key) edge(j, i);
    }
    for (const SetConfig& config : set_configs_) {
        const auto own = members(config.label());
        for (const SetLabel& label : config.befores())
            for (std::size_t j : members(label))
                for (std::size_t i : own) edge(i, j);
        for (const SetLabel& label : config.afters())
            for (std::size_t j : members(label))
                for (std::size_t i : own) edge(j, i);
    }

    std::vector<std::size_t> indegree(n, 0);
    // A rebuild starts from the predecessors of the previous build, so they are cleared before
    // being filled again.
    for (auto& node : nodes_) node.predecessors.clear();
    for (std::size_t i = 0; i < n; ++i) {
        // The same pair can be constrained twice, say by a set order and a chain. Sorting brings
        // the repeats together for unique to remove, so each predecessor is listed once.
        std::sort(succ[i].begin(), succ[i].end());
        succ[i].erase(std::unique(succ[i].begin(), succ[i].end()), succ[i].end());
        for (std::size_t j : succ[i]) {
            ++indegree[j];
            nodes_[j].predecessors.push_back(i);
        }
    }

    // Kahn's algorithm, always taking the earliest-added ready system.
    std::set<std::size_t> ready;
    // The ordered set keeps the lowest index first. If system 0 must follow 2 and 1 is free, ready
    // starts as {1, 2} and the order becomes 1, 2, 0.
    for (std::size_t i = 0; i < n; ++i)
        if (indegree[i] == 0) ready.insert(i);
    order_.clear();
    while (!ready.empty()) {
        const std::size_t i = *ready.begin();
        ready.erase(ready.begin());
        order_.push_back(i);
        for (std::size_t j : succ[i])
            if (--indegree[j] == 0) ready.insert(j);
    }
    if (order_.size() != n) {
        std::string names;
        // A system whose indegree never reached zero is either on a cycle or ordered behind one.
        for (std::size_t i = 0; i < n; ++i) {
            if (indegree[i] == 0) continue;
            if (!names.empty()) names += ", ";
            names += nodes_[i].system.name;
        }
        order_.clear();
        broken_invariant("system order has a cycle among: " + names);
    }
    dirty_ = false;
}

void Schedule::run(World& world, CommandQueue& queue) {
    if (dirty_) build();
    std::vector<char>& queued = queued_;
    queued.assign(nodes_.size(), 0);
    bool pending = false;
    for (std::size_t i : order_) {
        Node& node = nodes_[i];
        // Looking at direct predecessors is enough: in a chain A, B, C where A queued commands, B
        // has already applied them before C is reached.
        if (pending) {
            const bool after_queuer =
                std::any_of(node.predecessors.begin(), node.predecessors.end(),
                            [&](std::size_t p) { return queued[p] != 0; });
            if (after_queuer) {
                queue.apply(world);
                // Applying covers the commands of every system so far, not just the predecessor's,
                // so all flags are reset together.
                std::fill(queued.begin(), queued.end(), 0);
                pending = false;
            }
        }
        const Tick this_run = world.increment_change_tick();
        // The context must receive last_run before it is overwritten below, or the system's change
        // filters would compare against the current run.
        SystemContext ctx(world, queue, node.locals, node.last_run, this_run);
        // Growth of the queue during the run is what marks this system as having queued commands.
        const std::size_t before = queue.size();
        node.system.runner->run(ctx);
        node.last_run = this_run;
        // Whatever changes the world after this system (another system, commands, code
        // between frames) is stamped later than this run, so the system sees it next time.
        world.increment_change_tick();
        if (queue.size() != before) {
            queued[i] = 1;
            pending = true;
        }
    }
    queue.apply(world);
}

std::vector<std::string> Schedule::order() {
    if (dirty_) build();
    std::vector<std::string> names;
    for (std::size_t i : order_) names.push_back(nodes_[i].system.name);
    return names;
}

}  // namespace veltrock::engine
