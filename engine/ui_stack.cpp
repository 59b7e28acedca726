/*
 * Walks the laid-out tree depth first, collecting visible nodes into layers, then joins the layers
 * by z into one back-to-front list. Visibility, clip and current layer travel down as arguments,
 * while the layer list and the output are shared by all visits. The order stays empty until finish
 * runs, which must come after the last root. Picking reads the finished list backwards, so what is
 * drawn last is hit first.
 */
#include "engine/ui_stack.h"

#include <algorithm>
#include <limits>

namespace veltrock::engine::ui {
namespace {

// A quarter of the float maximum keeps edge sums such as -kBig + 2 * kBig finite.
constexpr float kBig = std::numeric_limits<float>::max() / 4;
constexpr Rect kUnclipped{-kBig, -kBig, 2 * kBig, 2 * kBig};

Rect intersect(const Rect& a, const Rect& b) {
    const float x0 = std::max(a.x, b.x), y0 = std::max(a.y, b.y);
    const float x1 = std::min(a.right(), b.right()), y1 = std::min(a.bottom(), b.bottom());
    // Disjoint rectangles give zero size, which contains() never accepts: spans 0..10 and 20..30
    // yield x 20, width 0.
    return {x0, y0, std::max(0.0f, x1 - x0), std::max(0.0f, y1 - y0)};
}

struct Layer {
    std::int32_t z;
    std::vector<StackEntry> entries;
};

class Stacker {
  public:
    Stacker(const LayoutTree& tree, const std::vector<LayoutBox>& boxes,
            const std::vector<StackNode>& nodes, UiStack& out)
        : tree_(tree), boxes_(boxes), nodes_(nodes), out_(out) {}

    void visit(std::size_t n, bool parent_visible, Rect clip, std::size_t layer) {
        // Ends the walk for the whole subtree, which keeps the defaults set in build_stack: not
        // visible, empty clip.
        if (!boxes_[n].placed) return;
        const StackNode& sn = nodes_[n];
        // Visible wins over a hidden parent, which is why the children of a hidden node are still
        // visited.
        const bool visible = sn.visibility == Visibility::Visible ||
                             (sn.visibility == Visibility::Inherited && parent_visible);
        out_.visible[n] = visible;
        out_.clip[n] = clip;
        if (sn.global_z) {
            // Layers are passed down by index, since this push may reallocate the vector. The clip
            // is left alone: a lifted node is still cut by its ancestors.
            layers_.push_back({*sn.global_z, {}});
            layer = layers_.size() - 1;
        }
        if (visible) layers_[layer].entries.push_back({n, clip});
        const Node& style = tree_.items[n].style;
        const Rect& r = boxes_[n].rect;
        const auto& b = boxes_[n].border;
        // LayoutBox stores left, top, right, bottom, but Edges takes left, right, top, bottom,
        // hence the swapped indices.
        const Edges border{b[0], b[2], b[1], b[3]};
        // The padding box, on the axes the node clips.
        Rect child_clip = clip;
        if (style.overflow.x == OverflowAxis::Clip) {
            // Unbounded in y, so the intersection cuts only the x axis.
            Rect cut{r.x + border.left, -kBig, r.width - border.left - border.right, 2 * kBig};
            child_clip = intersect(child_clip, cut);
        }
        if (style.overflow.y == OverflowAxis::Clip) {
            Rect cut{-kBig, r.y + border.top, 2 * kBig, r.height - border.top - border.bottom};
            child_clip = intersect(child_clip, cut);
        }
        for (std::size_t c : tree_.items[n].children) visit(c, visible, child_clip, layer);
    }

    void finish() {
        // Stability keeps layers of equal z in the order the walk created them.
        std::stable_sort(layers_.begin(), layers_.end(),
                         [](const Layer& a, const Layer& b) { return a.z < b.z; });
        for (Layer& l : layers_)
            out_.order.insert(out_.order.end(), l.entries.begin(), l.entries.end());
    }

    // Layer 0 exists before the first visit; a negative global z sorts beneath it.
    std::vector<Layer> layers_{{0, {}}};

  private:
    struct Edges {
        float left, right, top, bottom;
    };
    const LayoutTree& tree_;
    const std::vector<LayoutBox>& boxes_;
    const std::vector<StackNode>& nodes_;
    UiStack& out_;
};

}  // namespace

UiStack build_stack(const LayoutTree& tree, const std::vector<LayoutBox>& boxes,
                    const std::vector<StackNode>& nodes) {
    UiStack out;
    out.visible.assign(tree.items.size(), false);
    out.clip.assign(tree.items.size(), Rect{});
    Stacker s(tree, boxes, nodes, out);
    for (std::size_t root : tree.roots) s.visit(root, true, kUnclipped, 0);
    s.finish();
    return out;
}

std::optional<std::size_t> pick(const UiStack& stack, const std::vector<LayoutBox>& boxes,
                                const std::vector<StackNode>& nodes, float x, float y) {
    for (auto it = stack.order.rbegin(); it != stack.order.rend(); ++it) {
        if (!nodes[it->node].pickable) continue;
        if (it->clip.contains(x, y) && boxes[it->node].rect.contains(x, y)) return it->node;
    }
    return std::nullopt;
}

}  // namespace veltrock::engine::ui
