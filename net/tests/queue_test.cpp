// The queues between the game and the network: unbounded, ordered, and closing seen both ways.
#include "net/queue.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "net/queue_wait.h"
#include "net/race.h"
#include "net/tests/run_awaitable.h"

namespace veltrock::net::test {
namespace {

using namespace std::chrono_literals;

TEST(Queue, SenderSeesTheReceiverGo) {
    auto [tx, rx] = make_queue<int>();
    EXPECT_TRUE(tx.send(1));
    EXPECT_FALSE(tx.closed());
    { auto gone = std::move(rx); }
    EXPECT_TRUE(tx.closed());
    EXPECT_FALSE(tx.send(2));
}

TEST(Queue, ReceiverGetsEverythingBeforeItSeesTheSendersGone) {
    auto [tx, rx] = make_queue<int>();
    auto copy = tx;
    for (int i = 0; i < 1000; ++i) tx.send(i);
    { auto gone = std::move(tx); }
    EXPECT_FALSE(rx.closed());  // a copy is still there
    copy.send(1000);
    { auto gone = std::move(copy); }
    EXPECT_FALSE(rx.closed());  // items still waiting
    std::vector<int> got;
    run([](Receiver<int>& r, std::vector<int>& out) -> asio::awaitable<void> {
        while (std::optional<int> v = co_await receive(r)) out.push_back(*v);
    }(rx, got));
    ASSERT_EQ(got.size(), 1001u);
    for (int i = 0; i <= 1000; ++i) EXPECT_EQ(got[i], i);
    EXPECT_TRUE(rx.closed());
}

asio::awaitable<std::optional<int>> take(Receiver<int>& rx) {
    co_return co_await receive(rx);
}

asio::awaitable<void> wait_then_take(Receiver<int>& rx, Timed<std::optional<int>>& first,
                                     std::promise<void>& first_over, std::optional<int>& second) {
    first = co_await within(50ms, take(rx));
    first_over.set_value();
    second = co_await receive(rx);
}

TEST(Queue, WaitingReceiverWakesForAnotherThreadAndACancelledWaitTakesNothing) {
    auto [tx, rx] = make_queue<int>();
    std::promise<void> first_over;
    // The item comes only once the first wait has given up, however slow the machine.
    std::thread sender([tx = std::move(tx), over = first_over.get_future()] {
        if (over.wait_for(30s) == std::future_status::ready) tx.send(7);
    });
    Timed<std::optional<int>> first;
    std::optional<int> second;
    run(wait_then_take(rx, first, first_over, second));
    sender.join();
    EXPECT_TRUE(first.timed_out());
    EXPECT_EQ(second, 7);
}

// A receiver outlives the run time it first waited on and waits again on another one.
TEST(Queue, ReceiverWaitsOnOneRunTimeAfterAnother) {
    auto [tx, rx] = make_queue<int>();
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        std::thread sender([&tx = tx, round] {
            std::this_thread::sleep_for(50ms);
            tx.send(round);
        });
        EXPECT_EQ(run(take(rx)), round);
        sender.join();
    }
    { auto gone = std::move(tx); }
    EXPECT_EQ(run(take(rx)), std::nullopt);
}

TEST(Queue, DrainTakesAllInOrderWithoutWaiting) {
    auto [tx, rx] = make_queue<int>();
    EXPECT_TRUE(rx.drain().empty());
    tx.send(1);
    tx.send(2);
    EXPECT_EQ(rx.drain(), (std::vector<int>{1, 2}));
    EXPECT_TRUE(rx.drain().empty());
    EXPECT_FALSE(rx.try_recv().has_value());
}

}  // namespace
}  // namespace veltrock::net::test
