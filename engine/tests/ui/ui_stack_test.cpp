/*
 * Checks stacking, visibility, clipping and picking on a bare layout tree, without an app or
 * entities, and then the pointer state transitions on their own. A test fills a Scene, gets boxes
 * from compute_layout and passes tree, boxes and nodes to build_stack. The stack lists the visible
 * nodes from back to front with their clip rectangles, and pick uses it to name the topmost
 * pickable node at a point.
 */
#include "engine/ui_stack.h"

#include <gtest/gtest.h>

#include "engine/ui_interaction.h"
#include "engine/ui_text.h"
#include "fonts/embedded_fonts.h"

namespace veltrock::engine::ui {
namespace {

// The tree's items and the stack nodes are parallel arrays: one index names a node in both, and in
// the computed boxes as well.
struct Scene {
    LayoutTree tree;
    std::vector<StackNode> nodes;

    // Returns the node's index, which stays valid because nothing is ever removed. A parent must
    // be added before its children, and the order of calls becomes the tree order that decides
    // ties within a layer.
    std::size_t add(Node style, std::optional<std::size_t> parent = std::nullopt,
                    StackNode sn = {}) {
        tree.items.push_back({style, {}, {}});
        nodes.push_back(sn);
        const std::size_t id = tree.items.size() - 1;
        if (parent)
            tree.items[*parent].children.push_back(id);
        else
            tree.roots.push_back(id);
        return id;
    }
};

// Out of the flow, siblings do not push each other aside, so overlaps can be read straight from
// the coordinates.
Node abs_box(float x, float y, float w, float h) {
    Node n;
    n.position_type = PositionType::Absolute;
    n.left = px(x);
    n.top = px(y);
    n.width = px(w);
    n.height = px(h);
    return n;
}

// Without a z value a node stays on its parent's layer, and a root on layer 0.
StackNode with(std::optional<std::int32_t> z, bool pickable, Visibility v = Visibility::Inherited) {
    StackNode n;
    n.global_z = z;
    n.pickable = pickable;
    n.visibility = v;
    return n;
}

// Node indices from back to front. Hidden nodes have no entry.
std::vector<std::size_t> order_of(const UiStack& s) {
    std::vector<std::size_t> out;
    for (const StackEntry& e : s.order) out.push_back(e.node);
    return out;
}

TEST(UiStack, GlobalZOrderBeatsTreeOrder) {
    Scene s;
    const auto menu = s.add(abs_box(0, 0, 100, 100), std::nullopt, with(100, false));
    const auto menu_button = s.add(abs_box(10, 10, 50, 20), menu, with(std::nullopt, true));
    const auto list = s.add(abs_box(0, 0, 100, 100), std::nullopt, with(50, false));
    const auto hud = s.add(abs_box(0, 0, 100, 100));
    const auto tag = s.add(abs_box(5, 5, 80, 30), hud, with(std::nullopt, true));
    const auto boxes = compute_layout(s.tree, {200, 200});
    const UiStack stack = build_stack(s.tree, boxes, s.nodes);
    // Layer 0 comes first with the hud and its tag, then the list at 50, then the menu at 100. The
    // menu button has no z of its own and follows its parent there, although both were added
    // first.
    EXPECT_EQ(order_of(stack), (std::vector<std::size_t>{hud, tag, list, menu, menu_button}));
    // The menu button, on the highest layer, wins over the tag beneath it.
    EXPECT_EQ(pick(stack, boxes, s.nodes, 20, 15), menu_button);
}

TEST(UiStack, PickingTakesTheHigherZAndPickableNodesBlock) {
    Scene s;
    const auto low = s.add(abs_box(0, 0, 100, 100), std::nullopt, with(std::nullopt, true));
    const auto high = s.add(abs_box(50, 50, 100, 100), std::nullopt, with(5, true));
    // Later in tree order but on layer 0: below the z 5 node.
    const auto later = s.add(abs_box(40, 40, 100, 100), std::nullopt, with(std::nullopt, true));
    const auto decor = s.add(abs_box(0, 0, 200, 200), std::nullopt, with(9, false));
    auto boxes = compute_layout(s.tree, {300, 300});
    UiStack stack = build_stack(s.tree, boxes, s.nodes);
    // The point (60, 60) lies in all four boxes.
    EXPECT_EQ(pick(stack, boxes, s.nodes, 60, 60), high);  // decor is not pickable: transparent
    // The z 5 box begins at 50 and misses this point, so tree order decides between the two layer
    // 0 boxes.
    EXPECT_EQ(pick(stack, boxes, s.nodes, 45, 45), later);
    EXPECT_EQ(pick(stack, boxes, s.nodes, 10, 10), low);
    // Only the decor box reaches this far, and it is not pickable.
    EXPECT_EQ(pick(stack, boxes, s.nodes, 190, 190), std::nullopt);
    // A pickable full-screen backdrop on top blocks everything below it.
    s.nodes[decor].pickable = true;
    stack = build_stack(s.tree, boxes, s.nodes);
    // Now the decor's z 9 beats z 5 at the same point as before.
    EXPECT_EQ(pick(stack, boxes, s.nodes, 60, 60), decor);
}

TEST(UiStack, HiddenParentHidesItsChildren) {
    Scene s;
    const auto root =
        s.add(abs_box(0, 0, 100, 100), std::nullopt, with(std::nullopt, true, Visibility::Hidden));
    const auto child = s.add(abs_box(0, 0, 50, 50), root, with(std::nullopt, true));
    const auto grandchild = s.add(abs_box(0, 0, 20, 20), child, with(std::nullopt, true));
    const auto shown =
        s.add(abs_box(60, 60, 20, 20), root, with(std::nullopt, false, Visibility::Visible));
    const auto boxes = compute_layout(s.tree, {200, 200});
    const UiStack stack = build_stack(s.tree, boxes, s.nodes);
    EXPECT_FALSE(stack.visible[root]);
    EXPECT_FALSE(stack.visible[child]);
    EXPECT_FALSE(stack.visible[grandchild]);
    EXPECT_TRUE(stack.visible[shown]);  // an explicit Visible overrides the parent
    EXPECT_EQ(order_of(stack), (std::vector<std::size_t>{shown}));
    // The point lies in three pickable boxes, all of them hidden.
    EXPECT_EQ(pick(stack, boxes, s.nodes, 10, 10), std::nullopt);  // hidden nodes are not picked
    // Hidden nodes still take part in layout.
    EXPECT_TRUE(boxes[grandchild].placed);
}

TEST(UiStack, ClippingAncestorsLimitDrawingAndPicking) {
    Scene s;
    Node cell = abs_box(10, 10, 100, 40);
    // Clipping applies inside the border: the cell at (10, 10) with a border of 2 leaves a clip
    // from (12, 12) of 100 - 4 = 96 by 40 - 4 = 36.
    cell.overflow = Overflow::clip();
    cell.border = UiRect::all(px(2));
    const auto c = s.add(cell);
    const auto wide = s.add(abs_box(0, 0, 300, 20), c, with(std::nullopt, true));
    Node only_x = abs_box(0, 100, 50, 50);
    // Only the horizontal axis is clipped, so the child is cut from 80 to 50 in width but keeps
    // its height of 200.
    only_x.overflow.x = OverflowAxis::Clip;
    const auto ox = s.add(only_x);
    const auto tall = s.add(abs_box(0, 0, 80, 200), ox);
    const auto boxes = compute_layout(s.tree, {400, 400});
    const UiStack stack = build_stack(s.tree, boxes, s.nodes);
    // All nodes share layer 0, so the order is the order of adding: the wide child is at 1 and the
    // tall one at 3.
    const Rect clip = stack.order[1].clip;
    ASSERT_EQ(stack.order[1].node, wide);
    EXPECT_EQ(clip, (Rect{12, 12, 96, 36}));
    EXPECT_EQ(pick(stack, boxes, s.nodes, 50, 20), wide);
    // Inside the child's own 300 pixels but beyond the clip, which ends at x 108.
    EXPECT_EQ(pick(stack, boxes, s.nodes, 200, 20), std::nullopt);  // outside the cell
    const Rect tall_clip = stack.order[3].clip;
    ASSERT_EQ(stack.order[3].node, tall);
    EXPECT_FLOAT_EQ(tall_clip.x, 0);
    EXPECT_FLOAT_EQ(tall_clip.width, 50);
    // An axis without clipping keeps a huge range rather than the bounds of the viewport.
    EXPECT_LT(tall_clip.y, -1e6f);  // not clipped vertically
}

TEST(UiInteraction, HoverPressAndRelease) {
    using I = Interaction;
    // The frame of the press and the frames after it differ only in the second flag. That flag is
    // what turns a hovered node into a pressed one.
    const PointerButtons idle{}, down{true, true, false}, held{true, false, false},
        up{false, false, true};
    EXPECT_EQ(next_interaction(I::None, true, idle), I::Hovered);
    EXPECT_EQ(next_interaction(I::Hovered, false, idle), I::None);
    EXPECT_EQ(next_interaction(I::Hovered, true, down), I::Pressed);
    EXPECT_EQ(next_interaction(I::Pressed, false, held), I::Pressed);  // kept while held
    EXPECT_EQ(next_interaction(I::Pressed, true, up), I::Hovered);
    EXPECT_EQ(next_interaction(I::Pressed, false, up), I::None);
    // Dragging onto a node with the button already down does not press it.
    EXPECT_EQ(next_interaction(I::None, true, held), I::Hovered);
    // A press made elsewhere leaves the node alone.
    EXPECT_EQ(next_interaction(I::None, false, down), I::None);
}

}  // namespace
}  // namespace veltrock::engine::ui
