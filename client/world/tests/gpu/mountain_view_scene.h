// Drawing-test fixture for the mountain view: a window of the shot's size, a clear colour, the
// game's ambient light and a sun, and a level's whole mountain view built into the world. Run
// under scripts/with-xvfb.sh (client_gpu_tests).
#pragma once

#include "client/world/mesh_streaming.h"
#include "client/world/tests/gpu/toon_gpu_helpers.h"
#include "client/world/tests/mountain_view_world.h"
#include "engine/window.h"
#include "sim/level.h"

namespace veltrock::mountain_view::testing {

class MountainViewScene : public toon::testing::ToonAppTest {
  protected:
    // Keeps a copy of `level` in `level_`, which the view is built from.
    void build_scene(const sim::Level& level, engine::Color clear, int width, int height) {
        build_app(std::nullopt, width, height);
        world().insert_resource(engine::ClearColor{clear});
        world().insert_resource(
            engine::AmbientLight{engine::Color::srgb_u8(220, 238, 255), 900.0f});
        spawn_sun({1.0f, 2.0f, 0.7f});
        level_ = level;
        build_mountain_view_into(world(), outlines().shell, level_);
        // The nearest trees and rocks are made by camera reach, as the game does.
        app().add_systems(engine::Stage::PostUpdate,
                          engine::system(run_mesh_streaming, "run_mesh_streaming")
                              .after<engine::TransformSystems>());
    }

    sim::Level level_;
};

}  // namespace veltrock::mountain_view::testing
