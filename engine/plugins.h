// The engine's headless plugin set and the logging plugin.
#pragma once

#include "engine/app.h"
#include "engine/asset.h"
#include "engine/log.h"
#include "engine/time.h"
#include "engine/transform.h"
#include "engine/visibility.h"

namespace veltrock::engine {

// Sets the process logger up (once per process; see init_logging).
struct LogPlugin {
    LogSettings settings;
    void build(App& app) const;
};

// Inserts the registry of embedded assets.
struct AssetPlugin {
    void build(App& app) const;
};

// Everything an application needs without a window: logging, clocks, embedded assets,
// transform and visibility propagation. Window, input, renderer and UI plugins add to it.
struct CorePlugins {
    LogSettings log;
    void build(App& app) const;
};

}  // namespace veltrock::engine
