/*
 * Plugins for the engine's base services; CorePlugins adds the others and hands its log settings
 * to LogPlugin.
 */
#include "engine/plugins.h"

namespace veltrock::engine {

void LogPlugin::build(App&) const {
    init_logging(settings);
}

void AssetPlugin::build(App& app) const {
    app.init_resource<EmbeddedAssets>();
}

void CorePlugins::build(App& app) const {
    app.add_plugins(LogPlugin{log}, TimePlugin{}, AssetPlugin{}, TransformPlugin{},
                    VisibilityPlugin{});
}

}  // namespace veltrock::engine
