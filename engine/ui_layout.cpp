/*
 * Sizes and places a tree of nodes with a flexbox algorithm modelled on CSS, giving one LayoutBox
 * per tree item under the same index. compute_layout hands each displayed root to
 * Solver::layout_absolute, and from there compute and run_flex call each other down the tree.
 * compute settles one node's border box; run_flex builds its items, breaks and shrinks lines, and
 * sums up the content size. Measuring passes are cached and leave the output alone, while placing
 * passes write the boxes, parent before child. Sizes exclude margins but include padding and
 * border unless named inner or content.
 */
#include "engine/ui_layout.h"

#include <algorithm>
#include <cmath>

namespace veltrock::engine::ui {

// No result means "not set": the callers then fall back to zero, to no limit or to the content's
// size. 50 percent of 400 gives 200.
std::optional<float> Val::resolve(float base) const {
    switch (kind) {
        case Kind::Px:
            return value;
        case Kind::Percent:
            // NaN stands for a parent size not known yet. Without this test it would spread as a
            // NaN size instead of acting like Auto.
            if (std::isnan(base)) return std::nullopt;
            return base * value / 100.0f;
        case Kind::Auto:
            break;
    }
    return std::nullopt;
}

namespace {

// Stands for "no maximum", so clamping needs no special case.
constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
using Opt = std::optional<float>;

struct Edges {
    float left = 0, right = 0, top = 0, bottom = 0;
    float horizontal() const { return left + right; }
    float vertical() const { return top + bottom; }
};

// Margins, padding and borders resolve percentages against the parent's content width, as CSS.
Edges resolve_edges(const UiRect& r, float base) {
    // This follows the field order of Edges (left, right, top, bottom), which differs from the
    // left, top, right, bottom of LayoutBox::border.
    return {r.left.resolve(base).value_or(0), r.right.resolve(base).value_or(0),
            r.top.resolve(base).value_or(0), r.bottom.resolve(base).value_or(0)};
}

float clampf(float v, float lo, float hi) {
    // When the bounds cross, the lower one wins; std::clamp would have undefined behaviour there.
    return std::max(lo, std::min(v, hi));
}

AvailableSpace shrink_by(AvailableSpace a, float amount) {
    // Min-content and max-content are queries rather than lengths, so nothing can be taken off
    // them.
    if (!a.is_definite()) return a;
    return AvailableSpace::definite(std::max(0.0f, a.value - amount));
}

// Limits on the border box. The minimum beats the maximum, as in CSS: min 200 with max 100 gives
// 200.
struct SizeLimits {
    float min_w = 0, max_w = kInf, min_h = 0, max_h = kInf;
    float clamp_w(float w) const { return std::max(min_w, std::min(w, max_w)); }
    float clamp_h(float h) const { return std::max(min_h, std::min(h, max_h)); }
};

SizeLimits limits_of(const Node& s, float base_w, float base_h) {
    SizeLimits l;
    l.min_w = s.min_width.resolve(base_w).value_or(0);
    l.max_w = s.max_width.resolve(base_w).value_or(kInf);
    l.min_h = s.min_height.resolve(base_h).value_or(0);
    l.max_h = s.max_height.resolve(base_h).value_or(kInf);
    return l;
}

// The inputs a measured size depends on, besides the node itself. The tree must not change while a
// Solver uses it, as nothing in the key would show that.
struct CacheKey {
    Opt kw, kh;
    AvailableSpace aw, ah;
    float base_w, base_h;

    // NaN is not equal to itself, so with plain == a query with an unknown base would never be
    // found again.
    static bool same(float a, float b) { return a == b || (std::isnan(a) && std::isnan(b)); }
    bool operator==(const CacheKey& o) const {
        return kw == o.kw && kh == o.kh && aw == o.aw && ah == o.ah && same(base_w, o.base_w) &&
               same(base_h, o.base_h);
    }
};

struct CacheEntry {
    CacheKey key;
    Size size;
};

// One flex item while its container is being laid out.
struct Item {
    std::size_t node = 0;
    Edges margin;
    // Sums of both sides along each axis; the start values below are the left or top side alone.
    float margin_main = 0, margin_cross = 0;
    float margin_main_start = 0, margin_cross_start = 0;
    // The node's own cross size after clamping, empty when it has none.
    Opt style_cross;
    // make_item caps the minimum at the maximum, so these two never cross.
    float min_main = 0, max_main = kInf;
    float min_cross = 0, max_cross = kInf;
    // Content or style size before the automatic minimum is applied; it is also the item's weight
    // when a line shrinks.
    float base = 0;   // flex base size
    float main = 0;   // main size (hypothetical, then final)
    float cross = 0;  // hypothetical cross size
    // How far the limits moved the item from its wanted size in one shrinking round; positive when
    // the minimum held it up.
    float violation = 0;
    bool frozen = false;
    bool stretch = false;  // cross size comes from the line
};

// A half-open range of items, with at least one item in it. The cross size includes the items'
// margins.
struct Line {
    std::size_t begin = 0, end = 0;
    float cross = 0;
};

class Solver {
  public:
    // out must already hold one box per tree item, and both references must outlive the solver.
    Solver(const LayoutTree& tree, std::vector<LayoutBox>& out)
        : tree_(tree), out_(out), cache_(tree.items.size()) {}

    void layout_absolute(std::size_t n, float cb_x, float cb_y, float cb_w, float cb_h,
                         float static_x, float static_y);
    void mark_unplaced(std::size_t n);

  private:
    // Finds (and when place is set, positions) the border box of node n; base_w/base_h are the
    // parent's content size for percentages (NaN while unknown).
    Size compute(std::size_t n, Opt kw, Opt kh, AvailableSpace aw, AvailableSpace ah, float base_w,
                 float base_h, bool place = false, float x = 0, float y = 0);
    Size compute_uncached(std::size_t n, Opt kw, Opt kh, AvailableSpace aw, AvailableSpace ah,
                          float base_w, float base_h, bool place, float x, float y);
    // Runs the flex algorithm over n's in-flow children; returns the content size they use.
    Size run_flex(std::size_t n, Opt inner_w, Opt inner_h, AvailableSpace aw, AvailableSpace ah,
                  bool place, float cx, float cy);
    Item make_item(std::size_t child, const Node& parent, Opt inner_w, Opt inner_h,
                   AvailableSpace main_avail, AvailableSpace cross_avail);
    std::vector<Line> break_lines(const Node& s, std::vector<Item>& items,
                                  AvailableSpace main_avail, float gap) const;
    static void shrink_line(std::vector<Item>& items, const Line& line, float target, float gap);

    const Node& style(std::size_t n) const { return tree_.items[n].style; }

    const LayoutTree& tree_;
    std::vector<LayoutBox>& out_;
    std::vector<std::vector<CacheEntry>> cache_;
};

// Resets the whole subtree, since the children of a node without a box have none either.
void Solver::mark_unplaced(std::size_t n) {
    out_[n] = LayoutBox{};
    for (std::size_t c : tree_.items[n].children) mark_unplaced(c);
}

Size Solver::compute(std::size_t n, Opt kw, Opt kh, AvailableSpace aw, AvailableSpace ah,
                     float base_w, float base_h, bool place, float x, float y) {
    // A placing pass cannot be answered from the cache: even with the size known, it must write
    // this box and go on to the children.
    if (place) return compute_uncached(n, kw, kh, aw, ah, base_w, base_h, true, x, y);
    // Intrinsic sizing asks the same questions of a node many times; without the cache the
    // cost would grow exponentially with the depth of the tree.
    const CacheKey key{kw, kh, aw, ah, base_w, base_h};
    for (const CacheEntry& e : cache_[n])
        if (e.key == key) return e.size;
    const Size s = compute_uncached(n, kw, kh, aw, ah, base_w, base_h, false, 0, 0);
    cache_[n].push_back({key, s});
    return s;
}

// kw and kh are border box sizes the caller has decided, and they win over the node's style. A
// missing width is found before a missing height, because wrapped content gets its height from its
// width.
Size Solver::compute_uncached(std::size_t n, Opt kw, Opt kh, AvailableSpace aw, AvailableSpace ah,
                              float base_w, float base_h, bool place, float x, float y) {
    const LayoutItem& item = tree_.items[n];
    const Node& s = item.style;
    const Edges pad = resolve_edges(s.padding, base_w);
    const Edges bor = resolve_edges(s.border, base_w);
    const float pbw = pad.horizontal() + bor.horizontal();
    const float pbh = pad.vertical() + bor.vertical();
    const SizeLimits lim = limits_of(s, base_w, base_h);

    // Only the style's size is clamped here; a size passed in has been settled by the caller.
    if (!kw) {
        if (Opt w = s.width.resolve(base_w)) kw = lim.clamp_w(*w);
    }
    if (!kh) {
        if (Opt h = s.height.resolve(base_h)) kh = lim.clamp_h(*h);
    }
    // The box never gets smaller than its padding and border, so the content size cannot go
    // negative: width 10 with padding 8 on both sides becomes 16, with content 0.
    if (kw) kw = std::max(*kw, pbw);
    if (kh) kh = std::max(*kh, pbh);

    const AvailableSpace inner_aw = kw ? AvailableSpace::definite(*kw - pbw) : shrink_by(aw, pbw);
    const AvailableSpace inner_ah = kh ? AvailableSpace::definite(*kh - pbh) : shrink_by(ah, pbh);

    // A node with a measure function is a leaf for layout. With both sizes known it is not
    // measured at all.
    if (item.measure) {
        if (!kw || !kh) {
            Size c = item.measure({kw ? Opt(*kw - pbw) : std::nullopt, inner_aw});
            if (!kw) {
                // Content 300 with 20 of padding and border wants 320. A maximum of 200 cuts that
                // to 200, so the content is measured again at 180.
                kw = std::max(lim.clamp_w(c.width + pbw), pbw);
                // A clamped width wraps differently: measure again at the width it got.
                if (*kw != c.width + pbw)
                    c = item.measure({*kw - pbw, AvailableSpace::definite(*kw - pbw)});
            }
            if (!kh) kh = std::max(lim.clamp_h(c.height + pbh), pbh);
        }
    } else {
        if (!kw) {
            const Opt inner_h = kh ? Opt(*kh - pbh) : std::nullopt;
            // The inner width is unknown here, so the children's percentage widths act as unset.
            // The height pass below resolves them against the width found.
            const Size c = run_flex(n, std::nullopt, inner_h, inner_aw, inner_ah, false, 0, 0);
            kw = std::max(lim.clamp_w(c.width + pbw), pbw);
        }
        if (!kh) {
            const Size c = run_flex(n, *kw - pbw, std::nullopt, AvailableSpace::definite(*kw - pbw),
                                    inner_ah, false, 0, 0);
            kh = std::max(lim.clamp_h(c.height + pbh), pbh);
        }
    }

    if (place) {
        LayoutBox& box = out_[n];
        box.placed = true;
        box.rect = {x, y, *kw, *kh};
        box.content = {x + bor.left + pad.left, y + bor.top + pad.top, *kw - pbw, *kh - pbh};
        box.border = {bor.left, bor.top, bor.right, bor.bottom};
        if (item.measure) {
            // The measure function decides the content alone, so these children get no box.
            for (std::size_t c : item.children) mark_unplaced(c);
        } else {
            // The earlier passes only measured. This one runs at the final size and writes the
            // in-flow children's boxes.
            run_flex(n, *kw - pbw, *kh - pbh, AvailableSpace::definite(*kw - pbw),
                     AvailableSpace::definite(*kh - pbh), true, box.content.x, box.content.y);
            // Absolutely positioned children are placed against the padding box.
            const float cb_x = x + bor.left, cb_y = y + bor.top;
            // Only the border is taken off, so insets count from inside the border and may reach
            // into the padding.
            const float cb_w = *kw - bor.horizontal(), cb_h = *kh - bor.vertical();
            for (std::size_t c : item.children) {
                const Node& cs = style(c);
                if (cs.display == Display::None)
                    mark_unplaced(c);
                else if (cs.position_type == PositionType::Absolute)
                    layout_absolute(c, cb_x, cb_y, cb_w, cb_h, box.content.x, box.content.y);
            }
        }
    }
    return {*kw, *kh};
}

// Collects what run_flex needs to know about one child, with row and column turned into main and
// cross. The child may be measured several times here but is not placed.
Item Solver::make_item(std::size_t child, const Node& parent, Opt inner_w, Opt inner_h,
                       AvailableSpace main_avail, AvailableSpace cross_avail) {
    const bool row = parent.flex_direction == FlexDirection::Row;
    const Node& cs = style(child);
    const float base_w = inner_w.value_or(kNaN), base_h = inner_h.value_or(kNaN);
    const SizeLimits lim = limits_of(cs, base_w, base_h);
    Item it;
    it.node = child;
    it.margin = resolve_edges(cs.margin, base_w);
    it.margin_main = row ? it.margin.horizontal() : it.margin.vertical();
    it.margin_cross = row ? it.margin.vertical() : it.margin.horizontal();
    it.margin_main_start = row ? it.margin.left : it.margin.top;
    it.margin_cross_start = row ? it.margin.top : it.margin.left;
    Opt w = cs.width.resolve(base_w), h = cs.height.resolve(base_h);
    if (w) w = lim.clamp_w(*w);
    if (h) h = lim.clamp_h(*h);
    const Opt style_main = row ? w : h;
    it.style_cross = row ? h : w;
    // A stretched item gets its cross size in run_flex, once the line's size is known.
    it.stretch = parent.align_items == AlignItems::Stretch && !it.style_cross;
    it.min_cross = row ? lim.min_h : lim.min_w;
    it.max_cross = row ? lim.max_h : lim.max_w;
    it.max_main = row ? lim.max_w : lim.max_h;
    // Kept optional, unlike lim.min_w: an unset minimum must lead to the automatic one, while an
    // explicit 0 lets the item shrink away.
    const Opt style_min_main = row ? cs.min_width.resolve(base_w) : cs.min_height.resolve(base_h);
    const bool clips_main = (row ? cs.overflow.x : cs.overflow.y) == OverflowAxis::Clip;
    const AvailableSpace child_main_avail = shrink_by(main_avail, it.margin_main);
    const AvailableSpace child_cross_avail = shrink_by(cross_avail, it.margin_cross);

    // The automatic minimum: a specified size, else the content's minimum; nothing on an axis
    // that clips its content.
    float auto_min = 0;
    if (row) {
        // Without a set width the item starts from its max-content width, all on one line if it
        // can; shrink_line takes space back later.
        it.base = style_main ? *style_main
                             : compute(child, std::nullopt, h, AvailableSpace::max_content(),
                                       child_cross_avail, base_w, base_h)
                                   .width;
        // A row item with a set width of 200 and no min_width therefore stays 200 in a narrower
        // line, while unsized text can shrink to its min-content width.
        if (!clips_main)
            auto_min = style_main ? *style_main
                                  : compute(child, std::nullopt, h, AvailableSpace::min_content(),
                                            child_cross_avail, base_w, base_h)
                                        .width;
    } else {
        // A column item's width is decided first; its height follows from it.
        Opt width = w;
        // With a known container width a stretched item fills it, less its margins: 300 with
        // margins of 10 on both sides gives 280.
        if (!width && it.stretch && inner_w)
            width = lim.clamp_w(std::max(0.0f, *inner_w - it.margin_cross));
        if (!width)
            width =
                compute(child, std::nullopt, h, child_cross_avail, child_main_avail, base_w, base_h)
                    .width;
        it.cross = *width;
        it.base = style_main ? *style_main
                             : compute(child, width, std::nullopt, AvailableSpace::definite(*width),
                                       child_main_avail, base_w, base_h)
                                   .height;
        // A column item's minimum is its full height, so it gives up height only with a smaller
        // min_height or when it clips vertically.
        if (!clips_main) auto_min = it.base;
    }
    it.min_main = style_min_main ? *style_min_main : auto_min;
    // A content minimum of 80 under a maximum of 50 becomes 50.
    it.min_main = std::min(it.min_main, it.max_main);
    it.main = clampf(it.base, it.min_main, it.max_main);
    return it;
}

std::vector<Line> Solver::break_lines(const Node& s, std::vector<Item>& items,
                                      AvailableSpace main_avail, float gap) const {
    std::vector<Line> lines;
    // A max-content query asks for the size without wrapping, so all items share one line.
    const bool wraps =
        s.flex_wrap == FlexWrap::Wrap && main_avail.kind != AvailableSpace::Kind::MaxContent;
    // Under a min-content query every item of a wrapping container gets its own line.
    const float limit = main_avail.is_definite() ? main_avail.value : 0.0f;
    Line line;
    float used = 0;
    for (std::size_t i = 0; i < items.size(); ++i) {
        const float outer = items[i].main + items[i].margin_main;
        // The first item of a line is taken however long it is, so no line is empty. The small
        // tolerance keeps rounding from wrapping an exact fit. With a limit of 300 and a gap of
        // 10, three items of 140 use 140, then 290, then 440, so the third starts a new line.
        if (wraps && i > line.begin && used + gap + outer > limit + 1e-3f) {
            line.end = i;
            lines.push_back(line);
            line = Line{i, i, 0};
            used = 0;
        }
        used += (i > line.begin ? gap : 0.0f) + outer;
    }
    line.end = items.size();
    lines.push_back(line);
    return lines;
}

// CSS's resolution of flexible lengths, for shrinking only: items give up space in proportion to
// their base size, and an item that reaches its minimum is frozen there.
void Solver::shrink_line(std::vector<Item>& items, const Line& line, float target, float gap) {
    const std::size_t count = line.end - line.begin;
    float used = gap * static_cast<float>(count - 1);
    for (std::size_t i = line.begin; i < line.end; ++i)
        used += items[i].main + items[i].margin_main;
    // Items that fit keep their sizes; spare room is left for justify_content.
    if (used <= target) return;

    for (std::size_t i = line.begin; i < line.end; ++i) {
        Item& it = items[i];
        // An item without a base size has nothing to give, and one whose base is below its minimum
        // already sits at that minimum.
        it.frozen = it.base <= 0.0f || it.base < it.min_main;
    }
    // A round that does not return freezes at least one item, so the count bounds the loop.
    for (std::size_t round = 0; round <= count; ++round) {
        float fixed = gap * static_cast<float>(count - 1), weight = 0;
        for (std::size_t i = line.begin; i < line.end; ++i) {
            const Item& it = items[i];
            fixed += it.margin_main + (it.frozen ? it.main : 0.0f);
            if (!it.frozen) weight += it.base;
        }
        if (weight <= 0.0f) return;
        // Negative by the amount to give up. Take target 300 and two items of base 200, the second
        // with minimum 180. Round one has free -100 and wants 150 each; the second is held at 180
        // and frozen. Round two has fixed 180, weight 200 and free -80, so the first becomes 120
        // and the line fills 300.
        float free = target - fixed - weight;
        // Items never grow past their base size.
        if (free > 0.0f) free = 0.0f;
        float total = 0;
        for (std::size_t i = line.begin; i < line.end; ++i) {
            Item& it = items[i];
            if (it.frozen) continue;
            const float wanted = it.base + free * (it.base / weight);
            it.main = clampf(wanted, it.min_main, it.max_main);
            it.violation = it.main - wanted;
            total += it.violation;
        }
        // No net violation means the sizes add up to the target and can stand.
        if (std::fabs(total) < 1e-4f) return;
        for (std::size_t i = line.begin; i < line.end; ++i) {
            Item& it = items[i];
            // Only the side that outweighs is frozen. The rest start again from their base sizes
            // next round, sharing what the frozen ones left over.
            if (!it.frozen && ((total > 0 && it.violation > 0) || (total < 0 && it.violation < 0)))
                it.frozen = true;
        }
    }
}

// The steps depend on each other: items, then lines, then main sizes, then cross sizes, then
// positions. With place unset it stops after the sizes. The result is always width and height,
// whatever the direction.
Size Solver::run_flex(std::size_t n, Opt inner_w, Opt inner_h, AvailableSpace aw, AvailableSpace ah,
                      bool place, float cx, float cy) {
    const Node& s = style(n);
    const bool row = s.flex_direction == FlexDirection::Row;
    const Opt main_known = row ? inner_w : inner_h;
    const Opt cross_known = row ? inner_h : inner_w;
    // A known size replaces the available space the caller offered.
    const AvailableSpace main_avail =
        main_known ? AvailableSpace::definite(*main_known) : (row ? aw : ah);
    const AvailableSpace cross_avail =
        cross_known ? AvailableSpace::definite(*cross_known) : (row ? ah : aw);
    const float base_w = inner_w.value_or(kNaN), base_h = inner_h.value_or(kNaN);
    // A percentage gap against an unknown size counts as zero.
    const float main_gap =
        (row ? s.column_gap : s.row_gap).resolve(main_known.value_or(kNaN)).value_or(0);
    const float cross_gap =
        (row ? s.row_gap : s.column_gap).resolve(cross_known.value_or(kNaN)).value_or(0);

    std::vector<Item> items;
    for (std::size_t c : tree_.items[n].children) {
        const Node& cs = style(c);
        if (cs.display == Display::None || cs.position_type == PositionType::Absolute) continue;
        items.push_back(make_item(c, s, inner_w, inner_h, main_avail, cross_avail));
    }
    // Returning here keeps the "count minus one" gap sums below from wrapping around at zero.
    if (items.empty()) return {};

    std::vector<Line> lines = break_lines(s, items, main_avail, main_gap);
    // A min-content query shrinks towards 0, which pushes items down to their minimums; a
    // max-content query leaves them as they are.
    if (main_avail.kind != AvailableSpace::Kind::MaxContent)
        for (const Line& line : lines)
            shrink_line(items, line, main_avail.is_definite() ? main_avail.value : 0.0f, main_gap);

    for (Item& it : items) {
        if (!row) continue;  // column items know their width already
        // Runs after shrinking, because a narrower item may wrap into more lines and become
        // taller.
        it.cross = it.style_cross
                       ? *it.style_cross
                       : compute(it.node, it.main, std::nullopt, AvailableSpace::definite(it.main),
                                 shrink_by(cross_avail, it.margin_cross), base_w, base_h)
                             .height;
    }
    float content_main = 0, content_cross = 0;
    for (Line& line : lines) {
        float used = main_gap * static_cast<float>(line.end - line.begin - 1);
        for (std::size_t i = line.begin; i < line.end; ++i) {
            used += items[i].main + items[i].margin_main;
            line.cross = std::max(line.cross, items[i].cross + items[i].margin_cross);
        }
        content_main = std::max(content_main, used);
    }
    // A single line spans the whole container, so alignment and stretching work against its full
    // size: in a height of 100, an item of 30 aligned to End moves down by 70.
    if (lines.size() == 1 && cross_known) lines[0].cross = *cross_known;
    for (const Line& line : lines) content_cross += line.cross;
    content_cross += cross_gap * static_cast<float>(lines.size() - 1);
    if (!place) return row ? Size{content_main, content_cross} : Size{content_cross, content_main};

    float line_pos = 0;
    for (const Line& line : lines) {
        const std::size_t count = line.end - line.begin;
        float used = main_gap * static_cast<float>(count - 1);
        for (std::size_t i = line.begin; i < line.end; ++i)
            used += items[i].main + items[i].margin_main;
        // Negative when items overflow at their minimum sizes. Center then spills over both sides
        // and End over the start, while SpaceBetween adds nothing.
        const float free = main_known.value_or(used) - used;
        float pos = 0, extra = 0;
        switch (s.justify_content) {
            case JustifyContent::Start:
                break;
            case JustifyContent::Center:
                pos = free / 2;
                break;
            case JustifyContent::End:
                pos = free;
                break;
            case JustifyContent::SpaceBetween:
                // With 60 free and three items, each of the two gaps grows by 30.
                if (count > 1 && free > 0) extra = free / static_cast<float>(count - 1);
                break;
        }
        for (std::size_t i = line.begin; i < line.end; ++i) {
            const Item& it = items[i];
            // The item's own limits still hold when it stretches, so a stretched item with a
            // maximum can leave slack in its line.
            const float cross = it.stretch ? clampf(line.cross - it.margin_cross, it.min_cross,
                                                    std::max(it.min_cross, it.max_cross))
                                           : it.cross;
            const float slack = line.cross - cross - it.margin_cross;
            float cross_off = 0;
            if (s.align_items == AlignItems::Center) cross_off = slack / 2;
            if (s.align_items == AlignItems::End) cross_off = slack;
            const float main_at = pos + it.margin_main_start;
            const float cross_at = line_pos + cross_off + it.margin_cross_start;
            float x = cx + (row ? main_at : cross_at);
            float y = cy + (row ? cross_at : main_at);
            const float w = row ? it.main : cross, h = row ? cross : it.main;
            // Relative offsets move the box without changing the layout around it.
            const Node& cs = style(it.node);
            // Left wins over right, and top over bottom, when both are set. Only x and y change
            // here, not pos, so the next item stays where it was.
            if (Opt l = cs.left.resolve(base_w))
                x += *l;
            else if (Opt r = cs.right.resolve(base_w))
                x -= *r;
            if (Opt t = cs.top.resolve(base_h))
                y += *t;
            else if (Opt b = cs.bottom.resolve(base_h))
                y -= *b;
            // Both sizes are passed as known, so the child keeps what flex gave it instead of
            // resolving its own width and height again.
            compute(it.node, w, h, AvailableSpace::definite(w), AvailableSpace::definite(h), base_w,
                    base_h, true, x, y);
            pos += it.main + it.margin_main + main_gap + extra;
        }
        line_pos += line.cross + cross_gap;
    }
    return row ? Size{content_main, content_cross} : Size{content_cross, content_main};
}

// Places a box against a containing block: the parent's padding box, or the viewport for a root.
// The static position is used on an axis where neither inset is set.
void Solver::layout_absolute(std::size_t n, float cb_x, float cb_y, float cb_w, float cb_h,
                             float static_x, float static_y) {
    const Node& s = style(n);
    const Edges m = resolve_edges(s.margin, cb_w);
    const SizeLimits lim = limits_of(s, cb_w, cb_h);
    const Opt l = s.left.resolve(cb_w), r = s.right.resolve(cb_w);
    const Opt t = s.top.resolve(cb_h), b = s.bottom.resolve(cb_h);
    Opt w = s.width.resolve(cb_w), h = s.height.resolve(cb_h);
    if (w) w = lim.clamp_w(*w);
    if (h) h = lim.clamp_h(*h);
    // Both insets of an axis without a size stretch the box between them.
    if (!w && l && r) w = lim.clamp_w(std::max(0.0f, cb_w - *l - *r - m.horizontal()));
    // In a height of 600, top 10 and bottom 20 without margins give 570.
    if (!h && t && b) h = lim.clamp_h(std::max(0.0f, cb_h - *t - *b - m.vertical()));
    // Insets and margins come off the space offered, so a box sized by its content wraps within
    // what is left.
    const AvailableSpace aw = AvailableSpace::definite(
        std::max(0.0f, cb_w - l.value_or(0) - r.value_or(0) - m.horizontal()));
    const AvailableSpace ah = AvailableSpace::definite(
        std::max(0.0f, cb_h - t.value_or(0) - b.value_or(0) - m.vertical()));
    // The size has to be known first, since a box held by right or bottom is positioned from its
    // far edge.
    const Size size = compute(n, w, h, aw, ah, cb_w, cb_h);
    // Left wins when both insets are set. In a width of 800, right 20 with a box of 100 and no
    // margin gives x = 680.
    const float x = l   ? cb_x + *l + m.left
                    : r ? cb_x + cb_w - *r - m.right - size.width
                        : static_x + m.left;
    const float y = t   ? cb_y + *t + m.top
                    : b ? cb_y + cb_h - *b - m.bottom - size.height
                        : static_y + m.top;
    // The second call passes the size just found as fixed, and writes the boxes of the subtree.
    compute(n, size.width, size.height, aw, ah, cb_w, cb_h, true, x, y);
}

}  // namespace

std::vector<LayoutBox> compute_layout(const LayoutTree& tree, Size viewport) {
    // Items not reached from a root keep a default LayoutBox.
    std::vector<LayoutBox> out(tree.items.size());
    Solver solver(tree, out);
    // Roots do not flow next to each other: each is laid out alone against the viewport, whatever
    // its position type. A root without a width takes its content's width, unless left and right
    // are both set.
    for (std::size_t root : tree.roots) {
        if (tree.items[root].style.display == Display::None)
            solver.mark_unplaced(root);
        else
            solver.layout_absolute(root, 0, 0, viewport.width, viewport.height, 0, 0);
    }
    return out;
}

}  // namespace veltrock::engine::ui
