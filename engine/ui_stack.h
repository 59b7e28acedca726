#pragma once
// The order UI nodes are drawn and picked in: visibility inherited down the tree, clipping by
// ancestors that clip their overflow, and global z order over tree order.
#include <cstdint>
#include <optional>
#include <vector>

#include "engine/ui_layout.h"
#include "engine/visibility.h"

namespace veltrock::engine::ui {

// What stacking needs of each node, parallel to LayoutTree::items.
struct StackNode {
    Visibility visibility = Visibility::Inherited;
    std::optional<std::int32_t> global_z;  // lifts the node and its subtree into a layer
    bool pickable = false;                 // carries an interaction state (and blocks)
};

struct StackEntry {
    std::size_t node = 0;
    Rect clip;  // the region the node may draw into (its clipping ancestors' padding boxes)
};

struct UiStack {
    std::vector<StackEntry> order;  // visible, placed nodes from back to front
    std::vector<bool> visible;      // per node: inherited visibility of placed nodes
    std::vector<Rect> clip;         // per node: its clipping ancestors' region (placed nodes)
};

// Nodes without a global z share layer 0; layers are drawn in ascending z, equal z in tree
// order, and inside a layer nodes follow tree order (parents before children).
UiStack build_stack(const LayoutTree& tree, const std::vector<LayoutBox>& boxes,
                    const std::vector<StackNode>& nodes);

// The front-most pickable node under the point; pickable nodes hide all below them, nodes
// without an interaction state are transparent to the pointer.
std::optional<std::size_t> pick(const UiStack& stack, const std::vector<LayoutBox>& boxes,
                                const std::vector<StackNode>& nodes, float x, float y);

}  // namespace veltrock::engine::ui
