// Both directions of a connection keep flowing over a lossy path: small frames on a stream and
// datagrams, both ways, at the game's 60 Hz.
#include <gtest/gtest.h>

#include <algorithm>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <cstdlib>
#include <future>
#include <mutex>
#include <vector>

#include "p2p/endpoint.h"
#include "p2p/tests/test_support.h"

namespace veltrock::p2p::test {
namespace {

constexpr auto kTick = 16ms;
constexpr std::size_t kFrame = 40;

using SteadyClock = std::chrono::steady_clock;

// Builds a fresh TestSwitches on each call, so that the loss of one endpoint can be set apart from
// the other's. The guest passes an empty ALPN list and the host the one it accepts. The relay list
// is set but empty, so the game has to run over the loopback path.
EndpointConfig lossy_config(std::vector<std::string> alpns) {
    EndpointConfig c;
    c.alpns = std::move(alpns);
    c.relays = std::vector<RelayAddress>{};
    c.loopback_only = true;
    c.lan_port_base = test_lan_base();
    c.test = std::make_shared<TestSwitches>();
    return c;
}

// The longest time between two arrivals of one kind, from the start to the last look.
class Gaps {
  public:
    // Counting from the start, not from the first arrival, makes a flow that stays silent show the
    // whole run as its gap.
    explicit Gaps(SteadyClock::time_point start) : last_(start) {}
    // The time is read under the lock, so two calls at once can't record their arrivals out of
    // order.
    void arrived() {
        std::lock_guard lock(mu_);
        note(SteadyClock::now());
        ++count_;
    }
    // Closes the gap still open at `end`, so a flow that died midway is noticed. With the start at
    // 0 s, arrivals at 1 s and 1.5 s and `end` at 5 s, the gaps are 1, 0.5 and 3.5 s and the
    // result is 3.5 s. An arrival that slips in after `end` gives a negative difference, which
    // std::max ignores.
    SteadyClock::duration longest_until(SteadyClock::time_point end) {
        std::lock_guard lock(mu_);
        note(end);
        return longest_;
    }
    int count() {
        std::lock_guard lock(mu_);
        return count_;
    }

  private:
    // The caller must hold mu_, which isn't recursive.
    void note(SteadyClock::time_point t) {
        longest_ = std::max(longest_, t - last_);
        last_ = t;
    }
    std::mutex mu_;
    SteadyClock::time_point last_;
    // The braces matter: a duration left without an initialiser holds no defined value.
    SteadyClock::duration longest_{};
    int count_ = 0;
};

struct Direction {
    explicit Direction(SteadyClock::time_point start) : frames(start), datagrams(start) {}
    Gaps frames;
    Gaps datagrams;
};

// A length prefix and a payload as two writes, then a datagram, every tick until `end`.
asio::awaitable<void> send_ticks(Connection conn, Stream stream, SteadyClock::time_point end,
                                 int per_tick) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    std::vector<std::uint8_t> prefix(4, 0);
    // The length, 40, fits in the first byte and the other three stay 0. The reader counts frames
    // by their fixed size and doesn't look at the prefix.
    prefix[0] = kFrame;
    std::vector<std::uint8_t> payload(kFrame, 0x5a);
    std::vector<std::uint8_t> datagram(60, 0xa5);
    // The end is checked between ticks, so a write held up by loss can run past it; the caller's
    // limit leaves room for that.
    while (SteadyClock::now() < end) {
        for (int i = 0; i < per_tick; ++i) {
            co_await stream.write_all(prefix);
            co_await stream.write_all(payload);
            conn.send_datagram(datagram);
        }
        // Counted from after the sends, so a slow tick delays the following ones and isn't made up
        // for by a burst.
        timer.expires_after(kTick);
        co_await timer.async_wait(asio::use_awaitable);
    }
}

asio::awaitable<void> read_frames(Stream stream, std::shared_ptr<Direction> d) {
    // A stream keeps no write boundaries, so the two writes are read back as one block of 4 + 40 =
    // 44 bytes. A frame counts once its last byte is there.
    std::vector<std::uint8_t> frame(4 + kFrame);
    while (co_await stream.read_exact(frame) == ReadStatus::Complete) d->frames.arrived();
}

asio::awaitable<void> read_datagrams(Connection conn, std::shared_ptr<Direction> d) {
    try {
        // The loop has no exit of its own: the Error thrown once the connection closes ends it,
        // and catching that lets the reader's future finish normally.
        for (;;) {
            co_await conn.read_datagram();
            d->datagrams.arrived();
        }
    } catch (const Error&) {
        // closed at the end
    }
}

// Takes the connection by value, so the coroutine's frame holds it while it waits.
asio::awaitable<Stream> accept_stream(Connection c) {
    co_return co_await c.accept_bi();
}

// Drops one packet in about `one_in` both ways for `duration`; the host sends `host_per_tick`
// frames and datagrams a tick (it relays every player's), the guest one.
void run_lossy_game(std::uint32_t one_in, std::chrono::seconds duration, int host_per_tick) {
    IoPool pool;
    auto hc = lossy_config({kAlpn});
    auto gc = lossy_config({});
    // Taken before the configs are moved into bind, since the moved-from ones can't be relied on
    // to hold the switches. Loss is turned on and off through these pointers while the endpoints
    // run.
    auto host_switches = hc.test;
    auto guest_switches = gc.test;
    auto host = run(pool.io, Endpoint::bind(std::move(hc)));
    auto guest = run(pool.io, Endpoint::bind(std::move(gc)));
    // Accepting has to be under way before the connect, because run blocks this thread until the
    // connect is done.
    auto accepted = spawn(pool.io, accept_one(host));
    auto guest_conn = run(pool.io, guest.connect(host.public_key(), kAlpn, {}));
    auto host_conn = get(accepted);
    auto guest_stream = run(pool.io, guest_conn.open_bi());
    // Opening a QUIC stream sends nothing by itself; this byte is what lets the host's accept see
    // it. The host reads the byte off below, so that the 44-byte frames start on a clean boundary.
    run(pool.io, guest_stream.write_all(std::vector<std::uint8_t>{0}));
    auto host_stream = run(pool.io, accept_stream(host_conn));
    std::vector<std::uint8_t> first(1);
    ASSERT_EQ(run(pool.io, host_stream.read_exact(first)), ReadStatus::Complete);

    // Loss starts after the set-up, so what is measured is the flow and not the handshake.
    host_switches->drop_one_in = one_in;
    guest_switches->drop_one_in = one_in;
    const auto start = SteadyClock::now();
    const auto end = start + duration;
    auto to_guest = std::make_shared<Direction>(start);
    auto to_host = std::make_shared<Direction>(start);
    std::vector<std::future<void>> readers;
    // The guest's end of the stream carries what the host sends, so its arrivals belong to
    // to_guest. The readers start ahead of the senders.
    readers.push_back(spawn(pool.io, read_frames(guest_stream, to_guest)));
    readers.push_back(spawn(pool.io, read_frames(host_stream, to_host)));
    readers.push_back(spawn(pool.io, read_datagrams(guest_conn, to_guest)));
    readers.push_back(spawn(pool.io, read_datagrams(host_conn, to_host)));
    auto host_sends = spawn(pool.io, send_ticks(host_conn, host_stream, end, host_per_tick));
    auto guest_sends = spawn(pool.io, send_ticks(guest_conn, guest_stream, end, 1));
    // For the 20 s run this gives the senders 40 s.
    const auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(duration) + 20s;
    get(host_sends, limit);
    get(guest_sends, limit);
    // Taken once both senders are done, not at `end`: a sender that finishes well before the other
    // has that wait added to its flow's last gap.
    const auto stop = SteadyClock::now();

    const struct {
        const char* name;
        Gaps& gaps;
    } flows[] = {{"frames to the guest", to_guest->frames},
                 {"datagrams to the guest", to_guest->datagrams},
                 {"frames to the host", to_host->frames},
                 {"datagrams to the host", to_host->datagrams}};
    for (const auto& f : flows) {
        const auto longest =
            std::chrono::duration_cast<std::chrono::milliseconds>(f.gaps.longest_until(stop));
        EXPECT_LT(longest, 3s) << f.name << ": nothing arrived for " << longest.count() << " ms ("
                               << f.gaps.count() << " arrivals)";
    }
    // Loss goes off before the closes, so that they aren't dropped. The readers end through the
    // closes, so waiting for them has to come last.
    host_switches->drop_one_in = 0;
    guest_switches->drop_one_in = 0;
    guest_conn.close(0, "done");
    host_conn.close(0, "done");
    for (auto& r : readers) get(r, 15s);
    run(pool.io, guest.close());
    run(pool.io, host.close());
}

TEST(LossyPath, BothDirectionsKeepFlowingAtThreePercentLoss) {
    // One in 33 is about 3 %. At 16 ms a tick, 20 s hold at most 1250 ticks, so the host sends up
    // to 8750 frames and as many datagrams.
    run_lossy_game(33, 20s, 7);
}

// By hand: VELTROCK_LOSSY_SOAK_SECONDS=1800 (VELTROCK_LOSSY_SOAK_ONE_IN: loss, default 50).
TEST(LossyPath, LongSoak) {
    const char* seconds = std::getenv("VELTROCK_LOSSY_SOAK_SECONDS");
    if (!seconds) GTEST_SKIP() << "set VELTROCK_LOSSY_SOAK_SECONDS to run";
    const char* one_in = std::getenv("VELTROCK_LOSSY_SOAK_ONE_IN");
    // The default of one in 50 is 2 % loss.
    run_lossy_game(one_in ? static_cast<std::uint32_t>(std::atoi(one_in)) : 50,
                   std::chrono::seconds(std::atoi(seconds)), 7);
}

}  // namespace
}  // namespace veltrock::p2p::test
