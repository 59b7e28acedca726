// The HUD and player list over a game the test sets up by hand: the menu harness (headless, 1600 x
// 900) with the players plugin, a session inserted directly (never stepped: the test writes its
// queues, snapshots, log and climbers) and, when asked, a test camera marked MainCamera.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/figures/camera.h"
#include "client/menus/hud.h"
#include "client/menus/players.h"
#include "client/menus/tests/menu_driver.h"
#include "client/session/session.h"
#include "client/world/view.h"
#include "engine/render_plugin.h"
#include "engine/transform.h"
#include "net/tests/memory_star.h"

namespace veltrock::hud::testing {

class HudDriver : public menu::testing::MenuDriver {
  public:
    HudDriver() {
        app.add_plugin(players::PlayersPlugin{});
        world().init_resource<session::LocalControls>();
        frame();
    }

    // Puts `s` in place of any session and closes the menu.
    session::Session& start(session::Session s) {
        world().insert_resource(std::move(s));
        world().resource_mut<menu::MenuOpen>().value = false;
        return session();
    }
    session::Session& start_solo() { return start(session::Session::solo()); }
    // A host (player 0) over a star with one guest per further name.
    session::Session& start_host(std::vector<std::string> names, std::uint64_t delay) {
        star = std::make_unique<net::testing::MemoryStar>();
        std::vector<net::PeerId> peers;
        for (std::size_t i = 1; i < names.size(); ++i) peers.push_back(star->connect_guest());
        net::NetHandle host = star->take_handle(0);
        for (net::PeerId p : peers) guest_handles.push_back(star->take_handle(p));
        star->deliver();
        return start(session::Session::create(std::move(host), 0, std::move(names), delay, peers));
    }
    // Player `local` of a guest's session (its handle from a star of its own).
    session::Session& start_guest(std::vector<std::string> names, std::uint8_t local) {
        star = std::make_unique<net::testing::MemoryStar>();
        net::NetHandle h = star->take_handle(star->connect_guest());
        return start(session::Session::create(std::move(h), local, std::move(names), 4, {}));
    }
    session::Session& session() { return world().resource_mut<session::Session>(); }
    void end_session() { world().remove_resource<session::Session>(); }

    // The local climber's pose in both snapshots.
    void set_poses(sim::Vec3 previous, sim::Vec3 current) {
        session::Session& s = session();
        s.previous.poses[s.local_player] = {previous, {}};
        s.current.poses[s.local_player] = {current, {}};
    }
    sim::Avatar& climber() { return session().sim.avatars.at(session().local_player); }

    // A camera marked MainCamera at `eye`, looking at `target`.
    engine::Entity add_camera(glm::vec3 eye, glm::vec3 target) {
        engine::Camera3d cam;
        cam.projection = engine::PerspectiveProjection{camera::kFovY, camera::kNear, camera::kFar};
        return world().spawn(cam, *camera::camera_transform(eye, target), view::MainCamera{});
    }

    template <class Marker>
    const engine::ui::Text& text_of() {
        return *world().get<engine::ui::Text>(single<Marker>());
    }
    template <class Marker>
    engine::Visibility visibility_of() {
        return *world().get<engine::Visibility>(single<Marker>());
    }
    template <class Marker>
    std::size_t count() {
        std::size_t n = 0;
        for (auto item : world().query<const Marker>()) {
            (void)item;
            ++n;
        }
        return n;
    }

    std::unique_ptr<net::testing::MemoryStar> star;
    std::vector<net::NetHandle> guest_handles;
};

}  // namespace veltrock::hud::testing
