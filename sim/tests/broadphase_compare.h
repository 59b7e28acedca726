// Two worlds' broadphases compared in everything Bullet reads: both trees node by node (shape,
// child order, boxes, parent links, each leaf's proxy), the stage lists, the counters and the
// pair cache in order. Proxies of the two worlds match by creation id.
#pragma once

#include <cstddef>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "sim/rigid_body_internal.h"

namespace veltrock::sim::testing {

// Reports the first difference found between two broadphases as a short text, with an empty string
// meaning none. The top-level function goes through the trees, then the stage lists, the counters
// and the pair cache, and stops at the first mismatch; the tree and list walks share one proxy
// comparison. Coordinates are compared with == and no tolerance, so a NaN counts as a difference
// while 0 and -0 do not. Pointers cannot match across worlds, so links are checked inside their
// own world and objects are compared by number.
inline bool same_xyz(const btVector3& a, const btVector3& b) {
    return a.x() == b.x() && a.y() == b.y() && a.z() == b.z();
}

inline std::string proxy_difference(const btDbvtProxy& a, const btDbvtProxy& b) {
    // The owning objects live at different addresses in the two worlds, so they are compared
    // through their user index below.
    const auto* oa = static_cast<const btCollisionObject*>(a.m_clientObject);
    const auto* ob = static_cast<const btCollisionObject*>(b.m_clientObject);
    if (a.m_uniqueId != b.m_uniqueId) return "proxy id";
    if (a.stage != b.stage) return "stage of proxy " + std::to_string(a.m_uniqueId);
    if (!same_xyz(a.m_aabbMin, b.m_aabbMin) || !same_xyz(a.m_aabbMax, b.m_aabbMax) ||
        a.m_collisionFilterGroup != b.m_collisionFilterGroup ||
        a.m_collisionFilterMask != b.m_collisionFilterMask ||
        oa->getUserIndex() != ob->getUserIndex()) {
        return "proxy " + std::to_string(a.m_uniqueId);
    }
    return "";
}

inline std::string tree_difference(const btDbvt& a, const btDbvt& b) {
    if (a.m_leaves != b.m_leaves) return "leaf count";
    std::vector<std::pair<const btDbvtNode*, const btDbvtNode*>> stack;
    // Once this passes, both roots are null or neither is, so testing only a.m_root below covers
    // both trees.
    if ((a.m_root == nullptr) != (b.m_root == nullptr)) return "root";
    if (a.m_root != nullptr) {
        if (a.m_root->parent != nullptr || b.m_root->parent != nullptr) return "root's parent";
        stack.emplace_back(a.m_root, b.m_root);
    }
    std::size_t nodes = 0;
    while (!stack.empty()) {
        const auto [na, nb] = stack.back();
        stack.pop_back();
        // Nodes are numbered as they are visited, from 0 at the root, so the text says how far the
        // walk got.
        const std::string at = " at node " + std::to_string(nodes++);
        if (!same_xyz(na->volume.Mins(), nb->volume.Mins()) ||
            !same_xyz(na->volume.Maxs(), nb->volume.Maxs())) {
            return "box" + at;
        }
        // Must come before data or childs is read: Bullet keeps both in one union, and only
        // isleaf() tells which is valid.
        if (na->isleaf() != nb->isleaf()) return "shape" + at;
        if (na->isleaf()) {
            const auto* pa = static_cast<const btDbvtProxy*>(na->data);
            const auto* pb = static_cast<const btDbvtProxy*>(nb->data);
            if (pa->leaf != na || pb->leaf != nb) return "proxy's leaf" + at;
            const std::string d = proxy_difference(*pa, *pb);
            if (!d.empty()) return d + at;
            continue;
        }
        // Child 1 is pushed first so that child 0 is popped first. With two leaves under child 0,
        // the root is node 0, child 0 is node 1, its leaves are 2 and 3, and child 1 is node 4.
        for (int i = 1; i >= 0; --i) {
            if (na->childs[i]->parent != na || nb->childs[i]->parent != nb) return "parent" + at;
            stack.emplace_back(na->childs[i], nb->childs[i]);
        }
    }
    return "";
}

inline std::string stage_list_difference(const btDbvtProxy* a, const btDbvtProxy* b) {
    // links[1] leads to the next proxy and links[0] back to the previous one. The walk ends as
    // soon as either list runs out.
    for (; a != nullptr && b != nullptr; a = a->links[1], b = b->links[1]) {
        if (a->links[1] != nullptr && a->links[1]->links[0] != a) return "back link";
        if (b->links[1] != nullptr && b->links[1]->links[0] != b) return "back link";
        const std::string d = proxy_difference(*a, *b);
        if (!d.empty()) return d;
    }
    // Equal here only when both are null. With lists of 3 and 2 proxies, a still points at its
    // third while b is null, which gives "length".
    return a == b ? "" : "length";
}

inline std::string pair_difference(btOverlappingPairCache& a, btOverlappingPairCache& b) {
    const btBroadphasePairArray& pa = a.getOverlappingPairArray();
    const btBroadphasePairArray& pb = b.getOverlappingPairArray();
    if (pa.size() != pb.size()) return "pair count";
    for (int i = 0; i < pa.size(); ++i) {
        // Position in the array counts, as does which proxy comes first in a pair. Algorithms are
        // separate objects per world, so only their presence is compared.
        if (pa[i].m_pProxy0->m_uniqueId != pb[i].m_pProxy0->m_uniqueId ||
            pa[i].m_pProxy1->m_uniqueId != pb[i].m_pProxy1->m_uniqueId ||
            (pa[i].m_algorithm == nullptr) != (pb[i].m_algorithm == nullptr)) {
            return "pair " + std::to_string(i);
        }
    }
    return "";
}

// "" when the same.
inline std::string broadphase_difference(const PhysicsWorld& wa, const PhysicsWorld& wb) {
    const SettlingBroadphase& a = *wa.internals().broadphase;
    const SettlingBroadphase& b = *wb.internals().broadphase;
    const char* names[] = {"moving set: ", "fixed set: "};
    for (int s = 0; s < 2; ++s) {
        const std::string d = tree_difference(a.m_sets[s], b.m_sets[s]);
        if (!d.empty()) return names[s] + d;
    }
    // Runs up to and including STAGECOUNT, because Bullet keeps the list of fixed proxies in one
    // extra slot after the stages.
    for (int s = 0; s <= btDbvtBroadphase::STAGECOUNT; ++s) {
        const std::string d = stage_list_difference(a.m_stageRoots[s], b.m_stageRoots[s]);
        if (!d.empty()) return "stage list " + std::to_string(s) + ": " + d;
    }
    std::ostringstream counters_a, counters_b;
    for (const btDbvtBroadphase* p :
         {static_cast<const btDbvtBroadphase*>(&a), static_cast<const btDbvtBroadphase*>(&b)}) {
        std::ostringstream& o = p == &a ? counters_a : counters_b;
        // The spaces keep neighbouring counters apart: without them 1 and 12 would read the same
        // as 11 and 2.
        o << p->m_stageCurrent << ' ' << p->m_fixedleft << ' ' << p->m_pid << ' ' << p->m_cid << ' '
          << p->m_gid << ' ' << p->m_newpairs << ' ' << p->m_needcleanup << ' '
          << p->m_deferedcollide << ' ' << p->m_updates_call << ' ' << p->m_updates_done << ' '
          << p->m_fupdates << ' ' << p->m_dupdates << ' ' << p->m_cupdates << ' '
          << p->m_sets[0].m_opath << ' ' << p->m_sets[1].m_opath << ' ' << p->m_sets[0].m_lkhd
          << ' ' << p->m_sets[1].m_lkhd;
    }
    if (counters_a.str() != counters_b.str()) {
        return "counters " + counters_a.str() + " against " + counters_b.str();
    }
    // Bullet reads the pair array only through the non-const cache.
    return pair_difference(*const_cast<btOverlappingPairCache*>(a.getOverlappingPairCache()),
                           *const_cast<btOverlappingPairCache*>(b.getOverlappingPairCache()));
}

}  // namespace veltrock::sim::testing
