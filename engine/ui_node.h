#pragma once
// Components of UI nodes and the UI's font store. A UI node is an entity with a Node (its layout
// style); the UI tree is the entity hierarchy restricted to nodes.
#include <array>
#include <cstdint>
#include <glm/vec2.hpp>
#include <map>
#include <memory>
#include <span>
#include <string>

#include "engine/color.h"
#include "engine/ui_interaction.h"
#include "engine/ui_layout.h"
#include "engine/ui_text.h"

namespace veltrock::engine::ui {

// UI colours are engine colours (linear storage; UI code makes them from sRGB values).
constexpr Color with_alpha(Color c, float alpha) {
    return Color::linear(c.r, c.g, c.b, alpha);
}
inline constexpr Color kTransparent = Color::linear(0, 0, 0, 0);
inline constexpr Color kWhite = Color::white();
inline constexpr Color kBlack = Color::black();

struct BackgroundColor {
    Color color = kTransparent;
    bool operator==(const BackgroundColor&) const = default;
};

// One colour for all four sides of the border.
struct BorderColor {
    Color color = kTransparent;
    bool operator==(const BorderColor&) const = default;
};

// Corner radii in logical pixels; each is limited to half the node's shorter side when drawn,
// so a huge radius makes a pill.
struct BorderRadius {
    float top_left = 0, top_right = 0, bottom_right = 0, bottom_left = 0;

    static constexpr BorderRadius all(float r) { return {r, r, r, r}; }
    bool operator==(const BorderRadius&) const = default;
};

// Lifts a node and its subtree above every node of a lower global z; ties keep tree order.
struct GlobalZIndex {
    std::int32_t value = 0;
    bool operator==(const GlobalZIndex&) const = default;
};

// Names a font of the UI's font store.
struct FontId {
    std::uint32_t value = 0;
    auto operator<=>(const FontId&) const = default;
};

struct Text {
    std::string value;
    bool operator==(const Text&) const = default;
};

struct TextFont {
    FontId font;
    float size = 20.0f;  // em size in logical pixels
    bool operator==(const TextFont&) const = default;
};

struct TextColor {
    Color color = kWhite;
    bool operator==(const TextColor&) const = default;
};

// The text drawn once more, behind itself, moved by the offset (logical pixels, +y down).
struct TextShadow {
    Color color = with_alpha(kBlack, 0.75f);
    glm::vec2 offset{4.0f, 4.0f};
    bool operator==(const TextShadow&) const = default;
};

struct TextLayout {
    JustifyText justify = JustifyText::Left;
    LineBreak linebreak = LineBreak::WordBoundary;
    bool operator==(const TextLayout&) const = default;
};

// Marks a clickable node; it comes with an Interaction state.
struct Button {};

// Where the layout put the node this frame (logical pixels from the viewport's top-left).
struct ComputedNode {
    Rect rect;           // border box
    Rect content;        // content box
    Rect clip;           // what its clipping ancestors leave of the viewport
    bool shown = false;  // placed and visible
    bool operator==(const ComputedNode&) const = default;
};

// The UI's fonts by id. Fonts are parsed once when they are inserted.
class UiFonts {
  public:
    // Parses and stores the font under the id (replacing one there); false when the bytes are
    // not a usable font (nothing stored).
    bool insert(FontId id, std::span<const std::uint8_t> bytes);
    std::shared_ptr<const Font> get(FontId id) const;
    bool contains(FontId id) const { return fonts_.count(id) != 0; }

  private:
    std::map<FontId, std::shared_ptr<const Font>> fonts_;
};

}  // namespace veltrock::engine::ui
