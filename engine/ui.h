#pragma once
// The UI layer as engine systems: nodes are entities with a Node, laid out once per frame after
// visibility propagation, picked under the pointer before the frame's update, and drawn over the
// 3-D view.
//
//   PreUpdate   update_ui_interactions  (UiInteractionSystems, after InputSystems)
//   PostUpdate  update_ui_layout        (UiLayoutSystems, after VisibilitySystems)
//   Last        prepare_ui_draw         (UiDrawSystems, before RenderSystems)
//
// With a renderer (RenderPlugin added before this plugin) the draw list is drawn over the 3-D
// view as an overlay pass; without one the UI is still laid out and picked.
#include <glm/vec2.hpp>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "engine/app.h"
#include "engine/ui_draw.h"
#include "engine/ui_node.h"
#include "engine/ui_projection.h"
#include "engine/ui_stack.h"
#include "engine/visibility.h"

namespace veltrock::engine {

template <>
struct RequiredComponents<ui::Node> {
    using type = std::tuple<ui::ComputedNode, Visibility>;
};
template <>
struct RequiredComponents<ui::Button> {
    using type = std::tuple<ui::Node, ui::Interaction>;
};
template <>
struct RequiredComponents<ui::Text> {
    using type = std::tuple<ui::Node, ui::TextFont, ui::TextColor, ui::TextLayout>;
};

namespace ui {

struct UiInteractionSystems {};
struct UiLayoutSystems {};
struct UiDrawSystems {};

// The area the UI lays out in, in logical pixels; follows the primary window when one exists.
struct UiViewport {
    Size logical{0, 0};
    float scale_factor = 1.0f;
};

// The result of the last layout pass, for picking and drawing.
struct UiFrame {
    std::vector<Entity> entities;  // by layout index
    LayoutTree tree;
    std::vector<LayoutBox> boxes;
    std::vector<StackNode> nodes;
    UiStack stack;

    // The front-most interactive node under a point (logical pixels).
    std::optional<Entity> pick(glm::vec2 point) const;
};

// Text sizes the layout has measured, kept from frame to frame for the texts still shown (the
// solver asks each text several questions per pass, and most texts stay the same).
struct TextMeasureCache {
    struct Key {
        std::shared_ptr<const Font> font;  // held, so that its address is not reused meanwhile
        float size = 0;
        LineBreak linebreak = LineBreak::WordBoundary;
        std::string text;
        auto operator<=>(const Key&) const = default;
    };
    struct Answer {
        MeasureRequest request;
        Size size;
    };
    struct Entry {
        // Shared with the measure functions of the frame's layout tree.
        std::shared_ptr<std::vector<Answer>> answers = std::make_shared<std::vector<Answer>>();
        std::uint64_t used = 0;
    };
    std::map<Key, Entry> entries;
    std::uint64_t frame = 0;
};

struct UiDrawData {
    UiDrawList list;
    GlyphAtlases atlases;
    TextShapes shapes;
    float scale_factor = 1.0f;
};

class UiGpu;
// The UI's GPU objects while a renderer exists (destroyed before the window's context).
struct UiGpuContext {
    std::unique_ptr<UiGpu> gpu;
    UiGpuContext();
    explicit UiGpuContext(std::unique_ptr<UiGpu> g);
    UiGpuContext(UiGpuContext&&) noexcept;
    UiGpuContext& operator=(UiGpuContext&&) noexcept;
    ~UiGpuContext();
};

void update_ui_interactions(SystemContext& ctx);
void update_ui_layout(SystemContext& ctx);
void prepare_ui_draw(SystemContext& ctx);

struct UiPlugin {
    void build(App& app) const;
};

}  // namespace ui
}  // namespace veltrock::engine
