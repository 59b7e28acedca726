// The level's pieces taken into Bullet's fixed set ready-built, the moving set's tree rebuilt
// around the few proxies left in it, and Bullet's passes over the fixed set made with their
// memory reads ahead of them (see SettlingBroadphase).
#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "sim/rigid_body_internal.h"

namespace veltrock::sim {

namespace {

bool same_volume(const btDbvtVolume& a, const btDbvtVolume& b) {
    return std::memcmp(&a.Mins(), &b.Mins(), sizeof(btVector3)) == 0 &&
           std::memcmp(&a.Maxs(), &b.Maxs(), sizeof(btVector3)) == 0;
}

// Bullet's leaf box for a proxy moved into its fixed set.
btDbvtVolume fixed_leaf_volume(const btDbvtProxy& p) {
    return btDbvtVolume::FromMM(p.m_aabbMin, p.m_aabbMax);
}

// Gives `to` (empty) the nodes of `from`, leaving `from` empty; each keeps its own spare node.
void hand_over(btDbvt& from, btDbvt& to) {
    to.m_root = std::exchange(from.m_root, nullptr);
    to.m_leaves = std::exchange(from.m_leaves, 0);
}

// Each pass of btDbvt::optimizeIncremental walks from the root along the bits of the pass
// counter to a leaf, takes it out and puts it back, going down from the root again to the child
// nearer to it at each level. Both walks are chains of cache misses (the mountain's tree of fixed
// pieces is about 25 MB); making the next passes' walks side by side first, on the tree as it is
// now, lets their misses overlap, and the passes then find most of their nodes in the cache.
// The walks only read.
constexpr int kPassesWalkedAhead = 16;

void walk_paths_ahead(const btDbvt& tree, int passes) {
    const btDbvtNode* at[kPassesWalkedAhead];
    for (int j = 0; j < passes; ++j) at[j] = tree.m_root;
    for (unsigned bit = 0, inside = 1; inside != 0; bit = (bit + 1) & 31u) {
        inside = 0;
        for (int j = 0; j < passes; ++j) {
            if (at[j]->isleaf()) continue;
            const unsigned side = ((tree.m_opath + static_cast<unsigned>(j)) >> bit) & 1u;
            at[j] = at[j]->childs[side];
            inside = 1;
        }
    }
    const btDbvtNode* leaf[kPassesWalkedAhead];
    for (int j = 0; j < passes; ++j) {
        leaf[j] = at[j];
        at[j] = tree.m_root;
    }
    for (unsigned inside = 1; inside != 0;) {
        inside = 0;
        for (int j = 0; j < passes; ++j) {
            const btDbvtNode* n = at[j];
            if (n->isleaf()) continue;
            const btDbvtVolume& box = leaf[j]->volume;
            const int side = Select(box, n->childs[0]->volume, n->childs[1]->volume);
            at[j] = n->childs[side];
            inside = 1;
        }
    }
    for (int j = 0; j < passes; ++j) __asm__ volatile("" : : "r"(at[j]));
}

btDbvtNode* new_node() {
    return new (btAlignedAlloc(sizeof(btDbvtNode), 16)) btDbvtNode();
}

}  // namespace

SettlingBroadphase::~SettlingBroadphase() {
    drop_prebuilt(Prebuilt::None);
    free_retired_moving_tree();
}

void SettlingBroadphase::prebuild_fixed_set() {
    drop_prebuilt(Prebuilt::None);
    // Bullet's move takes a stage list from its head and inserts each proxy at its box.
    for (btDbvtProxy* p = m_stageRoots[m_stageCurrent]; p != nullptr; p = p->links[1]) {
        moved_leaves_.push_back(moved_.insert(fixed_leaf_volume(*p), p));
    }
    if (!moved_leaves_.empty()) prebuilt_ = Prebuilt::Waiting;
}

// The list is the prebuilt proxies in order, each at the box it was prebuilt with, in the
// moving set's leaf too (which the cleanup in Bullet's collide reads before the move here, after
// it in Bullet's), and nothing Bullet's collide does with the fixed set differs for the move.
bool SettlingBroadphase::moves_prebuilt(const btDbvtProxy* list) const {
    if (m_sets[1].m_root != nullptr || m_stageRoots[STAGECOUNT] != nullptr || m_fixedleft != 0 ||
        m_deferedcollide) {
        return false;
    }
    for (const btDbvtNode* leaf : moved_leaves_) {
        if (list != leaf->data || !same_volume(fixed_leaf_volume(*list), leaf->volume) ||
            !same_volume(list->leaf->volume, leaf->volume)) {
            return false;
        }
        list = list->links[1];
    }
    return list == nullptr;
}

void SettlingBroadphase::calculateOverlappingPairs(btDispatcher* dispatcher) {
    btDbvtProxy*& next = m_stageRoots[(m_stageCurrent + 1) % STAGECOUNT];
    if (prebuilt_ != Prebuilt::Waiting || next == nullptr) {
        collide(dispatcher);
        return;
    }
    if (!moves_prebuilt(next)) {
        drop_prebuilt(Prebuilt::Dropped);
        collide(dispatcher);
        return;
    }
    // The list is hidden from Bullet's collide, which first makes its pass over the moving set
    // (the pieces still in it), then finds nothing to move; the move's own mark for the cleanup
    // is set here. The pieces are then moved from moved_leaves_, which holds them in list order.
    next = nullptr;
    m_needcleanup = true;
    collide(dispatcher);
    take_prebuilt();
}

// Bullet's collide begins with one pass over the moving set and, while m_fixedleft counts down,
// `count` passes over the fixed set; the two trees share nothing, so the fixed set's passes can
// come first, here. A move of resting proxies in the collide restarts the count, as in Bullet's.
void SettlingBroadphase::collide(btDispatcher* dispatcher) {
    if (m_fixedleft == 0 || !walk_ahead_) {
        btDbvtBroadphase::calculateOverlappingPairs(dispatcher);
        return;
    }
    const int count = 1 + (m_sets[1].m_leaves * m_fupdates) / 100;
    pass_over_fixed_set(count);
    const int left = std::max(0, m_fixedleft - count);
    m_fixedleft = 0;
    btDbvtBroadphase::calculateOverlappingPairs(dispatcher);
    if (m_fixedleft == 0) m_fixedleft = left;
}

// optimizeIncremental(n) is n passes carrying on from the tree's pass counter, so splitting them
// changes nothing.
void SettlingBroadphase::pass_over_fixed_set(int passes) {
    btDbvt& fixed = m_sets[1];
    if (fixed.m_root == nullptr) return;
    while (passes > 0) {
        const int n = std::min(passes, kPassesWalkedAhead);
        walk_paths_ahead(fixed, n);
        fixed.optimizeIncremental(n);
        passes -= n;
    }
}

// What Bullet's move does, proxy by proxy from the head of the list: out of the moving set (all
// at once, to the tree Bullet's removals give), into the fixed set (the prebuilt tree instead), to
// the front of the fixed list (which starts empty, so the list ends reversed), and all of the fixed
// set left to Bullet's incremental passes.
void SettlingBroadphase::take_prebuilt() {
    btDbvtProxy* last = nullptr;
    for (btDbvtNode* leaf : moved_leaves_) {
        auto* p = static_cast<btDbvtProxy*>(leaf->data);
        p->leaf = leaf;
        p->stage = STAGECOUNT;
        std::swap(p->links[0], p->links[1]);
        last = p;
    }
    m_stageRoots[STAGECOUNT] = last;
    const int moved = static_cast<int>(moved_leaves_.size());
    hand_over(moved_, m_sets[1]);
    m_fixedleft = m_sets[1].m_leaves;
    moved_leaves_.clear();
    prebuilt_ = Prebuilt::MovedIn;
    keep_staying_leaves(moved);
}

// Bullet's removals of the moved leaves, one by one, leave the moving set the tree the other
// leaves induce, whatever their order: an internal node stays while leaves stay on both of its
// sides, with its children in their order, and a node left with one side gives its place to
// that side, as removeleaf hands a sibling its parent's place. Bullet's boxes stay tight (each
// the merge of its children's) through inserts and removals, so a changed node's box is the
// merge of its new children's, equal in value to Bullet's (only the sign of a zero could differ,
// and Bullet's box tests compare boxes or add them under an absolute value).
// That tree is built here from new nodes above the few staying leaves (the climbers'), and the
// old one, some 270 000 nodes spread over 25 MB, is kept whole and freed with the broadphase:
// freeing it now costs more than the rest of the step, and the allocator's sorting of the freed
// blocks as much again in the next.
void SettlingBroadphase::keep_staying_leaves(int moved) {
    btDbvt& moving = m_sets[0];
    // Every proxy left in the moving set is on one of its stage lists.
    for (int stage = 0; stage < STAGECOUNT; ++stage) {
        for (btDbvtProxy* p = m_stageRoots[stage]; p != nullptr; p = p->links[1]) {
            retired_staying_.push_back(p->leaf);
            for (const btDbvtNode* n = p->leaf->parent; n != nullptr; n = n->parent) {
                staying_ancestors_.push_back(n);
            }
        }
    }
    std::sort(retired_staying_.begin(), retired_staying_.end());
    std::sort(staying_ancestors_.begin(), staying_ancestors_.end());
    staying_ancestors_.erase(std::unique(staying_ancestors_.begin(), staying_ancestors_.end()),
                             staying_ancestors_.end());
    retired_root_ = moving.m_root;
    moving.m_root = moving.m_root != nullptr ? keep_below(moving.m_root).node : nullptr;
    if (moving.m_root != nullptr) moving.m_root->parent = nullptr;
    moving.m_leaves -= moved;
    staying_ancestors_.clear();
    staying_ancestors_.shrink_to_fit();
}

SettlingBroadphase::Kept SettlingBroadphase::keep_below(const btDbvtNode* n) const {
    if (n->isleaf()) {
        const bool stays = std::binary_search(retired_staying_.begin(), retired_staying_.end(), n);
        return stays ? Kept{const_cast<btDbvtNode*>(n), false} : Kept{nullptr, true};
    }
    if (!std::binary_search(staying_ancestors_.begin(), staying_ancestors_.end(), n)) {
        return {nullptr, true};
    }
    const Kept left = keep_below(n->childs[0]);
    const Kept right = keep_below(n->childs[1]);
    if (left.node == nullptr || right.node == nullptr) {
        return {left.node != nullptr ? left.node : right.node, true};
    }
    btDbvtNode* copy = new_node();
    copy->childs[0] = left.node;
    copy->childs[1] = right.node;
    left.node->parent = copy;
    right.node->parent = copy;
    if (left.changed || right.changed) {
        Merge(left.node->volume, right.node->volume, copy->volume);
    } else {
        copy->volume = n->volume;
    }
    return {copy, left.changed || right.changed};
}

// The old tree's staying leaves are the new tree's (and may be gone by now): never read.
void SettlingBroadphase::free_retired_moving_tree() {
    std::vector<btDbvtNode*> todo;
    if (retired_root_ != nullptr) todo.push_back(retired_root_);
    while (!todo.empty()) {
        btDbvtNode* n = todo.back();
        todo.pop_back();
        if (std::binary_search(retired_staying_.begin(), retired_staying_.end(), n)) continue;
        if (n->isinternal()) {
            todo.push_back(n->childs[0]);
            todo.push_back(n->childs[1]);
        }
        btAlignedFree(n);
    }
    retired_root_ = nullptr;
    retired_staying_.clear();
}

void SettlingBroadphase::drop_prebuilt(Prebuilt then) {
    moved_leaves_.clear();
    moved_.clear();
    moved_.m_leaves = 0;
    prebuilt_ = then;
}

}  // namespace veltrock::sim
