// In-memory stream halves for frame tests.
#pragma once

#include <algorithm>
#include <asio/error.hpp>
#include <cstring>
#include <system_error>
#include <vector>

#include "net/stream.h"
#include "net/wire.h"

namespace veltrock::net::test {

// Serves a fixed byte string; reading past its end fails like a stream that ended.
class MemoryRecvStream : public RecvStream {
  public:
    explicit MemoryRecvStream(Bytes bytes) : bytes_(std::move(bytes)) {}

    asio::awaitable<void> read_exact(std::span<std::uint8_t> out) override {
        if (out.size() > bytes_.size() - pos_) {
            pos_ = bytes_.size();
            throw std::system_error(asio::error::eof);
        }
        std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(pos_), out.size(), out.begin());
        pos_ += out.size();
        co_return;
    }

    std::size_t consumed() const { return pos_; }

  private:
    Bytes bytes_;
    std::size_t pos_ = 0;
};

// Collects everything written; optionally fails every write.
class MemorySendStream : public SendStream {
  public:
    asio::awaitable<void> write_all(std::span<const std::uint8_t> bytes) override {
        if (fail_) throw std::system_error(asio::error::connection_reset);
        written.insert(written.end(), bytes.begin(), bytes.end());
        ++writes;
        co_return;
    }

    void fail_writes() { fail_ = true; }

    Bytes written;
    int writes = 0;

  private:
    bool fail_ = false;
};

}  // namespace veltrock::net::test
