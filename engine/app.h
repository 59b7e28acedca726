// The application: a world, one schedule per stage, the plugins that fill them, and the frame
// loop.
//
// Start-up stages (PreStartup, Startup) run once, before the first frame. Each update() then
// runs one frame: First, PreUpdate, Update, PostUpdate, Last. Queued commands are applied at
// the end of every stage, so whatever a stage spawns is there for the next one. First holds
// the engine's own bookkeeping (clocks, event buffers, asset maintenance); PreUpdate is where
// window and input plugins collect the frame's input; the game lives in Update and
// PostUpdate; Last runs after everything else.
#pragma once

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "engine/asset.h"
#include "engine/commands.h"
#include "engine/events.h"
#include "engine/schedule.h"
#include "engine/system.h"
#include "engine/type_info.h"
#include "engine/world.h"

namespace veltrock::engine {

enum class Stage { PreStartup, Startup, First, PreUpdate, Update, PostUpdate, Last };
inline constexpr std::size_t kStageCount = 7;

// How the application ends: code 0 for success, anything else for failure.
struct AppExit {
    int code = 0;
    static constexpr AppExit success() { return {0}; }
    static constexpr AppExit failure(int code = 1) { return {code == 0 ? 1 : code}; }
    constexpr bool is_success() const { return code == 0; }
    friend constexpr bool operator==(AppExit, AppExit) = default;
};

// Asks the application to stop after the current frame (from any system). When several exits
// are requested in one frame, the first failure wins over successes.
void request_exit(World& world, AppExit exit);

// The set holding the engine's per-frame bookkeeping in First.
struct EngineBookkeeping {};

class App {
  public:
    App();
    ~App();
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    World& world() { return world_; }

    // Builds a plugin: any type with `build(App&)`. A plugin type is built at most once; adding
    // it again is ignored (with a warning).
    template <class P>
    App& add_plugin(P&& plugin) {
        using T = std::decay_t<P>;
        const TypeIndex id = type_index<T>();
        for (TypeIndex seen : plugins_)
            if (seen == id) {
                warn_duplicate_plugin(type_name<T>());
                return *this;
            }
        plugins_.push_back(id);
        plugin.build(*this);
        return *this;
    }
    template <class... Ps>
    App& add_plugins(Ps&&... plugins) {
        (add_plugin(std::forward<Ps>(plugins)), ...);
        return *this;
    }
    template <class P>
    bool has_plugin() const {
        for (TypeIndex seen : plugins_)
            if (seen == type_index<P>()) return true;
        return false;
    }

    // Adds a system (callable) or configured systems (system(), systems(), chain()).
    template <class S>
    App& add_systems(Stage stage, S&& systems) {
        schedule(stage).add_systems(to_configs(std::forward<S>(systems)));
        return *this;
    }
    App& configure_sets(Stage stage, SetConfig config) {
        schedule(stage).configure_set(std::move(config));
        return *this;
    }

    template <class T>
    App& insert_resource(T value) {
        world_.insert_resource(std::move(value));
        return *this;
    }
    template <class T>
    App& init_resource() {
        world_.init_resource<T>();
        return *this;
    }

    // Registers an event type: an Events<E> resource whose buffers age once per frame.
    template <class E>
    App& add_event() {
        if (world_.has_resource<Events<E>>()) return *this;
        world_.insert_resource(Events<E>{});
        add_systems(Stage::First, system([](World& w) { w.resource_mut<Events<E>>().update(); },
                                         "update_events<" + std::string(type_name<E>()) + ">")
                                      .template in_set<EngineBookkeeping>());
        return *this;
    }
    // Registers an asset type: an Assets<T> store maintained once per frame.
    template <class T>
    App& init_asset() {
        if (world_.has_resource<Assets<T>>()) return *this;
        world_.emplace_resource<Assets<T>>();
        add_systems(Stage::First, system([](World& w) { w.resource_mut<Assets<T>>().maintain(); },
                                         "maintain_assets<" + std::string(type_name<T>()) + ">")
                                      .template in_set<EngineBookkeeping>());
        return *this;
    }

    // Runs the start-up stages (once; update() does it on its first call).
    void startup();
    // Runs one frame (and the start-up stages first, on the first call). Returns the exit once
    // one has been requested; from then on no more frames run.
    std::optional<AppExit> update();
    // Hands the application to its runner; the default one calls update() until an exit.
    AppExit run();
    // Replaces the runner (a window plugin paces frames by the display and its events).
    App& set_runner(std::function<AppExit(App&)> runner);

    // System names of a stage in run order (for diagnostics and tests).
    std::vector<std::string> system_order(Stage stage) { return schedule(stage).order(); }

  private:
    Schedule& schedule(Stage stage) { return schedules_[static_cast<std::size_t>(stage)]; }
    void run_stage(Stage stage);
    void collect_exit();
    static void warn_duplicate_plugin(std::string_view name);

    // The world is declared first so that it outlives the systems (which may hold handles).
    World world_;
    std::array<Schedule, kStageCount> schedules_;
    CommandQueue queue_;
    std::vector<TypeIndex> plugins_;
    std::function<AppExit(App&)> runner_;
    EventCursor<AppExit> exit_cursor_;
    std::optional<AppExit> exit_;
    bool started_ = false;
};

}  // namespace veltrock::engine
