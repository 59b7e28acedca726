/*
 * Runs a UDP server that ties public keys to socket addresses and passes packets between them. A
 * Hello earns a nonce, a signed Register returns it and binds the key to the address it came from,
 * and from then on that address alone identifies the sender of a Lookup or RelaySend. receive
 * hands each datagram to handle, which picks the step by its kind, and replies leave through send.
 * The registration table, its index by address and its counts per IP must change together. Nothing
 * here locks, so calls and handlers must not overlap.
 */
#include "relay/relay_server.h"

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>

#include <algorithm>
#include <sstream>
#include <utility>

namespace veltrock::relay {

namespace proto = p2p::proto;

namespace {

std::string show(const Address& a) {
    std::ostringstream s;
    s << a;
    return s.str();
}

std::string short_key(const p2p::PublicKey& key) {
    return p2p::to_hex(key);
}

// Tops a token bucket up to `burst` at `rate` tokens a second; a new bucket starts full.
template <typename Bucket>
void refill(Bucket& b, double rate, double burst, Clock::time_point now) {
    // For a new bucket, whose last is still the clock's zero, dt means nothing and the next line
    // ignores it. With a rate of 2 and a burst of 10, a bucket at 4 holds 7 after 1.5 s and stays
    // at 10 from 3 s on.
    const double dt = std::chrono::duration<double>(now - b.last).count();
    b.tokens = b.last == Clock::time_point{} ? burst : std::min(burst, b.tokens + dt * rate);
    b.last = now;
}

// A QUIC version 1 Initial: long header, packet type 0.
bool is_quic_initial(std::span<const std::uint8_t> p) {
    // The size is tested first, so that the bytes read after it exist. A first byte of 0xC3
    // followed by 0, 0, 0, 1 passes; 0xE3 fails, as its type bits (0x30) give 0x20, a Handshake
    // packet.
    return p.size() >= 5 && (p[0] & 0x80) != 0 && (p[0] & 0x30) == 0 && p[1] == 0 && p[2] == 0 &&
           p[3] == 0 && p[4] == 1;
}

}  // namespace

// What pending handlers need even after the server is gone. Each holds a shared pointer to it, so
// the socket, the timer and the receive buffer outlive the last of them. The buffer holds the
// largest UDP datagram, so none is cut short.
struct RelayServer::State {
    explicit State(const asio::any_io_executor& ex) : socket(ex), sweeper(ex) {}
    asio::ip::udp::socket socket;
    asio::steady_timer sweeper;
    std::vector<std::uint8_t> buf = std::vector<std::uint8_t>(65536);
    Address from;
    bool running = false;
};

RelayServer::RelayServer(const asio::any_io_executor& ex, const Address& listen, Limits limits,
                         TimeSource now)
    : state_(std::make_shared<State>(ex)),
      limits_(limits),
      now_(std::move(now)),
      log_(kLogTarget, limits.log_interval) {
    // Either call throws on failure, so a constructed server already owns its port. No packet is
    // read before start().
    state_->socket.open(listen.protocol());
    state_->socket.bind(listen);
}

RelayServer::~RelayServer() {
    stop();
}

Address RelayServer::local_endpoint() const {
    return state_->socket.local_endpoint();
}

void RelayServer::start() {
    state_->running = true;
    receive();
    sweep();
}

// May be called more than once; the destructor calls it again. Clearing running comes first in
// effect: handlers that still fire see it and return before they touch the server, which may be
// destroyed by then.
void RelayServer::stop() {
    state_->running = false;
    std::error_code ec;
    state_->socket.close(ec);
    state_->sweeper.cancel();
}

// Keeps one receive pending at a time. handle works directly on the shared buffer and sender
// address, and the next receive starts only after it returns, so nothing may keep a reference to
// either beyond that.
void RelayServer::receive() {
    auto st = state_;
    st->socket.async_receive_from(asio::buffer(st->buf), st->from,
                                  [this, st](std::error_code ec, std::size_t n) {
                                      // Read through st, not this, because the server may no
                                      // longer exist.
                                      if (!st->running) return;
                                      if (!ec) handle({st->buf.data(), n}, st->from);
                                      // Other errors end one receive, not the loop; only a
                                      // cancelled one stops it.
                                      if (ec != asio::error::operation_aborted) receive();
                                  });
}

// Runs every two seconds. An expired registration can therefore stay in the table a little longer,
// which is why lookups and relaying compare its expiry with the clock themselves.
void RelayServer::sweep() {
    auto now = now_();
    expire_challenges(now);
    // Collected first and erased after the loop, since forget_registration removes entries from
    // the very table being walked.
    std::vector<p2p::PublicKey> expired;
    for (auto& [key, reg] : registrations_) {
        if (reg.expires <= now) expired.push_back(key);
        forget_full_initial_buckets(reg, now);
    }
    for (const auto& key : expired) {
        if (log_.first("registration expired", LogLevel::Info))
            log::info(kLogTarget, "registration of {} expired", short_key(key));
        forget_registration(key);
    }
    forget_full_hello_buckets(now);
    log_.flush();
    auto st = state_;
    st->sweeper.expires_after(std::chrono::seconds(2));
    st->sweeper.async_wait([this, st](std::error_code ec) {
        if (!ec && st->running) sweep();
    });
}

void RelayServer::handle(std::span<const std::uint8_t> data, const Address& from) {
    auto kind = proto::kind_of(data);
    if (!kind) return;
    switch (*kind) {
        case proto::Kind::Hello:
            on_hello(data, from);
            return;
        case proto::Kind::Register:
            on_register(data, from);
            return;
        case proto::Kind::Lookup:
        case proto::Kind::RelaySend: {
            // These kinds carry no proof of their own: the source address must belong to a live
            // registration. Otherwise the sender is told NotRegistered, from which it can learn to
            // register again.
            const p2p::PublicKey* sender = registered_sender(from);
            if (!sender) {
                refuse(from, proto::RefuseReason::NotRegistered);
                return;
            }
            // Copied, because the pointer leads into by_address_ and is good only while that entry
            // stays.
            p2p::PublicKey key = *sender;
            if (*kind == proto::Kind::Lookup)
                on_lookup(key, data, from);
            else
                on_relay(key, data);
            return;
        }
        default:
            return;  // not meant for a relay
    }
}

// Charges one packet and its size to the sender's overall rate, or drops it without charging
// anything. A new bucket starts full. The byte allowance is capped at one second's worth, so a
// datagram larger than bytes_per_second can never pass.
bool RelayServer::take_token(Registration& reg, std::size_t bytes) {
    auto now = now_();
    double dt = std::chrono::duration<double>(now - reg.bucket.last).count();
    if (reg.bucket.last == Clock::time_point{}) {
        reg.bucket.tokens = limits_.burst;
        reg.bucket.bytes = limits_.bytes_per_second;
    } else {
        reg.bucket.tokens =
            std::min(limits_.burst, reg.bucket.tokens + dt * limits_.packets_per_second);
        reg.bucket.bytes =
            std::min(limits_.bytes_per_second, reg.bucket.bytes + dt * limits_.bytes_per_second);
    }
    reg.bucket.last = now;
    if (reg.bucket.tokens < 1 || reg.bucket.bytes < static_cast<double>(bytes)) {
        ++stats_.dropped;
        return false;
    }
    reg.bucket.tokens -= 1;
    reg.bucket.bytes -= static_cast<double>(bytes);
    return true;
}

// Limits QUIC Initials for each pair of sender and target. The number of targets tracked per
// sender is bounded too: at the limit, full buckets are dropped to make room, and if none is full
// an Initial to a new target is dropped. With initial_targets at 4 and four partly used buckets, a
// fifth target must wait for one to refill.
bool RelayServer::take_initial_token(Registration& reg, const p2p::PublicKey& to) {
    const auto now = now_();
    auto it = reg.initials_to.find(to);
    if (it == reg.initials_to.end()) {
        if (reg.initials_to.size() >= limits_.initial_targets)
            forget_full_initial_buckets(reg, now);
        if (reg.initials_to.size() >= limits_.initial_targets) {
            ++stats_.dropped;
            return false;
        }
        it = reg.initials_to.emplace(to, TokenBucket{}).first;
    }
    refill(it->second, limits_.initials_per_second, limits_.initial_burst, now);
    if (it->second.tokens < 1) {
        ++stats_.dropped;
        return false;
    }
    it->second.tokens -= 1;
    return true;
}

// A full bucket can go without loss, since a new one starts full as well.
void RelayServer::forget_full_initial_buckets(Registration& reg, Clock::time_point now) {
    for (auto it = reg.initials_to.begin(); it != reg.initials_to.end();) {
        refill(it->second, limits_.initials_per_second, limits_.initial_burst, now);
        const bool full = it->second.tokens >= limits_.initial_burst;
        it = full ? reg.initials_to.erase(it) : std::next(it);
    }
}

// Challenges are unauthenticated work: one rate over all askers and one per source address,
// which every Hello from that address draws on, for any key. An address out of its own rate uses
// up none of the others'. A bucket is kept only for a challenge given, so that spoofed sources
// make no more of them than the global rate allows.
bool RelayServer::take_challenge_tokens(const asio::ip::address& from, Clock::time_point now) {
    // The burst equals the rate, so at most one second's worth of challenges can be saved up.
    refill(challenge_bucket_, limits_.challenges_per_second, limits_.challenges_per_second, now);
    auto it = hello_buckets_.find(from);
    // Works on a copy, so that an address without a bucket gets none stored unless it is given a
    // challenge.
    TokenBucket mine = it != hello_buckets_.end() ? it->second : TokenBucket{};
    refill(mine, limits_.challenges_per_address_per_second, limits_.challenge_burst_per_address,
           now);
    if (mine.tokens < 1) {
        ++stats_.challenges_withheld;
        if (it != hello_buckets_.end()) it->second = mine;
        return false;
    }
    // Returns without storing the copy. Nothing is lost: the stored bucket keeps its old time, and
    // the next refill counts from there.
    if (challenge_bucket_.tokens < 1) return false;
    challenge_bucket_.tokens -= 1;
    mine.tokens -= 1;
    hello_buckets_[from] = mine;
    return true;
}

void RelayServer::forget_full_hello_buckets(Clock::time_point now) {
    for (auto it = hello_buckets_.begin(); it != hello_buckets_.end();) {
        refill(it->second, limits_.challenges_per_address_per_second,
               limits_.challenge_burst_per_address, now);
        const bool full = it->second.tokens >= limits_.challenge_burst_per_address;
        it = full ? hello_buckets_.erase(it) : std::next(it);
    }
}

void RelayServer::on_hello(std::span<const std::uint8_t> data, const Address& from) {
    auto m = proto::decode_hello(data);
    if (!m) return;
    auto now = now_();
    // An address holding its share of the table gets nothing, and uses up none of the others' rate.
    const bool fresh = !challenges_.contains({from, m->key});
    // Only a Hello that would add an entry is held to the share; one for a pair already in the
    // table may go on, as it adds nothing.
    auto held = challenges_per_ip_.find(from.address());
    if (fresh && held != challenges_per_ip_.end() &&
        held->second >= limits_.max_challenges_per_address) {
        ++stats_.challenges_withheld;
        return;
    }
    // Paid before the table is searched, so a repeated Hello costs as much as a first one.
    if (!take_challenge_tokens(from.address(), now)) return;
    // A repeated Hello (its challenge lost, or slow) gets the challenge it was given, so that an
    // answer to either one is good.
    if (auto given = challenges_.find({from, m->key});
        given != challenges_.end() && given->second.expires > now) {
        // The entry keeps its first expiry, so repeating a Hello doesn't prolong a challenge.
        send(from, proto::encode(proto::Challenge{given->second.nonce}), nullptr);
        return;
    }
    // The table may be full of entries that ran out since the last sweep, so those go before a
    // newcomer is turned away.
    if (challenges_.size() >= limits_.max_challenges) {
        expire_challenges(now);
        if (challenges_.size() >= limits_.max_challenges) return;
    }
    Challenge c;
    gnutls_rnd(GNUTLS_RND_NONCE, c.nonce.data(), c.nonce.size());
    c.expires = now + limits_.challenge_ttl;
    // An expired entry for the same pair may still be there; it is overwritten with the new nonce.
    add_challenge(from, m->key, c);
    send(from, proto::encode(proto::Challenge{c.nonce}), nullptr);
}

void RelayServer::add_challenge(const Address& from, const p2p::PublicKey& key,
                                const Challenge& c) {
    auto [it, inserted] = challenges_.insert_or_assign({from, key}, c);
    // Counted only when the pair is new. Counting an overwrite would leave the address's count too
    // high after the entry is erased.
    if (inserted) ++challenges_per_ip_[from.address()];
}

// The one way to remove a challenge, so that the count per IP follows the table. A count that
// reaches zero is removed, which keeps that map no larger than the set of addresses holding
// challenges.
void RelayServer::erase_challenge(
    std::map<std::pair<Address, p2p::PublicKey>, Challenge>::iterator it) {
    auto held = challenges_per_ip_.find(it->first.first.address());
    if (held != challenges_per_ip_.end() && --held->second == 0) challenges_per_ip_.erase(held);
    challenges_.erase(it);
}

void RelayServer::expire_challenges(Clock::time_point now) {
    for (auto it = challenges_.begin(); it != challenges_.end();) {
        // Taken before the erase, which invalidates it.
        auto next = std::next(it);
        if (it->second.expires <= now) erase_challenge(it);
        it = next;
    }
}

// Whether a registration of `key` from `from` would give that IP address more than its share. A
// renewal, a move within the address and a socket that changes its key add nothing.
bool RelayServer::address_full(const Address& from, const p2p::PublicKey& key) const {
    // With a limit of 4 and four keys registered at an IP, a fifth key on a new socket is refused,
    // while one of the four may still move to another port there.
    auto held = registrations_per_ip_.find(from.address());
    if (held == registrations_per_ip_.end() || held->second < limits_.max_registrations_per_address)
        return false;
    if (by_address_.contains(from)) return false;
    auto existing = registrations_.find(key);
    return existing == registrations_.end() ||
           existing->second.observed.address() != from.address();
}

void RelayServer::on_register(std::span<const std::uint8_t> data, const Address& from) {
    auto m = proto::decode_register(data);
    if (!m) {
        refuse(from, proto::RefuseReason::Malformed);
        return;
    }
    // A challenge answers once, and only for the key and address it was given to.
    auto it = challenges_.find({from, m->key});
    // A missing challenge, a wrong nonce and an expired one get the same answer. A wrong nonce
    // leaves the challenge in place, so the right answer can still follow.
    if (it == challenges_.end() || it->second.nonce != m->nonce ||
        it->second.expires <= now_()) {
        refuse(from, proto::RefuseReason::UnknownChallenge);
        return;
    }
    // Spent before the remaining checks: a registration refused below needs a new Hello, so one
    // challenge buys at most one signature check.
    erase_challenge(it);
    // Checked before the signature, which is the expensive part.
    if (address_full(from, m->key)) {
        ++stats_.refused_per_address;
        if (log_.first("refused registration: too many from one address", LogLevel::Warn))
            log::warn(kLogTarget, "refused registration of {} from {}: too many from that address",
                      short_key(m->key), show(from));
        refuse(from, proto::RefuseReason::Full);
        return;
    }
    // The signature covers the nonce and the announced addresses as well as the key, so neither an
    // old message nor a changed address list passes.
    if (!p2p::verify_signature(m->key, proto::registration_message(m->key, m->nonce, m->addresses),
                               m->signature)) {
        if (log_.first("refused registration: bad signature", LogLevel::Warn))
            log::warn(kLogTarget, "refused registration of {} from {}: bad signature",
                      short_key(m->key), show(from));
        refuse(from, proto::RefuseReason::BadSignature);
        return;
    }
    auto existing = registrations_.find(m->key);
    // Only a key new to the table is turned away when it is full; known keys can still renew or
    // move.
    if (existing == registrations_.end() && registrations_.size() >= limits_.max_registrations) {
        refuse(from, proto::RefuseReason::Full);
        return;
    }
    // Worked out before record_registration, which may erase the entry that existing points to.
    const bool renewal = existing != registrations_.end() && existing->second.observed == from;
    record_registration(m->key, from);
    Registration& reg = registrations_[m->key];
    reg.announced = m->addresses;
    reg.expires = now_() + limits_.registration_ttl;
    ++stats_.registrations;
    if (!renewal && log_.first("registered", LogLevel::Info))
        log::info(kLogTarget, "registered {} at {}", short_key(m->key), show(from));
    send(from,
         proto::encode(
             proto::Registered{static_cast<std::uint16_t>(limits_.registration_ttl.count())}),
         nullptr);
}

// Binds `key` to the socket `from`, keeping the per-address counts. One socket speaks for one key.
void RelayServer::record_registration(const p2p::PublicKey& key, const Address& from) {
    // A socket that comes with a different key gives up its old one first, so by_address_ never
    // leaves two registrations claiming one socket.
    if (auto other = by_address_.find(from); other != by_address_.end() && other->second != key)
        forget_registration(other->second);
    Registration moved;
    if (auto it = registrations_.find(key); it != registrations_.end()) {
        if (it->second.observed == from) return;
        // The key moves to another socket and keeps its rate and queue.
        moved = it->second;
        // Removes the old address and its count after the copy above is taken; the new address is
        // then counted below, even if the IP is the same.
        forget_registration(key);
    }
    moved.observed = from;
    registrations_[key] = std::move(moved);
    by_address_[from] = key;
    ++registrations_per_ip_[from.address()];
}

// Undoes what record_registration set up, and does nothing for an unknown key. The argument may
// refer into the by_address_ entry erased here, so it must not be read after that.
void RelayServer::forget_registration(const p2p::PublicKey& key) {
    auto it = registrations_.find(key);
    if (it == registrations_.end()) return;
    // A reference into the registration, which is why that entry is erased last.
    const Address& at = it->second.observed;
    if (auto b = by_address_.find(at); b != by_address_.end() && b->second == key)
        by_address_.erase(b);
    auto held = registrations_per_ip_.find(at.address());
    if (held != registrations_per_ip_.end() && --held->second == 0)
        registrations_per_ip_.erase(held);
    registrations_.erase(it);
}

// Returns null for an unknown address or an expired registration. The pointer leads into
// by_address_, so the caller must copy the key before anything changes that map.
const p2p::PublicKey* RelayServer::registered_sender(const Address& from) {
    auto it = by_address_.find(from);
    if (it == by_address_.end()) return nullptr;
    auto reg = registrations_.find(it->second);
    if (reg == registrations_.end() || reg->second.expires <= now_()) return nullptr;
    return &it->second;
}

void RelayServer::on_lookup(const p2p::PublicKey& asker, std::span<const std::uint8_t> data,
                            const Address& from) {
    auto m = proto::decode_lookup(data);
    if (!m) return;
    // The entry exists, because handle has just found a live registration for this key; the index
    // operator adds nothing.
    Registration& me = registrations_[asker];
    if (!take_token(me, data.size())) return;
    // Starts as not found, and is sent even so: the asker can tell an absent target from a lost
    // packet. Only a lookup over the sender's rate goes unanswered.
    proto::LookupResult result{m->target, m->id, false, {}};
    auto target = registrations_.find(m->target);
    if (target != registrations_.end() && target->second.expires > now_()) {
        result.found = true;
        // The address the relay saw goes first, so the limit on addresses can cut off only
        // announced ones.
        result.addresses.push_back(target->second.observed);
        for (const auto& a : target->second.announced)
            if (result.addresses.size() < proto::kMaxAddresses) result.addresses.push_back(a);
        // Ask the target to send toward the asker, which opens its side for the asker's probes.
        proto::Punch punch{asker, {me.observed}};
        for (const auto& a : me.announced)
            if (punch.addresses.size() < proto::kMaxAddresses) punch.addresses.push_back(a);
        // Counts against the target's queue, while the result counts against the asker's, so a
        // busy target doesn't hold up the answer.
        send(target->second.observed, proto::encode(punch), &target->first);
    }
    send(from, proto::encode(result), &asker);
}

void RelayServer::on_relay(const p2p::PublicKey& sender, std::span<const std::uint8_t> data) {
    auto m = proto::decode_relayed(data, proto::Kind::RelaySend);
    if (!m) return;
    auto target = registrations_.find(m->key);
    // An expired target counts as absent even before the sweep removes it, and a key can't relay
    // to itself. The sender gets no notice of the drop.
    if (target == registrations_.end() || target->second.expires <= now_() ||
        m->key == sender) {
        ++stats_.dropped;
        return;
    }
    Registration& from = registrations_[sender];
    // The limit per target comes first, so an Initial it refuses uses up none of the sender's
    // overall rate.
    if (is_quic_initial(m->payload) && !take_initial_token(from, m->key)) return;
    if (!take_token(from, data.size())) return;
    std::vector<std::uint8_t> out(proto::kRelayHeaderSize + m->payload.size());
    // The header going out names the sender in place of the target. That key comes from the
    // registration of the source address, not from the packet, so a sender can't pose as another
    // key.
    proto::write_relay_header(out.data(), proto::Kind::RelayRecv, sender);
    std::copy(m->payload.begin(), m->payload.end(), out.begin() + proto::kRelayHeaderSize);
    ++stats_.forwarded;
    send(target->second.observed, std::move(out), &target->first);
}

void RelayServer::refuse(const Address& to, proto::RefuseReason reason) {
    ++stats_.refused;
    send(to, proto::encode(proto::Refused{reason}), nullptr);
}

// Sends without waiting for the result. With a queue_key that is registered, the packet counts in
// that key's queue until its send completes, and is dropped if the queue is full; a null
// queue_key, as for challenges and refusals, sets no such limit.
void RelayServer::send(const Address& to, std::vector<std::uint8_t> bytes,
                       const p2p::PublicKey* queue_key) {
    std::optional<p2p::PublicKey> key;
    if (queue_key) {
        auto it = registrations_.find(*queue_key);
        if (it != registrations_.end()) {
            // With queue_per_key at 2, a third packet is dropped until one of the first two has
            // gone out.
            if (it->second.queued >= limits_.queue_per_key) {
                ++stats_.dropped;
                return;
            }
            ++it->second.queued;
            // Copied for the handler, since the caller's pointer leads into a table entry that may
            // be gone by then.
            key = *queue_key;
        }
    }
    auto st = state_;
    // Shared with the handler, because the bytes must stay in place until the send completes.
    auto buf = std::make_shared<std::vector<std::uint8_t>>(std::move(bytes));
    st->socket.async_send_to(asio::buffer(*buf), to,
                             [this, st, buf, key](std::error_code, std::size_t) {
                                 if (!st->running || !key) return;
                                 // Looked up again, as the key may have moved or been forgotten
                                 // meanwhile. If it registered anew its count restarted at zero,
                                 // and the test keeps it from going below that.
                                 auto it = registrations_.find(*key);
                                 if (it != registrations_.end() && it->second.queued > 0)
                                     --it->second.queued;
                             });
}

}  // namespace veltrock::relay
