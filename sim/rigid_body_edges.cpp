// Internal-edge tables of a heightfield, built straight from its regular grid. Bullet's generic
// builder searches every triangle's bounds for the triangles that share an edge with it; on a
// grid those are known: the other half of its cell and two halves of the neighbouring cells.
// The arithmetic of each shared edge is Bullet's own, in its order, so the tables are the same
// value for value (a test compares both over the whole mountain).
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <vector>

#if __has_include(<sys/mman.h>)
#include <sys/mman.h>
#endif

#include <BulletCollision/BroadphaseCollision/btQuantizedBvh.h>
#include <BulletCollision/CollisionDispatch/btInternalEdgeUtility.h>

#include "sim/parallel.h"
#include "sim/rigid_body_internal.h"

namespace veltrock::sim {

namespace {

// A triangle as Bullet's heightfield hands it out: its corners in Bullet's order, the part id
// (2 x column, + 1 for the cell's second half) and the triangle index (the row).
struct GridTriangle {
    btVector3 v[3];
    int id[3] = {0, 0, 0};  // grid vertex numbers of the corners
    int part = 0;
    int index = 0;
};

// Bullet's vertices of the field, each read once: vertex (x, j) is entry j * (cols + 1) + x.
struct GridVertices {
    std::vector<btVector3> v;
    int stride = 0;
    int id(int x, int j) const { return j * stride + x; }
    const btVector3& at(int x, int j) const { return v[static_cast<std::size_t>(id(x, j))]; }
};

void read_vertex_rows(const btHeightfieldTerrainShape& field, int j0, int j1, GridVertices& g) {
    for (int j = j0; j < j1; ++j) {
        for (int x = 0; x < g.stride; ++x) {
            field.getVertex(x, j, g.v[static_cast<std::size_t>(j) * g.stride + x]);
        }
    }
}

// Cells split from (col + 1, row) to (col, row + 1), neither flipped nor alternating: the
// layout make_bt_heightfield asks for.
GridTriangle cell_triangle(const GridVertices& g, int x, int j, int half) {
    GridTriangle t;
    t.part = 2 * x + half;
    t.index = j;
    if (half == 0) {
        t.id[0] = g.id(x, j);
        t.id[1] = g.id(x, j + 1);
        t.id[2] = g.id(x + 1, j);
    } else {
        t.id[0] = g.id(x + 1, j);
        t.id[1] = g.id(x, j + 1);
        t.id[2] = g.id(x + 1, j + 1);
    }
    for (int k = 0; k < 3; ++k) t.v[k] = g.v[static_cast<std::size_t>(t.id[k])];
    return t;
}

int info_key(int part, int index) {
    const std::uint32_t shifted = static_cast<std::uint32_t>(part)
                                  << (31 - MAX_NUM_PARTS_IN_BITS);
    return static_cast<int>(shifted | static_cast<std::uint32_t>(index));
}

btVector3 unit_normal(const btVector3& a, const btVector3& b, const btVector3& c) {
    btVector3 n = (b - a).cross(c - a);
    n.normalize();
    return n;
}

float cross_length2(const btVector3* v) {
    return ((v[1] - v[0]).cross(v[2] - v[0])).length2();
}

// Bullet's connectivity step for triangle `ta` (non-degenerate, unit normal `normal_a`) meeting
// triangle `tb`: when they share exactly one edge, records the edge's angle and flags in a's
// entry. Returns whether it recorded one. Corners are shared when they are the same grid vertex:
// where grid_edges_apply holds, that is exactly when Bullet finds them closer than its threshold.
bool link_edge(const btTriangleInfoMap& map, const GridTriangle& ta, const btVector3& normal_a,
               const GridTriangle& tb, btTriangleInfo& info) {
    const btVector3* a = ta.v;
    const btVector3* b = tb.v;
    if (cross_length2(b) <= map.m_zeroAreaThreshold) return false;
    int shared = 0;
    int shared_a[3] = {-1, -1, -1};
    int shared_b[3] = {-1, -1, -1};
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            if (ta.id[i] == tb.id[j]) {
                shared_a[shared] = i;
                shared_b[shared] = j;
                ++shared;
                if (shared >= 3) return false;
            }
        }
    }
    if (shared != 2) return false;
    // The edge runs V2 to V0, never V0 to V2, so that the signs come out right.
    if (shared_a[0] == 0 && shared_a[1] == 2) {
        shared_a[0] = 2;
        shared_a[1] = 0;
        const int tmp = shared_b[1];
        shared_b[1] = shared_b[0];
        shared_b[0] = tmp;
    }
    const int sum_a = shared_a[0] + shared_a[1];
    const int other_a = 3 - sum_a;
    const int other_b = 3 - (shared_b[0] + shared_b[1]);
    btVector3 edge(a[shared_a[1]] - a[shared_a[0]]);
    const btVector3 normal_b = unit_normal(b[shared_b[1]], b[shared_b[0]], b[other_b]);
    edge.normalize();
    btVector3 cross_a = edge.cross(normal_a).normalize();
    if (cross_a.dot(a[other_a] - a[shared_a[0]]) < 0) cross_a *= -1;
    btVector3 cross_b = edge.cross(normal_b).normalize();
    if (cross_b.dot(b[other_b] - b[shared_b[0]]) < 0) cross_b *= -1;

    btVector3 calculated_edge = cross_a.cross(cross_b);
    const btScalar len2 = calculated_edge.length2();
    btScalar corrected = 0;
    bool convex = false;
    if (!(len2 < map.m_planarEpsilon)) {
        calculated_edge.normalize();
        btVector3 calculated_normal_a = calculated_edge.cross(cross_a);
        calculated_normal_a.normalize();
        const btScalar angle =
            btAtan2(cross_b.dot(calculated_normal_a), cross_b.dot(cross_a));
        const btScalar ang4 = SIMD_PI - angle;
        convex = normal_a.dot(cross_b) < 0.;
        corrected = convex ? ang4 : -ang4;
    }
    // The edge's own direction for the swap test, per edge as Bullet names them.
    btVector3 rot_axis;
    btScalar* angle_field;
    int swap_flag, convex_flag;
    switch (sum_a) {
        case 1:
            rot_axis = a[0] - a[1];
            angle_field = &info.m_edgeV0V1Angle;
            swap_flag = TRI_INFO_V0V1_SWAP_NORMALB;
            convex_flag = TRI_INFO_V0V1_CONVEX;
            break;
        case 2:
            rot_axis = a[2] - a[0];
            angle_field = &info.m_edgeV2V0Angle;
            swap_flag = TRI_INFO_V2V0_SWAP_NORMALB;
            convex_flag = TRI_INFO_V2V0_CONVEX;
            break;
        default:
            rot_axis = a[1] - a[2];
            angle_field = &info.m_edgeV1V2Angle;
            swap_flag = TRI_INFO_V1V2_SWAP_NORMALB;
            convex_flag = TRI_INFO_V1V2_CONVEX;
            break;
    }
    const btQuaternion orn(rot_axis, -corrected);
    const btVector3 computed_normal_b = quatRotate(orn, normal_a);
    if (computed_normal_b.dot(normal_b) < 0) info.m_flags |= swap_flag;
    *angle_field = -corrected;
    if (convex) info.m_flags |= convex_flag;
    return true;
}

// The edge neighbours of a cell half, in no particular order (each sets its own edge).
int edge_neighbours(const GridVertices& field, int x, int j, int half, int cols,
                    int rows, GridTriangle out[3]) {
    int n = 0;
    out[n++] = cell_triangle(field, x, j, 1 - half);
    if (half == 0) {
        if (x > 0) out[n++] = cell_triangle(field, x - 1, j, 1);
        if (j > 0) out[n++] = cell_triangle(field, x, j - 1, 1);
    } else {
        if (x + 1 < cols) out[n++] = cell_triangle(field, x + 1, j, 0);
        if (j + 1 < rows) out[n++] = cell_triangle(field, x, j + 1, 0);
    }
    return n;
}

}  // namespace

bool grid_edges_apply(const HeightfieldData& data) {
    // Vertices closer than Bullet's sharing threshold, or holes, would pair triangles that are
    // not grid neighbours, or none at all: those fields go the generic way.
    const float cell_x = data.scale.x / static_cast<float>(data.cols - 1);
    const float cell_z = data.scale.z / static_cast<float>(data.rows - 1);
    if (!(cell_x >= 0.01f && cell_z >= 0.01f && data.scale.y != 0.0f)) return false;
    for (float h : data.heights) {
        if (!std::isfinite(h)) return false;
    }
    return true;
}

void* TriangleInfoBlocks::block(std::size_t bytes) {
    constexpr std::size_t kLargePage = std::size_t{2} << 20;
    const std::size_t pages = std::max<std::size_t>(1, (bytes + kLargePage - 1) / kLargePage);
    const std::size_t rounded = pages * kLargePage;
    void* p = std::aligned_alloc(kLargePage, rounded);
    if (p == nullptr) throw std::bad_alloc();
    blocks_.emplace_back(p);
#ifdef MADV_HUGEPAGE
    madvise(p, rounded, MADV_HUGEPAGE);  // only a hint: fewer page faults for the big tables
#endif
    return p;
}

void TriangleInfoBlocks::Free::operator()(void* p) const {
    std::free(p);
}

namespace {

int table_capacity(int n) {
    int capacity = 1;
    while (capacity < n) capacity *= 2;  // the table masks hashes by capacity - 1
    return capacity;
}

}  // namespace

void PresizedTriangleInfoMap::open_slots(int slots) {
    // Room for the capacity Bullet would reach with every slot used; fewer entries only ever
    // lower it, and the part past the entries is never touched.
    const std::size_t room = static_cast<std::size_t>(table_capacity(slots));
    keys_ = static_cast<btHashInt*>(block(room * sizeof(btHashInt)));
    values_ = static_cast<btTriangleInfo*>(block(room * sizeof(btTriangleInfo)));
    heads_ = static_cast<int*>(block(room * sizeof(int)));
    next_ = static_cast<int*>(block(room * sizeof(int)));
    slot_used_.assign(static_cast<std::size_t>(slots), 0);
}

void PresizedTriangleInfoMap::finish(unsigned threads) {
    const int slots = static_cast<int>(slot_used_.size());
    int n = 0;
    for (int i = 0; i < slots; ++i) {
        if (slot_used_[static_cast<std::size_t>(i)] == 0) continue;
        if (n != i) {
            keys_[n] = keys_[i];
            values_[n] = values_[i];
        }
        ++n;
    }
    slot_used_ = {};
    const int capacity = table_capacity(n);
    m_keyArray.initializeFromBuffer(keys_, n, capacity);
    m_valueArray.initializeFromBuffer(values_, n, capacity);
    m_hashTable.initializeFromBuffer(heads_, capacity, capacity);
    m_next.initializeFromBuffer(next_, capacity, capacity);
    const std::size_t parts = std::max(1u, threads);
    for_row_ranges(parts, threads, [&](std::size_t t0, std::size_t t1) {
        const int b0 = static_cast<int>(static_cast<std::int64_t>(capacity) * t0 / parts);
        const int b1 = static_cast<int>(static_cast<std::int64_t>(capacity) * t1 / parts);
        for (int b = b0; b < b1; ++b) m_hashTable[b] = BT_HASH_NULL;
        for (int i = std::max(b0, n); i < b1; ++i) m_next[i] = BT_HASH_NULL;  // past the entries
        for (int i = 0; i < n; ++i) {
            const int bucket = static_cast<int>(m_keyArray[i].getHash() & (capacity - 1));
            if (bucket < b0 || bucket >= b1) continue;
            m_next[i] = m_hashTable[bucket];
            m_hashTable[bucket] = i;
        }
    });
}

namespace {

// Triangle (x, j, half) goes to slot 2 (j cols + x) + half: grid order, Bullet's order.
void link_rows(PresizedTriangleInfoMap& map, const GridVertices& field, int cols, int rows,
               int j0, int j1) {
    GridTriangle neighbours[3];
    for (int j = j0; j < j1; ++j) {
        for (int x = 0; x < cols; ++x) {
            for (int half = 0; half < 2; ++half) {
                const GridTriangle a = cell_triangle(field, x, j, half);
                const int n = edge_neighbours(field, x, j, half, cols, rows, neighbours);
                if (cross_length2(a.v) <= map.m_zeroAreaThreshold) continue;
                const btVector3 normal_a = unit_normal(a.v[0], a.v[1], a.v[2]);
                btTriangleInfo info;
                bool any = false;
                for (int k = 0; k < n; ++k) any |= link_edge(map, a, normal_a, neighbours[k], info);
                if (!any) continue;
                map.set_slot(2 * (j * cols + x) + half, info_key(a.part, a.index), info);
            }
        }
    }
}

}  // namespace

void build_grid_internal_edges(const HeightfieldData& data,
                               const btHeightfieldTerrainShape& field,
                               PresizedTriangleInfoMap& map) {
    const int cols = static_cast<int>(data.cols) - 1;
    const int rows = static_cast<int>(data.rows) - 1;
    GridVertices vertices;
    vertices.stride = cols + 1;
    vertices.v.resize(static_cast<std::size_t>(cols + 1) * static_cast<std::size_t>(rows + 1));
    const unsigned threads = default_threads();
    for_row_ranges(static_cast<std::size_t>(rows + 1), threads, [&](std::size_t j0, std::size_t j1) {
        read_vertex_rows(field, static_cast<int>(j0), static_cast<int>(j1), vertices);
    });
    // Rows are independent; each range sets the slots of its own rows.
    map.open_slots(2 * cols * rows);
    for_row_ranges(static_cast<std::size_t>(rows), threads, [&](std::size_t j0, std::size_t j1) {
        link_rows(map, vertices, cols, rows, static_cast<int>(j0), static_cast<int>(j1));
    });
    map.finish(threads);
}

}  // namespace veltrock::sim
