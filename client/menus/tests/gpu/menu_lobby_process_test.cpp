// Two cragwend processes under Xvfb that host and join by their launch options alone, through a
// veltrock-relay on 127.0.0.1 started by the test: the host writes its friend code to a file, the
// guest reads it, the host starts by itself, and each exits after its capture.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>

#include "client/menus/tests/gpu/relayed_folder.h"
#include "client/app/tests/cragwend_process.h"
#include "engine/tests/gpu/gpu_fixture.h"

namespace veltrock::menu {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

using veltrock::testing::read_all;

struct Finished {
    veltrock::testing::CragwendResult result;
    Clock::time_point at;
};

std::future<Finished> start(std::vector<std::string> args, const std::string& relay) {
    return std::async(std::launch::async, [args = std::move(args), relay] {
        veltrock::testing::CragwendRun run;
        run.args = args;
        run.env = {{"GXR_RELAY", relay}};
        // Both delays outlast the lobby, so under load a run takes minutes.
        run.hang_limit = std::chrono::seconds(270);
        Finished f{veltrock::testing::run_cragwend_process(run), {}};
        f.at = Clock::now();
        return f;
    });
}

// Whether the centre of the capture is free of the menu panel: the panel's dark brown would
// cover most of it and the title's cream would show in it.
void expect_no_menu_panel(const fs::path& png) {
    const engine::testing::Shot shot = engine::testing::load_shot(png.string());
    ASSERT_EQ(shot.width, 1600) << png;
    const engine::testing::Rgb brown{43, 34, 25}, cream{255, 250, 240};
    int samples = 0, brownish = 0, creamy = 0;
    for (int y = 250; y <= 650; y += 10) {
        for (int x = 560; x <= 1040; x += 10) {
            const engine::testing::Rgb c = shot.at(x, y);
            ++samples;
            brownish += c.distance(brown) < 60;
            creamy += c.distance(cream) < 24;
        }
    }
    EXPECT_LT(brownish * 5, samples) << png << ": " << brownish << " of " << samples;
    EXPECT_LT(creamy * 50, samples) << png << ": " << creamy << " of " << samples;
}

TEST(MenuLobbyProcess, LaunchOptionsHostAndJoinThroughARelayAndBothExitAfterTheirShots) {
    veltrock::testing::RelayedFolder relayed;
    ASSERT_NO_FATAL_FAILURE(relayed.start());
    const fs::path& dir = relayed.dir;
    const std::string& relay_address = relayed.relay_address;
    const std::string code_file = (dir / "code.txt").string();
    const fs::path a = dir / "a.png", b = dir / "b.png";

    // Before its game a peer's --shot counts the time since start (the lobby and the join page
    // are no game), so both delays outlast the lobby, which starts by itself after 8 s; in the
    // game they count game time. Under load the guest's frames, and so its ticks, trail the
    // host's by seconds; a host that leaves before the guest's capture ends the guest's game
    // first, and the guest then captures its game-over page. The host stays well past that.
    const std::string guest_after = "25", host_after = "29";
    std::future<Finished> host = start({"--playground", "--mp-host", code_file, "--mp-players",
                                        "2", "--name", "Ana", "--shot", a.string(),
                                        "--shot-after", host_after},
                                       relay_address);
    std::future<Finished> guest = start({"--playground", "--mp-join", code_file, "--name", "Bo",
                                         "--shot", b.string(), "--shot-after", guest_after},
                                        relay_address);
    const Finished g = guest.get();
    const Finished h = host.get();

    ASSERT_FALSE(h.result.hung) << h.result.err;
    ASSERT_FALSE(g.result.hung) << g.result.err;
    EXPECT_EQ(h.result.exit_status, 0) << h.result.err;
    EXPECT_EQ(g.result.exit_status, 0) << g.result.err;
    // The guest shoots four seconds earlier on game time, yet under load it can still exit
    // after the host: once the host has gone its game is over and it exits after its capture.
    if (h.at < g.at) std::fprintf(stderr, "note: the host exited before the guest\n");
    const std::string code = read_all(code_file);
    EXPECT_EQ(code.size(), 52u) << code;
    EXPECT_EQ(code.find_first_of("\r\n"), std::string::npos);
    expect_no_menu_panel(a);
    expect_no_menu_panel(b);
    fs::remove_all(dir);
}

}  // namespace
}  // namespace veltrock::menu
