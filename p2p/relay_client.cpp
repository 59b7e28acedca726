/*
 * Keeps the endpoint registered with its relays and asks them where peers are. One run() loop per
 * relay resolves the name, goes through Hello, Challenge and Register, and then renews before the
 * registration runs out. on_message() stores what arrives in the shared relay and lookup records
 * and notifies a signal, on which the coroutines wait. A signal serves several waiters, so each
 * wait sits in a loop that tests its own condition again. bound() has to come before run(), since
 * registrations carry the port.
 */
#include "p2p/relay_client.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>
#include <string>

#include "p2p/library_log.h"
#include "p2p/tuning.h"

namespace veltrock::p2p::detail {

using asio::experimental::as_tuple;

namespace {

void add_unique(std::vector<Udp::endpoint>& list, const Udp::endpoint& e) {
    if (std::find(list.begin(), list.end(), e) == list.end()) list.push_back(e);
}

// as_tuple hands a timer error back as a value, so a cancelled wait ends the sleep instead of
// throwing into the loop.
asio::awaitable<void> sleep_for(Clock::duration d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(as_tuple(asio::use_awaitable));
}

}  // namespace

// Without relays connected_ starts true, so nobody waits for a registration that cannot come.
// relays_ is filled here and not resized afterwards, which keeps the Relay references held by
// suspended coroutines valid.
RelayClient::RelayClient(const Strand& strand, DatagramSink& out, const SecretKey& key,
                         Signal& routes, std::vector<RelayAddress> relays, Scope scope)
    : strand_(strand),
      out_(out),
      key_(key),
      routes_(routes),
      signal_(strand),
      scope_(scope),
      connected_(relays.empty()) {
    for (auto& name : relays) {
        Relay r;
        r.name = std::move(name);
        relays_.push_back(std::move(r));
    }
}

void RelayClient::stop() {
    stopped_ = true;
    signal_.notify();
}

asio::awaitable<void> RelayClient::run(std::size_t index) {
    Relay& r = relays_[index];
    while (!stopped_) {
        // A resolved address is kept for good; a name that failed is tried again after
        // kRelayMaxWait.
        if (!r.addr) co_await resolve(r);
        if (!r.addr) {
            co_await sleep_for(kRelayMaxWait);
            continue;
        }
        if (!co_await register_with(r)) {
            // A closed endpoint lets go of itself at once.
            if (stopped_) break;
            // A failed renewal does not end a registration whose time is still running: lookups
            // and routes go on using the relay until registered_until.
            if (Clock::now() > r.registered_until) r.registration = Registration::None;
            co_await sleep_for(kRelayMaxWait);
            continue;
        }
        // Renew well before the relay forgets us, or at once when it says it has.
        auto renew = Clock::now() + (r.registered_until - Clock::now()) / 3;
        // With a lifetime of 60 s this wakes after about 20 s, which leaves some 40 s for renewal
        // tries. A NotRegistered refusal sets the registration to None and ends the wait early.
        while (!stopped_ && r.registration == Registration::Registered && Clock::now() < renew)
            co_await signal_.wait_until(renew);
    }
}

// Takes the first IPv4 result the scope allows. On failure the results are empty and r.addr stays
// unset, which run() takes as the sign to wait and retry.
asio::awaitable<void> RelayClient::resolve(Relay& r) {
    Udp::resolver resolver(strand_);
    auto [ec, results] = co_await resolver.async_resolve(
        Udp::v4(), r.name.host, std::to_string(r.name.port), as_tuple(asio::use_awaitable));
    for (const auto& entry : results) {
        auto e = entry.endpoint();
        if (scope_ == Scope::LoopbackOnly && !e.address().is_loopback()) continue;
        r.addr = e;
        break;
    }
    if (!r.addr)
        log::warn(kLogTarget, "p2p: relay {}:{} not found{}", r.name.host, r.name.port,
                  ec ? ": " + ec.message() : "");
}

// One registration: Hello until a challenge comes, then Register until the relay answers, each
// sent again after a short wait that doubles (and starts short again once the challenge is in).
asio::awaitable<bool> RelayClient::register_with(Relay& r) {
    // Leftovers of the last round would pass for answers to this one. r.registration is left
    // alone, so a renewal does not interrupt the use of the relay.
    r.challenge.reset();
    r.refused.reset();
    r.answer = Registration::None;
    Clock::duration wait = kRelayFirstWait;
    int hellos = 0;
    for (int tries = 0; tries < kRelayTries && !stopped_; ++tries) {
        // The deadline takes the current wait before it is doubled for the next try: starting from
        // 1 s with a cap of 5 s, the tries would last up to 1, 2, 4 and 5 s.
        const auto deadline = Clock::now() + wait;
        wait = std::min<Clock::duration>(2 * wait, kRelayMaxWait);
        // Each try sends either a Hello or a Register, so a successful round takes at least two of
        // the kRelayTries.
        if (!r.challenge) {
            if (co_await await_challenge(r, deadline, ++hellos)) wait = kRelayFirstWait;
            continue;
        }
        send_registration(r);
        // on_message() sets `answer` or `refused` while this is suspended; another relay's news
        // wakes it too, hence the loop.
        while (r.answer == Registration::None && !r.refused && !stopped_ && Clock::now() < deadline)
            co_await signal_.wait_until(deadline);
        if (r.answer == Registration::Registered) co_return true;
        // Timed out: the next try sends Register again with the same nonce.
        if (!r.refused) continue;
        if (refusal(r) == AfterRefusal::GiveUp) co_return false;
        // The next Hello is the first for its challenge, so its round trip can be timed cleanly
        // again.
        hellos = 0;
    }
    co_return false;
}

// A Hello (the `hellos`-th of this round), and the wait for a challenge until `deadline`.
asio::awaitable<bool> RelayClient::await_challenge(Relay& r, Clock::time_point deadline,
                                                   int hellos) {
    out_.send_to(*r.addr, proto::encode(proto::Hello{key_.public_key()}));
    const Clock::time_point hello_sent = Clock::now();
    while (!r.challenge && !stopped_ && Clock::now() < deadline)
        co_await signal_.wait_until(deadline);
    if (!r.challenge) co_return false;
    // Timed only when unambiguous: an answer to a resent Hello may be the first's.
    if (hellos == 1 || r.rtt == Clock::duration{}) r.rtt = Clock::now() - hello_sent;
    co_return true;
}

// A used challenge (the reply to an earlier answer lost, say) asks for a new one; any other
// refusal ends the round.
RelayClient::AfterRefusal RelayClient::refusal(Relay& r) {
    if (*r.refused != proto::RefuseReason::UnknownChallenge) {
        log::warn(kLogTarget, "p2p: relay {}:{} refused the registration ({})", r.name.host,
                  r.name.port, static_cast<int>(*r.refused));
        // r.refused stays set here; the next register_with() clears it.
        return AfterRefusal::GiveUp;
    }
    // Both must go: without a challenge the next try sends a Hello, and a refusal left behind
    // would cut short the wait after the next Register.
    r.refused.reset();
    r.challenge.reset();
    return AfterRefusal::AskAgain;
}

// Needs r.challenge and r.addr to be set. The addresses are gathered anew for each send, so a
// resend or renewal picks up interface changes, and the signature covers the same list that is
// sent.
void RelayClient::send_registration(const Relay& r) {
    proto::Register reg;
    reg.key = key_.public_key();
    reg.nonce = *r.challenge;
    reg.addresses = announced_addresses();
    reg.signature = key_.sign(proto::registration_message(reg.key, reg.nonce, reg.addresses));
    out_.send_to(*r.addr, proto::encode(reg));
}

std::vector<Udp::endpoint> RelayClient::announced_addresses() const {
    std::vector<Udp::endpoint> out;
    if (scope_ == Scope::LoopbackOnly) {
        out.emplace_back(asio::ip::address_v4::loopback(), port_);
        return out;
    }
    ifaddrs* list = nullptr;
    // On failure the list is empty and the registration goes out without addresses.
    if (getifaddrs(&list) != 0) return out;
    for (ifaddrs* i = list; i && out.size() < proto::kMaxAddresses; i = i->ifa_next) {
        // getifaddrs() reports interfaces without an address as a null ifa_addr.
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
        if (!(i->ifa_flags & IFF_UP) || (i->ifa_flags & IFF_LOOPBACK)) continue;
        auto* sin = reinterpret_cast<sockaddr_in*>(i->ifa_addr);
        // address_v4 takes the number in host order, while sin_addr holds it in network order.
        add_unique(out, Udp::endpoint(asio::ip::address_v4(ntohl(sin->sin_addr.s_addr)), port_));
    }
    freeifaddrs(list);
    return out;
}

// `index` must be below size(). Registration and lookup messages are absorbed into state here; a
// Punch or a relayed packet is returned for the caller to act on, and a message that does not
// decode yields monostate. A relayed payload points into `data`, so it must be used before that
// buffer is reused.
RelayEvent RelayClient::on_message(std::size_t index, proto::Kind kind,
                                   std::span<const std::uint8_t> data, Clock::time_point now) {
    Relay& r = relays_[index];
    switch (kind) {
        case proto::Kind::Challenge:
            if (auto m = proto::decode_challenge(data)) {
                // The latest nonce wins: a Challenge answering a resent Hello replaces the earlier
                // one, and the next Register signs the new one.
                r.challenge = m->nonce;
                signal_.notify();
            }
            break;
        case proto::Kind::Registered:
            if (auto m = proto::decode_registered(data)) on_registered(r, *m, now);
            break;
        case proto::Kind::Refused:
            if (auto m = proto::decode_refused(data)) {
                // This says that an existing registration is gone, so it wakes run() to renew but
                // is not stored as a refusal, which would end a round under way.
                if (m->reason == proto::RefuseReason::NotRegistered)
                    r.registration = Registration::None;
                else
                    r.refused = m->reason;
                signal_.notify();
            }
            break;
        case proto::Kind::LookupResult:
            if (auto m = proto::decode_lookup_result(data)) on_lookup_result(std::move(*m));
            break;
        case proto::Kind::Punch:
            if (auto m = proto::decode_punch(data)) return std::move(*m);
            break;
        case proto::Kind::RelayRecv:
            if (auto m = proto::decode_relayed(data, kind); m && proto::is_quic_packet(m->payload))
                return RelayedPacket{Route{*r.addr, m->key}, m->payload};
            break;
        default:
            break;
    }
    return std::monostate{};
}

void RelayClient::on_registered(Relay& r, const proto::Registered& m, Clock::time_point now) {
    // `answer` ends the wait of the current round, while `registration` outlasts it and decides
    // whether the relay is used.
    r.answer = Registration::Registered;
    r.registration = Registration::Registered;
    // With the floor of 3 s the renewal comes after about 1 s at the soonest, so a lifetime of
    // zero cannot make run() spin.
    r.registered_until = now + std::chrono::seconds(std::max<int>(m.ttl_seconds, 3));
    if (!connected_)
        log::info(kLogTarget, "p2p: registered with relay {}:{}", r.name.host, r.name.port);
    connected_ = true;
    signal_.notify();
}

void RelayClient::on_lookup_result(proto::LookupResult m) {
    auto it = lookups_.find(m.id);
    // Drops answers to closed lookups, to request_punch() (whose id 0 has no entry), for another
    // target, and repeats: the first answer counts.
    if (it == lookups_.end() || m.target != it->second.target || it->second.result) return;
    it->second.result = std::move(m);
    routes_.notify();
}

asio::awaitable<void> RelayClient::wait_connected() {
    while (!connected_ && !stopped_) co_await signal_.wait();
    // An endpoint that had registered before stop() returns normally, as connected_ is not reset.
    if (!connected_) throw Error("the endpoint is closed");
}

asio::awaitable<LookupOutcome> RelayClient::lookup(const PublicKey& peer,
                                                   Clock::time_point deadline) {
    while (!connected_ && !stopped_ && Clock::now() < deadline)
        co_await signal_.wait_until(deadline);
    // The relays asked are fixed here; one that registers later is not included. With none
    // registered the list is empty, all_answered() is true at once and the outcome is empty.
    const auto asked = open_lookups(peer);
    auto answered = [&](const auto& a) { return lookups_[a.second].result.has_value(); };
    auto all_answered = [&] { return std::all_of(asked.begin(), asked.end(), answered); };
    // Lookups and their answers can be lost: ask again (same id) until every relay answers.
    Clock::duration rtt{};
    const Clock::time_point first_sent = Clock::now();
    while (!all_answered() && !stopped_ && Clock::now() < deadline) {
        for (const auto& a : asked)
            if (!answered(a))
                out_.send_to(*relays_[a.first].addr, proto::encode(proto::Lookup{peer, a.second}));
        auto resend = std::min(deadline, Clock::now() + kLookupResend);
        while (!all_answered() && !stopped_ && Clock::now() < resend) {
            // routes_ may also fire for other lookups, so the answers are checked again. The time
            // runs from the first send, so it includes the resend wait when the first Lookup was
            // lost.
            co_await routes_.wait_until(resend);
            if (rtt == Clock::duration{} && std::any_of(asked.begin(), asked.end(), answered))
                rtt = Clock::now() - first_sent;
        }
    }
    co_return close_lookups(asked, rtt);
}

// One lookup id for each relay that has registered us: (relay, id).
std::vector<std::pair<std::size_t, std::uint32_t>> RelayClient::open_lookups(
    const PublicKey& peer) {
    std::vector<std::pair<std::size_t, std::uint32_t>> asked;
    for (std::size_t i = 0; i < relays_.size(); ++i) {
        if (relays_[i].registration != Registration::Registered || !relays_[i].addr) continue;
        // Each relay gets its own id, so that answers from several relays about the same peer stay
        // apart.
        std::uint32_t id = next_lookup_id_++;
        lookups_[id] = LookupWait{peer, std::nullopt};
        asked.emplace_back(i, id);
    }
    return asked;
}

LookupOutcome RelayClient::close_lookups(
    const std::vector<std::pair<std::size_t, std::uint32_t>>& asked, Clock::duration rtt) {
    LookupOutcome out;
    out.rtt = rtt;
    for (const auto& [relay, id] : asked) {
        const auto& result = lookups_[id].result;
        if (result && result->found) {
            out.relays_with_peer.push_back(*relays_[relay].addr);
            const auto& got = result->addresses;
            // A first address that appears again later in the same list means the peer also
            // announced it: A, B, A gives Public, while A, B, C does not. This must look at the
            // relay's own list, since add_unique() below removes such repeats.
            if (!got.empty() && std::find(got.begin() + 1, got.end(), got.front()) != got.end())
                out.reach = PeerReach::Public;
            for (const auto& a : result->addresses) add_unique(out.addresses, a);
        }
        // Erased whether answered or not, so a late answer finds no entry.
        lookups_.erase(id);
    }
    return out;
}

void RelayClient::request_punch(const PublicKey& peer) {
    for (const auto& r : relays_)
        if (r.registration == Registration::Registered && r.addr)
            out_.send_to(*r.addr, proto::encode(proto::Lookup{peer, 0}));
}

std::optional<std::size_t> RelayClient::index_of(const Udp::endpoint& addr) const {
    std::optional<std::size_t> found;
    for (std::size_t i = 0; i < relays_.size(); ++i)
        if (relays_[i].addr && *relays_[i].addr == addr) found = i;
    return found;
}

// Goes by list order and does not check that the relay knows `peer`; a lookup's relays_with_peer
// tells that.
std::optional<Route> RelayClient::route_for(const PublicKey& peer) const {
    for (const auto& r : relays_)
        if (r.registration == Registration::Registered && r.addr) return Route{*r.addr, peer};
    return std::nullopt;
}

Clock::duration RelayClient::rtt() const {
    Clock::duration best{};
    // Zero stands for unmeasured, both in a relay's rtt and in `best`, so it must not win the
    // comparison.
    for (const auto& r : relays_)
        if (r.registration == Registration::Registered && r.rtt > Clock::duration{} &&
            (best == Clock::duration{} || r.rtt < best))
            best = r.rtt;
    return best;
}

}  // namespace veltrock::p2p::detail
