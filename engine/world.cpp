/*
 * Keeps the hierarchy and the resource table consistent as entities and resources come and go. A
 * parent link is stored twice, as Parent on the child and as an entry in the parent's Children,
 * and the functions here change both sides together. Setting, removing and despawning all go
 * through one detach step, which also decides whether the loss is recorded for change detection.
 * Resources sit in slots indexed by type, with a separate list that remembers insertion order for
 * teardown.
 */
#include "engine/world.h"

#include <algorithm>
#include <string>

#include "engine/check.h"

namespace veltrock::engine {

World::World() = default;

World::~World() {
    // Components first (they may refer to resources such as asset stores), then resources in
    // reverse order of insertion, so a resource outlives those inserted after it.
    components_.clear();
    for (auto it = resource_order_.rbegin(); it != resource_order_.rend(); ++it)
        resources_[*it].reset();
}

Entity World::spawn() {
    return entities_.allocate();
}

// Unlinks upwards first, while the entity still has its Parent, then strips Parent from the
// children so that none points at a dead entity. The entity's own Children component goes with the
// rest in destroy().
bool World::despawn(Entity e) {
    if (!alive(e)) return false;
    detach_from_parent(e, LostLink::Ignored);
    if (auto* kids = components_.find<Children>(); kids && kids->contains(e)) {
        std::vector<Entity> orphans = kids->get(e)->children_;
        if (auto* parents = components_.find<Parent>()) {
            for (Entity child : orphans) parents->remove(child);
            parents->note_removal(change_tick_);
        }
    }
    destroy(e);
    return true;
}

std::size_t World::despawn_recursive(Entity e) {
    if (!alive(e)) return 0;
    // Only the root needs unlinking from outside; links within the subtree vanish with both of
    // their ends.
    detach_from_parent(e, LostLink::Ignored);
    std::vector<Entity> subtree;
    collect_subtree(e, subtree);
    // Children before parents, so no destructor sees a parent without its children gone.
    for (auto it = subtree.rbegin(); it != subtree.rend(); ++it) destroy(*it);
    return subtree.size();
}

void World::destroy(Entity e) {
    // Components go before the id is freed, so a freed entity owns none.
    components_.remove_all(e);
    entities_.free(e);
}

// Children are pushed in reverse so that the first is popped first. With A holding B and C, and B
// holding D, the result is A, B, D, C, and despawn_recursive destroys C, D, B, A.
void World::collect_subtree(Entity root, std::vector<Entity>& out) const {
    // Iterative pre-order walk: deep hierarchies cannot overflow the stack.
    std::vector<Entity> stack{root};
    const auto* kids = components_.find<Children>();
    while (!stack.empty()) {
        const Entity e = stack.back();
        stack.pop_back();
        out.push_back(e);
        if (!kids) continue;
        if (const Children* c = kids->get(e))
            for (auto it = c->children_.rbegin(); it != c->children_.rend(); ++it)
                stack.push_back(*it);
    }
}

bool World::set_parent(Entity child, Entity parent) {
    if (!alive(child) || !alive(parent) || child == parent) return false;
    if (is_descendant(parent, child)) return false;
    // An unchanged parent counts as success and leaves the sibling order and the ticks alone.
    if (auto current = this->parent(child); current && *current == parent) return true;
    detach_from_parent(child, LostLink::Ignored);
    components_.get_or_create<Parent>().insert(child, Parent(parent), change_tick_);
    auto& kids = components_.get_or_create<Children>();
    if (!kids.contains(parent)) kids.insert(parent, Children(), change_tick_);
    // Looked up after the insert above, because a parent without children had no slot until then.
    const std::size_t slot = kids.slot(parent);
    kids.at_slot(slot).children_.push_back(child);
    kids.mark_changed(slot, change_tick_);
    return true;
}

bool World::remove_parent(Entity child) {
    if (!parent(child)) return false;
    detach_from_parent(child, LostLink::Noted);
    return true;
}

std::optional<Entity> World::parent(Entity e) const {
    const auto* parents = components_.find<Parent>();
    if (!parents) return std::nullopt;
    const Parent* p = parents->get(e);
    return p ? std::optional<Entity>(p->parent_) : std::nullopt;
}

// The shared empty vector lets a childless entity return a reference too. Otherwise the reference
// points into the component itself, so copy the list before changing the hierarchy while looping
// over it.
const std::vector<Entity>& World::children(Entity e) const {
    static const std::vector<Entity> none;
    const auto* kids = components_.find<Children>();
    const Children* c = kids ? kids->get(e) : nullptr;
    return c ? c->children_ : none;
}

void World::detach_from_parent(Entity child, LostLink link) {
    auto* parents = components_.find<Parent>();
    const Parent* p = parents ? parents->get(child) : nullptr;
    if (!p) return;
    // Copied out because p points into the store that the next line removes from.
    const Entity old = p->parent_;
    parents->remove(child);
    // Only a child that lives on has lost a link that derived state must notice.
    if (link == LostLink::Noted) parents->note_removal(change_tick_);
    auto* kids = components_.find<Children>();
    const std::size_t slot = kids ? kids->slot(old) : ComponentStoreBase::npos;
    if (slot == ComponentStoreBase::npos) return;
    auto& list = kids->at_slot(slot).children_;
    list.erase(std::remove(list.begin(), list.end(), child), list.end());
    // An emptied Children component is removed, so an entity that has one has at least one child.
    if (list.empty()) {
        kids->remove(old);
    } else {
        kids->mark_changed(slot, change_tick_);
    }
}

// Walks up from the candidate, so an entity is not its own descendant. The loop ends because
// set_parent refuses links that would close a cycle.
bool World::is_descendant(Entity candidate, Entity ancestor) const {
    for (auto p = parent(candidate); p; p = parent(*p))
        if (*p == ancestor) return true;
    return false;
}

void World::put_resource(TypeIndex index, std::unique_ptr<ResourceSlotBase> slot) {
    if (index >= resources_.size()) resources_.resize(index + 1);
    // The old value goes only after the new one is in place, so that its destructor sees a
    // world that already holds the replacement.
    std::unique_ptr<ResourceSlotBase> old = std::move(resources_[index]);
    resources_[index] = std::move(slot);
    // A replaced resource keeps its old place in the teardown order; an index is listed exactly
    // while its slot is filled.
    if (!old) resource_order_.push_back(index);
}

bool World::drop_resource(TypeIndex index) {
    if (index >= resources_.size() || !resources_[index]) return false;
    // Held until the function returns, so the value's destructor runs when the resource has
    // already left both the slot and the order list.
    std::unique_ptr<ResourceSlotBase> old = std::move(resources_[index]);
    resource_order_.erase(std::find(resource_order_.begin(), resource_order_.end(), index));
    return true;
}

void World::missing_resource(std::string_view name) {
    broken_invariant("resource " + std::string(name) + " is not in the world");
}

}  // namespace veltrock::engine
