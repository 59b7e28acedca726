// The heads-up display's plugin. Building it registers the game's three UI fonts (Fredoka 500,
// 600 and 700) as FontId 1, 2 and 3 before any start-up system runs; every UI text names one.
#pragma once

#include "engine/app.h"
#include "engine/ui.h"

namespace veltrock::hud {

inline constexpr engine::ui::FontId kFontMedium{1};    // weight 500: ordinary text
inline constexpr engine::ui::FontId kFontSemiBold{2};  // weight 600: emphasis
inline constexpr engine::ui::FontId kFontBold{3};      // weight 700: the menu's title

// Puts the three embedded fonts into the app's UiFonts (made when missing). Aborts when an
// embedded font does not parse: the build shipped a broken file.
void register_ui_fonts(engine::App& app);

struct HudPlugin {
    void build(engine::App& app) const;
};

}  // namespace veltrock::hud
