// One QUIC connection: ngtcp2 and GnuTLS glue, packet I/O, timers and close.
#include <gnutls/x509.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <algorithm>
#include <cstring>

#include "p2p/endpoint_impl.h"
#include "p2p/library_log.h"
#include "p2p/tuning.h"

namespace veltrock::p2p::detail {

namespace {

// QUIC runs on TLS 1.3 alone, so every other version is removed first. The compatibility mode is
// off because its middlebox workarounds have no place inside QUIC packets.
constexpr char kPriority[] =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:"
    "-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:+GROUP-SECP384R1:%DISABLE_TLS13_COMPAT_MODE";

// Stream chunks gathered into one write; a packet rarely spans more.
constexpr std::size_t kStreamVecs = 16;

ConnImpl* self(void* user_data) {
    return static_cast<ConnImpl*>(user_data);
}

// The ngtcp2 crypto helpers find the connection from a GnuTLS session through this function;
// setup_tls stores it in ref_ and hands the session a pointer to ref_.
ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref) {
    return static_cast<ConnImpl*>(ref->user_data)->raw();
}

// These thunks turn ngtcp2's C callbacks into member calls. They run inside ngtcp2 calls such as
// ngtcp2_conn_read_pkt, so what they reach must not write packets directly; post_flush exists for
// that. A nonzero return makes the ngtcp2 call fail, which then ends in handle_fatal.
int cb_handshake_completed(ngtcp2_conn*, void* ud) {
    return self(ud)->on_handshake_completed();
}
int cb_handshake_confirmed(ngtcp2_conn*, void* ud) {
    return self(ud)->on_handshake_confirmed();
}
int cb_recv_stream_data(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t,
                        const std::uint8_t* data, std::size_t len, void* ud, void*) {
    return self(ud)->on_stream_data(flags, id, data, len);
}
int cb_acked(ngtcp2_conn*, std::int64_t id, std::uint64_t offset, std::uint64_t len, void* ud,
             void*) {
    return self(ud)->on_acked(id, offset, len);
}
int cb_stream_open(ngtcp2_conn*, std::int64_t id, void* ud) {
    return self(ud)->on_stream_open(id);
}
int cb_stream_close(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t code,
                    void* ud, void*) {
    return self(ud)->on_stream_close(flags, id, code);
}
int cb_stream_reset(ngtcp2_conn*, std::int64_t id, std::uint64_t, std::uint64_t, void* ud, void*) {
    return self(ud)->on_stream_reset(id);
}
int cb_stop_sending(ngtcp2_conn*, std::int64_t id, std::uint64_t, void* ud, void*) {
    return self(ud)->on_stop_sending(id);
}
int cb_extend_stream(ngtcp2_conn*, std::int64_t id, std::uint64_t, void* ud, void*) {
    self(ud)->on_extend_stream(id);
    return 0;
}
// The peer now allows more bidirectional streams. No stream is named here, so the connection-wide
// signal wakes whoever waits to open one.
int cb_extend_streams(ngtcp2_conn*, std::uint64_t, void* ud) {
    self(ud)->signal.notify();
    return 0;
}
void cb_rand(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) {
    gnutls_rnd(GNUTLS_RND_RANDOM, dest, len);
}
int cb_new_cid(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t len, void* ud) {
    return self(ud)->on_new_cid(cid, token, len);
}
int cb_remove_cid(ngtcp2_conn*, const ngtcp2_cid* cid, void* ud) {
    return self(ud)->on_remove_cid(cid);
}
int cb_recv_datagram(ngtcp2_conn*, std::uint32_t, const std::uint8_t* data, std::size_t len,
                     void* ud) {
    return self(ud)->on_datagram(data, len);
}

// The two sides differ only in how the first flight is handled: a server derives its initial keys
// from the client's packet, while a client makes its own and must also understand a Retry.
ngtcp2_callbacks make_callbacks(Side side) {
    ngtcp2_callbacks cb{};
    if (side == Side::Server) {
        cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
    } else {
        cb.client_initial = ngtcp2_crypto_client_initial_cb;
        cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
    }
    cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
    cb.encrypt = ngtcp2_crypto_encrypt_cb;
    cb.decrypt = ngtcp2_crypto_decrypt_cb;
    cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
    cb.update_key = ngtcp2_crypto_update_key_cb;
    cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
    cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
    cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
    cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
    cb.handshake_completed = cb_handshake_completed;
    cb.handshake_confirmed = cb_handshake_confirmed;
    cb.recv_stream_data = cb_recv_stream_data;
    cb.acked_stream_data_offset = cb_acked;
    cb.stream_open = cb_stream_open;
    cb.stream_close = cb_stream_close;
    cb.stream_reset = cb_stream_reset;
    cb.stream_stop_sending = cb_stop_sending;
    cb.extend_max_stream_data = cb_extend_stream;
    cb.extend_max_local_streams_bidi = cb_extend_streams;
    cb.rand = cb_rand;
    cb.get_new_connection_id = cb_new_cid;
    cb.remove_connection_id = cb_remove_cid;
    cb.recv_datagram = cb_recv_datagram;
    return cb;
}

ngtcp2_cid random_cid(EndpointImpl& ep) {
    ngtcp2_cid cid{};
    cid.datalen = kCidLen;
    ep.random_bytes(cid.data, cid.datalen);
    return cid;
}

// The string serves as a byte container for map lookups. The length is passed explicitly because
// connection ids may contain zero bytes.
std::string cid_key(const std::uint8_t* data, std::size_t len) {
    return std::string(reinterpret_cast<const char*>(data), len);
}

}  // namespace

// All timestamps given to ngtcp2 must share one clock and epoch, so initial_ts, packet reads,
// writes and expiry handling all take theirs from here.
ngtcp2_tstamp now_ns() {
    return static_cast<ngtcp2_tstamp>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
            .count());
}

// Only prepares the object; conn_ and tls_ come later in start_client or start_server. Those
// register connection ids through shared_from_this, which works only once a shared_ptr owns the
// object.
ConnImpl::ConnImpl(EndpointImpl& endpoint, Side side, Route route, Clock::duration initial_rtt)
    : datagrams_in(endpoint.strand, kDatagramQueue),
      streams_in(endpoint.strand, kStreamQueue),
      signal(endpoint.strand),
      strand(endpoint.strand),
      test(endpoint.config.test),
      ep_(&endpoint),
      server_(side == Side::Server),
      route_(std::move(route)),
      relayed_flag_(route_.relay_to.has_value()),
      last_direct_(Clock::now()),
      initial_rtt_(initial_rtt),
      timer_(endpoint.strand) {
    // The path is filled from the first route and use_route leaves it alone. ngtcp2 therefore sees
    // one unchanging path, while send_packet picks the real destination from route_; moving
    // between relay and direct needs no QUIC path migration.
    auto local = ep_->local_endpoint();
    ngtcp2_path_storage_init(&ps_, local.data(), local.size(), route_.remote.data(),
                             route_.remote.size(), nullptr);
}

// Either handle may be null if set-up threw halfway. The connection goes first because it holds
// the TLS session as its native handle.
ConnImpl::~ConnImpl() {
    if (conn_) ngtcp2_conn_del(conn_);
    if (tls_) gnutls_deinit(tls_);
}

ngtcp2_settings ConnImpl::make_settings() const {
    ngtcp2_settings s;
    ngtcp2_settings_default(&s);
    s.initial_ts = now_ns();
    // With path MTU discovery off, packets stay within kMaxQuicPacket, which is also the size of
    // the write buffers in flush and the close paths.
    s.max_tx_udp_payload_size = kMaxQuicPacket;
    s.no_pmtud = 1;
    // Both constants are converted to one duration type so the conditional has a common type; an
    // incoming handshake has its own limit.
    const Clock::duration limit =
        server_ ? Clock::duration(kIncomingHandshakeTimeout) : Clock::duration(kHandshakeTimeout);
    s.handshake_timeout = std::chrono::nanoseconds(limit).count();
    // The caller's estimate is clamped because it sets the first retransmission timeout: too small
    // causes needless resends, too large slows recovery of a lost first packet.
    auto rtt = std::clamp<Clock::duration>(initial_rtt_, kMinInitialRtt, kMaxInitialRtt);
    s.initial_rtt = static_cast<ngtcp2_duration>(std::chrono::nanoseconds(rtt).count());
    s.ack_thresh = kAckThreshold;
    return s;
}

std::uint64_t ConnImpl::stream_window() const {
    return ep_->config.stream_window.value_or(kStreamWindow);
}

// These are the limits this end announces to the peer. Unidirectional streams get neither a count
// nor a window, so the peer cannot open one. A datagram frame size of 0 tells the peer that
// datagrams are not accepted.
ngtcp2_transport_params ConnImpl::make_params() const {
    ngtcp2_transport_params p;
    ngtcp2_transport_params_default(&p);
    p.initial_max_stream_data_bidi_local = stream_window();
    p.initial_max_stream_data_bidi_remote = stream_window();
    p.initial_max_stream_data_uni = 0;
    p.initial_max_data = kConnectionWindow;
    p.initial_max_streams_bidi = kMaxStreams;
    p.initial_max_streams_uni = 0;
    p.max_idle_timeout = std::chrono::nanoseconds(kIdleTimeout).count();
    p.max_datagram_frame_size =
        ep_->config.datagrams ? ep_->config.max_datagram_frame.value_or(kMaxDatagramFrame) : 0;
    p.active_connection_id_limit = 4;
    // The socket tells QUIC from relay and probe messages by the fixed bit; it must stay set.
    p.grease_quic_bit = 0;
    return p;
}

// Needs conn_ to exist, since the session is attached to it at the end. A throw part way leaves
// tls_ set, and the destructor releases it.
void ConnImpl::setup_tls(Side side, const std::vector<std::string>& alpns) {
    const bool server = side == Side::Server;
    // QUIC marks the end of early data by its own packet types, so the TLS message for it must not
    // be sent.
    unsigned flags = (server ? GNUTLS_SERVER : GNUTLS_CLIENT) | GNUTLS_NO_END_OF_EARLY_DATA;
    if (gnutls_init(&tls_, flags) != 0) throw Error("TLS set-up failed");
    if (gnutls_priority_set_direct(tls_, kPriority, nullptr) != 0)
        throw Error("TLS set-up failed (priorities)");
    int rv = server ? ngtcp2_crypto_gnutls_configure_server_session(tls_)
                    : ngtcp2_crypto_gnutls_configure_client_session(tls_);
    if (rv != 0) throw Error("TLS set-up failed (QUIC)");
    ref_.get_conn = get_conn;
    ref_.user_data = this;
    // GnuTLS keeps the address of ref_, not a copy, so ref_ has to live as long as the session; as
    // a member of this object it does.
    gnutls_session_set_ptr(tls_, &ref_);
    if (gnutls_credentials_set(tls_, GNUTLS_CRD_CERTIFICATE, ep_->cred()) != 0)
        throw Error("TLS set-up failed (credentials)");
    // Both ends must show their key; the verify function checks it.
    if (server) gnutls_certificate_server_set_request(tls_, GNUTLS_CERT_REQUIRE);
    std::vector<gnutls_datum_t> protos;
    for (const auto& a : alpns)
        protos.push_back({reinterpret_cast<unsigned char*>(const_cast<char*>(a.data())),
                          static_cast<unsigned>(a.size())});
    // With the mandatory flag, a server that finds no common name fails the handshake instead of
    // going on without ALPN. on_handshake_completed still checks the outcome on both sides.
    if (gnutls_alpn_set_protocols(tls_, protos.data(), protos.size(), GNUTLS_ALPN_MANDATORY) != 0)
        throw Error("TLS set-up failed (ALPN)");
    ngtcp2_conn_set_tls_native_handle(conn_, tls_);
}

// The expected key and ALPN are stored before any packet leaves, because the handshake checks
// compare against them. The final flush writes the first Initial packet and arms the timer that
// resends it.
void ConnImpl::start_client(const PublicKey& expected, const std::string& alpn) {
    expected_key_ = expected;
    check_expected_ = true;
    alpn_ = alpn;
    ngtcp2_cid dcid = random_cid(*ep_);
    ngtcp2_cid scid = random_cid(*ep_);
    auto cbs = make_callbacks(Side::Client);
    auto settings = make_settings();
    auto params = make_params();
    int rv = ngtcp2_conn_client_new(&conn_, &dcid, &scid, &ps_.path, NGTCP2_PROTO_VER_V1, &cbs,
                                    &settings, &params, nullptr, this);
    if (rv != 0) throw Error(std::string("QUIC set-up failed: ") + ngtcp2_strerror(rv));
    setup_tls(Side::Client, {alpn});
    // Only our own source id is registered: the peer addresses its replies to it. The random
    // destination id just serves until the server picks one.
    register_cid(scid);
    ngtcp2_conn_set_keep_alive_timeout(conn_, std::chrono::nanoseconds(kKeepAliveInterval).count());
    flush();
}

// Builds the server side from the client's first packet, whose header is already decoded in hd,
// then feeds that same packet through on_packet so the handshake starts at once.
void ConnImpl::start_server(const ngtcp2_pkt_hd& hd, std::span<const std::uint8_t> first,
                            const ngtcp2_cid* retry_odcid) {
    ngtcp2_cid scid = random_cid(*ep_);
    auto cbs = make_callbacks(Side::Server);
    auto settings = make_settings();
    auto params = make_params();
    if (retry_odcid) {
        // The client came back with our Retry token: its address is proven.
        source_check_ = SourceCheck::Proven;
        // After a Retry the client's header carries the id we chose in the Retry, not its first
        // one. The client compares both ids in our transport parameters with what it saw and
        // aborts on a mismatch, so the original id has to be passed in separately.
        params.original_dcid = *retry_odcid;
        params.retry_scid = hd.dcid;
        params.retry_scid_present = 1;
        settings.token = hd.token;
    } else {
        params.original_dcid = hd.dcid;
    }
    int rv = ngtcp2_conn_server_new(&conn_, &hd.scid, &scid, &ps_.path, hd.version, &cbs, &settings,
                                    &params, nullptr, this);
    if (rv != 0) throw Error(std::string("QUIC set-up failed: ") + ngtcp2_strerror(rv));
    setup_tls(Side::Server, ep_->alpns());
    register_cid(scid);
    // Until our first reply arrives, the client keeps sending to the destination id it used in
    // this packet. Without this entry its retransmissions and further Initials would not find this
    // connection.
    register_cid(hd.dcid);
    ngtcp2_conn_set_keep_alive_timeout(conn_, std::chrono::nanoseconds(kKeepAliveInterval).count());
    on_packet(first, route_);
}

// Ids are recorded in two places: the endpoint's table, which routes packets here, and cids_,
// which die copies to know what to take out of that table.
void ConnImpl::register_cid(const ngtcp2_cid& cid) {
    auto key = cid_key(cid.data, cid.datalen);
    cids_.push_back(key);
    ep_->add_cid(key, shared_from_this());
}

// The id bytes must be filled before the reset token is made, because the token is computed from
// the id. Registering comes before returning, so the id is routable by the time ngtcp2 tells the
// peer about it.
int ConnImpl::on_new_cid(ngtcp2_cid* cid, std::uint8_t* token, std::size_t len) {
    cid->datalen = len;
    ep_->random_bytes(cid->data, len);
    ep_->stateless_reset_token(token, *cid);
    register_cid(*cid);
    return 0;
}

int ConnImpl::on_remove_cid(const ngtcp2_cid* cid) {
    auto key = cid_key(cid->data, cid->datalen);
    std::erase(cids_, key);
    ep_->remove_cid(key);
    return 0;
}

// Identity rests on the raw Ed25519 key alone: no issuer, name or expiry date is looked at. Only
// on success are peer_key_ and peer_key_known_ set, and on_handshake_completed refuses to go on
// without them.
bool ConnImpl::verify_peer_certificate() {
    unsigned count = 0;
    const gnutls_datum_t* certs = gnutls_certificate_get_peers(tls_, &count);
    // Exactly one certificate is accepted; a chain is refused just like an empty answer, since
    // nothing here would evaluate the extra entries.
    if (!certs || count != 1) {
        failure_ = "the peer did not show a key";
        return false;
    }
    gnutls_x509_crt_t crt = nullptr;
    if (gnutls_x509_crt_init(&crt) < 0) return false;
    bool ok = gnutls_x509_crt_import(crt, &certs[0], GNUTLS_X509_FMT_DER) >= 0 &&
              gnutls_x509_crt_get_pk_algorithm(crt, nullptr) == GNUTLS_PK_EDDSA_ED25519;
    PublicKey key{};
    if (ok) {
        gnutls_ecc_curve_t curve{};
        gnutls_datum_t x{}, y{};
        // The size test keeps the copy within the key array. GnuTLS allocates x and y, so both are
        // freed whether or not the key was accepted.
        ok = gnutls_x509_crt_get_pk_ecc_raw(crt, &curve, &x, &y) >= 0 &&
             curve == GNUTLS_ECC_CURVE_ED25519 && x.size == key.size();
        if (ok) std::memcpy(key.data(), x.data, key.size());
        gnutls_free(x.data);
        gnutls_free(y.data);
    }
    gnutls_x509_crt_deinit(crt);
    if (!ok) {
        failure_ = "the peer's key is not an Ed25519 key";
        return false;
    }
    // Only a dialler has an expected key. An acceptor takes any Ed25519 key here and learns from
    // it who is calling.
    if (check_expected_ && key != expected_key_) {
        failure_ = "the peer is not the one dialled (its key differs)";
        return false;
    }
    peer_key_ = key;
    peer_key_known_ = true;
    return true;
}

int ConnImpl::on_handshake_completed() {
    gnutls_datum_t proto{};
    if (gnutls_alpn_get_selected_protocol(tls_, &proto) != 0) {
        failure_ = "the peer speaks no common protocol (ALPN)";
        return NGTCP2_ERR_CALLBACK_FAILURE;
    }
    std::string selected(reinterpret_cast<const char*>(proto.data), proto.size);
    const auto& alpns = ep_->alpns();
    // A server may accept any name on the endpoint's list, whereas a client offered one name and
    // must get exactly that back.
    bool known = server_ ? std::find(alpns.begin(), alpns.end(), selected) != alpns.end()
                         : selected == alpn_;
    if (!known) {
        failure_ = "the peer speaks no common protocol (ALPN)";
        return NGTCP2_ERR_CALLBACK_FAILURE;
    }
    alpn_ = selected;
    if (!peer_key_known_) {
        failure_ = "the peer did not prove its key";
        return NGTCP2_ERR_CALLBACK_FAILURE;
    }
    // The dialler waits for the acceptor's confirmation, which comes only once the acceptor has
    // checked the dialler's key too.
    if (server_) finish_handshake();
    return 0;
}

int ConnImpl::on_handshake_confirmed() {
    if (!server_) finish_handshake();
    return 0;
}

// Reached by the server on completion and by the client on confirmation. The established flags are
// set before the signal and the endpoint call, so code woken by them already sees a usable
// connection, and the datagram limit is known by then too.
void ConnImpl::finish_handshake() {
    established_ = true;
    established_flag_ = true;
    ep_->connection_proven(peer_key_, route_);
    update_max_datagram();
    signal.notify();
    ep_->connection_established(shared_from_this());
}

// A dialler knows its peer from the start, so this answers even before the handshake. An acceptor
// gets nothing until the certificate has been verified.
std::optional<PublicKey> ConnImpl::peer() const {
    if (check_expected_) return expected_key_;
    if (peer_key_known_) return peer_key_;
    return std::nullopt;
}

void ConnImpl::use_route(const Route& route) {
    route_ = route;
    relayed_flag_ = route.relay_to.has_value();
    last_direct_ = Clock::now();
    // Whatever was in flight on the old route is QUIC's to recover; send what waits soon. Posted:
    // a move may be decided inside an ngtcp2 callback, which must not write.
    post_flush();
}

// A direct address answered. From the relay we move to it at once. On the same direct address only
// the quiet clock restarts. A different address wins only after the current one has been silent
// for longer than kDirectQuiet, so two working addresses do not make the route flap.
void ConnImpl::direct_answered(const Udp::endpoint& addr) {
    if (dead_) return;
    auto now = Clock::now();
    if (route_.relay_to) {
        log::info(kLogTarget, "p2p: direct path to {} answers; leaving the relay",
                  to_hex(peer().value_or(PublicKey{})).substr(0, 12));
        use_route(Route{addr, std::nullopt});
    } else if (route_.remote == addr) {
        last_direct_ = now;
    } else if (now - last_direct_ > kDirectQuiet) {
        use_route(Route{addr, std::nullopt});  // the peer's router has moved it
    }
}

// Does nothing when already relayed, so repeated calls neither replace the relay in use nor
// restart the quiet clock.
void ConnImpl::fall_back(const Route& relay_route) {
    if (dead_ || route_.relay_to) return;
    log::info(kLogTarget, "p2p: direct path to {} stopped answering; back to the relay",
              to_hex(peer().value_or(PublicKey{})).substr(0, 12));
    use_route(relay_route);
}

// Zero means datagrams are unavailable, either because the peer announced no support or because
// its limit leaves no room for data.
void ConnImpl::update_max_datagram() {
    const ngtcp2_transport_params* rp = ngtcp2_conn_get_remote_transport_params(conn_);
    if (!rp || rp->max_datagram_frame_size == 0) {
        max_dgram_ = 0;
        return;
    }
    // One DATAGRAM frame (type and a two-byte length) in a short-header packet of at most
    // kMaxQuicPacket bytes with the longest connection id and packet number.
    constexpr std::size_t overhead = 1 + NGTCP2_MAX_CIDLEN + 4 + 16 + 1 + 2;
    std::size_t by_packet = kMaxQuicPacket - overhead;
    // The peer's limit counts the whole frame, so type and length come off: a limit of 100 leaves
    // 97. The comparison with 3 prevents the unsigned subtraction from wrapping.
    std::size_t by_frame = rp->max_datagram_frame_size > 3 ? rp->max_datagram_frame_size - 3 : 0;
    max_dgram_ = std::min(by_packet, by_frame);
}

std::optional<std::size_t> ConnImpl::max_datagram_size() const {
    std::size_t m = max_dgram_.load();
    if (m == 0 || dead_flag_.load()) return std::nullopt;
    return m;
}

// Reads only atomics and the locked queue, so it need not run on the strand. False means nothing
// was queued: unsupported, closed, too large, not yet established or queue full. Without
// DatagramFlush::Now the datagram waits for the next flush from any cause.
bool ConnImpl::queue_datagram(std::span<const std::uint8_t> bytes, DatagramFlush flush) {
    auto max = max_datagram_size();
    if (!max || bytes.size() > *max || !established_flag_.load()) return false;
    {
        std::lock_guard lock(dq_mu_);
        if (dq_.size() >= kDatagramQueue) return false;
        dq_.emplace_back(bytes.begin(), bytes.end());
    }
    if (flush == DatagramFlush::Now) post_flush();
    return true;
}

// Many requests collapse into one posted flush. The flag is cleared before flush runs, not after,
// so data queued while it is writing can post another and is not left behind. The captured shared
// pointer keeps the connection alive until then.
void ConnImpl::post_flush() {
    if (flush_posted_.exchange(true)) return;
    asio::post(strand, [c = shared_from_this()] {
        c->flush_posted_ = false;
        c->flush();
    });
}

// Route bookkeeping comes first, then the dead check, then QUIC. The arrival route only refreshes
// the direct clock or prompts a check; it does not switch route_, because a packet arriving proves
// just one direction and its source could be forged.
void ConnImpl::on_packet(std::span<const std::uint8_t> packet, const Route& via) {
    if (!dead_ && !via.relay_to) {
        if (!route_.relay_to && via.remote == route_.remote) {
            last_direct_ = Clock::now();
        } else if (route_.relay_to && established_) {
            // The peer reaches us directly: check whether we reach it there too.
            if (auto key = peer()) ep_->triggered_check(*key, via.remote);
        }
    }
    if (dead_) {
        // Answer a peer that has not yet seen our close, a few times.
        if (!close_packet_.empty() && Clock::now() < close_resend_until_ && close_resends_ < 8) {
            ++close_resends_;
            send_packet(close_packet_.data(), close_packet_.size());
        }
        return;
    }
    ngtcp2_pkt_info pi{};
    int rv = ngtcp2_conn_read_pkt(conn_, &ps_.path, &pi, packet.data(), packet.size(), now_ns());
    if (rv != 0) {
        handle_fatal(rv);
        return;
    }
    // Reading produces work such as acknowledgements, handshake replies or newly opened flow
    // control, so each successful read is followed by a write round, which also re-arms the timer.
    flush();
}

// Sorts ngtcp2 errors by what the peer should hear. A draining connection was closed by the peer
// and must stay silent; a dropped, idle or timed-out one has nobody to tell. The remaining errors
// send a close packet carrying a TLS alert or a transport code before the connection dies.
void ConnImpl::handle_fatal(int rv) {
    if (dead_) return;
    ngtcp2_connection_close_error ccerr;
    ngtcp2_connection_close_error_default(&ccerr);
    switch (rv) {
        case NGTCP2_ERR_DRAINING: {
            ngtcp2_conn_get_connection_close_error(conn_, &ccerr);
            CloseInfo info;
            info.origin = CloseInfo::Origin::Peer;
            info.application = ccerr.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION;
            info.code = ccerr.error_code;
            info.reason.assign(reinterpret_cast<const char*>(ccerr.reason), ccerr.reasonlen);
            die(std::move(info));
            return;
        }
        case NGTCP2_ERR_DROP_CONN:
        case NGTCP2_ERR_IDLE_CLOSE:
        case NGTCP2_ERR_HANDSHAKE_TIMEOUT:
            die({CloseInfo::Origin::Lost, false, 0,
                 rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT ? "the handshake timed out"
                                                    : "the connection was lost"});
            return;
        case NGTCP2_ERR_CRYPTO:
            ngtcp2_connection_close_error_set_transport_error_tls_alert(
                &ccerr, ngtcp2_conn_get_tls_alert(conn_), nullptr, 0);
            break;
        default:
            ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, rv, nullptr, 0);
            break;
    }
    // An earlier, more precise reason wins: verify_peer_certificate and on_handshake_completed set
    // failure_ before the library reports its generic error.
    if (failure_.empty())
        failure_ = rv == NGTCP2_ERR_CRYPTO ? "the secure handshake failed" : ngtcp2_strerror(rv);
    std::uint8_t buf[kMaxQuicPacket];
    ngtcp2_pkt_info pi{};
    auto n = ngtcp2_conn_write_connection_close(conn_, &ps_.path, &pi, buf, sizeof buf, &ccerr,
                                                now_ns());
    if (n > 0) send_packet(buf, static_cast<std::size_t>(n));
    die({CloseInfo::Origin::Local, false, ccerr.error_code, failure_});
}

// The close packet is built while the connection is still alive, kept for on_packet to repeat, and
// sent before die. If ngtcp2 has nothing to write, close_packet_ stays empty and late packets go
// unanswered.
void ConnImpl::close_local(std::uint64_t code, std::string_view reason, CloseKind kind) {
    if (dead_) return;
    ngtcp2_connection_close_error ccerr;
    ngtcp2_connection_close_error_default(&ccerr);
    auto* r = reinterpret_cast<const std::uint8_t*>(reason.data());
    if (kind == CloseKind::Application)
        ngtcp2_connection_close_error_set_application_error(&ccerr, code, r, reason.size());
    else
        ngtcp2_connection_close_error_set_transport_error(&ccerr, code, r, reason.size());
    std::uint8_t buf[kMaxQuicPacket];
    ngtcp2_pkt_info pi{};
    auto n = ngtcp2_conn_write_connection_close(conn_, &ps_.path, &pi, buf, sizeof buf, &ccerr,
                                                now_ns());
    if (n > 0) {
        close_packet_.assign(buf, buf + n);
        close_resend_until_ = Clock::now() + kCloseLinger;
        send_packet(buf, static_cast<std::size_t>(n));
    }
    die({CloseInfo::Origin::Local, kind == CloseKind::Application, code, std::string(reason)});
}

void ConnImpl::endpoint_gone() {
    close_local(0, "", CloseKind::Application);
}

// Unlike die, this sends nothing, wakes nobody and does not call the endpoint. It leaves the state
// readable for handles that outlive the endpoint: streams read as reset and ep_ becomes null.
void ConnImpl::endpoint_freed() {
    if (!dead_) settle_dead({CloseInfo::Origin::Local, true, 0, ""});
    for (auto& [id, s] : streams_) {
        std::lock_guard lock(s->mu);
        s->reset = true;
    }
    ep_ = nullptr;
}

void ConnImpl::drop_half_open() {
    die({CloseInfo::Origin::Local, false, 0, "dropped for a newer handshake"});
}

// The dead_ check makes the first cause of death the one that is kept. Waiters are woken before
// the endpoint is told.
void ConnImpl::die(CloseInfo info) {
    if (dead_) return;
    mark_dead(std::move(info));
    // Connection ids stay routed to this connection for a while, so late packets meet the close.
    auto linger = std::make_shared<asio::steady_timer>(strand, kCloseLinger);
    // The handler owns the timer through its own capture, otherwise the timer would be destroyed
    // on return and the wait cancelled. The ids are copied and the endpoint is held weakly, so
    // this wait prolongs the life of neither the connection nor the endpoint.
    linger->async_wait([linger, w = ep_->weak_from_this(), cids = cids_](std::error_code) {
        if (auto e = w.lock())
            for (const auto& cid : cids) e->remove_cid(cid);
    });
    ep_->connection_dead(this);
}

// The connection's state says dead; nobody is told.
void ConnImpl::settle_dead(CloseInfo info) {
    dead_ = true;
    {
        std::lock_guard lock(dq_mu_);
        close_info_ = std::move(info);
        dq_.clear();
    }
    dead_flag_ = true;
    max_dgram_ = 0;
}

// Everything waiting on the connection wakes and sees it closed.
void ConnImpl::mark_dead(CloseInfo info) {
    if (dead_) return;
    settle_dead(std::move(info));
    timer_.cancel();
    for (auto& [id, s] : streams_) {
        {
            std::lock_guard lock(s->mu);
            s->reset = true;
        }
        s->write_closed = true;
        s->wake();
    }
    datagrams_in.close();
    streams_in.close();
    signal.notify();
}

CloseInfo ConnImpl::close_info_copy() const {
    std::lock_guard lock(dq_mu_);
    return close_info_.value_or(CloseInfo{});
}

// Picks the most specific text available: a recorded failure, then the close details by origin,
// then a general sentence. A peer's reason is appended only if it sent one.
std::string ConnImpl::failure_text() const {
    std::lock_guard lock(dq_mu_);
    if (!failure_.empty()) return failure_;
    if (!close_info_) return "the connection is closed";
    const CloseInfo& c = *close_info_;
    switch (c.origin) {
        case CloseInfo::Origin::Peer:
            return c.reason.empty() ? "the peer closed the connection"
                                    : "the peer closed the connection: " + c.reason;
        case CloseInfo::Origin::Local:
            return "the connection was closed";
        case CloseInfo::Origin::Lost:
            break;
    }
    return c.reason.empty() ? "the connection was lost" : c.reason;
}

void ConnImpl::send_packet(const std::uint8_t* data, std::size_t len) {
    ep_->send_quic(route_, {data, len});
}

void ConnImpl::schedule_timer() {
    if (dead_) return;
    ngtcp2_tstamp expiry = ngtcp2_conn_get_expiry(conn_);
    // UINT64_MAX is ngtcp2's way of saying that no deadline is pending.
    if (expiry == UINT64_MAX) {
        timer_.cancel();
        return;
    }
    ngtcp2_tstamp now = now_ns();
    expiry = held_expiry(expiry, now);
    // A deadline already past becomes a zero wait rather than an unsigned underflow. Setting a new
    // expiry cancels the previous wait, whose handler then returns on its error code. The weak
    // pointer lets the connection be freed while a wait is pending.
    timer_.expires_after(std::chrono::nanoseconds(expiry > now ? expiry - now : 0));
    timer_.async_wait([w = weak_from_this()](std::error_code ec) {
        if (ec) return;
        if (auto c = w.lock()) c->on_timer();
    });
}

// In a running connection an expiry due soon while loss detection is not is an acknowledgement
// the transport would send on its own: it waits up to kAckHold from when it was first put off, for
// a packet of ours to carry it.
ngtcp2_tstamp ConnImpl::held_expiry(ngtcp2_tstamp expiry, ngtcp2_tstamp now) {
    const auto hold = static_cast<ngtcp2_tstamp>(std::chrono::nanoseconds(kAckHold).count());
    if (!established_ || expiry >= now + hold) {
        ack_hold_until_ = 0;
        return expiry;
    }
    if (ack_hold_until_ == 0) ack_hold_until_ = now + hold;
    ngtcp2_conn_stat stat;
    ngtcp2_conn_get_conn_stat(conn_, &stat);
    // If loss detection is due within the hold, the expiry is returned untouched, because delaying
    // it would delay retransmission. An unarmed loss timer is UINT64_MAX and so does not prevent
    // the hold.
    if (stat.loss_detection_timer <= ack_hold_until_) return expiry;
    return std::max(expiry, ack_hold_until_);
}

// The hold ends before the expiry is handled, so the next acknowledgement starts a fresh one.
// Flushing afterwards sends what the expiry called for, such as probes, retransmissions or the
// held acknowledgement.
void ConnImpl::on_timer() {
    if (dead_) return;
    ack_hold_until_ = 0;
    int rv = ngtcp2_conn_handle_expiry(conn_, now_ns());
    if (rv != 0) {
        handle_fatal(rv);
        return;
    }
    flush();
}

std::shared_ptr<StreamState> ConnImpl::next_sendable() {
    // Round-robin from the stream after the last one served.
    auto it = streams_.upper_bound(rr_cursor_);
    for (std::size_t n = 0; n < streams_.size(); ++n, ++it) {
        if (it == streams_.end()) it = streams_.begin();
        if (it->second->wants_send()) {
            rr_cursor_ = it->first;
            return it->second;
        }
    }
    return nullptr;
}

// Collects the unsent bytes without copying. With chunks_base 1000, chunks of 300 and 500 bytes
// and sent at 1200, the first chunk is entered 200 bytes in and gives 100, the second gives 500,
// so total is 600. ngtcp2 may need the bytes again for retransmission, so the chunks must stay in
// place until acknowledged.
std::size_t ConnImpl::stream_vecs(const StreamState& s, ngtcp2_vec* vecs, std::size_t max,
                                  std::size_t& total) {
    std::size_t n = 0;
    total = 0;
    std::uint64_t offset = s.chunks_base;
    for (const auto& chunk : s.chunks) {
        std::uint64_t end = offset + chunk.size();
        if (end > s.sent) {
            std::uint64_t skip = s.sent > offset ? s.sent - offset : 0;
            vecs[n].base = const_cast<std::uint8_t*>(chunk.data()) + skip;
            vecs[n].len = chunk.size() - skip;
            total += vecs[n].len;
            if (++n == max) break;
        }
        offset = end;
    }
    return n;
}

// Writes what waits (datagrams first, then stream data round-robin) in up to kMaxBurst packets;
// a burst that fills them all posts another flush rather than holding the strand.
void ConnImpl::flush() {
    if (dead_) return;
    std::uint8_t buf[kMaxQuicPacket];
    const ngtcp2_tstamp ts = now_ns();
    bool coalescing = false;
    int packets = 0;
    // Coalescing and skipped rounds use an iteration without finishing a packet, hence the second,
    // larger bound: the loop ends even if no round completes one.
    for (int iterations = 0; iterations < 4 * kMaxBurst && packets < kMaxBurst; ++iterations) {
        std::optional<std::vector<std::uint8_t>> dgram;
        if (established_ && datagram_room()) dgram = take_datagram();
        const WriteOutcome outcome =
            dgram ? write_datagram(std::move(*dgram), buf, ts) : write_stream(buf, ts);
        if (outcome == WriteOutcome::Failed) return;
        // This leaves coalescing as it was. If a datagram already sits in an open packet and the
        // next stream turns out to be blocked, the packet is still remembered and send_coalesced
        // can finish it.
        if (outcome == WriteOutcome::Skipped) continue;
        coalescing = outcome == WriteOutcome::Coalescing;
        if (outcome == WriteOutcome::Nothing) break;
        if (outcome == WriteOutcome::Sent) ++packets;
    }
    // An open packet lives partly in buf and partly in ngtcp2, so the same buffer is used from the
    // first frame to this call. Leaving it unfinished would strand the frames already in it.
    if (coalescing && !send_coalesced(buf, ts)) return;
    if (packets >= kMaxBurst) post_flush();
    schedule_timer();
    watch_send_stall();
}

// Counts bytes not yet handed to ngtcp2, a FIN still owed and queued datagrams. Data sent but not
// acknowledged does not count, so an idle sender awaiting acknowledgements is not seen as stalled.
bool ConnImpl::data_waiting() const {
    for (const auto& [id, s] : streams_) {
        if (!s->write_closed && (s->sent < s->written || (s->fin_requested && !s->fin_sent)))
            return true;
    }
    std::lock_guard lock(dq_mu_);
    return !dq_.empty();
}

void ConnImpl::payload_went_out() {
    last_payload_out_ = Clock::now();
    if (!stall_warned_) return;
    stall_warned_ = false;
    log::info(kLogTarget, "p2p: sending data to {} again",
              to_hex(peer().value_or(PublicKey{})).substr(0, 12));
}

// One line when data has waited this long while only acknowledgements went out, with what the
// congestion control holds: a send side that has stopped is otherwise silent until the game
// notices.
void ConnImpl::watch_send_stall() {
    if (!established_ || !data_waiting()) {
        waiting_since_.reset();
        return;
    }
    const auto now = Clock::now();
    if (!waiting_since_) waiting_since_ = now;
    // The quiet time runs from the later of two moments: with data waiting since second 10, a
    // payload sent at 12 and now at 15, it is 3 seconds. This way neither an idle period before
    // the data came nor slow but steady sending counts as a stall.
    const auto quiet = now - std::max(*waiting_since_, last_payload_out_);
    if (stall_warned_ || quiet < kSendStallWarning) return;
    stall_warned_ = true;
    ngtcp2_conn_stat st;
    ngtcp2_conn_get_conn_stat(conn_, &st);
    const ngtcp2_tstamp ts = now_ns();
    // The value -1 in the log means the loss timer is not armed; 0 means it is due, overdue or
    // less than a millisecond away.
    const long long loss_timer_ms =
        st.loss_detection_timer == UINT64_MAX
            ? -1
            : static_cast<long long>(st.loss_detection_timer > ts ? st.loss_detection_timer - ts
                                                                  : 0) /
                  1000000;
    log::warn(
        kLogTarget,
        "p2p: no data sent to {} for {} ms while some waits (cwnd {}, in flight {}, pto count {}, "
        "loss timer in {} ms, {})",
        to_hex(peer().value_or(PublicKey{})).substr(0, 12),
        std::chrono::duration_cast<std::chrono::milliseconds>(quiet).count(), st.cwnd,
        st.bytes_in_flight, st.pto_count, loss_timer_ms, route_.relay_to ? "relayed" : "direct");
}

// Leaves a datagram in the queue unless the congestion window has kDatagramCwndReserve bytes free.
// This saves taking one out just to put it back, and flush goes on to stream data meanwhile.
bool ConnImpl::datagram_room() const {
    return ngtcp2_conn_get_cwnd_left(conn_) >= kDatagramCwndReserve;
}

std::optional<std::vector<std::uint8_t>> ConnImpl::take_datagram() {
    std::lock_guard lock(dq_mu_);
    if (dq_.empty()) return std::nullopt;
    std::vector<std::uint8_t> dgram = std::move(dq_.front());
    dq_.pop_front();
    return dgram;
}

// Goes back to the front so that datagrams keep their order. The queue may briefly exceed
// kDatagramQueue by one if another was added in between.
void ConnImpl::requeue_datagram(std::vector<std::uint8_t> dgram) {
    std::lock_guard lock(dq_mu_);
    dq_.push_front(std::move(dgram));
}

ConnImpl::WriteOutcome ConnImpl::write_datagram(std::vector<std::uint8_t> dgram, std::uint8_t* buf,
                                                ngtcp2_tstamp ts) {
    ngtcp2_pkt_info pi{};
    int accepted = 0;
    ngtcp2_vec v{dgram.data(), dgram.size()};
    // The MORE flag asks ngtcp2 to leave the packet open when space remains, so that small
    // datagrams and stream data can share it. It reports that case as NGTCP2_ERR_WRITE_MORE, which
    // is not a failure.
    auto n = ngtcp2_conn_writev_datagram(conn_, &ps_.path, &pi, buf, kMaxQuicPacket, &accepted,
                                         NGTCP2_WRITE_DATAGRAM_FLAG_MORE, 0, &v, 1, ts);
    if (n == NGTCP2_ERR_WRITE_MORE) return WriteOutcome::Coalescing;
    // A datagram the connection can no longer take is dropped, as datagrams may be.
    if (n == NGTCP2_ERR_INVALID_ARGUMENT || n == NGTCP2_ERR_INVALID_STATE) {
        return WriteOutcome::Skipped;
    }
    if (n < 0) {
        handle_fatal(static_cast<int>(n));
        return WriteOutcome::Failed;
    }
    // The packet filled up with other frames, or had no room: try this datagram in the next one.
    if (!accepted) requeue_datagram(std::move(dgram));
    if (accepted) payload_went_out();
    // Zero bytes means that nothing may be sent now, typically because of congestion control, so
    // flush stops its loop and relies on the timer or the next incoming packet.
    if (n == 0) return WriteOutcome::Nothing;
    send_packet(buf, static_cast<std::size_t>(n));
    return WriteOutcome::Sent;
}

// Runs even with no stream ready: id -1 with no data lets ngtcp2 write what it has pending itself,
// such as handshake data, acknowledgements and retransmissions.
ConnImpl::WriteOutcome ConnImpl::write_stream(std::uint8_t* buf, ngtcp2_tstamp ts) {
    auto s = next_sendable();
    ngtcp2_vec vecs[kStreamVecs];
    std::size_t nvec = 0, total = 0;
    std::int64_t sid = -1;
    std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
    bool fin = false;
    if (s) {
        sid = s->id;
        nvec = stream_vecs(*s, vecs, kStreamVecs, total);
        // The FIN is offered only if these chunks reach the end of the stream. With written 5000,
        // sent 4000 and total 1000 it goes along; had the chunk limit cut total to 900, it would
        // wait for a later round.
        fin = s->fin_requested && !s->fin_sent && s->sent + total == s->written;
        if (fin) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
    }
    ngtcp2_pkt_info pi{};
    ngtcp2_ssize datalen = -1;
    auto n = ngtcp2_conn_writev_stream(conn_, &ps_.path, &pi, buf, kMaxQuicPacket, &datalen, flags,
                                       sid, vecs, nvec, ts);
    if (s && datalen > 0) payload_went_out();
    // The position advances before n is examined, because with NGTCP2_ERR_WRITE_MORE the bytes are
    // already in the open packet and would otherwise be offered twice. A datalen of -1 means no
    // stream frame was written, while 0 can be a bare FIN. If the packet took only part of the
    // data, the FIN was left out and stays owed.
    if (s && datalen >= 0) {
        s->sent += static_cast<std::uint64_t>(datalen);
        if (fin && static_cast<std::size_t>(datalen) == total) s->fin_sent = true;
    }
    if (n < 0) return stream_write_failed(s.get(), n);
    if (n == 0) return WriteOutcome::Nothing;
    send_packet(buf, static_cast<std::size_t>(n));
    return WriteOutcome::Sent;
}

// A stream that cannot send now steps aside for the others; anything else ends the connection.
ConnImpl::WriteOutcome ConnImpl::stream_write_failed(StreamState* s, ngtcp2_ssize n) {
    if (n == NGTCP2_ERR_WRITE_MORE) return WriteOutcome::Coalescing;
    // The peer's flow control leaves this stream no credit. Its data remains queued and unsent,
    // and only the blocked mark changes.
    if (s && n == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
        s->blocked = true;
        return WriteOutcome::Skipped;
    }
    // The sending half is finished or the stream is gone, so its remaining data will not go out.
    // write_closed also takes the stream out of data_waiting, and the signal lets waiters notice.
    if (s && (n == NGTCP2_ERR_STREAM_SHUT_WR || n == NGTCP2_ERR_STREAM_NOT_FOUND)) {
        s->write_closed = true;
        signal.notify();
        return WriteOutcome::Skipped;
    }
    handle_fatal(static_cast<int>(n));
    return WriteOutcome::Failed;
}

// Ends and sends the packet that the last write left open for more frames.
bool ConnImpl::send_coalesced(std::uint8_t* buf, ngtcp2_tstamp ts) {
    ngtcp2_pkt_info pi{};
    ngtcp2_ssize datalen = -1;
    auto n = ngtcp2_conn_writev_stream(conn_, &ps_.path, &pi, buf, kMaxQuicPacket, &datalen,
                                       NGTCP2_WRITE_STREAM_FLAG_NONE, -1, nullptr, 0, ts);
    if (n < 0) {
        handle_fatal(static_cast<int>(n));
        return false;
    }
    if (n > 0) send_packet(buf, static_cast<std::size_t>(n));
    return true;
}

}  // namespace veltrock::p2p::detail
