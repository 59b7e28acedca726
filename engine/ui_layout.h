#pragma once
// Flex layout for UI nodes: a subset of CSS flexbox computed over a plain tree of styles.
//
// Sizes are logical pixels; boxes are border boxes measured from the viewport's top-left corner.
// Items never grow (flex-grow 0) and shrink by their base size (flex-shrink 1) down to their
// automatic minimum (min-content, or 0 when the axis clips), as in CSS. Wrapped lines are packed
// at the start of the cross axis.
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <vector>

namespace veltrock::engine::ui {

// A length: automatic, logical pixels, or percent of the parent's content box.
struct Val {
    enum class Kind : std::uint8_t { Auto, Px, Percent };
    Kind kind = Kind::Auto;
    float value = 0.0f;

    bool is_auto() const { return kind == Kind::Auto; }
    // Pixels, or nothing when automatic or a percentage of an unknown (NaN) base.
    std::optional<float> resolve(float base) const;
    bool operator==(const Val&) const = default;
};

constexpr Val px(float v) {
    return {Val::Kind::Px, v};
}
constexpr Val percent(float v) {
    return {Val::Kind::Percent, v};
}
inline constexpr Val kAuto{};

// Four edges of a margin, padding or border.
struct UiRect {
    Val left = px(0), right = px(0), top = px(0), bottom = px(0);

    static constexpr UiRect all(Val v) { return {v, v, v, v}; }
    static constexpr UiRect axes(Val horizontal, Val vertical) {
        return {horizontal, horizontal, vertical, vertical};
    }
    bool operator==(const UiRect&) const = default;
};

enum class Display : std::uint8_t { Flex, None };
enum class PositionType : std::uint8_t { Relative, Absolute };
enum class FlexDirection : std::uint8_t { Row, Column };
enum class FlexWrap : std::uint8_t { NoWrap, Wrap };
enum class AlignItems : std::uint8_t { Stretch, Start, Center, End };
enum class JustifyContent : std::uint8_t { Start, Center, End, SpaceBetween };
enum class OverflowAxis : std::uint8_t { Visible, Clip };

struct Overflow {
    OverflowAxis x = OverflowAxis::Visible;
    OverflowAxis y = OverflowAxis::Visible;

    static constexpr Overflow clip() { return {OverflowAxis::Clip, OverflowAxis::Clip}; }
    bool operator==(const Overflow&) const = default;
};

// The layout style of one UI node. The defaults are a relatively positioned flex row without
// wrapping, automatic sizes, stretched items and zero margins, padding and borders.
struct Node {
    Display display = Display::Flex;
    PositionType position_type = PositionType::Relative;
    FlexDirection flex_direction = FlexDirection::Row;
    FlexWrap flex_wrap = FlexWrap::NoWrap;
    AlignItems align_items = AlignItems::Stretch;
    JustifyContent justify_content = JustifyContent::Start;
    Val left, right, top, bottom;
    Val width, height;
    Val min_width, min_height, max_width, max_height;
    UiRect margin, padding, border;
    Val row_gap = px(0), column_gap = px(0);
    Overflow overflow;

    bool operator==(const Node&) const = default;
};

struct Size {
    float width = 0.0f;
    float height = 0.0f;
    bool operator==(const Size&) const = default;
};

struct Rect {
    float x = 0.0f, y = 0.0f, width = 0.0f, height = 0.0f;

    float right() const { return x + width; }
    float bottom() const { return y + height; }
    bool contains(float px, float py) const {
        return px >= x && py >= y && px < x + width && py < y + height;
    }
    bool operator==(const Rect&) const = default;
};

// Space offered to a node along one axis while its size is being found.
struct AvailableSpace {
    enum class Kind : std::uint8_t { Definite, MinContent, MaxContent };
    Kind kind = Kind::MaxContent;
    float value = 0.0f;

    static constexpr AvailableSpace definite(float v) { return {Kind::Definite, v}; }
    static constexpr AvailableSpace min_content() { return {Kind::MinContent, 0.0f}; }
    static constexpr AvailableSpace max_content() { return {Kind::MaxContent, 0.0f}; }
    bool is_definite() const { return kind == Kind::Definite; }
    bool operator==(const AvailableSpace&) const = default;
};

// Asks a leaf (a text) for its content size; known_width is set once the width is decided.
struct MeasureRequest {
    std::optional<float> known_width;
    AvailableSpace available_width;
};
using MeasureFn = std::function<Size(const MeasureRequest&)>;

struct LayoutItem {
    Node style;
    std::vector<std::size_t> children;  // indices into LayoutTree::items, in tree order
    MeasureFn measure;                  // content size of a leaf; empty for plain nodes
};

struct LayoutTree {
    std::vector<LayoutItem> items;
    std::vector<std::size_t> roots;  // laid out against the viewport, in tree order
};

struct LayoutBox {
    Rect rect;                      // border box
    Rect content;                   // content box (inside border and padding)
    std::array<float, 4> border{};  // resolved widths: left, top, right, bottom
    bool placed = false;            // false under Display::None
};

// Lays out every root against a viewport of the given logical size.
std::vector<LayoutBox> compute_layout(const LayoutTree& tree, Size viewport);

}  // namespace veltrock::engine::ui
