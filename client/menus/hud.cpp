#include "client/menus/hud.h"

#include <cstdio>
#include <cstdlib>

#include "fonts/embedded_fonts.h"

namespace veltrock::hud {

void register_ui_fonts(engine::App& app) {
    auto& fonts = app.world().init_resource<engine::ui::UiFonts>();
    const struct {
        engine::ui::FontId id;
        veltrock::fonts::Bytes bytes;
    } files[] = {{kFontMedium, veltrock::fonts::fredoka_500()},
                 {kFontSemiBold, veltrock::fonts::fredoka_600()},
                 {kFontBold, veltrock::fonts::fredoka_700()}};
    for (const auto& f : files) {
        if (!fonts.insert(f.id, f.bytes)) {
            std::fprintf(stderr, "embedded UI font %u does not parse\n", f.id.value);
            std::abort();
        }
    }
}

void HudPlugin::build(engine::App& app) const {
    register_ui_fonts(app);
}

}  // namespace veltrock::hud
