// The engine layer in one include.
//
// An application is an App with plugins; a plugin is any type with `void build(App&)` that
// inserts resources and adds systems to stages:
//
//   struct ControlsPlugin {
//       void build(App& app) const {
//           app.init_resource<LocalControls>();
//           app.add_systems(Stage::Update, system(read_local_controls).in_set<ControlsSet>());
//       }
//   };
//
//   App app;
//   app.add_plugins(CorePlugins{}, ControlsPlugin{});
//   return app.run().code;
//
// Systems reach the world through SystemContext: queries (with "added"/"changed since this
// system last ran"), resources, deferred Commands and per-system local state.
#pragma once

#include "engine/app.h"
#include "engine/asset.h"
#include "engine/commands.h"
#include "engine/entity.h"
#include "engine/events.h"
#include "engine/hierarchy.h"
#include "engine/log.h"
#include "engine/plugins.h"
#include "engine/query.h"
#include "engine/schedule.h"
#include "engine/system.h"
#include "engine/time.h"
#include "engine/transform.h"
#include "engine/visibility.h"
#include "engine/world.h"
