/*
 * Gathers the entities whose component ticks are later than `since`, then drops those that have a
 * gathered ancestor. Every store is scanned before any parent is followed, because an ancestor may
 * turn up after its descendant.
 */
#include "engine/hierarchy.h"

#include "engine/world.h"

namespace veltrock::engine {

std::optional<std::vector<Entity>> changed_subtree_roots(
    const World& world, std::initializer_list<const ComponentStoreBase*> changed,
    std::initializer_list<const ComponentStoreBase*> added, std::uint64_t since,
    std::size_t limit) {
    // Sequential scans of the tick arrays; marks by entity index.
    std::vector<Entity> found;
    std::vector<char> marked;
    auto mark = [&](Entity e) {
        if (e.index >= marked.size()) marked.resize(std::size_t{e.index} + 1, 0);
        if (marked[e.index]) return;
        marked[e.index] = 1;
        found.push_back(e);
    };
    for (const ComponentStoreBase* store : changed) {
        if (!store) continue;
        for (std::size_t i = 0; i < store->size(); ++i)
            if (store->changed_tick(i) > since) mark(store->entities()[i]);
    }
    for (const ComponentStoreBase* store : added) {
        if (!store) continue;
        for (std::size_t i = 0; i < store->size(); ++i)
            if (store->added_tick(i) > since) mark(store->entities()[i]);
    }

    // Marking has already removed duplicates, so the limit counts entities, not component changes.
    if (found.size() > limit) return std::nullopt;
    std::vector<Entity> roots;
    for (Entity e : found) {
        bool covered = false;
        // The walk goes on past unmarked parents: in A > B > C with only A and C changed, C is
        // still covered by A.
        for (auto p = world.parent(e); p && !covered; p = world.parent(*p))
            covered = p->index < marked.size() && marked[p->index];
        if (!covered) roots.push_back(e);
    }
    return roots;
}

}  // namespace veltrock::engine
