// Traffic that runs while a connection's direct path opens and closes: a 6 MiB stream and a
// datagram stream of sequence numbers, with checks that both arrive whole and in order.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "p2p/endpoint.h"
#include "p2p/tests/test_support.h"
#include "tests/hang_bound.h"

namespace veltrock::p2p::test {

constexpr std::size_t kPlayChunk = 64u << 10;
constexpr std::size_t kPlayChunks = 96;  // 6 MiB
constexpr auto kPlayChunkEvery = 50ms;
constexpr auto kPlayDatagramEvery = 20ms;

struct PlayState {
    std::atomic<int> phase{0};           // 0 relayed, 1 direct, 2 back on the relay
    std::atomic<bool> stop{false};
    std::atomic<std::uint32_t> sent{0};  // datagrams queued
    std::mutex mu;
    std::vector<std::uint32_t> received;  // datagram sequence numbers, in arrival order
    std::size_t chunks_allowed() const {
        static constexpr std::size_t limit[] = {40, 72, kPlayChunks};
        return limit[std::clamp(phase.load(), 0, 2)];
    }
};

inline std::vector<std::uint8_t> play_bytes() {
    std::vector<std::uint8_t> big(kPlayChunk * kPlayChunks);
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 131 + 7);
    return big;
}

inline asio::awaitable<void> play_sleep(std::chrono::milliseconds d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(asio::use_awaitable);
}

// Paced so the stream spans every phase; it ends only after the last phase has begun.
inline asio::awaitable<void> play_write(Stream s, std::shared_ptr<PlayState> st) {
    auto data = play_bytes();
    for (std::size_t i = 0; i < kPlayChunks;) {
        if (i < st->chunks_allowed()) {
            co_await s.write_all({data.data() + i * kPlayChunk, kPlayChunk});
            ++i;
        }
        co_await play_sleep(kPlayChunkEvery);
    }
    co_await s.finish();
}

inline asio::awaitable<std::vector<std::uint8_t>> play_read(Stream s) {
    std::vector<std::uint8_t> out(kPlayChunk * kPlayChunks);
    if (co_await s.read_exact(out) != ReadStatus::Complete) throw Error("stream cut short");
    co_return out;
}

inline asio::awaitable<void> play_send_datagrams(Connection c, std::shared_ptr<PlayState> st) {
    while (!st->stop) {
        std::uint32_t seq = st->sent.load();
        std::uint8_t buf[4];
        std::memcpy(buf, &seq, 4);
        if (c.send_datagram(buf)) ++st->sent;
        co_await play_sleep(kPlayDatagramEvery);
    }
}

// Ends when the connection does.
inline asio::awaitable<void> play_read_datagrams(Connection c, std::shared_ptr<PlayState> st) {
    for (;;) {
        std::vector<std::uint8_t> d;
        try {
            d = co_await c.read_datagram();
        } catch (const Error&) {
            co_return;
        }
        if (d.size() != 4) continue;
        std::uint32_t seq = 0;
        std::memcpy(&seq, d.data(), 4);
        std::lock_guard lock(st->mu);
        st->received.push_back(seq);
    }
}

inline bool wait_for(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
    return veltrock::testing::eventually(cond, limit, 10ms);
}

inline std::size_t received_count(PlayState& st) {
    std::lock_guard lock(st.mu);
    return st.received.size();
}

// Both connections start relayed with the direct path blocked. The path opens mid-stream: both
// move to it within 10 s; it closes again: both fall back within the idle limit; the traffic
// goes on throughout.
inline void play_through_path_changes(asio::io_context& io, Connection client, Connection server,
                                      const std::function<void(bool)>& block_direct) {
    ASSERT_TRUE(client.relayed());
    ASSERT_TRUE(server.relayed());
    auto st = std::make_shared<PlayState>();
    auto stream = run(io, client.open_bi());
    auto writer = spawn(io, play_write(stream, st));
    auto sender = spawn(io, play_send_datagrams(client, st));
    auto datagram_reader = spawn(io, play_read_datagrams(server, st));
    auto server_stream = run(io, server.accept_bi());
    auto reader = spawn(io, play_read(server_stream));

    EXPECT_TRUE(wait_for([&] { return received_count(*st) >= 25; }, 5s));
    block_direct(false);
    auto lifted = std::chrono::steady_clock::now();
    EXPECT_TRUE(wait_for([&] { return !client.relayed() && !server.relayed(); }, 10s))
        << "still relayed 10 s after the direct path opened";
    std::printf("moved to the direct path %.2f s after it opened\n",
                std::chrono::duration<double>(std::chrono::steady_clock::now() - lifted).count());
    st->phase = 1;
    std::size_t before_block = received_count(*st);
    EXPECT_TRUE(wait_for([&] { return received_count(*st) >= before_block + 50; }, 5s));

    block_direct(true);
    EXPECT_TRUE(wait_for([&] { return client.relayed() && server.relayed(); }, 7s))
        << "no fall-back to the relay within the idle limit";
    st->phase = 2;
    std::size_t after_fallback = received_count(*st);
    auto got = get(reader, 60s);
    get(writer, 10s);
    EXPECT_TRUE(got == play_bytes()) << "the stream did not arrive whole and in order";
    EXPECT_TRUE(wait_for([&] { return received_count(*st) >= after_fallback + 25; }, 5s))
        << "datagrams stopped after the fall-back";
    st->stop = true;
    // Nothing of the traffic may outlive the call: its tasks refer to both sides' run times.
    get(sender);
    client.close(0, "done");
    get(datagram_reader);

    std::lock_guard lock(st->mu);
    EXPECT_TRUE(std::is_sorted(st->received.begin(), st->received.end()) &&
                std::adjacent_find(st->received.begin(), st->received.end()) ==
                    st->received.end())
        << "datagrams out of order or repeated";
    // Leaving the relay loses nothing: the relay keeps carrying what is in flight.
    for (std::size_t i = 1; i < before_block && i < st->received.size(); ++i)
        EXPECT_EQ(st->received[i], st->received[i - 1] + 1) << "datagram lost before the block";
}

}  // namespace veltrock::p2p::test
