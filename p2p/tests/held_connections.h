// An acceptor for tests under hostile traffic: completes every incoming handshake it can and keeps
// the connections open, so that a test can ask whether a given dialler got in.
#pragma once

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/strand.hpp>
#include <memory>
#include <mutex>
#include <vector>

#include "p2p/endpoint.h"

namespace veltrock::p2p::test {

// Connections whose handshake the acceptor completed, kept open.
struct Held {
    std::mutex mu;
    std::vector<Connection> conns;
    bool has(const PublicKey& peer) {
        std::lock_guard lock(mu);
        for (const auto& c : conns)
            if (c.peer_key() == peer) return true;
        return false;
    }
};

inline asio::awaitable<void> complete_one(Incoming incoming, std::shared_ptr<Held> held) {
    try {
        auto c = co_await incoming.complete();
        std::lock_guard lock(held->mu);
        held->conns.push_back(std::move(c));
    } catch (const Error&) {
    }
}

// Completes every incoming handshake it can, for as long as the endpoint accepts.
inline asio::awaitable<void> accept_all(Endpoint e, std::shared_ptr<Held> held) {
    auto ex = co_await asio::this_coro::executor;
    try {
        while (auto incoming = co_await e.accept())
            asio::co_spawn(asio::make_strand(ex), complete_one(std::move(*incoming), held),
                           asio::detached);
    } catch (const std::exception&) {
    }
}

}  // namespace veltrock::p2p::test
