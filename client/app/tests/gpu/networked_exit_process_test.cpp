// A networked game of two cragwend processes (a host with --mp-host, a guest with --mp-join)
// through a veltrock-relay on 127.0.0.1, both ended once both play, with SIGTERM or by closing
// their windows: each exits with status 0, on the playground and on the mountain, also when the
// guest is stopped (its link dark) as the host ends.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <csignal>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "client/app/tests/cragwend_process.h"
#include "client/app/tests/gpu/window_close.h"
#include "client/menus/tests/gpu/relayed_folder.h"
#include "tests/hang_bound.h"

namespace veltrock::testing {
namespace {

namespace fs = std::filesystem;

// Not speed checks: only bounds on a hang.
constexpr std::chrono::seconds kHangLimit{600};
constexpr std::chrono::seconds kPlayingLimit{480};
constexpr auto kPoll = std::chrono::milliseconds(50);
constexpr char kPlaying[] = "networked game started";

// One cragwend child run on a thread of its own: its pid and whether it plays, as they come.
struct Player {
    std::shared_ptr<std::atomic<pid_t>> pid = std::make_shared<std::atomic<pid_t>>(0);
    std::shared_ptr<std::atomic<bool>> playing = std::make_shared<std::atomic<bool>>(false);
    std::future<CragwendResult> result;

    void start(CragwendRun run) {
        run.hang_limit = kHangLimit;
        run.on_start = [pid = pid](pid_t p) { pid->store(p); };
        run.on_stderr = [playing = playing](const std::string& err) {
            if (err.find(kPlaying) != std::string::npos) playing->store(true);
        };
        result = std::async(std::launch::async, [run] { return run_cragwend_process(run); });
    }
    void signal(int sig) const {
        if (const pid_t p = pid->load(); p > 0) ::kill(p, sig);
    }
};

// Until both play or one of them has ended; whether both play.
bool wait_until_both_play(Player& host, Player& guest) {
    bool one_ended = false;
    const bool settled = veltrock::testing::eventually(
        [&] {
            if (host.playing->load() && guest.playing->load()) return true;
            for (Player* p : {&host, &guest})
                one_ended = one_ended || p->result.wait_for(std::chrono::seconds(0)) ==
                                             std::future_status::ready;
            return one_ended;
        },
        kPlayingLimit, kPoll);
    return settled && !one_ended;
}

enum class Level : std::uint8_t { Playground, Mountain };
enum class GuestLink : std::uint8_t { Live, Dark };  // Dark: the guest is stopped as the host ends
enum class Ending : std::uint8_t { Sigterm, CloseWindow };

struct EndCase {
    const char* name;
    Level level;
    GuestLink guest_link;
    Ending ending;
};

class NetworkedExit : public ::testing::TestWithParam<EndCase> {
  protected:
    void SetUp() override { relayed.start(); }
    void TearDown() override {
        // A test that failed half-way leaves no child behind.
        for (Player* p : {&host, &guest}) {
            if (!p->result.valid()) continue;
            p->signal(SIGKILL);
            p->result.wait();
        }
        fs::remove_all(relayed.dir);
    }

    CragwendRun run_of(std::vector<std::string> args) const {
        CragwendRun run;
        if (GetParam().level == Level::Playground) args.insert(args.begin(), "--playground");
        run.args = std::move(args);
        run.env = {{"GXR_RELAY", relayed.relay_address}};
        return run;
    }

    RelayedFolder relayed;
    Player host;
    Player guest;
};

// Ends a player as the case says; whether the request could be made.
bool end(const Player& p, Ending ending) {
    if (ending == Ending::CloseWindow) return request_window_close(p.pid->load());
    p.signal(SIGTERM);
    return true;
}

TEST_P(NetworkedExit, BothEndWithStatusZero) {
    const EndCase& c = GetParam();
    const std::string code_file = (relayed.dir / "code.txt").string();
    host.start(run_of({"--mp-host", code_file, "--mp-players", "2", "--name", "Ann"}));
    guest.start(run_of({"--mp-join", code_file, "--name", "Bo"}));
    ASSERT_TRUE(wait_until_both_play(host, guest)) << relayed.relay.output();

    if (c.guest_link == GuestLink::Dark) guest.signal(SIGSTOP);
    ASSERT_TRUE(end(host, c.ending)) << "no window of the host";
    CragwendResult hosted = host.result.get();
    EXPECT_EQ(hosted.exit_status, 0) << "signal " << hosted.end_signal.value_or(0) << "\n"
                                     << hosted.err;
    if (c.guest_link == GuestLink::Dark) guest.signal(SIGCONT);
    ASSERT_TRUE(end(guest, c.ending)) << "no window of the guest";
    CragwendResult joined = guest.result.get();
    EXPECT_EQ(joined.exit_status, 0) << "signal " << joined.end_signal.value_or(0) << "\n"
                                     << joined.err;
}

INSTANTIATE_TEST_SUITE_P(
    Games, NetworkedExit,
    ::testing::Values(
        EndCase{"Playground", Level::Playground, GuestLink::Live, Ending::Sigterm},
        EndCase{"PlaygroundGuestDark", Level::Playground, GuestLink::Dark, Ending::Sigterm},
        EndCase{"PlaygroundWindowsClosed", Level::Playground, GuestLink::Live,
                Ending::CloseWindow},
        EndCase{"Mountain", Level::Mountain, GuestLink::Live, Ending::Sigterm}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace veltrock::testing
