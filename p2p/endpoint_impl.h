// Internals of the endpoint (its implementation, a connection's, the owners behind the handles):
// shared by the endpoint's sources (endpoint, connection, stream, discovery, paths) and its tests.
#pragma once

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <asio/co_spawn.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "p2p/admission.h"
#include "p2p/endpoint.h"
#include "p2p/local_lookup.h"
#include "p2p/path_prober.h"
#include "p2p/relay_client.h"
#include "p2p/relay_protocol.h"
#include "p2p/route.h"
#include "p2p/strand.h"

namespace veltrock::p2p::detail {

// GnuTLS's frees for the endpoint's certificate and credentials, for unique_ptr.
struct CertificateFree {
    void operator()(gnutls_x509_crt_t cert) const { gnutls_x509_crt_deinit(cert); }
};
struct CredentialsFree {
    void operator()(gnutls_certificate_credentials_t cred) const {
        gnutls_certificate_free_credentials(cred);
    }
};

template <typename Sig>
using Channel = asio::experimental::concurrent_channel<Sig>;

ngtcp2_tstamp now_ns();

// Runs `work` on the strand and waits for its result from the caller's executor. Abandoning the
// wait (cancellation of the caller) leaves the work running to its end on the strand.
// (Work is passed as an awaitable made by a coroutine function: GCC 12 miscopies closures passed
// by value to coroutines, so no lambda crosses into a coroutine here.)
template <typename T>
asio::awaitable<T> on_strand(const Strand& strand, asio::awaitable<T> work) {
    auto ex = co_await asio::this_coro::executor;
    if constexpr (std::is_void_v<T>) {
        auto result = std::make_shared<Channel<void(std::error_code, std::exception_ptr)>>(ex, 1);
        asio::co_spawn(strand, std::move(work),
                       [result](std::exception_ptr e) { result->try_send(std::error_code{}, e); });
        auto error = co_await result->async_receive(asio::use_awaitable);
        if (error) std::rethrow_exception(error);
    } else {
        auto result =
            std::make_shared<Channel<void(std::error_code, std::exception_ptr, T)>>(ex, 1);
        asio::co_spawn(strand, std::move(work), [result](std::exception_ptr e, T v) {
            result->try_send(std::error_code{}, e, std::move(v));
        });
        auto [error, value] = co_await result->async_receive(asio::use_awaitable);
        if (error) std::rethrow_exception(error);
        co_return std::move(value);
    }
}

struct StreamState {
    StreamState(std::int64_t id, const asio::any_io_executor& ex, std::uint64_t window)
        : id(id), window(window), granted(window), notify(ex, 1) {}

    const std::int64_t id;
    const std::uint64_t window;  // how far ahead of what is consumed the peer may send

    // Receiving side, shared between the strand and readers on any thread.
    std::mutex mu;
    std::vector<std::uint8_t> rbuf;
    std::size_t rhead = 0;
    bool fin = false;
    bool reset = false;
    std::uint64_t consumed = 0;
    std::uint64_t granted;  // flow-control limit given to the peer
    Channel<void(std::error_code, bool)> notify;

    void wake() { notify.try_send(std::error_code{}, true); }

    // Sending side, strand only. Chunks stay put until acknowledged: ngtcp2 keeps pointers to them.
    std::deque<std::vector<std::uint8_t>> chunks;
    std::uint64_t chunks_base = 0;  // stream offset of chunks.front()[0]
    std::uint64_t written = 0;
    std::uint64_t sent = 0;
    std::uint64_t acked = 0;
    bool fin_requested = false;
    bool fin_sent = false;
    bool write_closed = false;
    bool blocked = false;

    bool wants_send() const {
        return !write_closed && !blocked && (sent < written || (fin_requested && !fin_sent));
    }
};

class EndpointImpl;

// Which end of a connection this is: the one that dialled, or the one that accepted.
enum class Side : std::uint8_t { Client, Server };
// Whether a close carries an application's code or a transport error.
enum class CloseKind : std::uint8_t { Application, Transport };
// Whether a queued datagram is sent at once or left to whatever the connection sends next.
enum class DatagramFlush : std::uint8_t { Now, WithNextPacket };

// Owned by its endpoint while it lives (and by the handles that use it). It refers back to the
// endpoint without owning it: the plain pointer is used on the strand only and only while the
// connection is not dead, since the endpoint closes every living connection before it goes
// (close_now), or marks them dead when it is freed without a close (endpoint_freed).
class ConnImpl : public std::enable_shared_from_this<ConnImpl> {
  public:
    ConnImpl(EndpointImpl& ep, Side side, Route route, Clock::duration initial_rtt);
    ~ConnImpl();

    // Strand only from here to the end of the public part.
    void start_client(const PublicKey& expected, const std::string& alpn);
    // `retry_odcid`: the Initial came back with our Retry token, which named this original id.
    void start_server(const ngtcp2_pkt_hd& hd, std::span<const std::uint8_t> first_packet,
                      const ngtcp2_cid* retry_odcid);
    // `via` is how the packet came: from a direct address or through a relay.
    void on_packet(std::span<const std::uint8_t> packet, const Route& via);
    void flush();
    void close_local(std::uint64_t code, std::string_view reason,
                     CloseKind kind = CloseKind::Application);
    void endpoint_gone();  // the endpoint closes: close quietly with code 0
    // An incoming handshake makes room for another: dead at once, without a word to the peer.
    void drop_half_open();
    // The endpoint is freed and never closed this connection (its run time stopped first): dead
    // without sending anything, and no longer referring to the endpoint. Nothing is woken: with
    // the run time stopped nobody can be waiting, and its channels and timers may already be shut
    // down.
    void endpoint_freed();
    asio::awaitable<void> wait_established(Clock::time_point deadline);
    // Whether stream data written (or a stream's end) has yet to be acknowledged by the peer.
    bool owes_peer() const;
    // Until the peer has acknowledged everything written, the connection is dead, or `deadline`.
    asio::awaitable<void> wait_delivered(Clock::time_point deadline);

    asio::awaitable<std::shared_ptr<StreamState>> open_stream();
    void stream_write(StreamState& s, std::vector<std::uint8_t> bytes);
    asio::awaitable<void> wait_send_space(StreamState& s);
    void stream_finish(StreamState& s);
    void stream_credit(std::int64_t id, std::uint64_t delta);

    bool dead() const { return dead_flag_.load(); }
    std::string failure_text() const;
    CloseInfo close_info_copy() const;

    // Thread-safe.
    std::optional<std::size_t> max_datagram_size() const;
    bool queue_datagram(std::span<const std::uint8_t> bytes,
                        DatagramFlush flush = DatagramFlush::Now);
    void post_flush();

    const PublicKey& peer_key() const { return peer_key_; }
    const std::string& alpn() const { return alpn_; }
    bool relayed() const { return relayed_flag_.load(); }
    const Route& route() const { return route_; }
    bool is_server() const { return server_; }
    SourceCheck source_check() const { return source_check_; }
    bool established() const { return established_flag_.load(); }
    Clock::time_point created() const { return created_; }

    Channel<void(std::error_code, std::vector<std::uint8_t>)> datagrams_in;
    Channel<void(std::error_code, std::shared_ptr<StreamState>)> streams_in;
    Signal signal;  // handshake, stream credit, send space, close
    // The endpoint's strand, kept here so that handles reach it after the endpoint is gone.
    const Strand strand;
    // The endpoint's test switches (may be null), kept for the same reason.
    const std::shared_ptr<TestSwitches> test;

    // Paths, strand only. QUIC keeps one path for the connection's life; only the route its packets
    // take changes, so moving between relay and direct path is invisible to it (its loss recovery
    // covers the packets in flight).
    std::optional<PublicKey> peer() const;
    // A probe to the peer at `addr` was answered: leave the relay, or note the path is alive.
    void direct_answered(const Udp::endpoint& addr);
    void fall_back(const Route& relay_route);
    Clock::time_point last_direct() const { return last_direct_; }

    // ngtcp2 and GnuTLS callbacks.
    int on_handshake_completed();
    int on_handshake_confirmed();
    int on_stream_data(std::uint32_t flags, std::int64_t id, const std::uint8_t* data,
                       std::size_t len);
    int on_stream_open(std::int64_t id);
    int on_stream_close(std::uint32_t flags, std::int64_t id, std::uint64_t code);
    int on_stream_reset(std::int64_t id);
    int on_stop_sending(std::int64_t id);
    int on_acked(std::int64_t id, std::uint64_t offset, std::uint64_t len);
    int on_datagram(const std::uint8_t* data, std::size_t len);
    int on_new_cid(ngtcp2_cid* cid, std::uint8_t* token, std::size_t len);
    int on_remove_cid(const ngtcp2_cid* cid);
    void on_extend_stream(std::int64_t id);
    bool verify_peer_certificate();
    ngtcp2_conn* raw() const { return conn_; }

  private:
    void setup_tls(Side side, const std::vector<std::string>& alpns);
    ngtcp2_settings make_settings() const;
    ngtcp2_transport_params make_params() const;
    std::uint64_t stream_window() const;
    void finish_handshake();
    void schedule_timer();
    ngtcp2_tstamp held_expiry(ngtcp2_tstamp expiry, ngtcp2_tstamp now);
    void on_timer();
    void send_packet(const std::uint8_t* data, std::size_t len);
    // What one write into the packet buffer came to.
    enum class WriteOutcome : std::uint8_t {
        Sent,        // a packet went out
        Coalescing,  // the packet stays open for more frames
        Skipped,     // nothing written for this datagram or stream; the others may go
        Nothing,     // nothing left that may be sent now
        Failed,      // the connection is dead
    };
    // Buffers are kMaxQuicPacket bytes.
    WriteOutcome write_datagram(std::vector<std::uint8_t> dgram, std::uint8_t* buf,
                                ngtcp2_tstamp ts);
    WriteOutcome write_stream(std::uint8_t* buf, ngtcp2_tstamp ts);
    WriteOutcome stream_write_failed(StreamState* s, ngtcp2_ssize n);
    bool data_waiting() const;
    void payload_went_out();
    void watch_send_stall();
    bool send_coalesced(std::uint8_t* buf, ngtcp2_tstamp ts);
    bool datagram_room() const;
    std::optional<std::vector<std::uint8_t>> take_datagram();
    void requeue_datagram(std::vector<std::uint8_t> dgram);
    std::shared_ptr<StreamState> next_sendable();
    static std::size_t stream_vecs(const StreamState& s, ngtcp2_vec* vecs, std::size_t max,
                                   std::size_t& total);
    void handle_fatal(int rv);
    void die(CloseInfo info);
    void mark_dead(CloseInfo info);
    void settle_dead(CloseInfo info);
    void register_cid(const ngtcp2_cid& cid);
    std::shared_ptr<StreamState> make_stream(std::int64_t id);
    void update_max_datagram();

    void use_route(const Route& route);

    EndpointImpl* ep_;  // not owned; see above
    const Clock::time_point created_ = Clock::now();
    bool server_;
    SourceCheck source_check_ = SourceCheck::Unproven;
    Route route_;
    std::atomic<bool> relayed_flag_{false};
    Clock::time_point last_direct_{};
    Clock::duration initial_rtt_;
    ngtcp2_conn* conn_ = nullptr;
    gnutls_session_t tls_ = nullptr;
    ngtcp2_crypto_conn_ref ref_{};
    ngtcp2_path_storage ps_{};
    asio::steady_timer timer_;

    PublicKey expected_key_{};
    bool check_expected_ = false;
    PublicKey peer_key_{};
    bool peer_key_known_ = false;
    std::string alpn_;
    std::string failure_;

    bool established_ = false;
    bool dead_ = false;
    std::atomic<bool> dead_flag_{false};
    std::atomic<bool> established_flag_{false};
    std::optional<CloseInfo> close_info_;
    std::vector<std::uint8_t> close_packet_;
    Clock::time_point close_resend_until_{};
    int close_resends_ = 0;
    ngtcp2_tstamp ack_hold_until_ = 0;  // 0: no acknowledgement held

    std::vector<std::string> cids_;
    std::map<std::int64_t, std::shared_ptr<StreamState>> streams_;
    std::int64_t rr_cursor_ = -1;
    // When stream data or a datagram last went out, and since when some has been waiting.
    Clock::time_point last_payload_out_ = Clock::now();
    std::optional<Clock::time_point> waiting_since_;
    bool stall_warned_ = false;

    std::atomic<std::size_t> max_dgram_{0};
    mutable std::mutex dq_mu_;
    std::deque<std::vector<std::uint8_t>> dq_;
    std::atomic<bool> flush_posted_{false};
};

// What user handles hold; the connection is closed when the last one goes.
struct ConnOwner {
    explicit ConnOwner(std::shared_ptr<ConnImpl> c) : conn(std::move(c)) {}
    ~ConnOwner();
    std::shared_ptr<ConnImpl> conn;
};

struct RouteChoice {
    Route route;
    Clock::duration rtt{};
};

// Endpoints not yet freed in this process; tests use it to find reference cycles.
int live_endpoints();

// Composes the socket, admission, the relay client, the path prober and the local lookup, and
// holds the connections. Its parts send through it and live as long as it does.
class EndpointImpl : public std::enable_shared_from_this<EndpointImpl>, private DatagramSink {
  public:
    EndpointImpl(const asio::any_io_executor& ex, EndpointConfig config);
    ~EndpointImpl();

    void open();  // binds the socket and starts the background tasks
    const PublicKey& key() const { return key_.public_key(); }
    std::uint16_t port() const { return port_; }
    const Udp::endpoint& local_endpoint() const { return local_; }

    asio::awaitable<void> wait_relay_connected();
    asio::awaitable<std::shared_ptr<ConnImpl>> connect(PublicKey peer, std::string alpn,
                                                       ConnectOptions options);
    asio::awaitable<void> close();
    void close_now();
    void drop_unaccepted();
    EndpointStats stats() const;

    // Strand only.
    // ttl 0: the socket's default.
    void send_to(const Udp::endpoint& to, std::span<const std::uint8_t> bytes,
                 int ttl = 0) override;
    void send_quic(const Route& route, std::span<const std::uint8_t> packet);
    void add_cid(const std::string& cid, const std::shared_ptr<ConnImpl>& conn);
    void remove_cid(const std::string& cid);
    void connection_dead(ConnImpl* conn);
    void connection_proven(const PublicKey& peer, const Route& route);
    void connection_established(const std::shared_ptr<ConnImpl>& conn);
    void triggered_check(const PublicKey& peer, const Udp::endpoint& from);
    std::optional<Route> relay_route_for(const PublicKey& peer) const;
    Clock::duration initial_rtt_for(const Route& route) const;
    void random_bytes(std::uint8_t* out, std::size_t len);
    void stateless_reset_token(std::uint8_t* token, const ngtcp2_cid& cid);

    Strand strand;
    const EndpointConfig config;
    gnutls_certificate_credentials_t cred() const { return cred_.get(); }
    const std::vector<std::string>& alpns() const { return config.alpns; }
    bool closing() const { return closing_; }
    Channel<void(std::error_code, std::shared_ptr<ConnImpl>)> incoming;

  private:
    void make_credentials();
    void open_lan_socket();
    asio::awaitable<void> receive_loop();
    asio::awaitable<void> lan_loop();
    asio::awaitable<void> relay_loop(std::size_t index);
    void on_datagram(std::span<const std::uint8_t> data, const Udp::endpoint& from);
    void on_quic(std::span<const std::uint8_t> packet, const Route& route);
    void on_control(proto::Kind kind, std::span<const std::uint8_t> data,
                    const Udp::endpoint& from);
    void on_relay_message(std::size_t relay, proto::Kind kind, std::span<const std::uint8_t> data);
    void accept_new(std::span<const std::uint8_t> packet, const Route& route);
    void open_incoming(const ngtcp2_pkt_hd& hd, std::span<const std::uint8_t> packet,
                       const Route& route, const std::optional<ngtcp2_cid>& retry_odcid);
    void send_retry(const ngtcp2_pkt_hd& hd, const Route& route);
    void hear_announce(const PublicKey& key, const Udp::endpoint& from, std::uint16_t port);
    void forget_lan_answer(const PublicKey& peer);
    asio::awaitable<LookupOutcome> lan_lookup(const PublicKey& peer, Clock::time_point deadline);
    bool allowed_destination(const Udp::endpoint& to) const;
    // Test loss: a fixed pseudo-random sequence, strand only.
    bool lossy_drop();
    std::uint64_t loss_state_ = 0x2545F4914F6CDD1Dull;
    void punch_toward(const PublicKey& peer, const std::vector<Udp::endpoint>& addresses);
    void on_probe(const proto::Probe& probe, const Udp::endpoint& from);
    void on_probe_ack(const proto::ProbeAck& ack, const Udp::endpoint& from);

    asio::awaitable<RouteChoice> find_route(const PublicKey& peer, Clock::time_point deadline);
    asio::awaitable<LookupOutcome> lookup(const PublicKey& peer, Clock::time_point deadline);

    // Direct paths (paths.cpp).
    std::size_t drain_icmp_errors();
    bool holds_relayed(const PublicKey& peer) const;
    asio::awaitable<void> punched_probes(std::uint64_t nonce);
    asio::awaitable<void> triggered_probes(std::uint64_t nonce);
    asio::awaitable<void> upgrade_loop(std::weak_ptr<ConnImpl> conn);
    asio::awaitable<void> try_direct(PublicKey peer, Clock::time_point deadline);
    asio::awaitable<void> path_watch_loop();
    void watch_connection(ConnImpl& conn);
    asio::awaitable<void> pause(Clock::duration d);

    SecretKey key_;
    std::uint8_t reset_secret_[32]{};
    Admission admission_;
    // The certificate before the credentials made from it, which go first.
    std::unique_ptr<gnutls_x509_crt_int, CertificateFree> cert_;
    std::unique_ptr<gnutls_certificate_credentials_st, CredentialsFree> cred_;
    bool loopback_only_ = false;
    Udp::socket socket_;
    std::uint16_t port_ = 0;
    Udp::endpoint local_;
    std::optional<Udp::socket> lan_socket_;
    Signal route_signal_;
    bool closing_ = false;
    RelayClient relay_;
    PathProber prober_;

    std::unordered_map<std::string, std::weak_ptr<ConnImpl>> by_cid_;
    std::map<ConnImpl*, std::shared_ptr<ConnImpl>> alive_;  // owns the connections not yet dead
    LocalLookup lan_;
    EndpointStats stats_;
};

struct EndpointOwner {
    explicit EndpointOwner(std::shared_ptr<EndpointImpl> e) : ep(std::move(e)) {}
    ~EndpointOwner();
    std::shared_ptr<EndpointImpl> ep;
};

}  // namespace veltrock::p2p::detail
