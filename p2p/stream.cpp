// Streams and datagrams of a connection: the strand side and the public handles.
#include <asio/experimental/as_tuple.hpp>

#include "p2p/endpoint_impl.h"
#include "p2p/tuning.h"

namespace veltrock::p2p {

namespace detail {

using asio::experimental::as_tuple;

// The map and the public handle share the state, so a Stream can still read its buffered bytes
// after on_stream_close() has erased the map entry.
std::shared_ptr<StreamState> ConnImpl::make_stream(std::int64_t id) {
    auto s = std::make_shared<StreamState>(id, strand, stream_window());
    streams_[id] = s;
    return s;
}

int ConnImpl::on_stream_open(std::int64_t id) {
    // Streams opened here are already registered by open_stream(), and unidirectional ones get no
    // state, so later callbacks for them find nothing in streams_ and return 0.
    if (ngtcp2_conn_is_local_stream(conn_, id) || !ngtcp2_is_bidi_stream(id)) return 0;
    auto s = make_stream(id);
    if (!streams_in.try_send(std::error_code{}, s)) {
        // Nobody takes streams this fast; refuse the stream rather than buffer without bound.
        streams_.erase(id);
        ngtcp2_conn_shutdown_stream(conn_, id, 0);
    }
    return 0;
}

int ConnImpl::on_stream_data(std::uint32_t flags, std::int64_t id, const std::uint8_t* data,
                             std::size_t len) {
    auto it = streams_.find(id);
    if (it == streams_.end()) return 0;
    StreamState& s = *it->second;
    {
        // read_exact() runs on its caller's executor, not on the strand, so the receive buffer and
        // the fin and reset flags are shared under this mutex.
        std::lock_guard lock(s.mu);
        s.rbuf.insert(s.rbuf.end(), data, data + len);
        if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) s.fin = true;
    }
    s.wake();
    return 0;
}

int ConnImpl::on_stream_reset(std::int64_t id) {
    auto it = streams_.find(id);
    if (it == streams_.end()) return 0;
    {
        std::lock_guard lock(it->second->mu);
        // Bytes already buffered stay readable: read_exact() looks at reset only when it has too
        // few bytes.
        it->second->reset = true;
    }
    it->second->wake();
    return 0;
}

int ConnImpl::on_stop_sending(std::int64_t id) {
    auto it = streams_.find(id);
    if (it == streams_.end()) return 0;
    // Only the sending half ends; reading goes on. The notify lets a writer held in
    // wait_send_space() see the flag and fail if it still has unacknowledged bytes.
    it->second->write_closed = true;
    signal.notify();
    return 0;
}

int ConnImpl::on_stream_close(std::uint32_t, std::int64_t id, std::uint64_t) {
    auto it = streams_.find(id);
    if (it == streams_.end()) return 0;
    auto s = it->second;
    {
        std::lock_guard lock(s->mu);
        // A stream that closes after its fin must still read as Ended; without a fin the data is
        // incomplete, so the reader gets Reset.
        if (!s->fin) s->reset = true;
    }
    s->write_closed = true;
    s->wake();
    streams_.erase(it);
    signal.notify();
    return 0;
}

int ConnImpl::on_acked(std::int64_t id, std::uint64_t offset, std::uint64_t len) {
    auto it = streams_.find(id);
    if (it == streams_.end()) return 0;
    StreamState& s = *it->second;
    s.acked = std::max(s.acked, offset + len);
    // ngtcp2 may need the bytes again for retransmission, so a chunk is freed only once it is
    // acknowledged whole. With chunks of 100 and 50 bytes from base 0, an ack up to 120 frees the
    // first, moves the base to 100 and keeps the second, which ends at 150.
    while (!s.chunks.empty() && s.chunks_base + s.chunks.front().size() <= s.acked) {
        s.chunks_base += s.chunks.front().size();
        s.chunks.pop_front();
    }
    signal.notify();
    return 0;
}

void ConnImpl::on_extend_stream(std::int64_t id) {
    auto it = streams_.find(id);
    if (it != streams_.end()) it->second->blocked = false;
}

int ConnImpl::on_datagram(const std::uint8_t* data, std::size_t len) {
    // A full queue drops the newest datagram: they are unreliable anyway.
    datagrams_in.try_send(std::error_code{}, std::vector<std::uint8_t>(data, data + len));
    return 0;
}

asio::awaitable<void> ConnImpl::wait_established(Clock::time_point deadline) {
    while (!established_ && !dead_) {
        // Checked before each wait, so a deadline already past fails at once. The attempt is
        // closed before throwing, so that it doesn't live on without a caller.
        if (Clock::now() >= deadline) {
            close_local(NGTCP2_CONNECTION_REFUSED, "timed out", CloseKind::Transport);
            throw Error("couldn't connect to the peer in time");
        }
        co_await signal.wait_until(deadline);
    }
    // Tested after the loop because a connection can be both established and dead by the time this
    // coroutine resumes; dead wins.
    if (dead_) throw Error(failure_text());
}

asio::awaitable<std::shared_ptr<StreamState>> ConnImpl::open_stream() {
    for (;;) {
        if (dead_) throw Error(failure_text());
        std::int64_t id = -1;
        int rv = ngtcp2_conn_open_bidi_stream(conn_, &id, nullptr);
        if (rv == 0) co_return make_stream(id);
        // Being out of stream ids is temporary, so only this error waits for a signal and tries
        // again; the others are thrown.
        if (rv != NGTCP2_ERR_STREAM_ID_BLOCKED)
            throw Error(std::string("couldn't open a stream: ") + ngtcp2_strerror(rv));
        co_await signal.wait();
    }
}

// Data counts as owed until it is acknowledged, but a fin only until it is sent. Streams whose
// write side is closed are skipped, as waiting for their acks could hold up the caller for
// nothing.
bool ConnImpl::owes_peer() const {
    for (const auto& [id, s] : streams_) {
        if (s->write_closed) continue;
        if (s->acked < s->written || (s->fin_requested && !s->fin_sent)) return true;
    }
    return false;
}

// Returns normally when the deadline passes or the connection dies, so returning is no proof of
// delivery.
asio::awaitable<void> ConnImpl::wait_delivered(Clock::time_point deadline) {
    while (!dead_ && owes_peer() && Clock::now() < deadline) co_await signal.wait_until(deadline);
}

// Queues the whole buffer whatever its size; the limit on unacknowledged bytes is applied
// afterwards, in wait_send_space().
void ConnImpl::stream_write(StreamState& s, std::vector<std::uint8_t> bytes) {
    if (dead_) throw Error(failure_text());
    if (s.write_closed || s.fin_requested) throw Error("the stream is closed for writing");
    if (bytes.empty()) return;
    s.written += bytes.size();
    s.chunks.push_back(std::move(bytes));
    // Posted: whatever else is handed over before the strand's next turn leaves in the same
    // packets.
    post_flush();
}

asio::awaitable<void> ConnImpl::wait_send_space(StreamState& s) {
    while (!dead_ && !s.write_closed && s.written - s.acked > kSendHighWater)
        co_await signal.wait();
    if (dead_) throw Error(failure_text());
    // A closed write side is an error only if bytes were lost: on_stream_close() also sets
    // write_closed after everything has been acknowledged, and that write succeeded.
    if (s.write_closed && s.acked < s.written) throw Error("the peer stopped the stream");
}

void ConnImpl::stream_finish(StreamState& s) {
    if (dead_) throw Error(failure_text());
    if (s.write_closed) throw Error("the stream is closed for writing");
    s.fin_requested = true;
    post_flush();
}

// Received bytes count against both the stream's limit and the connection's, so both are raised by
// the same amount; raising the stream's alone would let the connection's run out and stall all
// streams.
void ConnImpl::stream_credit(std::int64_t id, std::uint64_t delta) {
    if (dead_) return;
    ngtcp2_conn_extend_max_stream_offset(conn_, id, delta);
    ngtcp2_conn_extend_max_offset(conn_, delta);
    flush();
}

ConnOwner::~ConnOwner() {
    // Copied first, because the lambda's capture empties conn and the order in which post's
    // arguments are evaluated is unspecified. Connection, Stream and Incoming share this owner, so
    // the close is posted only when the last of them is gone.
    auto strand = conn->strand;
    asio::post(strand, [c = std::move(conn)] {
        if (!c->dead()) c->close_local(0, "", detail::CloseKind::Application);
    });
}

// Takes its arguments by value so that the coroutine frame keeps connection, state and bytes alive
// while it is suspended on the strand.
asio::awaitable<void> write_on_strand(std::shared_ptr<ConnImpl> c, std::shared_ptr<StreamState> s,
                                      std::vector<std::uint8_t> bytes) {
    c->stream_write(*s, std::move(bytes));
    co_await c->wait_send_space(*s);
    if (const std::uint32_t ms = c->test ? c->test->write_done_delay_ms.load() : 0) {
        asio::steady_timer pause(c->strand, std::chrono::milliseconds(ms));
        co_await pause.async_wait(asio::use_awaitable);
    }
}

asio::awaitable<void> finish_on_strand(std::shared_ptr<ConnImpl> c,
                                       std::shared_ptr<StreamState> s) {
    c->stream_finish(*s);
    co_return;
}

asio::awaitable<CloseInfo> wait_closed(std::shared_ptr<ConnImpl> c) {
    while (!c->dead()) co_await c->signal.wait();
    co_return c->close_info_copy();
}

asio::awaitable<std::shared_ptr<StreamState>> open_on_strand(std::shared_ptr<ConnImpl> c) {
    co_return co_await c->open_stream();
}

asio::awaitable<void> wait_handshake(std::shared_ptr<ConnImpl> c) {
    co_await c->wait_established(Clock::time_point::max());
}

// Cancellation of the caller's wait keeps its error code, so it can be told apart from a failed
// connection, which is reported as an Error with the given text.
[[noreturn]] void rethrow_wait_error(std::error_code ec, const std::string& text) {
    if (ec == asio::error::operation_aborted) throw asio::system_error(ec);
    throw Error(text);
}

}  // namespace detail

using detail::as_tuple;

Stream::Stream(std::shared_ptr<detail::ConnOwner> conn, std::shared_ptr<detail::StreamState> state)
    : conn_(std::move(conn)), state_(std::move(state)) {}

std::int64_t Stream::id() const {
    return state_->id;
}

asio::awaitable<void> Stream::write_all(std::span<const std::uint8_t> bytes) {
    // The queued chunk must own its bytes: write_all() can return while up to kSendHighWater of
    // them are still unacknowledged, and the caller may then reuse its buffer.
    std::vector<std::uint8_t> copy(bytes.begin(), bytes.end());
    auto c = conn_->conn;
    co_await detail::on_strand(c->strand, detail::write_on_strand(c, state_, std::move(copy)));
}

asio::awaitable<void> Stream::finish() {
    auto c = conn_->conn;
    co_await detail::on_strand(c->strand, detail::finish_on_strand(c, state_));
}

// Delivers all n bytes or none. Buffered data is tried before fin and reset, so what arrived ahead
// of the end is still read; if fewer than n bytes remain, the result is Ended or Reset and they
// stay in the buffer.
asio::awaitable<ReadStatus> Stream::read_exact(std::span<std::uint8_t> out) {
    detail::StreamState& s = *state_;
    const std::size_t n = out.size();
    for (;;) {
        std::uint64_t credit = 0;
        std::optional<ReadStatus> status;
        {
            std::lock_guard lock(s.mu);
            std::size_t available = s.rbuf.size() - s.rhead;
            if (available >= n) {
                std::copy_n(s.rbuf.begin() + static_cast<std::ptrdiff_t>(s.rhead), n, out.begin());
                s.rhead += n;
                // Erasing only once half the buffer is consumed keeps the cost of moving bytes in
                // proportion to the bytes read. With 100 buffered and rhead at 60, the 60 are
                // dropped and the other 40 move to the front.
                if (s.rhead * 2 >= s.rbuf.size()) {
                    s.rbuf.erase(s.rbuf.begin(),
                                 s.rbuf.begin() + static_cast<std::ptrdiff_t>(s.rhead));
                    s.rhead = 0;
                }
                s.consumed += n;
                // Keep the peer's window one full window ahead of what has been consumed.
                std::uint64_t target = s.consumed + s.window;
                // With a window of 1000 and 1000 granted, reading the first 300 bytes gives a
                // target of 1300, so 300 more are granted. After an oversized read the grant may
                // already reach the target, and nothing is added.
                if (target > s.granted) {
                    credit = target - s.granted;
                    s.granted = target;
                }
                status = ReadStatus::Complete;
            } else if (s.fin) {
                status = ReadStatus::Ended;
            } else if (s.reset) {
                status = ReadStatus::Reset;
            } else if (s.consumed + n > s.granted) {
                // A read larger than the window: let the peer send all of it. The extra window
                // makes the increase large enough for QUIC to announce it at once.
                credit = s.consumed + n - s.granted + s.window;
                // Recorded at once so that the next pass doesn't grant it again. With window and
                // grant at 1000 and nothing consumed, a read of 5000 adds 4000 + 1000, making the
                // grant 6000.
                s.granted += credit;
            }
        }
        if (credit) {
            auto c = conn_->conn;
            // The ngtcp2 calls must run on the strand, so the credit is worked out under the lock
            // and posted after it is released.
            asio::post(c->strand, [c, id = s.id, credit] { c->stream_credit(id, credit); });
        }
        if (status) co_return *status;
        // A wake-up only says that something changed; the loop takes the lock and checks
        // everything again.
        auto [ec, woken] = co_await s.notify.async_receive(as_tuple(asio::use_awaitable));
        if (ec) detail::rethrow_wait_error(ec, "stream wait failed");
    }
}

Connection::Connection(std::shared_ptr<detail::ConnOwner> owner) : owner_(std::move(owner)) {}

asio::awaitable<Stream> Connection::open_bi() {
    auto c = owner_->conn;
    auto s = co_await detail::on_strand(c->strand, detail::open_on_strand(c));
    // The Stream shares the owner, so it keeps the connection open even after the Connection
    // handle is dropped.
    co_return Stream(owner_, std::move(s));
}

asio::awaitable<Stream> Connection::accept_bi() {
    auto c = owner_->conn;
    auto [ec, s] = co_await c->streams_in.async_receive(as_tuple(asio::use_awaitable));
    if (ec) detail::rethrow_wait_error(ec, c->failure_text());
    co_return Stream(owner_, std::move(s));
}

std::optional<std::size_t> Connection::max_datagram_size() const {
    return owner_->conn->max_datagram_size();
}

bool Connection::send_datagram(std::span<const std::uint8_t> bytes) {
    return owner_->conn->queue_datagram(bytes);
}

bool Connection::send_datagram_with_next_write(std::span<const std::uint8_t> bytes) {
    return owner_->conn->queue_datagram(bytes, detail::DatagramFlush::WithNextPacket);
}

asio::awaitable<std::vector<std::uint8_t>> Connection::read_datagram() {
    auto c = owner_->conn;
    auto [ec, bytes] = co_await c->datagrams_in.async_receive(as_tuple(asio::use_awaitable));
    if (ec) detail::rethrow_wait_error(ec, c->failure_text());
    co_return std::move(bytes);
}

void Connection::close(std::uint64_t code, std::string_view reason) {
    auto c = owner_->conn;
    // The reason is copied because the caller's view may be gone when the strand runs this.
    // close() returns before the connection has closed; closed() waits for that.
    asio::post(c->strand, [c, code, r = std::string(reason)] {
        c->close_local(code, r, detail::CloseKind::Application);
    });
}

asio::awaitable<CloseInfo> Connection::closed() {
    // Holds the ConnImpl but not the owner, so waiting here doesn't by itself keep the connection
    // open.
    auto c = owner_->conn;
    co_return co_await detail::on_strand(c->strand, detail::wait_closed(c));
}

const PublicKey& Connection::peer_key() const {
    return owner_->conn->peer_key();
}
const std::string& Connection::alpn() const {
    return owner_->conn->alpn();
}
bool Connection::relayed() const {
    return owner_->conn->relayed();
}

Incoming::Incoming(std::shared_ptr<detail::ConnOwner> owner) : owner_(std::move(owner)) {}

asio::awaitable<Connection> Incoming::complete() {
    auto c = owner_->conn;
    // Sets no deadline of its own: it waits until the handshake completes or the connection dies,
    // and throws in the second case.
    co_await detail::on_strand(c->strand, detail::wait_handshake(c));
    co_return Connection(owner_);
}

}  // namespace veltrock::p2p
