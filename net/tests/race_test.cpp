// The network thread's teardown cancels a role wherever it waits; the role must tell that apart
// from a failure, so that it still says goodbye to its peers.
#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <exception>
#include <memory>
#include <stdexcept>
#include <vector>

#include "net/race.h"
#include "net/roles.h"

namespace veltrock::net::test {
namespace {

using namespace std::chrono_literals;

struct RoleEnd {
    bool teardown = false;
    bool said_goodbye = false;  // an operation after the cancellation still completed
    bool finished = false;
};

asio::awaitable<bool> fails() {
    throw std::runtime_error("a fault");
    co_return false;
}

asio::awaitable<bool> waits_forever() {
    co_await wait_forever();
    co_return false;
}

// A role in the shape of the host's and the guest's: it races its loops, and when the race is cut
// short by the teardown it still says goodbye.
asio::awaitable<void> role(std::shared_ptr<RoleEnd> end, bool with_failing_branch) {
    std::vector<asio::awaitable<bool>> loops;
    loops.push_back(waits_forever());
    if (with_failing_branch) loops.push_back(fails());
    std::exception_ptr ended;
    try {
        co_await first_of(std::make_shared<RaceFlag>(), std::move(loops));
    } catch (...) {
        ended = std::current_exception();
    }
    end->teardown = ended && is_teardown(ended);
    if (end->teardown) {
        co_await asio::this_coro::reset_cancellation_state();
        asio::steady_timer goodbye(co_await asio::this_coro::executor, 1ms);
        co_await goodbye.async_wait(asio::use_awaitable);
        end->said_goodbye = true;
    }
}

// Runs the role on a strand, cancels it (as the network thread does) once it waits, and runs the
// rest with a bound.
RoleEnd run_and_cancel(bool with_failing_branch) {
    asio::io_context io(1);
    auto strand = asio::make_strand(io);
    asio::cancellation_signal cancel;
    auto end = std::make_shared<RoleEnd>();
    asio::co_spawn(strand, role(end, with_failing_branch),
                   asio::bind_cancellation_slot(cancel.slot(),
                                                [end](std::exception_ptr) { end->finished = true; }));
    io.poll();
    asio::post(strand, [&cancel] { cancel.emit(asio::cancellation_type::terminal); });
    for (int i = 0; i < 500 && !end->finished; ++i) io.run_for(10ms);
    return *end;
}

TEST(RoleTeardown, ARoleCancelledWhileItRacesItsLoopsSeesTheTeardownAndStillSaysGoodbye) {
    const RoleEnd end = run_and_cancel(false);
    EXPECT_TRUE(end.finished);
    EXPECT_TRUE(end.teardown);
    EXPECT_TRUE(end.said_goodbye);
}

TEST(RoleTeardown, ALoopThatFailsIsNoTeardown) {
    const RoleEnd end = run_and_cancel(true);
    EXPECT_TRUE(end.finished);
    EXPECT_FALSE(end.teardown);
    EXPECT_FALSE(end.said_goodbye);
}

TEST(RoleTeardown, OnlyCancellationsAreTeardowns) {
    EXPECT_TRUE(is_teardown(std::make_exception_ptr(asio::system_error(asio::error::operation_aborted))));
    EXPECT_FALSE(is_teardown(std::make_exception_ptr(asio::system_error(asio::error::eof))));
    EXPECT_FALSE(is_teardown(std::make_exception_ptr(std::runtime_error("Channel cancelled"))));
}

}  // namespace
}  // namespace veltrock::net::test
