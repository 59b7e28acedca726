// Networked games of veltrock-peer processes across the routers of a namespaced lab, with
// veltrock-relay in its core: every pair of router kinds, lost and late packets, a link that goes
// dark, a join into an old game, and hostile traffic at the host. Needs root; skips otherwise.
// NETLAB_JOIN_AGE_SECONDS sets how old the game is when the late player joins (60 s unless set).
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "client/session/hosted_game.h"
#include "tests/netgame/peer_process.h"
#include "tests/netlab/netlab.h"

namespace veltrock::testing {
namespace {

using namespace std::chrono_literals;
using netlab::Node;
using netlab::NodeSpec;

// Bounds on hangs, not speed checks.
constexpr auto kStartLimit = 120s;
// finish applies this to each child separately, so a game of four processes may take up to four
// times as long before the last wait gives up.
constexpr auto kEndLimit = 240s;

// Unset, empty, non-numeric, zero and negative values all give the fallback. atoi stops at the
// first non-digit, so "90s" counts as 90.
int env_seconds(const char* name, int fallback) {
    const char* v = std::getenv(name);
    if (!v || !*v) return fallback;
    const int n = std::atoi(v);
    return n > 0 ? n : fallback;
}

// Returns the first path that is executable. When none is, it still returns a path, so the trouble
// shows up when the command is run and not here.
std::string ip_tool() {
    for (const char* p : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"})
        if (::access(p, X_OK) == 0) return p;
    return "/usr/sbin/ip";
}

// Prefixes a command so that it runs inside namespace `ns`: {"prog", "-x"} becomes {ip, "netns",
// "exec", ns, "prog", "-x"}.
std::vector<std::string> in_ns(const std::string& ns, std::vector<std::string> argv) {
    std::vector<std::string> all = {ip_tool(), "netns", "exec", ns};
    all.insert(all.end(), argv.begin(), argv.end());
    return all;
}

// A lab with veltrock-relay on the core's address; peers run in the lab's player namespaces.
class GameLab {
  public:
    // The namespaces must exist before the relay can start in the core one, so the lab is built in
    // the initializer list and the relay in the body.
    explicit GameLab(const std::vector<NodeSpec>& nodes) : lab(nodes), dir(temp_dir()) {
        // Port 0 lets the kernel pick a free port; the real one is then read back from the relay's
        // own output.
        relay_ = std::make_unique<Child>(
            dir, "relay", in_ns(lab.core_ns(), {VELTROCK_RELAY_PATH, "--listen", "198.18.0.1:0"}),
            std::map<std::string, std::string>{}, Loopback::No);
        const std::string marker = "listening on 198.18.0.1:";
        if (relay_->wait_for(marker, 20s)) {
            // Both streams are joined so that it doesn't matter which of them carries the line.
            const std::string text = relay_->out() + relay_->err();
            relay_port = std::stoi(text.substr(text.find(marker) + marker.size()));
        }
    }
    // Order matters: the peers go first, then the relay they use, then the directory holding their
    // logs. The lab is a member, so its namespaces are torn down after this body, when the
    // processes' Child objects are gone.
    ~GameLab() {
        peers_.clear();
        relay_.reset();
        if (!::testing::Test::HasFailure()) fs::remove_all(dir);
        else std::printf("peer logs kept in %s\n", dir.c_str());
    }

    // A peer in namespace `ns`; its output and error go to dir/name.out and .err.
    Child& peer(const std::string& ns, const std::string& name, std::vector<std::string> args) {
        // The relay's address reaches the peer through its environment, so relay_port must already
        // be known when this is called.
        std::vector<std::string> argv = {VELTROCK_PEER_PATH, "--name", name};
        argv.insert(argv.end(), args.begin(), args.end());
        const std::map<std::string, std::string> env = {
            {"GXR_RELAY", "198.18.0.1:" + std::to_string(relay_port)}};
        peers_.push_back(std::make_unique<Child>(dir, name, in_ns(ns, argv), env, Loopback::No));
        return *peers_.back();
    }
    // Like peer(), but argv is the whole command: no program path or --name is added, and `label`
    // only names the child.
    Child& tool(const std::string& ns, const std::string& label, std::vector<std::string> argv) {
        const std::map<std::string, std::string> env = {
            {"GXR_RELAY", "198.18.0.1:" + std::to_string(relay_port)}};
        peers_.push_back(std::make_unique<Child>(dir, label, in_ns(ns, argv), env, Loopback::No));
        return *peers_.back();
    }
    // Only builds the path. start() gives the same path to the host and its guests, which is how
    // the friend code passes between them.
    std::string code_file(const std::string& game) const { return (dir / ("code-" + game)).string(); }

    // Declared first, so it is built before the other members and destroyed after them.
    netlab::Lab lab;
    fs::path dir;
    // Stays 0 until the relay has reported its port; the tests assert on that before they start a
    // game.
    int relay_port = 0;

  private:
    std::unique_ptr<Child> relay_;
    // Held by pointer so that the references handed out by peer() and tool() stay valid when the
    // vector grows.
    std::vector<std::unique_ptr<Child>> peers_;
};

struct Player {
    // Also the key in Game::children and the base of the log file names, so it must be unique
    // among all children of one lab.
    std::string name;
    std::string ns;
    // Options for this player alone, placed after those common to the game.
    std::vector<std::string> extra;
};

// A game of a host and its guests (the host starts once all are in its lobby).
struct Game {
    // Names the code file as well as the failure messages, so games that share a lab need
    // different labels.
    std::string label;
    Player host;
    std::vector<Player> guests;
    int seconds = 30;
    bool playground = true;
    // Points at children owned by the GameLab, which must outlive the game. finish() waits for
    // exactly the entries here, so a player launched outside start() has to be added by hand.
    std::map<std::string, Child*> children;
};

// Launches the host and then the guests without waiting in between, so a guest may be running
// before the code file exists.
void start(GameLab& lab, Game& g) {
    const std::string code = lab.code_file(g.label);
    std::vector<std::string> common = {"--seconds", std::to_string(g.seconds)};
    if (g.playground) common.push_back("--playground");
    // Takes the role's own arguments by value and appends the common ones, then the player's
    // extras.
    auto with = [&](std::vector<std::string> a, const std::vector<std::string>& extra) {
        a.insert(a.end(), common.begin(), common.end());
        a.insert(a.end(), extra.begin(), extra.end());
        return a;
    };
    // The player count includes the host: two guests give "--players 3".
    g.children[g.host.name] = &lab.peer(
        g.host.ns, g.host.name,
        with({"--host", code, "--players", std::to_string(g.guests.size() + 1)}, g.host.extra));
    for (const Player& p : g.guests)
        g.children[p.name] = &lab.peer(p.ns, p.name, with({"--join", code}, p.extra));
}

// Waits for every process; each must end with status 0.
std::map<std::string, PeerOutput> finish(Game& g) {
    std::map<std::string, PeerOutput> outputs;
    for (auto& [name, child] : g.children) {
        // EXPECT and not ASSERT, so one failed process doesn't keep the others from being waited
        // for and parsed.
        EXPECT_EQ(child->wait(std::chrono::duration_cast<std::chrono::seconds>(kEndLimit)), 0)
            << g.label << " " << name << ":\n"
            << child->err();
        outputs[name] = parse(child->out());
    }
    return outputs;
}

// Every tick hashed by two peers has one hash; returns how many such ticks there were.
std::size_t expect_equal_hashes(const std::map<std::string, PeerOutput>& outputs,
                                const std::string& label) {
    // Regrouped from hashes per peer to hashes per tick, keeping the peer's name for the failure
    // message.
    std::map<std::uint64_t, std::map<std::string, std::string>> by_tick;
    for (const auto& [name, o] : outputs)
        for (const auto& [tick, hash] : o.hashes) by_tick[tick][name] = hash;
    std::size_t shared = 0;
    for (const auto& [tick, hashes] : by_tick) {
        // A tick hashed by one peer alone has nothing to be compared with. This also lets a peer
        // that was away or joined late have gaps.
        if (hashes.size() < 2) continue;
        ++shared;
        for (const auto& [name, hash] : hashes)
            EXPECT_EQ(hash, hashes.begin()->second) << label << " tick " << tick << " " << name;
    }
    return shared;
}

// Every peer hashed every hash tick of the game (one a second) up to the last.
void expect_every_hash_tick(const std::map<std::string, PeerOutput>& outputs, int seconds,
                            const std::string& label) {
    // The game runs 60 ticks a second, so 30 seconds means ticks 60, 120 and so on up to 1800.
    for (const auto& [name, o] : outputs)
        for (int s = 1; s <= seconds; ++s)
            EXPECT_TRUE(o.hashes.contains(static_cast<std::uint64_t>(s) * 60))
                << label << " " << name << " has no hash at tick " << s * 60;
}

void expect_equal_logs(const std::map<std::string, PeerOutput>& outputs, const std::string& host,
                       const std::string& label) {
    // Compares whole logs, so a missing, extra or reordered event fails too. `host` must be a key
    // of outputs, or at() throws.
    for (const auto& [name, o] : outputs)
        EXPECT_EQ(o.events, outputs.at(host).events) << label << " " << name;
}

// The path a guest's connection to the host took, from the endpoint's log lines.
std::string path_of(const std::string& guest_out) {
    // These phrases must match the endpoint's log wording. With none of them present the path
    // counts as direct.
    const bool relayed = guest_out.find("yet; relaying") != std::string::npos;
    const bool upgraded = guest_out.find("answers; leaving the relay") != std::string::npos;
    const bool fell_back = guest_out.find("stopped answering; back to the relay") != std::string::npos;
    if (!relayed) return fell_back ? "direct, then relayed" : "direct";
    return upgraded ? "relayed, then direct" : "relayed";
}

// The ticks of a player's events of one kind (1 Disconnected, 2 Back) in a peer's log.
std::vector<std::uint64_t> event_ticks(const PeerOutput& o, int player, int kind) {
    std::vector<std::uint64_t> ticks;
    for (const std::string& line : o.events) {
        // The first six characters of an event line are a prefix; tick, player and kind follow.
        // After the prefix, "1500 2 1" means tick 1500, player 2, kind 1.
        std::istringstream f(line.substr(6));
        std::uint64_t tick = 0;
        int p = -1, k = -1;
        f >> tick >> p >> k;
        if (p == player && k == kind) ticks.push_back(tick);
    }
    return ticks;
}

// Looks at the first occurrence of the marker only. No marker gives nullopt, while a marker
// without a number after it gives 0.
std::optional<int> int_after(const std::string& text, const std::string& marker) {
    const std::size_t at = text.find(marker);
    if (at == std::string::npos) return std::nullopt;
    return std::atoi(text.c_str() + at + marker.size());
}

// --- every pair of router kinds ---------------------------------------------------------------

struct MatrixCell {
    Node host;
    Node guest;
    // When set, the guest is the second player behind the host's own router, so both kinds must be
    // equal.
    bool same_router;
};

// A public player sits behind no router, hence "none" in the table.
const char* label_of(Node n) { return n == Node::Public ? "none" : netlab::kind_name(n); }

// Both behind a router that allows a direct path (no router, or cone) and behind different
// routers: direct. A symmetric router against a cone or symmetric one: the relay carries it.
std::optional<bool> expected_direct(const MatrixCell& c) {
    // nullopt means the path is recorded in the table but not checked. A symmetric router facing a
    // public player also ends that way, while symmetric against cone gives false.
    if (c.same_router) return std::nullopt;
    const bool open_host = c.host != Node::Symmetric, open_guest = c.guest != Node::Symmetric;
    if (open_host && open_guest) return true;
    if (c.host == Node::Public || c.guest == Node::Public) return std::nullopt;
    return false;
}

TEST(GameAcrossRouters, EveryPairOfRouterKindsPlaysWithEqualHashes) {
    NETLAB_SKIP_WITHOUT_LAB();
    const Node kinds[] = {Node::Public, Node::Cone, Node::Symmetric};
    // Nine pairs on separate routers plus two that share one make eleven games, played in batches
    // of four, four and three within a single lab.
    std::vector<MatrixCell> cells;
    for (Node h : kinds)
        for (Node g : kinds) cells.push_back({h, g, false});
    cells.push_back({Node::Cone, Node::Cone, true});
    cells.push_back({Node::Symmetric, Node::Symmetric, true});
    // Node numbers of each cell's host and guest.
    std::vector<NodeSpec> nodes;
    std::vector<std::pair<std::string, std::string>> where;
    for (const MatrixCell& c : cells) {
        // Nodes are numbered from 1, so the vector's size right after a push is the new node's
        // number. The first nine cells take nodes 1 to 18; the shared cone router is then node 19,
        // with its players at "19:1" and "19:2".
        nodes.push_back({c.host, c.same_router ? 2 : 1});
        const int host_node = static_cast<int>(nodes.size());
        if (!c.same_router) nodes.push_back({c.guest, 1});
        // Without a second push the size is unchanged, so a shared router gives host and guest the
        // same node.
        const int guest_node = static_cast<int>(nodes.size());
        where.emplace_back(std::to_string(host_node) + ":1",
                           std::to_string(guest_node) + (c.same_router ? ":2" : ":1"));
    }
    GameLab lab(nodes);
    ASSERT_NE(lab.relay_port, 0);
    // Splits "19:2" into node 19 and player 2.
    auto ns_of = [&](const std::string& spec) {
        const int node = std::stoi(spec.substr(0, spec.find(':')));
        const int player = std::stoi(spec.substr(spec.find(':') + 1));
        return lab.lab.player_ns(node, player);
    };
    constexpr int kSeconds = 30;
    // Caps the load at eight peer processes: a batch is finished before the next one starts.
    constexpr std::size_t kAtOnce = 4;
    std::vector<std::string> table;
    for (std::size_t first = 0; first < cells.size(); first += kAtOnce) {
        std::vector<Game> games;
        for (std::size_t i = first; i < std::min(cells.size(), first + kAtOnce); ++i) {
            const std::string tag = "m" + std::to_string(i);
            // The tag keeps player names and code files apart across all the games of this lab.
            games.push_back(Game{tag, {tag + "host", ns_of(where[i].first), {}},
                                 {{tag + "guest", ns_of(where[i].second), {}}}, kSeconds, true, {}});
        }
        // All games of the batch are started before any is waited for, so they run side by side.
        for (Game& g : games) start(lab, g);
        for (std::size_t k = 0; k < games.size(); ++k) {
            const MatrixCell& c = cells[first + k];
            Game& g = games[k];
            const std::string label = std::string(label_of(c.host)) + " host, " +
                                      label_of(c.guest) + " guest" +
                                      (c.same_router ? ", same router" : "");
            const auto outputs = finish(g);
            // At least 28 of the 30 hash ticks must be shared, so that equal hashes can't pass
            // merely because there was little to compare.
            EXPECT_GE(expect_equal_hashes(outputs, label), static_cast<std::size_t>(kSeconds - 2))
                << label;
            expect_equal_logs(outputs, g.host.name, label);
            const std::string path = path_of(g.children.at(g.guests[0].name)->err());
            if (const auto direct = expected_direct(c)) {
                // Only where the connection ends up counts: a start over the relay is fine, a fall
                // back to it is not direct.
                const bool ends_direct = path == "direct" || path == "relayed, then direct";
                EXPECT_EQ(ends_direct, *direct) << label << ": " << path;
            }
            table.push_back(fmt::format("| {} | {} | {} | {} |", label_of(c.host), label_of(c.guest),
                                        c.same_router ? "same" : "different", path));
        }
    }
    std::printf("| host | guest | routers | path |\n|---|---|---|---|\n");
    for (const std::string& row : table) std::printf("%s\n", row.c_str());
}

// --- lost and late packets --------------------------------------------------------------------

std::vector<std::uint32_t> pings_in(const std::string& host_err) {
    // Stays empty when the host logged no such line, which the caller catches by checking the
    // size.
    std::vector<std::uint32_t> pings;
    const std::string marker = "starting with pings ";
    const std::size_t at = host_err.find(marker);
    if (at == std::string::npos) return pings;
    // Cuts out the rest of the marker's line. In "starting with pings 2 3 180 4" the marker takes
    // 20 characters and the newline is at 29, leaving 9 characters to read. Without a newline the
    // length is huge and substr stops at the end of the text.
    std::istringstream line(host_err.substr(at + marker.size(),
                                            host_err.find('\n', at) - at - marker.size()));
    std::uint32_t p = 0;
    while (line >> p) pings.push_back(p);
    return pings;
}

TEST(GameAcrossRouters, LossyAndLateGuestsPlayAMinuteWithEqualHashesAtEveryHashTick) {
    NETLAB_SKIP_WITHOUT_LAB();
    GameLab lab({{Node::Public, 1}, {Node::Cone, 1}, {Node::Cone, 1}, {Node::Symmetric, 1}});
    ASSERT_NE(lab.relay_port, 0);
    // Loss and delay are set before the game starts, so the connection set-up and the ping
    // measurements meet them too.
    ASSERT_TRUE(lab.lab.set_loss(2, 10));
    // The last argument ends the delay forwarder after 600 s, well beyond this 60 s game.
    ASSERT_TRUE(lab.lab.set_delay(3, 150, 30, VELTROCK_NETLAB_DELAY_PATH, 600));
    constexpr int kSeconds = 60;
    Game g{"lossy",
           {"Ann", lab.lab.player_ns(1), {}},
           {{"Lossy", lab.lab.player_ns(2), {}},
            {"Late", lab.lab.player_ns(3), {}},
            {"Cy", lab.lab.player_ns(4), {}}},
           kSeconds,
           true,
           {}};
    start(lab, g);
    const auto outputs = finish(g);
    expect_every_hash_tick(outputs, kSeconds, g.label);
    expect_equal_hashes(outputs, g.label);
    expect_equal_logs(outputs, "Ann", g.label);
    // The host chose its input delay from the pings, the worst of them the late guest's
    // (150 +- 30 ms each way).
    const std::string host_err = g.children.at("Ann")->err();
    const std::vector<std::uint32_t> pings = pings_in(host_err);
    // One ping per player, the host included. The assert also keeps max_element below from being
    // dereferenced on an empty list.
    ASSERT_EQ(pings.size(), 4u) << host_err;
    // The shortest round trip to the late guest is 2 x (150 - 30) = 240 ms.
    EXPECT_GE(*std::max_element(pings.begin(), pings.end()), 240u) << host_err;
    const std::optional<int> delay = int_after(host_err, "with input delay ");
    ASSERT_TRUE(delay.has_value()) << host_err;
    // Recomputed with the session's own function from the logged pings, so this checks that the
    // host applied the rule, not what the rule gives.
    EXPECT_EQ(static_cast<std::uint64_t>(*delay), session::input_delay_for_pings(pings));
    std::printf("pings %s ms, input delay %d\n", fmt::format("{}", fmt::join(pings, " ")).c_str(),
                *delay);
    // Both sides are optionals and the host's is set, so a guest that never logged its delay fails
    // as well.
    for (const char* guest : {"Lossy", "Late", "Cy"})
        EXPECT_EQ(int_after(g.children.at(guest)->err(), "with input delay "), delay) << guest;
}

// --- a link that goes dark --------------------------------------------------------------------

TEST(GameAcrossRouters, AGuestWhoseLinkGoesDarkIsMarkedAtOneTickAndComesBack) {
    NETLAB_SKIP_WITHOUT_LAB();
    GameLab lab({{Node::Public, 1}, {Node::Cone, 1}, {Node::Cone, 1}});
    ASSERT_NE(lab.relay_port, 0);
    constexpr int kSeconds = 45;
    Game g{"dark",
           {"Ann", lab.lab.player_ns(1), {}},
           {{"Bo", lab.lab.player_ns(2), {}}, {"Dee", lab.lab.player_ns(3), {"--reconnect"}}},
           kSeconds,
           true,
           {}};
    start(lab, g);
    Child& dee = *g.children.at("Dee");
    // Both must be in play before the clock starts, or the dark period could fall into the lobby
    // or the start.
    ASSERT_TRUE(g.children.at("Ann")->wait_for("playing as player 0", kStartLimit));
    ASSERT_TRUE(dee.wait_for("playing as player", kStartLimit));
    std::this_thread::sleep_for(10s);
    // Dark from about 10 s to 15 s of a 45 s game, which leaves some 30 s to notice, reconnect and
    // catch up.
    ASSERT_TRUE(lab.lab.set_loss(3, 100));
    std::this_thread::sleep_for(5s);
    ASSERT_TRUE(lab.lab.set_loss(3, 0));
    const auto outputs = finish(g);
    // Bo and Dee are launched together, so Dee's player number is read from the log and not
    // assumed.
    const std::optional<int> id = int_after(dee.err(), "playing as player ");
    ASSERT_TRUE(id.has_value());
    // Marked Disconnected at one tick in every log; back in its own slot once the link returned.
    const PeerOutput& host = outputs.at("Ann");
    EXPECT_EQ(event_ticks(host, *id, 1).size(), 1u);
    EXPECT_NE(dee.err().find("marked this player disconnected"), std::string::npos) << dee.err();
    // The wording differs from "playing as player ", so this finds the number given after the
    // return and not the first one.
    EXPECT_EQ(int_after(dee.err(), "playing again as player "), id) << dee.err();
    const auto back = event_ticks(host, *id, 2);
    // Must be an ASSERT, since the next line reads back[0].
    ASSERT_EQ(back.size(), 1u);
    EXPECT_GT(back[0], event_ticks(host, *id, 1).at(0));
    expect_equal_logs(outputs, "Ann", g.label);
    // The others never stopped.
    expect_every_hash_tick({{"Ann", outputs.at("Ann")}, {"Bo", outputs.at("Bo")}}, kSeconds, g.label);
    // Dee is compared here only at ticks she hashed; she isn't held to every hash tick, having
    // been cut off for a while.
    expect_equal_hashes(outputs, g.label);
}

// --- a join into an old game ------------------------------------------------------------------

TEST(GameAcrossRouters, APlayerJoiningAnOldGameCatchesUpAndAgrees) {
    NETLAB_SKIP_WITHOUT_LAB();
    const int age = env_seconds("NETLAB_JOIN_AGE_SECONDS", 60);
    GameLab lab({{Node::Public, 1}, {Node::Cone, 1}, {Node::Symmetric, 1}, {Node::Cone, 1}});
    ASSERT_NE(lab.relay_port, 0);
    // Leaves 30 s of play after the late player is let in.
    const int seconds = age + 30;
    Game g{"old",
           {"Ann", lab.lab.player_ns(1), {}},
           {{"Bo", lab.lab.player_ns(2), {}}, {"Cy", lab.lab.player_ns(3), {}}},
           seconds,
           true,
           {}};
    start(lab, g);
    ASSERT_TRUE(g.children.at("Ann")->wait_for("playing as player 0", kStartLimit));
    // A path of its own that doesn't exist yet: Di's process is launched now but gets the code
    // only when the file appears, once the game is old enough.
    const std::string late_code = lab.code_file("old-late");
    Child& di = lab.peer(lab.lab.player_ns(4), "Di",
                         {"--join", late_code, "--seconds", std::to_string(seconds), "--playground"});
    // Lets finish() wait for Di and include its output in the comparisons.
    g.children["Di"] = &di;
    std::this_thread::sleep_for(std::chrono::seconds(age));
    // Copied under another name and then renamed in the same directory, so Di sees either no file
    // or a complete one, never a half-written code.
    fs::copy_file(lab.code_file("old"), late_code + ".part");
    fs::rename(late_code + ".part", late_code);
    const auto outputs = finish(g);
    // The host is player 0 and the two first guests are 1 and 2, so the next free number is 3.
    EXPECT_NE(di.err().find("playing as player 3"), std::string::npos) << di.err();
    const std::optional<int> joined_at = int_after(di.err(), "joining at tick ");
    ASSERT_TRUE(joined_at.has_value());
    // Allows 5 s of slack at 60 ticks a second: for an age of 60 the join must be at tick 3300 or
    // later.
    EXPECT_GE(*joined_at, (age - 5) * 60);
    // About 30 hash ticks remain after the join; 20 are enough to show that Di really played on.
    EXPECT_GE(outputs.at("Di").hashes.size(), 20u);
    expect_equal_hashes(outputs, g.label);
    expect_equal_logs(outputs, "Ann", g.label);
}

// --- hostile traffic --------------------------------------------------------------------------

// The UDP ports the host's process has open in its namespace (it is the only process there).
std::vector<std::string> host_targets(GameLab& lab, const std::string& ns) {
    // The options ask for UDP sockets of every state, numeric and without a header, so each line
    // is a socket.
    Child ss(lab.dir, "ss", in_ns(ns, {"/usr/bin/ss", "-Huan"}), {}, Loopback::No);
    (void)ss.wait(20s);
    std::vector<std::string> targets;
    std::istringstream lines(ss.out());
    std::string state, recv, send, local;
    // Takes four columns here and the peer address in the body; all five must be consumed to stay
    // aligned with the next socket.
    while (lines >> state >> recv >> send >> local) {
        std::string peer;
        lines >> peer;
        // Searching from the right also handles IPv6 forms: "[::]:5000" gives 5000. Only the port
        // is taken from here; the target address is fixed.
        const std::string port = local.substr(local.rfind(':') + 1);
        targets.push_back("198.18.1.2:" + port);
    }
    return targets;
}

TEST(GameAcrossRouters, RandomTruncatedAndForgedTrafficAtTheHostChangesNothing) {
    NETLAB_SKIP_WITHOUT_LAB();
    GameLab lab({{Node::Public, 1}, {Node::Cone, 1}, {Node::Cone, 1}});
    ASSERT_NE(lab.relay_port, 0);
    constexpr int kSeconds = 45;
    Game g{"hostile",
           {"Ann", lab.lab.player_ns(1), {}},
           {{"Bo", lab.lab.player_ns(2), {}}, {"Cy", lab.lab.player_ns(3), {}}},
           kSeconds,
           true,
           {}};
    start(lab, g);
    // The host's sockets are listed only once it is playing.
    ASSERT_TRUE(g.children.at("Ann")->wait_for("playing as player 0", kStartLimit));
    const std::vector<std::string> targets = host_targets(lab, lab.lab.player_ns(1));
    ASSERT_FALSE(targets.empty());
    // "--players 3" makes the forged messages claim player numbers 0 to 2, the ones really in this
    // game.
    std::vector<std::string> argv = {VELTROCK_NETLAB_HOSTILE_PATH, "--code", lab.code_file("hostile"),
                                     "--seconds", "30", "--players", "3"};
    argv.insert(argv.end(), targets.begin(), targets.end());
    Child& hostile = lab.tool(lab.lab.core_ns(), "hostile", argv);
    // The traffic lasts 30 s of a 45 s game, so play also has to go on after it stops.
    EXPECT_EQ(hostile.wait(60s), 0) << hostile.err();
    const std::string sent = hostile.out();
    // Forged messages are sent only once the tool is connected, so without this the test could
    // pass on raw datagrams alone. The other outcome prints "(never connected)", which doesn't
    // contain this text.
    EXPECT_NE(sent.find("(connected)"), std::string::npos) << sent << hostile.err();
    std::printf("%s", sent.c_str());
    const auto outputs = finish(g);
    expect_every_hash_tick(outputs, kSeconds, g.label);
    expect_equal_hashes(outputs, g.label);
    expect_equal_logs(outputs, "Ann", g.label);
    // An event that forged traffic added to the log would push the count above three, even if all
    // peers agreed on it.
    EXPECT_EQ(outputs.at("Ann").events.size(), 3u);
}

}  // namespace
}  // namespace veltrock::testing
