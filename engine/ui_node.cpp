/*
 * Parses each font on insertion and hands out shared ownership, so a font replaced under its id
 * lives on while a caller holds it.
 */
#include "engine/ui_node.h"

namespace veltrock::engine::ui {

bool UiFonts::insert(FontId id, std::span<const std::uint8_t> bytes) {
    auto font = Font::from_bytes(bytes);
    if (!font) return false;
    fonts_[id] = std::move(font);
    return true;
}

std::shared_ptr<const Font> UiFonts::get(FontId id) const {
    auto it = fonts_.find(id);
    return it == fonts_.end() ? nullptr : it->second;
}

}  // namespace veltrock::engine::ui
