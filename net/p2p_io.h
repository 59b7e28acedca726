// The peer-to-peer endpoint's streams and connections as the wire layer's stream halves.
#pragma once

#include <asio/error.hpp>
#include <system_error>

#include "net/stream.h"
#include "p2p/endpoint.h"

namespace veltrock::net {

class P2pSendStream : public SendStream {
  public:
    explicit P2pSendStream(p2p::Stream s) : stream_(std::move(s)) {}
    asio::awaitable<void> write_all(std::span<const std::uint8_t> bytes) override {
        co_await stream_.write_all(bytes);
    }
    // The adapter keeps ownership, so the reference is good only while the adapter lives.
    p2p::Stream& stream() { return stream_; }

  private:
    p2p::Stream stream_;
};

class P2pRecvStream : public RecvStream {
  public:
    explicit P2pRecvStream(p2p::Stream s) : stream_(std::move(s)) {}
    // Either fills `out` completely or throws, so a caller never sees a partial read as success. A
    // stream that ends early gives eof, and any other incomplete status gives connection_reset.
    asio::awaitable<void> read_exact(std::span<std::uint8_t> out) override {
        const p2p::ReadStatus status = co_await stream_.read_exact(out);
        if (status == p2p::ReadStatus::Complete) co_return;
        if (status == p2p::ReadStatus::Ended) throw std::system_error(asio::error::eof);
        throw std::system_error(asio::error::connection_reset);
    }

  private:
    p2p::Stream stream_;
};

class P2pDatagrams : public DatagramConnection {
  public:
    explicit P2pDatagrams(const p2p::Connection& c) : conn_(c) {}
    // Asked of the connection on each call rather than stored.
    std::optional<std::size_t> max_datagram_size() const override {
        return conn_.max_datagram_size();
    }

  private:
    // Held by reference: the connection must outlive this object, which suits a temporary made for
    // one encode_datagram call.
    const p2p::Connection& conn_;
};

}  // namespace veltrock::net
