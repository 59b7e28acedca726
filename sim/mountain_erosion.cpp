// Hydraulic erosion by rain droplets, and one smoothing pass.
#include "sim/mountain.h"
#include "sim/mountain_math.h"
#include "sim/numeric.h"
#include "sim/pmath.h"

namespace veltrock::sim::mountain {

std::array<BrushTap, kBrushTaps> erosion_brush() {
    std::array<BrushTap, kBrushTaps> brush{};
    std::size_t n = 0;
    for (std::int32_t dz = -2; dz <= 2; ++dz) {
        for (std::int32_t dx = -2; dx <= 2; ++dx) {
            const float d = pm::sqrt(static_cast<float>(dx * dx + dz * dz));
            if (d <= 2.0f) brush[n++] = {dx, dz, d / -2.5f + 1.0f};
        }
    }
    float sum = 0.0f;
    for (const BrushTap& tap : brush) sum += tap.weight;
    for (BrushTap& tap : brush) tap.weight /= sum;
    return brush;
}

DropletStart next_droplet_start(std::uint32_t& s) {
    const Mulberry32 at{s};
    const DropletStart start{at.draw_at(1) * 796.0f + 2.0f, at.draw_at(2) * 796.0f + 2.0f};
    s += 2 * Mulberry32::kStep;
    return start;
}

namespace {

// The working grid: each point's height / 25 beside its erodibility, so that one cache line
// serves both reads of the brush.
struct Point {
    float e;
    float erod;
};
using WorkGrid = std::vector<Point>;

// A brush tap as an offset in the flat grid.
struct FlatTap {
    std::ptrdiff_t offset;
    float weight;
};

// The cell under a droplet and its bilinear weights, with the four corner heights as read.
struct Cell {
    std::size_t c00;
    float fx, fz;
    float h00, h10, h01, h11;
};

// x and z lie in [2, 798], where truncation is a plain conversion.
inline Cell read_cell(const WorkGrid& E, float x, float z) {
    Cell c;
    const std::uint32_t cx = static_cast<std::uint32_t>(x);
    const std::uint32_t cz = static_cast<std::uint32_t>(z);
    c.fx = x - static_cast<float>(cx);
    c.fz = z - static_cast<float>(cz);
    c.c00 = grid_index(cx, cz);
    c.h00 = E[c.c00].e;
    c.h10 = E[c.c00 + 1].e;
    c.h01 = E[c.c00 + kGridSide].e;
    c.h11 = E[c.c00 + kGridSide + 1].e;
    return c;
}

inline float cell_height(const Cell& c) {
    const float fx = c.fx, fz = c.fz;
    return ((c.h00 * (1.0f - fx) * (1.0f - fz) + c.h10 * fx * (1.0f - fz)) +
            c.h01 * (1.0f - fx) * fz) +
           c.h11 * fx * fz;
}

inline bool inside(float v) {
    return !(v < 2.0f) && v < 798.0f;
}

// Fetches the brush rows around grid position (x, z), clamped into the grid.
inline void prefetch_rows(const WorkGrid& E, float x, float z) {
    const float cx = clampf(x, 2.0f, 798.0f), cz = clampf(z, 2.0f, 798.0f);
    const std::size_t c =
        grid_index(static_cast<std::uint32_t>(cx), static_cast<std::uint32_t>(cz));
    for (std::size_t row = c - 2 * kGridSide - 2; row <= c + 2 * kGridSide; row += kGridSide) {
        __builtin_prefetch(&E[row]);
        __builtin_prefetch(&E[row + 4]);
    }
}

inline constexpr int kMaxSteps = 90;

struct Droplet {
    float x, z;
    float dx = 0.0f, dz = 0.0f;
    float speed = 1.0f, water = 1.0f, sediment = 0.0f;
    int steps = 0;
};

// One step of a droplet; false once it has ended (stalled, left [2, 798) or made its 90 steps).
// Sediment still carried at the end is lost.
inline bool step_droplet(WorkGrid& E, const std::array<FlatTap, kBrushTaps>& brush, Droplet& d) {
    const Cell c = read_cell(E, d.x, d.z);
    const float gx = (c.h10 - c.h00) * (1.0f - c.fz) + (c.h11 - c.h01) * c.fz;
    const float gz = (c.h01 - c.h00) * (1.0f - c.fx) + (c.h11 - c.h10) * c.fx;
    const float ho = cell_height(c);

    d.dx = d.dx * 0.1f + gx * -0.9f;
    d.dz = d.dz * 0.1f + gz * -0.9f;
    const float len = mountain::hypot(d.dx, d.dz);
    if (len < 0.000001f) return false;
    d.dx = d.dx / len;
    d.dz = d.dz / len;
    d.x = d.x + d.dx;
    d.z = d.z + d.dz;
    if (!inside(d.x) || !inside(d.z)) return false;
    prefetch_rows(E, d.x + d.dx * 3.0f, d.z + d.dz * 3.0f);

    const float hn = cell_height(read_cell(E, d.x, d.z));
    const float dh = hn - ho;
    const float capacity = fmax(-dh, 0.02f) * d.speed * d.water * 6.0f;

    if (dh > 0.0f || d.sediment > capacity) {
        float amount = dh > 0.0f ? fmin(dh, d.sediment) : (d.sediment - capacity) * 0.25f;
        amount = fmin(amount, 0.02f);
        d.sediment -= amount;
        E[c.c00].e = c.h00 + ((1.0f - c.fx) * (1.0f - c.fz)) * amount;
        E[c.c00 + 1].e = c.h10 + (c.fx * (1.0f - c.fz)) * amount;
        E[c.c00 + kGridSide].e = c.h01 + ((1.0f - c.fx) * c.fz) * amount;
        E[c.c00 + kGridSide + 1].e = c.h11 + (c.fx * c.fz) * amount;
    } else {
        float amount = fmin((capacity - d.sediment) * 0.3f, -dh);
        amount = fmin(amount, 0.02f);
        for (const FlatTap& tap : brush) {
            Point& p = E[static_cast<std::size_t>(static_cast<std::ptrdiff_t>(c.c00) + tap.offset)];
            const float e = tap.weight * amount * p.erod;
            p.e -= e;
            d.sediment += e;
        }
    }
    d.speed = fmin(pm::sqrt(fmax(d.speed * d.speed + dh * 10.0f, 0.0f)), 4.0f);
    d.water = d.water * 0.985f;
    return ++d.steps < kMaxSteps;
}

// A droplet moves one cell per step, so in its 90 steps it reads and writes only points within
// 93 cells of its start (corners one beyond the position, the brush two beyond the cell).
// Droplets whose starts lie further apart than twice that on either axis touch disjoint
// points, and running them side by side gives exactly the in-order result.
inline constexpr std::int32_t kDropletReach = kMaxSteps + 3;

// A droplet's start cell.
struct Start {
    DropletStart at;
    std::int32_t cx, cz;
};

Start start_of(DropletStart at) {
    return {at, static_cast<std::int32_t>(at.x), static_cast<std::int32_t>(at.z)};
}

bool disjoint(const Start& a, const Start& b) {
    const std::int32_t ax = a.cx > b.cx ? a.cx - b.cx : b.cx - a.cx;
    const std::int32_t az = a.cz > b.cz ? a.cz - b.cz : b.cz - a.cz;
    return ax > 2 * kDropletReach + 1 || az > 2 * kDropletReach + 1;
}

struct Lane {
    Droplet droplet;
    Start start;
    bool active = false;
};

// Runs the droplets so that the result is the in-order one: each droplet sees the terrain left
// by every droplet before it. Up to kLanes droplets run interleaved, which hides the latency of
// one droplet's chain of steps. A waiting droplet may start once it is disjoint from every
// running droplet and from every earlier droplet still waiting; so any two droplets either run
// in order or touch disjoint points.
class DropletScheduler {
  public:
    static constexpr int kLanes = 4;
    static constexpr std::size_t kWindow = 8;

    DropletScheduler(WorkGrid& E, const std::array<FlatTap, kBrushTaps>& brush)
        : E_(E), brush_(brush) {}

    void add(DropletStart at) {
        waiting_[waiting_count_++] = start_of(at);
        schedule();
        while (waiting_count_ == kWindow) {
            if (step_all() || active_ == 0) schedule();
        }
    }

    void finish() {
        while (active_ > 0 || waiting_count_ > 0) {
            if (step_all() || active_ == 0) schedule();
        }
    }

  private:
    bool can_start(std::size_t w) const {
        const Start& s = waiting_[w];
        for (const Lane& lane : lanes_) {
            if (lane.active && !disjoint(lane.start, s)) return false;
        }
        for (std::size_t e = 0; e < w; ++e) {
            if (!disjoint(waiting_[e], s)) return false;
        }
        return true;
    }

    void start(const Start& s) {
        for (Lane& lane : lanes_) {
            if (lane.active) continue;
            lane.droplet = Droplet{s.at.x, s.at.z};
            lane.start = s;
            lane.active = true;
            ++active_;
            prefetch_rows(E_, s.at.x, s.at.z);
            return;
        }
    }

    // Starts every waiting droplet that may start, in order, while lanes are free.
    void schedule() {
        std::size_t w = 0;
        while (w < waiting_count_ && active_ < kLanes) {
            if (!can_start(w)) {
                ++w;
                continue;
            }
            start(waiting_[w]);
            for (std::size_t k = w + 1; k < waiting_count_; ++k) waiting_[k - 1] = waiting_[k];
            --waiting_count_;
        }
    }

    // One step of every running droplet; whether any ended.
    bool step_all() {
        bool ended = false;
        for (Lane& lane : lanes_) {
            if (lane.active && !step_droplet(E_, brush_, lane.droplet)) {
                lane.active = false;
                --active_;
                ended = true;
            }
        }
        return ended;
    }

    WorkGrid& E_;
    const std::array<FlatTap, kBrushTaps>& brush_;
    std::array<Lane, kLanes> lanes_{};
    int active_ = 0;
    std::array<Start, kWindow> waiting_{};
    std::size_t waiting_count_ = 0;
};

}  // namespace

void erode_heights(std::vector<float>& heights, const std::vector<float>& erod,
                   std::uint32_t seed) {
    WorkGrid E(heights.size());
    for (std::size_t k = 0; k < heights.size(); ++k) E[k] = {heights[k] / 25.0f, erod[k]};
    std::array<FlatTap, kBrushTaps> brush{};
    const auto taps = erosion_brush();
    for (std::size_t t = 0; t < kBrushTaps; ++t) {
        brush[t] = {
            static_cast<std::ptrdiff_t>(taps[t].dz) * static_cast<std::ptrdiff_t>(kGridSide) +
                taps[t].dx,
            taps[t].weight};
    }

    // Every droplet takes its two draws, also one that is skipped.
    DropletScheduler droplets(E, brush);
    std::uint32_t s = seed;
    for (std::uint32_t k = 0; k < kDroplets; ++k) {
        const DropletStart start = next_droplet_start(s);
        const std::size_t at =
            grid_index(static_cast<std::uint32_t>(start.x), static_cast<std::uint32_t>(start.z));
        if (E[at].erod < 0.3f) continue;
        droplets.add(start);
    }
    droplets.finish();
    for (std::size_t k = 0; k < heights.size(); ++k) heights[k] = E[k].e * 25.0f;
}

void smooth_heights(std::vector<float>& heights, const std::vector<float>& erod) {
    const std::vector<float> S = heights;
    for (std::size_t j = 1; j + 1 < kGridSide; ++j) {
        for (std::size_t i = 1; i + 1 < kGridSide; ++i) {
            const std::size_t k = grid_index(i, j);
            const float around =
                (((S[k - 1] + S[k + 1]) + S[k - kGridSide]) + S[k + kGridSide]) * 0.25f;
            heights[k] = S[k] + (erod[k] * 0.5f) * (around - S[k]);
        }
    }
}

}  // namespace veltrock::sim::mountain
