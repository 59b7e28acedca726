// The endpoint: socket, packet demultiplexing, credentials, connect, accept and close.
#include <gnutls/x509.h>
#include <linux/errqueue.h>
#include <netinet/in.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <sys/socket.h>

#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/unicast.hpp>
#include <asio/post.hpp>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "p2p/endpoint_impl.h"
#include "p2p/library_log.h"
#include "p2p/tuning.h"

namespace veltrock::p2p {

namespace detail {

using asio::experimental::as_tuple;

namespace {

int verify_peer(gnutls_session_t session) {
    auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
    auto* conn = static_cast<ConnImpl*>(ref->user_data);
    return conn->verify_peer_certificate() ? 0 : GNUTLS_E_CERTIFICATE_ERROR;
}

bool env_flag(const char* name) {
    const char* v = std::getenv(name);
    return v && std::string_view(v) == "1";
}

}  // namespace

namespace {
std::atomic<int> live_endpoint_count{0};
}  // namespace

int live_endpoints() {
    return live_endpoint_count.load();
}

EndpointImpl::EndpointImpl(const asio::any_io_executor& ex, EndpointConfig cfg)
    : strand(asio::make_strand(ex)),
      config(std::move(cfg)),
      incoming(strand, kIncomingQueue),
      key_(SecretKey::generate()),
      loopback_only_(config.loopback_only.value_or(env_flag("GXR_NET_LOOPBACK"))),
      socket_(strand),
      route_signal_(strand),
      relay_(strand, *this, key_, route_signal_, config.relays ? *config.relays : default_relays(),
             loopback_only_ ? RelayClient::Scope::LoopbackOnly : RelayClient::Scope::AnyNetwork),
      prober_(*this, relay_, route_signal_, key_.public_key()),
      lan_(loopback_only_ ? LocalLookup::Reach::ThisHost : LocalLookup::Reach::LocalNetworks) {
    random_bytes(reset_secret_, sizeof reset_secret_);
    make_credentials();
    ++live_endpoint_count;
}

EndpointImpl::~EndpointImpl() {
    // Only a close that never ran (the run time stopped first) leaves connections here.
    for (auto& [p, c] : alive_) c->endpoint_freed();
    --live_endpoint_count;
}

void EndpointImpl::make_credentials() {
    auto key = static_cast<gnutls_x509_privkey_t>(key_.x509_handle());
    auto check = [](int rc, const char* what) {
        if (rc < 0)
            throw Error(std::string("couldn't make the endpoint's certificate (") + what +
                        "): " + gnutls_strerror(rc));
    };
    gnutls_x509_crt_t cert = nullptr;
    check(gnutls_x509_crt_init(&cert), "init");
    cert_.reset(cert);
    check(gnutls_x509_crt_set_version(cert, 3), "version");
    std::uint8_t serial[16];
    random_bytes(serial, sizeof serial);
    serial[0] &= 0x7f;
    check(gnutls_x509_crt_set_serial(cert, serial, sizeof serial), "serial");
    std::time_t now = std::time(nullptr);
    check(gnutls_x509_crt_set_activation_time(cert, now - 86400), "time");
    check(gnutls_x509_crt_set_expiration_time(cert, now + 3650L * 86400), "time");
    check(gnutls_x509_crt_set_dn_by_oid(cert, GNUTLS_OID_X520_COMMON_NAME, 0, "veltrock", 8),
          "name");
    check(gnutls_x509_crt_set_key(cert, key), "key");
    check(gnutls_x509_crt_set_key_usage(cert, GNUTLS_KEY_DIGITAL_SIGNATURE), "usage");
    check(gnutls_x509_crt_sign2(cert, cert, key, GNUTLS_DIG_SHA512, 0), "sign");
    gnutls_certificate_credentials_t cred = nullptr;
    check(gnutls_certificate_allocate_credentials(&cred), "credentials");
    cred_.reset(cred);
    check(gnutls_certificate_set_x509_key(cred, &cert, 1, key), "credentials");
    gnutls_certificate_set_verify_function(cred, verify_peer);
}

void EndpointImpl::random_bytes(std::uint8_t* out, std::size_t len) {
    if (gnutls_rnd(GNUTLS_RND_RANDOM, out, len) != 0) throw Error("no random numbers");
}

void EndpointImpl::stateless_reset_token(std::uint8_t* token, const ngtcp2_cid& cid) {
    ngtcp2_crypto_generate_stateless_reset_token(token, reset_secret_, sizeof reset_secret_, &cid);
}

void EndpointImpl::open() {
    std::error_code ec;
    auto ip = loopback_only_ ? asio::ip::address_v4::loopback() : asio::ip::address_v4::any();
    socket_.open(Udp::v4(), ec);
    if (!ec) socket_.bind(Udp::endpoint(ip, 0), ec);
    if (!ec) socket_.non_blocking(true, ec);
    if (ec) throw Error("couldn't open the network socket: " + ec.message());
    if (!loopback_only_) socket_.set_option(asio::socket_base::broadcast(true), ec);
    socket_.set_option(asio::socket_base::receive_buffer_size(1 << 20), ec);
    // ICMP errors for what we send, which tell whether a scout reached the peer's router.
    const int on = 1;
    setsockopt(socket_.native_handle(), IPPROTO_IP, IP_RECVERR, &on, sizeof on);
    local_ = socket_.local_endpoint();
    port_ = local_.port();
    relay_.bound(port_);

    if (relay_.empty() && !config.alpns.empty()) open_lan_socket();
    asio::co_spawn(strand, receive_loop(), asio::detached);
    for (std::size_t i = 0; i < relay_.size(); ++i)
        asio::co_spawn(strand, relay_loop(i), asio::detached);
    if (lan_socket_) asio::co_spawn(strand, lan_loop(), asio::detached);
    if (!relay_.empty()) asio::co_spawn(strand, path_watch_loop(), asio::detached);
}

asio::awaitable<void> EndpointImpl::receive_loop() {
    auto self = shared_from_this();
    std::vector<std::uint8_t> buf(65536);
    Udp::endpoint from;
    int errors = 0;
    while (!closing_ && socket_.is_open()) {
        auto [ec, n] = co_await socket_.async_receive_from(asio::buffer(buf), from,
                                                           as_tuple(asio::use_awaitable));
        if (ec) {
            if (ec == asio::error::operation_aborted || closing_) co_return;
            // An ICMP error report is no fault of the socket's.
            if (drain_icmp_errors() == 0 && ++errors > 1000) co_return;
            continue;
        }
        errors = 0;
        on_datagram({buf.data(), n}, from);
    }
}

// Empties the socket's error queue (which takes from the receive buffer's room), bounded per call:
// each entry an ICMP error for a datagram we sent to `destination`, reported by `offender`.
std::size_t EndpointImpl::drain_icmp_errors() {
    constexpr int kMaxPerCall = 1024;
    std::size_t drained = 0;
    for (int i = 0; i < kMaxPerCall; ++i) {
        sockaddr_in destination{};
        std::uint8_t control[256];
        std::uint8_t payload[64];
        iovec iov{payload, sizeof payload};
        msghdr msg{};
        msg.msg_name = &destination;
        msg.msg_namelen = sizeof destination;
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        if (recvmsg(socket_.native_handle(), &msg, MSG_ERRQUEUE | MSG_DONTWAIT) < 0) break;
        ++drained;
        for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
            if (c->cmsg_level != IPPROTO_IP || c->cmsg_type != IP_RECVERR) continue;
            const auto* err = reinterpret_cast<const sock_extended_err*>(CMSG_DATA(c));
            if (err->ee_origin != SO_EE_ORIGIN_ICMP || destination.sin_family != AF_INET) continue;
            const auto* from = reinterpret_cast<const sockaddr_in*>(SO_EE_OFFENDER(err));
            if (from->sin_family != AF_INET) continue;
            prober_.on_icmp(Udp::endpoint(asio::ip::address_v4(ntohl(destination.sin_addr.s_addr)),
                                          ntohs(destination.sin_port)),
                            asio::ip::address_v4(ntohl(from->sin_addr.s_addr)), err->ee_type);
        }
    }
    return drained;
}

bool EndpointImpl::allowed_destination(const Udp::endpoint& to) const {
    if (loopback_only_ && !to.address().is_loopback()) return false;
    if (config.test) {
        if (config.test->drop_all) return false;
        if (config.test->block_direct && !relay_.index_of(to)) return false;
    }
    return true;
}

void EndpointImpl::send_to(const Udp::endpoint& to, std::span<const std::uint8_t> bytes, int ttl) {
    if (!socket_.is_open() || !allowed_destination(to)) return;
    std::error_code ec;
    asio::ip::unicast::hops saved;
    if (ttl > 0) {
        socket_.get_option(saved, ec);
        if (!ec) socket_.set_option(asio::ip::unicast::hops(ttl), ec);
        if (ec) return;
    }
    socket_.send_to(asio::buffer(bytes.data(), bytes.size()), to, 0, ec);
    // An ICMP error reported since the last send fails this one once (and is cleared by it); its
    // details wait in the error queue, which shares the receive buffer's room.
    if (ec && ec != asio::error::would_block) {
        drain_icmp_errors();
        socket_.send_to(asio::buffer(bytes.data(), bytes.size()), to, 0, ec);
    }
    if (ttl > 0) socket_.set_option(saved, ec);
}

bool EndpointImpl::lossy_drop() {
    if (!config.test) return false;
    const std::uint32_t one_in = config.test->drop_one_in;
    if (one_in == 0) return false;
    loss_state_ = loss_state_ * 6364136223846793005ull + 1442695040888963407ull;
    return (loss_state_ >> 33) % one_in == 0;
}

void EndpointImpl::send_quic(const Route& route, std::span<const std::uint8_t> packet) {
    if (lossy_drop()) return;
    ++stats_.quic_packets_sent;
    stats_.quic_bytes_sent += packet.size();
    if (!route.relay_to) {
        send_to(route.remote, packet);
        return;
    }
    std::uint8_t buf[proto::kRelayHeaderSize + kMaxQuicPacket];
    if (packet.size() > kMaxQuicPacket) return;
    proto::write_relay_header(buf, proto::Kind::RelaySend, *route.relay_to);
    std::memcpy(buf + proto::kRelayHeaderSize, packet.data(), packet.size());
    send_to(route.remote, {buf, proto::kRelayHeaderSize + packet.size()});
}

void EndpointImpl::on_datagram(std::span<const std::uint8_t> data, const Udp::endpoint& from) {
    if (config.test && config.test->drop_all) return;
    const std::optional<std::size_t> relay = relay_.index_of(from);
    if (config.test && config.test->block_direct && !relay) return;
    if (proto::is_quic_packet(data)) {
        on_quic(data, Route{from, std::nullopt});
        return;
    }
    auto kind = proto::kind_of(data);
    if (!kind) return;
    if (relay)
        on_relay_message(*relay, *kind, data);
    else
        on_control(*kind, data, from);
}

void EndpointImpl::on_quic(std::span<const std::uint8_t> packet, const Route& route) {
    ngtcp2_version_cid vc{};
    if (ngtcp2_pkt_decode_version_cid(&vc, packet.data(), packet.size(), kCidLen) != 0) return;
    std::string dcid(reinterpret_cast<const char*>(vc.dcid), vc.dcidlen);
    if (auto it = by_cid_.find(dcid); it != by_cid_.end()) {
        if (auto c = it->second.lock()) {
            c->on_packet(packet, route);
            return;
        }
    }
    accept_new(packet, route);
}

void EndpointImpl::accept_new(std::span<const std::uint8_t> packet, const Route& route) {
    if (closing_ || config.alpns.empty()) return;
    ngtcp2_pkt_hd hd{};
    if (ngtcp2_accept(&hd, packet.data(), packet.size()) != 0) return;
    std::vector<HalfOpenAttempt> attempts;
    std::vector<ConnImpl*> conns;
    for (const auto& [p, c] : alive_) {
        if (!c->is_server() || c->established() || c->dead()) continue;
        attempts.push_back({c->route(), c->created(), c->source_check()});
        conns.push_back(c.get());
    }
    const auto now = Clock::now();
    const AdmissionDecision d = admission_.decide(hd, route, attempts, alive_.size(), now);
    switch (d.verdict) {
        case AdmissionDecision::Verdict::Drop:
            ++stats_.initials_dropped;
            return;
        case AdmissionDecision::Verdict::Retry:
            send_retry(hd, route);
            return;
        case AdmissionDecision::Verdict::Open:
            break;
    }
    if (d.evict) conns[*d.evict]->drop_half_open();
    open_incoming(hd, packet, route, d.retry_odcid);
}

void EndpointImpl::open_incoming(const ngtcp2_pkt_hd& hd, std::span<const std::uint8_t> packet,
                                 const Route& route, const std::optional<ngtcp2_cid>& retry_odcid) {
    auto c = std::make_shared<ConnImpl>(*this, Side::Server, route, initial_rtt_for(route));
    alive_[c.get()] = c;
    try {
        c->start_server(hd, packet, retry_odcid ? &*retry_odcid : nullptr);
    } catch (const Error& e) {
        log::warn(kLogTarget, "p2p: incoming connection failed: {}", e.what());
        connection_dead(c.get());
        return;
    }
    if (c->dead()) return;
    if (!incoming.try_send(std::error_code{}, c))
        c->close_local(NGTCP2_CONNECTION_REFUSED, "busy", CloseKind::Transport);
}

void EndpointImpl::send_retry(const ngtcp2_pkt_hd& hd, const Route& route) {
    auto packet = admission_.retry_packet(hd, route, Clock::now());
    if (!packet) return;
    ++stats_.retries_sent;
    send_quic(route, *packet);
}

void EndpointImpl::add_cid(const std::string& cid, const std::shared_ptr<ConnImpl>& conn) {
    by_cid_[cid] = conn;
}

void EndpointImpl::remove_cid(const std::string& cid) {
    auto it = by_cid_.find(cid);
    if (it == by_cid_.end()) return;
    auto c = it->second.lock();
    if (!c || c->dead()) by_cid_.erase(it);
}

void EndpointImpl::connection_dead(ConnImpl* conn) {
    auto it = alive_.find(conn);
    if (it == alive_.end()) return;
    prober_.stop_watch(conn);
    // The caller is still inside the connection: release it only after the current handler.
    asio::post(strand, [keep = std::move(it->second)] {});
    alive_.erase(it);
}

asio::awaitable<std::shared_ptr<ConnImpl>> EndpointImpl::connect(PublicKey peer, std::string alpn,
                                                                 ConnectOptions options) {
    auto self = shared_from_this();
    if (closing_) throw Error("the endpoint is closed");
    if (peer == key()) throw Error("that is this endpoint's own key");
    if (alpn.empty()) throw Error("no protocol (ALPN) given");
    auto deadline = Clock::now() + options.timeout;
    RouteChoice choice = options.address
                             ? RouteChoice{Route{*options.address, std::nullopt}, kMaxInitialRtt}
                             : co_await find_route(peer, deadline);
    if (closing_) throw Error("the endpoint is closed");
    auto c = std::make_shared<ConnImpl>(*this, Side::Client, choice.route, choice.rtt);
    alive_[c.get()] = c;
    try {
        c->start_client(peer, alpn);
    } catch (...) {
        connection_dead(c.get());
        throw;
    }
    co_await c->wait_established(deadline);
    co_return c;
}

asio::awaitable<void> EndpointImpl::wait_relay_connected() {
    auto self = shared_from_this();
    co_await relay_.wait_connected();
}

void EndpointImpl::close_now() {
    if (closing_) return;
    closing_ = true;
    relay_.stop();
    prober_.stop();
    std::vector<std::shared_ptr<ConnImpl>> conns;
    for (auto& [p, c] : alive_) conns.push_back(c);
    for (auto& c : conns) c->endpoint_gone();
    drop_unaccepted();
    incoming.close();
    route_signal_.notify();
    std::error_code ec;
    socket_.close(ec);
    if (lan_socket_) lan_socket_->close(ec);
}

asio::awaitable<void> EndpointImpl::close() {
    auto self = shared_from_this();
    // What the connections still owe their peers gets a bounded time to be acknowledged first.
    const Clock::time_point deadline = Clock::now() + kCloseDeliveryWait;
    std::vector<std::shared_ptr<ConnImpl>> conns;
    for (auto& [p, c] : alive_) conns.push_back(c);
    for (auto& c : conns) {
        if (closing_) break;
        co_await c->wait_delivered(deadline);
    }
    close_now();
}

// A closed channel keeps what it buffered and never gives it out: let go of the connections
// nobody accepted now rather than with the endpoint.
void EndpointImpl::drop_unaccepted() {
    while (incoming.try_receive([](std::error_code, std::shared_ptr<ConnImpl>) {})) {
    }
}

EndpointStats EndpointImpl::stats() const {
    EndpointStats s = stats_;
    s.lan_entries = lan_.entries();
    for (const auto& [p, c] : alive_)
        if (c->is_server() && !c->established()) ++s.half_open;
    return s;
}

// Dropped unrun (the run time stopped first), the close still frees the endpoint, whose
// connections do not own it.
EndpointOwner::~EndpointOwner() {
    auto strand = ep->strand;
    asio::post(strand, [e = std::move(ep)] { e->close_now(); });
}

}  // namespace detail

namespace {

asio::awaitable<EndpointStats> read_stats(std::shared_ptr<detail::EndpointImpl> impl) {
    co_return impl->stats();
}

asio::awaitable<void> open_endpoint(std::shared_ptr<detail::EndpointImpl> impl) {
    impl->open();
    co_return;
}

asio::awaitable<std::shared_ptr<detail::ConnOwner>> connect_owned(
    std::shared_ptr<detail::EndpointImpl> e, PublicKey peer, std::string alpn,
    ConnectOptions options) {
    auto c = co_await e->connect(peer, std::move(alpn), options);
    co_return std::make_shared<detail::ConnOwner>(std::move(c));
}

}  // namespace

Endpoint::Endpoint(std::shared_ptr<detail::EndpointOwner> owner) : owner_(std::move(owner)) {}

asio::awaitable<Endpoint> Endpoint::bind(EndpointConfig config) {
    auto ex = co_await asio::this_coro::executor;
    std::shared_ptr<detail::EndpointImpl> impl;
    try {
        impl = std::make_shared<detail::EndpointImpl>(ex, std::move(config));
    } catch (const Error&) {
        throw;
    } catch (const std::exception& e) {
        throw Error(std::string("couldn't start the network endpoint: ") + e.what());
    }
    co_await detail::on_strand(impl->strand, open_endpoint(impl));
    co_return Endpoint(std::make_shared<detail::EndpointOwner>(impl));
}

const PublicKey& Endpoint::public_key() const {
    return owner_->ep->key();
}
std::uint16_t Endpoint::port() const {
    return owner_->ep->port();
}

asio::awaitable<void> Endpoint::relay_connected() {
    auto e = owner_->ep;
    co_await detail::on_strand(e->strand, e->wait_relay_connected());
}

asio::awaitable<std::optional<Incoming>> Endpoint::accept() {
    auto e = owner_->ep;
    auto [ec, c] = co_await e->incoming.async_receive(detail::as_tuple(asio::use_awaitable));
    if (ec == asio::error::operation_aborted) throw asio::system_error(ec);
    if (ec) co_return std::nullopt;
    co_return Incoming(std::make_shared<detail::ConnOwner>(std::move(c)));
}

asio::awaitable<Connection> Endpoint::connect(const PublicKey& peer, std::string alpn,
                                              ConnectOptions options) {
    auto e = owner_->ep;
    auto owner =
        co_await detail::on_strand(e->strand, connect_owned(e, peer, std::move(alpn), options));
    co_return Connection(std::move(owner));
}

asio::awaitable<void> Endpoint::close() {
    auto e = owner_->ep;
    co_await detail::on_strand(e->strand, e->close());
}

asio::awaitable<EndpointStats> Endpoint::stats() const {
    auto e = owner_->ep;
    co_return co_await detail::on_strand(e->strand, read_stats(e));
}

}  // namespace veltrock::p2p
