// A networked game of four processes on the generated mountain: veltrock-relay on 127.0.0.1, a
// host and two guests of veltrock-peer started together, and a fourth peer joining the running
// game 5 s later; then the same without a relay (local-network lookup, loopback only). Every tick
// hashed by two processes has one hash, and the four player-event logs agree.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/hang_bound.h"
#include "tests/netgame/peer_process.h"

namespace {

using veltrock::testing::Child;
using veltrock::testing::hang_bound;
using veltrock::testing::parse;
using veltrock::testing::PeerOutput;
using veltrock::testing::temp_dir;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Bounds on hangs, not speed checks (each peer generates its own mountain and builds its world);
// waits take them through hang_bound.
constexpr std::chrono::seconds kStartLimit{120};
constexpr std::chrono::seconds kRunLimit{200};
constexpr int kGameSeconds = 30;
constexpr std::chrono::seconds kJoinerDelay{5};

std::optional<std::uint16_t> relay_port(const std::string& text) {
    const std::string marker = "listening on 127.0.0.1:";
    const std::size_t at = text.find(marker);
    if (at == std::string::npos) return std::nullopt;
    return static_cast<std::uint16_t>(std::stoul(text.substr(at + marker.size())));
}

void play_four_peers(const std::optional<std::string>& relay) {
    const fs::path dir = temp_dir();
    ASSERT_FALSE(dir.empty());
    const std::string code = (dir / "code").string();
    const std::map<std::string, std::string> env = {{"GXR_RELAY", relay.value_or("")}};
    const std::string seconds = std::to_string(kGameSeconds);
    auto peer = [&](const std::string& name, std::vector<std::string> role) {
        std::vector<std::string> argv = {VELTROCK_PEER_PATH};
        argv.insert(argv.end(), role.begin(), role.end());
        for (std::string a : {"--name", name.c_str(), "--seconds", seconds.c_str()})
            argv.push_back(a);
        return std::make_unique<Child>(dir, name, argv, env);
    };
    // The joiner starts with the others (its mountain takes as long as theirs) and finds its
    // code only 5 s into the game.
    const std::string late_code = (dir / "late-code").string();
    auto host = peer("Ann", {"--host", code, "--players", "3"});
    auto bo = peer("Bo", {"--join", code});
    auto cy = peer("Cy", {"--join", code});
    auto di = peer("Di", {"--join", late_code});
    ASSERT_TRUE(host->wait_for("playing as player 0", hang_bound(kStartLimit))) << host->err();
    std::this_thread::sleep_for(kJoinerDelay);
    fs::copy_file(code, late_code + ".part");
    fs::rename(late_code + ".part", late_code);

    std::vector<std::pair<std::string, Child*>> all = {
        {"Ann", host.get()}, {"Bo", bo.get()}, {"Cy", cy.get()}, {"Di", di.get()}};
    std::map<std::string, PeerOutput> outputs;
    for (auto& [name, child] : all) {
        EXPECT_EQ(child->wait(hang_bound(kRunLimit)), 0) << name << ":\n" << child->err();
        outputs[name] = parse(child->out());
    }
    EXPECT_NE(di->err().find("playing as player 3"), std::string::npos) << di->err();

    std::map<std::uint64_t, std::map<std::string, std::string>> by_tick;
    for (const auto& [name, o] : outputs)
        for (const auto& [tick, hash] : o.hashes) by_tick[tick][name] = hash;
    std::size_t shared = 0, with_joiner = 0;
    for (const auto& [tick, hashes] : by_tick) {
        if (hashes.size() < 2) continue;
        ++shared;
        with_joiner += hashes.contains("Di");
        for (const auto& [name, hash] : hashes)
            EXPECT_EQ(hash, hashes.begin()->second) << "tick " << tick << " " << name;
    }
    EXPECT_GE(shared, static_cast<std::size_t>(kGameSeconds - 2));
    EXPECT_GE(with_joiner, 5u);
    // Three Joined at tick 0, the joiner's later (a joiner slow to build its world may also be
    // marked disconnected: then every log says so at one tick).
    const std::vector<std::string>& log = outputs["Ann"].events;
    ASSERT_GE(log.size(), 4u);
    EXPECT_EQ(std::vector<std::string>(log.begin(), log.begin() + 3),
              (std::vector<std::string>{"event 0 0 0", "event 0 1 0", "event 0 2 0"}));
    EXPECT_EQ(log[3].rfind("event ", 0), 0u);
    EXPECT_NE(log[3].find(" 3 0"), std::string::npos);
    for (const auto& [name, o] : outputs) EXPECT_EQ(o.events, log) << name;
    fs::remove_all(dir);
}

TEST(PeerProcesses, FourPeersThroughARelayAgreeOnEveryHashAndTheirLogs) {
    const fs::path dir = temp_dir();
    Child relay(dir, "relay", {VELTROCK_RELAY_PATH, "--listen", "127.0.0.1:0"}, {});
    ASSERT_TRUE(relay.wait_for("listening on", hang_bound(std::chrono::seconds(20))))
        << relay.err();
    const std::optional<std::uint16_t> port = relay_port(relay.out() + relay.err());
    ASSERT_TRUE(port.has_value());
    play_four_peers("127.0.0.1:" + std::to_string(*port));
    relay.stop();
    fs::remove_all(dir);
}

TEST(PeerProcesses, FourPeersByLocalLookupAgreeOnEveryHashAndTheirLogs) {
    play_four_peers(std::nullopt);
}

TEST(PeerProcesses, BadOptionsAreRefusedWithUsage) {
    const fs::path dir = temp_dir();
    Child none(dir, "none", {VELTROCK_PEER_PATH}, {});
    EXPECT_EQ(none.wait(std::chrono::seconds(20)), 2);
    EXPECT_NE(none.err().find("usage: veltrock-peer"), std::string::npos);
    Child both(dir, "both", {VELTROCK_PEER_PATH, "--host", "a", "--join", "b"}, {});
    EXPECT_EQ(both.wait(std::chrono::seconds(20)), 2);
    Child players(dir, "players", {VELTROCK_PEER_PATH, "--host", "a", "--players", "x"}, {});
    EXPECT_EQ(players.wait(std::chrono::seconds(20)), 2);
    EXPECT_NE(players.err().find("bad value for --players"), std::string::npos);
    fs::remove_all(dir);
}

}  // namespace
