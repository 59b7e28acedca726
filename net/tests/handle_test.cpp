// The handle, its queues and the network thread, driven by stand-in roles.
#include <dirent.h>
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <latch>
#include <stdexcept>

#include "net/net.h"
#include "net/queue_wait.h"
#include "net/race.h"
#include "net/roles.h"
#include "net/tests/net_events.h"
#include "net/tests/thread_refusal.h"

namespace veltrock::net::test {
namespace {

// Tells the test how a stand-in role went; shared with the role.
struct Probe {
    std::atomic<int> started{0};
    std::atomic<bool> frame_gone{false};
    std::atomic<bool> saw_closing{false};
};

// Set when the role's frame is destroyed (it was abandoned or it returned).
struct FrameGuard {
    // A share of its own keeps the Probe alive until the destructor has written the flag, even
    // when the test is done with it.
    std::shared_ptr<Probe> probe;
    ~FrameGuard() {
        if (probe) probe->frame_gone = true;
    }
};

// Hands every command back as a Message from the peer it was sent to (255 for none), and a
// PeerConnected(1) for every unreliable one; waits for ever once the commands end.
asio::awaitable<void> echo_role(RoleIo io, std::shared_ptr<Probe> probe) {
    // A local lives in the coroutine's frame, so its destructor runs on a return and also when the
    // frame is destroyed while suspended.
    FrameGuard guard{probe};
    ++probe->started;
    io.events.send(NetEvent::HostCode{"code"});
    for (;;) {
        std::optional<NetCommand> cmd = co_await receive(io.commands);
        if (!cmd) break;
        if (cmd->msg.is<WireMsg::Closing>()) probe->saw_closing = true;
        // The marker goes out ahead of its Message, so a test that has seen the last Message has
        // the markers too.
        if (cmd->unreliable) io.events.send(NetEvent::PeerConnected{1});
        io.events.send(NetEvent::Message{std::move(cmd->msg), cmd->to.value_or(255)});
    }
    // Does not return, so that a return cannot be what sets frame_gone.
    co_await wait_forever();
}

asio::awaitable<void> failing_role(RoleIo io) {
    io.events.send(NetEvent::PeerConnected{7});
    throw std::runtime_error("outer text");
    // Not reached, but it makes this a coroutine: without it the throw would happen in the plain
    // call, before there is anything to await.
    co_return;
}

asio::awaitable<void> returning_role(RoleIo io) {
    io.events.send(NetEvent::PeerConnected{1});
    co_return;
}

asio::awaitable<void> odd_throw_role(RoleIo) {
    // An int is no std::exception and has no what(), so the text of the Failed event must come
    // from the network code.
    throw 42;
    co_return;
}

// A detached task whose failure escapes into the run time.
asio::awaitable<void> throw_later() {
    throw std::logic_error("task blew up");
    co_return;
}
asio::awaitable<void> crashing_task_role(RoleIo io) {
    // The handler rethrows on a pool thread and not in the role, which stays suspended, so no
    // await there sees the failure.
    asio::co_spawn(io.pool, throw_later(), [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
    });
    co_await wait_forever();
}

// Two handlers meet at a latch: only two threads running at once get both through.
asio::awaitable<void> parallel_role(RoleIo io) {
    // Latch and sender are held by the handlers themselves, as these may still run after the
    // role's frame is gone.
    auto meet = std::make_shared<std::latch>(2);
    auto events = io.events;
    for (int i = 0; i < 2; ++i) {
        asio::post(io.pool, [meet, events] {
            meet->count_down();
            // The wait is bounded at 5000 sleeps of 1 ms or more: on a single thread the first
            // handler would give up after about 5 s and report "alone", where a blocking wait
            // would hang.
            for (int n = 0; n < 5000 && !meet->try_wait(); ++n) std::this_thread::sleep_for(1ms);
            events.send(NetEvent::Failed{meet->try_wait() ? "both" : "alone"});
        });
    }
    co_await wait_forever();
}

std::vector<std::string> thread_names() {
    std::vector<std::string> names;
    if (DIR* dir = opendir("/proc/self/task")) {
        while (dirent* entry = readdir(dir)) {
            if (entry->d_name[0] == '.') continue;
            // Linux lists each thread as a directory whose comm file holds its name, cut to 15
            // characters, which "veltrock-net-io" just fills.
            std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
            std::string name;
            std::getline(comm, name);
            names.push_back(name);
        }
        closedir(dir);
    }
    return names;
}

NetHandle start_echo(std::shared_ptr<Probe> probe) {
    // The lambda is no coroutine itself: probe is copied into echo_role's frame, so the role does
    // not depend on the lambda living on.
    return start_net_role([probe](RoleIo io) { return echo_role(std::move(io), probe); });
}

TEST(NetHandle, DrainIsEmptyWhenNothingWaitsAndKeepsArrivalOrder) {
    auto probe = std::make_shared<Probe>();
    NetHandle h = start_echo(probe);
    EventLog log(h);
    ASSERT_TRUE(log.wait_for([](const NetEvent& e) { return e.is<NetEvent::HostCode>(); }));
    EXPECT_TRUE(h.drain().empty());

    for (std::uint64_t i = 0; i < 50; ++i) h.send(WireMsg::Ping{i});
    // Sent last, the Pong marks the end: once it is back, the 50 Pings before it must be too,
    // which makes 51 messages.
    h.send_to(4, WireMsg::Pong{99});
    ASSERT_TRUE(log.wait_for([](const NetEvent& e) {
        auto* m = e.get_if<NetEvent::Message>();
        return m && m->msg.is<WireMsg::Pong>();
    }));
    auto messages = log.all<NetEvent::Message>();
    ASSERT_EQ(messages.size(), 51u);
    for (std::uint64_t i = 0; i < 50; ++i) {
        EXPECT_EQ(messages[i].msg, WireMsg(WireMsg::Ping{i}));
        EXPECT_EQ(messages[i].from, 255);
    }
    EXPECT_EQ(messages[50].from, 4);
}

TEST(NetHandle, CommandCopiesWorkFromOtherThreadsAndMarkDatagrams) {
    auto probe = std::make_shared<Probe>();
    NetHandle h = start_echo(probe);
    EventLog log(h);
    CommandSender pump = h.commands();
    std::thread t([pump] {
        for (std::uint64_t tick = 0; tick < 20; ++tick) {
            NetHandle::send_unreliable(pump, WireMsg::InputBatch{0, tick, {}});
        }
    });
    t.join();
    ASSERT_TRUE(log.wait_for([](const NetEvent& e) {
        auto* m = e.get_if<NetEvent::Message>();
        auto* b = m ? m->msg.get_if<WireMsg::InputBatch>() : nullptr;
        return b && b->last_tick == 19;
    }));
    EXPECT_EQ(log.all<NetEvent::PeerConnected>().size(), 20u);
    auto messages = log.all<NetEvent::Message>();
    for (std::uint64_t i = 0; i < messages.size(); ++i) {
        // The unchecked get_if is valid as the commands sent here are InputBatches, one for each
        // tick from 0 to 19.
        EXPECT_EQ(messages[i].msg.get_if<WireMsg::InputBatch>()->last_tick, i);
    }
}

TEST(NetHandle, ReleaseQueuesClosingWaitsAndAbandonsTheRole) {
    auto probe = std::make_shared<Probe>();
    {
        NetHandle h = start_echo(probe);
        EventLog log(h);
        // The role must be running before the release, or nobody would take the Closing.
        ASSERT_TRUE(log.wait_for([](const NetEvent& e) { return e.is<NetEvent::HostCode>(); }));
        const auto start = std::chrono::steady_clock::now();
        h.release();
        EXPECT_GE(std::chrono::steady_clock::now() - start, 250ms);
        EXPECT_FALSE(h);
        EXPECT_TRUE(h.drain().empty());
        h.send(WireMsg::Ping{1});  // dropped, no effect
    }
    EXPECT_TRUE(probe->saw_closing);
    // The frame may be destroyed on another thread after release has returned, so the flag is
    // polled for about 10 s, 2000 times 5 ms.
    for (int i = 0; i < 2000 && !probe->frame_gone; ++i) std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(probe->frame_gone);
}

TEST(NetHandle, MovedHandleKeepsTheRoleAndTheOldOneReleasesNothing) {
    auto probe = std::make_shared<Probe>();
    NetHandle a = start_echo(probe);
    NetHandle b = std::move(a);
    const auto start = std::chrono::steady_clock::now();
    a.release();  // moved from: no wait, no Closing
    // A real release is held to at least 250 ms in the test above, so a limit of 200 ms tells the
    // two apart.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 200ms);
    EventLog log(b);
    b.send(WireMsg::Ping{5});
    EXPECT_TRUE(log.wait_for([](const NetEvent& e) { return e.is<NetEvent::Message>(); }));
    // A Closing from the old handle would have been queued ahead of the Ping, so the echoed Ping
    // shows that none came.
    EXPECT_FALSE(probe->saw_closing);
}

TEST(NetHandle, FailingRoleGivesOneFailedWithItsTextThenSilence) {
    NetHandle h = start_net_role(failing_role);
    EventLog log(h);
    ASSERT_TRUE(log.wait_for([](const NetEvent& e) { return e.is<NetEvent::Failed>(); }));
    log.settle(300ms);
    auto failed = log.all<NetEvent::Failed>();
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].text, "outer text");
    EXPECT_EQ(log.all<NetEvent::PeerConnected>().size(), 1u);
    h.send(WireMsg::Ping{1});
    h.mute(3);
    log.settle(100ms);
    // PeerConnected and Failed make the two: neither the Ping nor the mute sent to the ended role
    // adds an event.
    EXPECT_EQ(log.events.size(), 2u);
}

TEST(NetHandle, RoleThatReturnsEndsQuietly) {
    NetHandle h = start_net_role(returning_role);
    EventLog log(h);
    ASSERT_TRUE(log.wait_for([](const NetEvent& e) { return e.is<NetEvent::PeerConnected>(); }));
    log.settle(300ms);
    EXPECT_TRUE(log.all<NetEvent::Failed>().empty());
}

TEST(NetHandle, UnexplainedEndsStillReachTheGameAsOneFailed) {
    for (Role role : {Role(odd_throw_role), Role(crashing_task_role)}) {
        NetHandle h = start_net_role(role);
        EventLog log(h);
        ASSERT_TRUE(log.wait_for([](const NetEvent& e) { return e.is<NetEvent::Failed>(); }));
        log.settle(200ms);
        auto failed = log.all<NetEvent::Failed>();
        ASSERT_EQ(failed.size(), 1u);
        EXPECT_FALSE(failed[0].text.empty());
    }
}

TEST(NetHandle, RunsOnANamedThreadWithTwoWorkers) {
    NetHandle h = start_net_role(parallel_role);
    EventLog log(h);
    ASSERT_TRUE(log.wait_for([](const NetEvent& e) { return e.is<NetEvent::Failed>(); }));
    ASSERT_TRUE(log.wait_for([](const NetEvent& e) { return e.is<NetEvent::Failed>(); }));
    for (const auto& f : log.all<NetEvent::Failed>()) EXPECT_EQ(f.text, "both");
    auto names = thread_names();
    EXPECT_EQ(std::count(names.begin(), names.end(), "veltrock-net"), 1);
    EXPECT_EQ(std::count(names.begin(), names.end(), "veltrock-net-io"), 2);
}

// An address-space cap cannot be set below what the sanitizers reserve.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kUnderSanitizer = true;
#else
constexpr bool kUnderSanitizer = false;
#endif

// A network thread that cannot start is a failure for the game to show, not the program's end.
// In a child process, as the cap on new threads stays with the process.
TEST(NetHandleDeathTest, ANetworkThreadThatCannotStartReachesTheGameAsOneFailed) {
    if (kUnderSanitizer) GTEST_SKIP() << "the sanitizers' shadow memory is past any cap";
    // This style runs the test program anew for the child instead of only forking, so threads left
    // by earlier tests are not a concern there.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Code 3 means that the cap could not be set, and 2 that drain did not give exactly one
    // Failed. drain is called once with no wait, so the event must be queued by the time
    // start_net_role returns. _Exit skips destructors, the handle's among them.
    EXPECT_EXIT(
        {
            if (!net::testing::refuse_new_threads()) std::_Exit(3);
            NetHandle net = start_net_role([](RoleIo) -> asio::awaitable<void> { co_return; });
            const std::vector<NetEvent> events = net.drain();
            const NetEvent::Failed* failed =
                events.size() == 1 ? events[0].get_if<NetEvent::Failed>() : nullptr;
            if (!failed) std::_Exit(2);
            std::fprintf(stderr, "Failed: %s\n", failed->text.c_str());
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "Failed: spawn network thread: ");
}

TEST(NetHandle, TrimsTheFriendCodeOfUnicodeSpace) {
    EXPECT_EQ(trim_code(" \t abc\r\n"), "abc");
    // These spaces take two or three bytes each in UTF-8, so a trim by single ASCII bytes would
    // miss them; the blank inside stays.
    EXPECT_EQ(trim_code("\u00a0\u3000abc def\u2028"), "abc def");
    EXPECT_EQ(trim_code(" \n "), "");
}

TEST(PeerRules, MutedPeersAndForeignPlayersAreNotAdmitted) {
    PeerRules rules;
    rules.players[2] = 1;
    // The player is the second value in Input and StateHash but the first in InputBatch:
    // forged_batch speaks for player 0, while peer 2 is bound to player 1.
    const WireMsg own_input = WireMsg::Input{10, 1, {}};
    const WireMsg forged_input = WireMsg::Input{10, 3, {}};
    const WireMsg own_hash = WireMsg::StateHash{60, 1, 5};
    const WireMsg forged_batch = WireMsg::InputBatch{0, 10, {}};
    const WireMsg ping = WireMsg::Ping{1};
    EXPECT_TRUE(rules.admits(2, own_input));
    EXPECT_TRUE(rules.admits(2, own_hash));
    EXPECT_FALSE(rules.admits(2, forged_input));
    EXPECT_FALSE(rules.admits(2, forged_batch));
    EXPECT_TRUE(rules.admits(2, ping));
    // A peer bound to no player speaks for nobody.
    EXPECT_FALSE(rules.admits(5, own_input));
    EXPECT_TRUE(rules.admits(5, ping));
    rules.muted.insert(2);
    // Muting outweighs the binding to a player: it stops even a Ping, which names no player.
    EXPECT_FALSE(rules.admits(2, ping));
    EXPECT_FALSE(rules.admits(2, own_input));
}

struct PeerIdCase {
    PeerId counter;
    std::vector<PeerId> in_use;
    PeerId expect_id;
    PeerId expect_next;
};

TEST(PeerIds, CounterSkipsZeroAndIdsInUse) {
    // Traced for {254, {254, 255, 1, 2}, 3, 4}: 254 and 255 are in use, 0 is skipped, 1 and 2 are
    // in use, so 3 is returned and the counter is left at 4. After 255 is handed out the counter
    // goes to 1, not 0.
    const std::vector<PeerIdCase> cases = {
        {1, {}, 1, 2},      {1, {1, 2, 3}, 4, 5},          {4, {2, 3}, 4, 5}, {255, {}, 255, 1},
        {255, {255}, 1, 2}, {254, {254, 255, 1, 2}, 3, 4}, {0, {}, 1, 2},
    };
    for (const auto& c : cases) {
        PeerId counter = c.counter;
        const PeerId id = take_peer_id(counter, [&](PeerId p) {
            return std::find(c.in_use.begin(), c.in_use.end(), p) != c.in_use.end();
        });
        EXPECT_EQ(id, c.expect_id) << "counter " << int(c.counter);
        EXPECT_EQ(counter, c.expect_next) << "counter " << int(c.counter);
    }
}

}  // namespace
}  // namespace veltrock::net::test
