// The level's pieces taken into Bullet's fixed set ready-built (see SettlingBroadphase).
#include <cstring>
#include <new>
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

// Over the same leaves: a new internal node for each of `from`'s, in the same shape and child
// order, as the root of `to` (empty). The leaves' parents are left as they are.
void copy_internal_nodes(const btDbvt& from, btDbvt& to) {
    struct Pending {
        const btDbvtNode* node;
        btDbvtNode** slot;
    };
    std::vector<Pending> stack;
    if (from.m_root != nullptr) stack.push_back({from.m_root, &to.m_root});
    while (!stack.empty()) {
        const Pending e = stack.back();
        stack.pop_back();
        if (e.node->isleaf()) {
            *e.slot = const_cast<btDbvtNode*>(e.node);
            continue;
        }
        // From the allocator Bullet's own nodes come from, since Bullet frees them.
        auto* n = new (btAlignedAlloc(sizeof(btDbvtNode), 16)) btDbvtNode();
        n->volume = e.node->volume;
        *e.slot = n;
        stack.push_back({e.node->childs[1], &n->childs[1]});
        stack.push_back({e.node->childs[0], &n->childs[0]});
    }
    to.m_leaves = from.m_leaves;
}

template <typename Visit>
void for_each_internal_node(btDbvtNode* root, Visit visit) {
    std::vector<btDbvtNode*> stack;
    if (root != nullptr && root->isinternal()) stack.push_back(root);
    while (!stack.empty()) {
        btDbvtNode* n = stack.back();
        stack.pop_back();
        for (btDbvtNode* child : n->childs) {
            if (child->isinternal()) stack.push_back(child);
        }
        visit(n);
    }
}

// Makes every node of the tree its children's parent (the leaves are shared by two trees).
void adopt_children(btDbvtNode* root) {
    for_each_internal_node(root, [](btDbvtNode* n) {
        n->childs[0]->parent = n;
        n->childs[1]->parent = n;
    });
}

// Frees the tree's internal nodes, not its leaves, and empties it.
void free_internal_nodes(btDbvt& tree) {
    for_each_internal_node(tree.m_root, [](btDbvtNode* n) { btAlignedFree(n); });
    tree.m_root = nullptr;
    tree.m_leaves = 0;
}

// Gives `to` (empty) the nodes of `from`, leaving `from` empty; each keeps its own spare node.
void hand_over(btDbvt& from, btDbvt& to) {
    to.m_root = std::exchange(from.m_root, nullptr);
    to.m_leaves = std::exchange(from.m_leaves, 0);
}

}  // namespace

SettlingBroadphase::~SettlingBroadphase() {
    drop_prebuilt(Prebuilt::None);
}

// The two trees share their leaves, each leaf's parent being the moved tree's until the
// optimised tree goes in.
void SettlingBroadphase::prebuild_fixed_set(int bottom_up_leaves) {
    drop_prebuilt(Prebuilt::None);
    // Bullet's move takes a stage list from its head and inserts each proxy at its box.
    for (btDbvtProxy* p = m_stageRoots[m_stageCurrent]; p != nullptr; p = p->links[1]) {
        moved_leaves_.push_back(moved_.insert(fixed_leaf_volume(*p), p));
    }
    if (moved_leaves_.empty()) return;
    copy_internal_nodes(moved_, optimised_);
    optimised_.optimizeTopDown(bottom_up_leaves);
    adopt_children(moved_.m_root);
    prebuilt_ = Prebuilt::Waiting;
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
        btDbvtBroadphase::calculateOverlappingPairs(dispatcher);
        return;
    }
    if (!moves_prebuilt(next)) {
        drop_prebuilt(Prebuilt::Dropped);
        btDbvtBroadphase::calculateOverlappingPairs(dispatcher);
        return;
    }
    // The list is hidden from Bullet's collide, which first makes its pass over the moving set
    // (the pieces still in it), then finds nothing to move; the move's own mark for the cleanup
    // is set here. The pieces are then moved from moved_leaves_, which holds them in list order.
    next = nullptr;
    m_needcleanup = true;
    btDbvtBroadphase::calculateOverlappingPairs(dispatcher);
    take_prebuilt();
}

// What Bullet's move does, proxy by proxy from the head of the list: out of the moving set (in
// the same order, so that tree ends the same), into the fixed set (the moved tree instead), to
// the front of the fixed list (which starts empty, so the list ends reversed).
void SettlingBroadphase::take_prebuilt() {
    btDbvtProxy* last = nullptr;
    for (btDbvtNode* leaf : moved_leaves_) {
        auto* p = static_cast<btDbvtProxy*>(leaf->data);
        m_sets[0].remove(p->leaf);
        p->leaf = leaf;
        p->stage = STAGECOUNT;
        std::swap(p->links[0], p->links[1]);
        last = p;
    }
    m_stageRoots[STAGECOUNT] = last;
    hand_over(moved_, m_sets[1]);
    m_fixedleft = m_sets[1].m_leaves;
    moved_leaves_.clear();
    prebuilt_ = Prebuilt::MovedIn;
}

void SettlingBroadphase::finish_move(AfterMove after) {
    if (prebuilt_ != Prebuilt::MovedIn) return;
    if (after == AfterMove::Optimise) {
        std::swap(m_sets[1].m_root, optimised_.m_root);
        adopt_children(m_sets[1].m_root);
    }
    free_internal_nodes(optimised_);
    prebuilt_ = Prebuilt::Finished;
}

void SettlingBroadphase::drop_prebuilt(Prebuilt then) {
    moved_leaves_.clear();
    free_internal_nodes(optimised_);
    moved_.clear();
    moved_.m_leaves = 0;
    prebuilt_ = then;
}

}  // namespace veltrock::sim
