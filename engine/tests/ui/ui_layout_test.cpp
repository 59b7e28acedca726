#include "engine/ui_layout.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace veltrock::engine::ui {
namespace {

// Builds a layout tree node by node; a node without parent becomes a root.
struct Tree {
    LayoutTree tree;

    // Returns the node's index in items, which is also its index in the result of layout(). A
    // parent must be added before its children, and siblings are laid out in the order they were
    // added. Indices are used because pointers into items would dangle when the vector grows.
    std::size_t add(const Node& style, std::optional<std::size_t> parent = std::nullopt,
                    MeasureFn measure = {}) {
        tree.items.push_back({style, {}, std::move(measure)});
        const std::size_t id = tree.items.size() - 1;
        if (parent)
            tree.items[*parent].children.push_back(id);
        else
            tree.roots.push_back(id);
        return id;
    }
    // The size given is the viewport, against which the roots' percentages and absolute offsets
    // are resolved.
    std::vector<LayoutBox> layout(float w = 800, float h = 600) const {
        return compute_layout(tree, {w, h});
    }
};

Node sized(float w, float h) {
    Node n;
    n.width = px(w);
    n.height = px(h);
    return n;
}

// A leaf that behaves like text made of equal words: `words` words of `word` px separated by
// `space` px, lines of 10 px.
MeasureFn words(int count, float word, float space) {
    return [=](const MeasureRequest& r) {
        // This limit means no limit and stays in force for a max-content request, which puts the
        // words on one line. A known width takes precedence over the available one.
        float limit = 1e9f;
        if (r.known_width)
            limit = *r.known_width;
        else if (r.available_width.is_definite())
            limit = r.available_width.value;
        else if (r.available_width.kind == AvailableSpace::Kind::MinContent)
            limit = 0;
        float widest = 0, line = 0;
        int lines = 1;
        for (int i = 0; i < count; ++i) {
            // The line > 0 test lets a first word stay even when it is too wide, so a limit of 0
            // yields the longest word as minimum width. The small tolerance keeps a float rounding
            // error from breaking a line that fits exactly. Six words of 30 with spaces of 5 in
            // 100 px: three words fill 100, the fourth would need 135, giving a size of 100 by 20.
            if (line > 0 && line + space + word > limit + 1e-3f) {
                widest = std::max(widest, line);
                line = 0;
                ++lines;
            }
            line += (line > 0 ? space : 0) + word;
        }
        widest = std::max(widest, line);
        return Size{widest, 10.0f * static_cast<float>(lines)};
    };
}

void expect_rect(const LayoutBox& b, float x, float y, float w, float h) {
    // An unplaced box has no meaningful rectangle, so this flag is checked along with the numbers.
    EXPECT_TRUE(b.placed);
    EXPECT_FLOAT_EQ(b.rect.x, x);
    EXPECT_FLOAT_EQ(b.rect.y, y);
    EXPECT_FLOAT_EQ(b.rect.width, w);
    EXPECT_FLOAT_EQ(b.rect.height, h);
}

TEST(UiLayout, ColumnOfFixedChildrenWithGapAndPadding) {
    Tree t;
    Node col;
    col.flex_direction = FlexDirection::Column;
    col.align_items = AlignItems::Start;
    col.padding = UiRect::axes(px(10), px(6));
    col.border = UiRect::all(px(2));
    col.row_gap = px(5);
    col.column_gap = px(100);  // the cross-axis gap of a single line changes nothing
    const auto root = t.add(col);
    const auto a = t.add(sized(100, 20), root);
    const auto b = t.add(sized(80, 30), root);
    const auto c = t.add(sized(50, 10), root);
    const auto boxes = t.layout();
    // An automatic size includes padding and border: 10 + 2 = 12 on the left and right, 6 + 2 = 8
    // above and below. That makes 124 by 86.
    expect_rect(boxes[root], 0, 0, 100 + 2 * 12, 20 + 30 + 10 + 2 * 5 + 2 * 8);
    expect_rect(boxes[a], 12, 8, 100, 20);
    expect_rect(boxes[b], 12, 8 + 20 + 5, 80, 30);
    expect_rect(boxes[c], 12, 8 + 20 + 5 + 30 + 5, 50, 10);
    EXPECT_FLOAT_EQ(boxes[root].content.x, 12);
    EXPECT_FLOAT_EQ(boxes[root].content.width, 100);
    EXPECT_EQ(boxes[root].border, (std::array<float, 4>{2, 2, 2, 2}));
}

TEST(UiLayout, ColumnStretchesItemsWithoutWidth) {
    Tree t;
    Node col;
    col.flex_direction = FlexDirection::Column;
    col.width = px(320);
    const auto root = t.add(col);
    Node child;
    child.height = px(40);
    child.margin.left = px(5);
    const auto a = t.add(child, root);
    Node capped = child;
    capped.max_width = px(100);
    const auto b = t.add(capped, root);
    const auto boxes = t.layout();
    // Stretching fills the line less the margin, 320 - 5 = 315. The second child has the same
    // margin, but its maximum width wins over the stretch.
    expect_rect(boxes[a], 5, 0, 315, 40);
    expect_rect(boxes[b], 5, 40, 100, 40);
}

TEST(UiLayout, RowWrapsOntoASecondLine) {
    Tree t;
    Node row;
    row.width = px(200);
    row.flex_wrap = FlexWrap::Wrap;
    row.column_gap = px(10);
    row.row_gap = px(4);
    row.align_items = AlignItems::Start;
    const auto root = t.add(row);
    const auto a = t.add(sized(80, 20), root);
    const auto b = t.add(sized(80, 30), root);
    const auto c = t.add(sized(80, 20), root);
    const auto boxes = t.layout();
    // Two items and a gap take 80 + 10 + 80 = 170 of the 200 px; a third would need 260, so it
    // wraps. The root's height is 30 + 4 + 20 = 54.
    expect_rect(boxes[a], 0, 0, 80, 20);
    expect_rect(boxes[b], 90, 0, 80, 30);
    // The second line starts below the tallest item of the first, after the row gap.
    expect_rect(boxes[c], 0, 34, 80, 20);
    EXPECT_FLOAT_EQ(boxes[root].rect.height, 54);
}

TEST(UiLayout, WithoutWrapItemsShrinkInsteadOfBreaking) {
    Tree t;
    Node row = sized(200, 20);
    const auto root = t.add(row);
    const auto a = t.add(Node{}, root, words(6, 30, 5));  // 205 px on one line
    const auto b = t.add(Node{}, root, words(2, 30, 5));  // 65 px
    const auto boxes = t.layout();
    // 270 px of content in 200 px: both give up space in proportion to their size, but never
    // below their longest word.
    EXPECT_FLOAT_EQ(boxes[a].rect.width + boxes[b].rect.width, 200);
    // By that proportion the missing 70 px split into about 53 for the first text and 17 for the
    // second. They end near 152 and 48 px, and 48 px is too narrow for the second text's two words
    // on one line.
    EXPECT_LT(boxes[a].rect.width, 205);
    EXPECT_GE(boxes[b].rect.width, 30);
    EXPECT_FLOAT_EQ(boxes[b].rect.x, boxes[a].rect.width);
    // The narrower text wraps, so the row's items stretch to its height.
    EXPECT_GT(boxes[a].rect.height, 10);
}

// One row of three children under a given alignment; xs and ys hold the expected left and top
// edges in child order.
struct JustifyCase {
    JustifyContent justify;
    AlignItems align;
    std::vector<float> xs;
    std::vector<float> ys;
};

class UiJustify : public ::testing::TestWithParam<JustifyCase> {};

TEST_P(UiJustify, PlacesItemsAlongBothAxes) {
    const JustifyCase& c = GetParam();
    Tree t;
    Node row = sized(300, 100);
    row.justify_content = c.justify;
    row.align_items = c.align;
    row.column_gap = px(10);
    const auto root = t.add(row);
    std::vector<std::size_t> kids;
    // The heights differ so that each cross-axis alignment gives a different top edge per child.
    for (float h : {20.0f, 40.0f, 30.0f}) kids.push_back(t.add(sized(50, h), root));
    const auto boxes = t.layout();
    for (std::size_t i = 0; i < kids.size(); ++i) {
        EXPECT_FLOAT_EQ(boxes[kids[i]].rect.x, c.xs[i]) << i;
        EXPECT_FLOAT_EQ(boxes[kids[i]].rect.y, c.ys[i]) << i;
    }
}

// Centring starts at 130 / 2 = 65, and the 20 px child sits at (100 - 20) / 2 = 40. SpaceBetween
// divides 130 over two gaps, adding 65 to each gap of 10, so the second child starts at 50 + 75 =
// 125.
INSTANTIATE_TEST_SUITE_P(
    Cases, UiJustify,
    ::testing::Values(
        // 170 px used of 300: 130 px free.
        JustifyCase{JustifyContent::Start, AlignItems::Start, {0, 60, 120}, {0, 0, 0}},
        JustifyCase{JustifyContent::Center, AlignItems::Center, {65, 125, 185}, {40, 30, 35}},
        JustifyCase{JustifyContent::End, AlignItems::End, {130, 190, 250}, {80, 60, 70}},
        JustifyCase{JustifyContent::SpaceBetween, AlignItems::Start, {0, 125, 250}, {0, 0, 0}}));

TEST(UiLayout, SpaceBetweenWithOneItemStartsAtTheStart) {
    Tree t;
    Node row = sized(300, 50);
    // With a single item there are no gaps to divide the free 250 px between, so this guards the
    // division by the number of gaps.
    row.justify_content = JustifyContent::SpaceBetween;
    const auto root = t.add(row);
    const auto a = t.add(sized(50, 10), root);
    EXPECT_FLOAT_EQ(t.layout()[a].rect.x, 0);
}

TEST(UiLayout, CentredPanelInFullScreenRoot) {
    Tree t;
    Node root;
    // An absolute root takes its percentages from the viewport. The panel then lands at (800 -
    // 200) / 2 = 300 and (600 - 100) / 2 = 250.
    root.position_type = PositionType::Absolute;
    root.width = percent(100);
    root.height = percent(100);
    root.align_items = AlignItems::Center;
    root.justify_content = JustifyContent::Center;
    const auto r = t.add(root);
    const auto panel = t.add(sized(200, 100), r);
    const auto boxes = t.layout(800, 600);
    expect_rect(boxes[r], 0, 0, 800, 600);
    expect_rect(boxes[panel], 300, 250, 200, 100);
}

TEST(UiLayout, PercentSizesResolveAgainstTheParentContentBox) {
    Tree t;
    Node parent = sized(400, 200);
    // Padding leaves a content box of 360 by 160, so half the width is 180 and a quarter of the
    // height is 40. Taking the outer 400 by 200 would give 200 and 50.
    parent.padding = UiRect::all(px(20));
    parent.align_items = AlignItems::Start;
    const auto p = t.add(parent);
    Node half;
    half.width = percent(50);
    half.height = percent(25);
    const auto a = t.add(half, p);
    Node fill;
    fill.width = percent(100);
    fill.height = px(10);
    // The full width here means the 180 px of its direct parent, not the 360 px further up.
    const auto inner = t.add(fill, a);  // percent of a percent
    const auto boxes = t.layout();
    expect_rect(boxes[a], 20, 20, 180, 40);
    expect_rect(boxes[inner], 20, 20, 180, 10);
}

TEST(UiLayout, PercentOfAnAutoSizedParentIsAuto) {
    Tree t;
    Node parent;  // width from content
    parent.align_items = AlignItems::Start;
    const auto p = t.add(parent);
    const auto fixed = t.add(sized(100, 10), p);
    Node tall;
    tall.width = px(10);
    tall.height = percent(50);  // parent height unknown while sizing: behaves as auto
    const auto a = t.add(tall, p);
    const auto boxes = t.layout();
    // The height comes from the fixed child alone. The tall one has no content, so treated as
    // automatic it adds nothing.
    EXPECT_FLOAT_EQ(boxes[p].rect.height, 10);
    EXPECT_FLOAT_EQ(boxes[fixed].rect.width, 100);
    EXPECT_FLOAT_EQ(boxes[a].rect.x, 100);
}

TEST(UiLayout, MinAndMaxWidthsClampContentSizes) {
    Tree t;
    Node body;
    body.flex_direction = FlexDirection::Column;
    body.min_width = px(460);
    body.max_width = px(700);
    body.padding = UiRect::axes(px(36), px(28));
    // The same style becomes two roots with different contents, one hitting the minimum and one
    // the maximum. Roots do not push each other aside: the ones checked by full rectangle below
    // both sit at the origin.
    const auto small = t.add(body);
    t.add(sized(100, 10), small);
    const auto big = t.add(body);
    const auto text = t.add(Node{}, big, words(40, 30, 10));  // 1590 px unwrapped
    Node at_least;
    at_least.min_width = px(150);
    at_least.max_height = px(5);
    const auto empty = t.add(at_least);
    Node capped = sized(500, 50);
    capped.max_width = px(120);
    capped.min_height = px(80);
    const auto c = t.add(capped);
    const auto boxes = t.layout(2000, 1000);
    // The content needs just 100 + 72 = 172 px, so the minimum of 460 applies; limits count
    // padding as part of the width.
    EXPECT_FLOAT_EQ(boxes[small].rect.width, 460);
    EXPECT_FLOAT_EQ(boxes[big].rect.width, 700);
    // The stretched text wraps at the clamped content width: 628 px hold 15 words of 30 + 10,
    // so 40 words take three lines.
    EXPECT_FLOAT_EQ(boxes[text].rect.width, 700 - 72);
    EXPECT_FLOAT_EQ(boxes[text].rect.height, 30);
    EXPECT_FLOAT_EQ(boxes[big].rect.height, 30 + 56);
    // A maximum height is a limit, not a size: with no content the box stays 0 high, while the
    // minimum width still opens it to 150.
    expect_rect(boxes[empty], 0, 0, 150, 0);
    expect_rect(boxes[c], 0, 0, 120, 80);
}

TEST(UiLayout, AbsolutePositionFromRightAndBottom) {
    Tree t;
    Node box = sized(100, 50);
    box.position_type = PositionType::Absolute;
    box.right = px(18);
    box.bottom = px(16);
    const auto a = t.add(box);
    Node pct = sized(40, 20);
    pct.position_type = PositionType::Absolute;
    // Percent offsets use the matching viewport side: 10 percent of 800 is 80 from the right, 30
    // percent of 600 is 180 from the top.
    pct.right = percent(10);
    pct.top = percent(30);
    const auto b = t.add(pct);
    Node spread;
    // With left and right set and no width, the box spans what lies between them, 800 - 36 = 764.
    spread.position_type = PositionType::Absolute;
    spread.left = px(18);
    spread.right = px(18);
    spread.bottom = px(12);
    spread.height = px(10);
    const auto c = t.add(spread);
    const auto boxes = t.layout(800, 600);
    expect_rect(boxes[a], 800 - 18 - 100, 600 - 16 - 50, 100, 50);
    expect_rect(boxes[b], 800 - 80 - 40, 180, 40, 20);
    expect_rect(boxes[c], 18, 600 - 12 - 10, 800 - 36, 10);
}

TEST(UiLayout, AbsoluteChildUsesThePaddingBoxAndTakesNoSpace) {
    Tree t;
    Node parent = sized(300, 200);
    parent.border = UiRect::all(px(3));
    parent.padding = UiRect::all(px(10));
    parent.justify_content = JustifyContent::Center;
    // The wrapper moves the parent away from the origin, so an absolute child placed against the
    // viewport instead of its parent would show up as a wrong position.
    Node wrapper;
    wrapper.left = px(50);
    wrapper.top = px(40);
    wrapper.position_type = PositionType::Absolute;
    const auto w = t.add(wrapper);
    const auto p = t.add(parent, w);
    Node abs = sized(30, 30);
    abs.position_type = PositionType::Absolute;
    abs.right = px(0);
    abs.bottom = px(0);
    const auto a = t.add(abs, p);
    const auto flowing = t.add(sized(60, 20), p);
    const auto boxes = t.layout();
    expect_rect(boxes[p], 50, 40, 300, 200);
    // Inside the border, at the padding box's lower right corner.
    expect_rect(boxes[a], 50 + 300 - 3 - 30, 40 + 200 - 3 - 30, 30, 30);
    // The flowing child is centred alone: the absolute one is not part of the row.
    EXPECT_FLOAT_EQ(boxes[flowing].rect.x, 50 + 3 + 10 + (274 - 60) / 2.0f);
}

TEST(UiLayout, DisplayNoneTakesNoSpaceAndIsNotPlaced) {
    Tree t;
    const auto root = t.add(Node{});
    Node gone = sized(100, 100);
    gone.display = Display::None;
    const auto g = t.add(gone, root);
    // This child has a visible style of its own, so it shows that hiding a node takes its whole
    // subtree out.
    const auto under = t.add(sized(5, 5), g);
    const auto a = t.add(sized(10, 10), root);
    const auto boxes = t.layout();
    EXPECT_FALSE(boxes[g].placed);
    EXPECT_FALSE(boxes[under].placed);
    expect_rect(boxes[a], 0, 0, 10, 10);
    EXPECT_FLOAT_EQ(boxes[root].rect.width, 10);
}

TEST(UiLayout, MarginsAndRelativeOffsets) {
    Tree t;
    Node row;
    row.align_items = AlignItems::Start;
    const auto root = t.add(row);
    Node m = sized(20, 20);
    // The order is left, right, top, bottom, and four different values reveal any mix-up. The item
    // fills 3 + 20 + 4 = 27 across and 5 + 20 + 6 = 31 down.
    m.margin = UiRect{px(3), px(4), px(5), px(6)};
    const auto a = t.add(m, root);
    // Offsets on a flowing item move it after the line is laid out. It starts from 27 and is drawn
    // at 34, but the root's width stays 27 + 20 = 47, and the negative top does not change the
    // height.
    Node moved = sized(20, 20);
    moved.left = px(7);
    moved.top = px(-2);
    const auto b = t.add(moved, root);
    const auto boxes = t.layout();
    expect_rect(boxes[a], 3, 5, 20, 20);
    expect_rect(boxes[b], 27 + 7, -2, 20, 20);
    EXPECT_FLOAT_EQ(boxes[root].rect.width, 47);
    EXPECT_FLOAT_EQ(boxes[root].rect.height, 31);
}

TEST(UiLayout, FixedSizeOfAClippingItemMayShrink) {
    Tree t;
    Node row = sized(100, 20);
    const auto root = t.add(row);
    Node clipped = sized(80, 20);
    // The items need 140 px in 100. Clipping drops the item's automatic minimum, so it can absorb
    // the whole 40 px, while its neighbour may not go below its fixed 60.
    clipped.overflow = Overflow::clip();
    const auto a = t.add(clipped, root);
    const auto b = t.add(sized(60, 20), root);
    const auto boxes = t.layout();
    EXPECT_FLOAT_EQ(boxes[b].rect.width, 60);
    EXPECT_FLOAT_EQ(boxes[a].rect.width, 40);
}

TEST(UiLayout, DeepTreesStayCheap) {
    // Without memoised intrinsic sizes this depth takes minutes.
    Tree t;
    // Empty for the first node, which makes that one the root; after that each node is nested in
    // the one before, rows and columns alternating.
    std::optional<std::size_t> parent;
    for (int i = 0; i < 40; ++i) {
        Node n;
        n.flex_direction = i % 2 ? FlexDirection::Column : FlexDirection::Row;
        n.padding = UiRect::all(px(1));
        parent = t.add(n, parent);
    }
    const auto leaf = t.add(Node{}, parent, words(5, 10, 2));
    const auto boxes = t.layout();
    // Five words of 10 with four spaces of 2 make 58 on one line. Forty levels with 1 px of
    // padding on either side add the 80 expected at the root.
    EXPECT_FLOAT_EQ(boxes[leaf].rect.width, 58);
    EXPECT_FLOAT_EQ(boxes[t.tree.roots[0]].rect.width, 58 + 80);
}

}  // namespace
}  // namespace veltrock::engine::ui
