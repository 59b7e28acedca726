// The headless app that the view tests build on: the engine's core and render plugins (no window,
// no GPU), the toon materials and, unless a test leaves them out, the shared props. Each test adds
// the plugin it tests on top.
#pragma once

#include <cstdint>

#include "client/world/props.h"
#include "client/world/toon.h"
#include "engine/app.h"
#include "engine/plugins.h"
#include "engine/render_plugin.h"

namespace veltrock::view::testing {

enum class Props : std::uint8_t { Without, With };

inline void add_headless_view_plugins(engine::App& app, Props props = Props::With) {
    app.add_plugin(engine::CorePlugins{});
    app.add_plugin(engine::RenderPlugin{});
    app.add_plugin(toon::ToonPlugin{});
    if (props == Props::With) app.add_plugin(props::PropsPlugin{});
}

}  // namespace veltrock::view::testing
