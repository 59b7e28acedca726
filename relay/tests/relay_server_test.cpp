#include "relay/relay_server.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <asio/io_context.hpp>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>

#include "p2p/key.h"
#include "p2p/relay_protocol.h"
#include "p2p/tests/log_capture.h"
#include "tests/hang_bound.h"

namespace veltrock::relay {
namespace {

namespace proto = p2p::proto;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// A relay on its own thread and plain UDP clients that speak the protocol by hand.
class RelayTest : public ::testing::Test {
  protected:
    // The relay's clock is the steady clock moved on by what the test skipped with advance().
    void start(Limits limits = {}) {
        server_.emplace(io_.get_executor(), Address(asio::ip::address_v4::loopback(), 0), limits,
                        [this] { return Clock::now() + Clock::duration(skipped_.load()); });
        server_->start();
        thread_ = std::thread([this] { io_.run(); });
    }
    void TearDown() override {
        if (!server_) return;
        asio::post(io_, [this] { server_->stop(); });
        io_.stop();
        thread_.join();
    }
    void advance(Clock::duration d) { skipped_ += d.count(); }
    Address relay() const { return server_->local_endpoint(); }
    // Runs `f` on the relay's thread and returns its result.
    template <typename F>
    auto on_relay(F f) {
        std::promise<decltype(f())> result;
        asio::post(io_, [&] { result.set_value(f()); });
        return result.get_future().get();
    }

    struct Client {
        explicit Client(asio::io_context& io, const char* ip = "127.0.0.1")
            : socket(io, Address(asio::ip::make_address_v4(ip), 0)),
              key(p2p::SecretKey::generate()) {}
        asio::ip::udp::socket socket;
        p2p::SecretKey key;
        Address address() const { return socket.local_endpoint(); }
    };

    void send(Client& c, const Bytes& bytes) { c.socket.send_to(asio::buffer(bytes), relay()); }

    // The next datagram, or nothing within the limit.
    std::optional<Bytes> receive(Client& c, std::chrono::milliseconds limit = 1000ms) {
        c.socket.non_blocking(true);
        Bytes buf(2048);
        std::optional<Bytes> got;
        veltrock::testing::eventually(
            [&] {
                Address from;
                std::error_code ec;
                auto n = c.socket.receive_from(asio::buffer(buf), from, 0, ec);
                if (ec) return false;
                got = Bytes(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
                return true;
            },
            limit, 2ms);
        return got;
    }

    proto::Nonce challenge(Client& c) {
        send(c, proto::encode(proto::Hello{c.key.public_key()}));
        auto reply = receive(c);
        EXPECT_TRUE(reply);
        auto ch = reply ? proto::decode_challenge(*reply) : std::nullopt;
        EXPECT_TRUE(ch);
        return ch ? ch->nonce : proto::Nonce{};
    }

    proto::Register signed_registration(Client& c, const proto::Nonce& nonce,
                                        const p2p::SecretKey& signer) {
        proto::Register r{c.key.public_key(), nonce, {c.address()}, {}};
        r.signature = signer.sign(proto::registration_message(r.key, r.nonce, r.addresses));
        return r;
    }

    void register_client(Client& c) {
        auto nonce = challenge(c);
        send(c, proto::encode(signed_registration(c, nonce, c.key)));
        auto reply = receive(c);
        ASSERT_TRUE(reply);
        ASSERT_TRUE(proto::decode_registered(*reply));
    }

    std::optional<proto::RefuseReason> refusal(Client& c) {
        auto reply = receive(c);
        if (!reply) return std::nullopt;
        auto r = proto::decode_refused(*reply);
        return r ? std::optional(r->reason) : std::nullopt;
    }

    std::size_t register_many(std::size_t count, std::size_t batch);
    // Challenges waiting at `c`'s socket now.
    static std::size_t collect_challenges(Client& c) {
        Bytes buf(2048);
        std::size_t n = 0;
        c.socket.non_blocking(true);
        for (;;) {
            Address from;
            std::error_code ec;
            const std::size_t len = c.socket.receive_from(asio::buffer(buf), from, 0, ec);
            if (ec) return n;
            if (proto::decode_challenge({buf.data(), len})) ++n;
        }
    }
    static std::vector<std::optional<Bytes>> collect(std::vector<std::unique_ptr<Client>>& clients,
                                                     std::chrono::milliseconds quiet = 300ms);
    // Challenges that reach any of `clients` until none has had a datagram for `quiet`.
    static std::size_t challenges_until_quiet(std::vector<std::unique_ptr<Client>>& clients,
                                              std::chrono::milliseconds quiet = 300ms);

    asio::io_context io_;
    std::atomic<Clock::rep> skipped_{0};
    std::optional<RelayServer> server_;
    std::thread thread_;
};

TEST_F(RelayTest, SignedChallengeRegistersAndIsSingleUse) {
    start();
    Client c(io_);
    auto nonce = challenge(c);
    auto reg = proto::encode(signed_registration(c, nonce, c.key));
    send(c, reg);
    auto reply = receive(c);
    ASSERT_TRUE(reply);
    auto ok = proto::decode_registered(*reply);
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->ttl_seconds, 30);
    // The same answer again is a replay.
    send(c, reg);
    EXPECT_EQ(refusal(c), proto::RefuseReason::UnknownChallenge);
}

TEST_F(RelayTest, BadSignatureIsRefused) {
    start();
    Client c(io_);
    auto other = p2p::SecretKey::generate();
    // Claiming c's key but signing with another: a forged registration.
    send(c, proto::encode(signed_registration(c, challenge(c), other)));
    EXPECT_EQ(refusal(c), proto::RefuseReason::BadSignature);
    // A refused attempt uses the challenge up.
    auto nonce = challenge(c);
    auto tampered = signed_registration(c, nonce, c.key);
    tampered.addresses.push_back(Address(asio::ip::make_address_v4("127.0.0.9"), 9));
    send(c, proto::encode(tampered));
    EXPECT_EQ(refusal(c), proto::RefuseReason::BadSignature);
}

TEST_F(RelayTest, ChallengeBelongsToTheAddressItWasSentTo) {
    start();
    Client c(io_);
    Client thief(io_);
    auto nonce = challenge(c);
    // A correct signature sent from another address does not register.
    send(thief, proto::encode(signed_registration(c, nonce, c.key)));
    EXPECT_EQ(refusal(thief), proto::RefuseReason::UnknownChallenge);
    proto::Nonce guessed{};
    send(c, proto::encode(signed_registration(c, guessed, c.key)));
    EXPECT_EQ(refusal(c), proto::RefuseReason::UnknownChallenge);
}

TEST_F(RelayTest, MalformedRegistrationIsRefused) {
    start();
    Client c(io_);
    auto bytes = proto::encode(signed_registration(c, challenge(c), c.key));
    bytes.pop_back();
    send(c, bytes);
    EXPECT_EQ(refusal(c), proto::RefuseReason::Malformed);
}

TEST_F(RelayTest, LookupAnswersAndAsksTheTargetToPunch) {
    start();
    Client a(io_), b(io_);
    register_client(a);
    register_client(b);
    send(a, proto::encode(proto::Lookup{b.key.public_key(), 42}));
    auto punch = receive(b);
    ASSERT_TRUE(punch);
    auto p = proto::decode_punch(*punch);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->from, a.key.public_key());
    ASSERT_FALSE(p->addresses.empty());
    EXPECT_EQ(p->addresses.front(), a.address());

    auto reply = receive(a);
    ASSERT_TRUE(reply);
    auto r = proto::decode_lookup_result(*reply);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->found);
    EXPECT_EQ(r->id, 42u);
    EXPECT_EQ(r->addresses.front(), b.address());

    p2p::PublicKey unknown{};
    send(a, proto::encode(proto::Lookup{unknown, 43}));
    reply = receive(a);
    ASSERT_TRUE(reply);
    r = proto::decode_lookup_result(*reply);
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->found);
}

TEST_F(RelayTest, ForwardsOnlyBetweenRegisteredKeys) {
    start();
    Client a(io_), b(io_), stranger(io_);
    register_client(a);
    register_client(b);
    Bytes packet(proto::kRelayHeaderSize);
    proto::write_relay_header(packet.data(), proto::Kind::RelaySend, b.key.public_key());
    Bytes payload{0xc3, 1, 2, 3};
    packet.insert(packet.end(), payload.begin(), payload.end());

    send(a, packet);
    auto got = receive(b);
    ASSERT_TRUE(got);
    auto relayed = proto::decode_relayed(*got, proto::Kind::RelayRecv);
    ASSERT_TRUE(relayed);
    EXPECT_EQ(relayed->key, a.key.public_key());
    EXPECT_EQ(Bytes(relayed->payload.begin(), relayed->payload.end()), payload);

    // An unregistered sender is refused and nothing reaches b.
    send(stranger, packet);
    EXPECT_EQ(refusal(stranger), proto::RefuseReason::NotRegistered);
    EXPECT_FALSE(receive(b, 200ms));
    // To an unregistered key: dropped.
    proto::write_relay_header(packet.data(), proto::Kind::RelaySend, stranger.key.public_key());
    send(a, packet);
    EXPECT_FALSE(receive(stranger, 200ms));
}

TEST_F(RelayTest, RatePerKeyIsBounded) {
    Limits limits;
    limits.burst = 10;
    limits.packets_per_second = 1;
    start(limits);
    Client a(io_), b(io_);
    register_client(a);
    register_client(b);
    Bytes packet(proto::kRelayHeaderSize);
    proto::write_relay_header(packet.data(), proto::Kind::RelaySend, b.key.public_key());
    packet.push_back(0xc3);
    for (int i = 0; i < 100; ++i) send(a, packet);
    int received = 0;
    while (receive(b, 300ms)) ++received;
    EXPECT_GE(received, 5);
    EXPECT_LE(received, 12);
}

TEST_F(RelayTest, RegistrationsExpire) {
    Limits limits;
    limits.registration_ttl = 1s;
    start(limits);
    Client a(io_), b(io_);
    register_client(a);
    register_client(b);
    advance(1200ms);
    send(a, proto::encode(proto::Lookup{b.key.public_key(), 1}));
    EXPECT_EQ(refusal(a), proto::RefuseReason::NotRegistered);
}

// Everything that arrives at any of the clients within `quiet` of the previous arrival, by client.
std::size_t RelayTest::challenges_until_quiet(std::vector<std::unique_ptr<Client>>& clients,
                                              std::chrono::milliseconds quiet) {
    std::size_t n = 0;
    auto last = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - last < quiet) {
        std::size_t got = 0;
        for (auto& c : clients) got += collect_challenges(*c);
        if (got > 0) {
            n += got;
            last = std::chrono::steady_clock::now();
        } else {
            std::this_thread::sleep_for(1ms);
        }
    }
    return n;
}

std::vector<std::optional<Bytes>> RelayTest::collect(std::vector<std::unique_ptr<Client>>& clients,
                                                     std::chrono::milliseconds quiet) {
    std::vector<std::optional<Bytes>> got(clients.size());
    std::size_t answered = 0;
    Bytes buf(2048);
    auto last = std::chrono::steady_clock::now();
    while (answered < clients.size() && std::chrono::steady_clock::now() - last < quiet) {
        bool any = false;
        for (std::size_t i = 0; i < clients.size(); ++i) {
            if (got[i]) continue;
            Address from;
            std::error_code ec;
            auto n = clients[i]->socket.receive_from(asio::buffer(buf), from, 0, ec);
            if (ec) continue;
            got[i] = Bytes(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
            ++answered;
            any = true;
        }
        if (any)
            last = std::chrono::steady_clock::now();
        else
            std::this_thread::sleep_for(1ms);
    }
    return got;
}

// Tries to register `count` fresh keys, each from a socket of its own on 127.0.0.1, `batch`
// sockets at a time; returns how many the relay confirmed.
std::size_t RelayTest::register_many(std::size_t count, std::size_t batch) {
    std::size_t confirmed = 0;
    for (std::size_t done = 0; done < count; done += batch) {
        std::vector<std::unique_ptr<Client>> clients;
        for (std::size_t i = 0; i < std::min(batch, count - done); ++i) {
            clients.push_back(std::make_unique<Client>(io_));
            clients.back()->socket.non_blocking(true);
            send(*clients.back(), proto::encode(proto::Hello{clients.back()->key.public_key()}));
        }
        auto challenges = collect(clients);
        for (std::size_t i = 0; i < clients.size(); ++i) {
            auto ch = challenges[i] ? proto::decode_challenge(*challenges[i]) : std::nullopt;
            if (ch)
                send(*clients[i],
                     proto::encode(signed_registration(*clients[i], ch->nonce, clients[i]->key)));
        }
        for (const auto& reply : collect(clients))
            if (reply && proto::decode_registered(*reply)) ++confirmed;
    }
    return confirmed;
}

TEST_F(RelayTest, OneAddressCannotTakeTheTable) {
    Limits limits;
    // The challenge rates are not what is tried here; at their defaults the attempt takes long.
    limits.challenges_per_second = 1e9;
    limits.challenges_per_address_per_second = 1e9;
    // Nor is expiry: nothing registered may lapse while a slow machine makes the attempts.
    limits.registration_ttl = std::chrono::hours(1);
    start(limits);
    const std::size_t share = limits.max_registrations_per_address;
    Client early(io_);
    register_client(early);
    EXPECT_GE(register_many(10100, 64), share - 1);
    EXPECT_EQ(on_relay([&] { return server_->registered_keys(); }), share);
    Client newcomer(io_, "127.0.0.2");
    register_client(newcomer);
    // Those already registered from the full address still renew.
    register_client(early);
    EXPECT_EQ(on_relay([&] { return server_->registered_keys(); }), share + 1);
    EXPECT_GE(on_relay([&] { return server_->stats().refused_per_address; }), 9000u);
}

TEST_F(RelayTest, OneAddressHoldsOnlyItsShareOfChallenges) {
    Limits limits;
    limits.challenges_per_second = 1e9;
    limits.challenges_per_address_per_second = 1e9;
    limits.challenge_burst_per_address = 1e9;
    start(limits);
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < 100; ++i) {
        clients.push_back(std::make_unique<Client>(io_));
        clients.back()->socket.non_blocking(true);
        send(*clients.back(), proto::encode(proto::Hello{clients.back()->key.public_key()}));
    }
    std::size_t answered = 0;
    for (const auto& reply : collect(clients))
        if (reply && proto::decode_challenge(*reply)) ++answered;
    EXPECT_EQ(answered, 64u);
    Client newcomer(io_, "127.0.0.2");
    register_client(newcomer);
}

// Hellos repeated for keys whose challenges an address already holds draw on that address's own
// rate: it gets its burst and little more, and another address is still answered.
TEST_F(RelayTest, RepeatedHellosFromOneAddressGetOnlyItsShareOfChallenges) {
    Limits limits;
    start(limits);
    std::vector<std::unique_ptr<Client>> askers;
    for (int i = 0; i < 4; ++i) {
        askers.push_back(std::make_unique<Client>(io_));
        askers.back()->socket.non_blocking(true);
    }
    std::size_t answered = 0;
    const auto ask_round = [&] {
        for (auto& a : askers) send(*a, proto::encode(proto::Hello{a->key.public_key()}));
        for (auto& a : askers) answered += collect_challenges(*a);
    };
    const auto withheld = [&] { return on_relay([&] { return server_->stats().challenges_withheld; }); };
    const auto start_time = std::chrono::steady_clock::now();
    int rounds = 0;
    for (; rounds < 1000; ++rounds) ask_round();
    // A relay slowed down (a sanitizer, a busy machine) reads fewer of them, its socket dropping
    // the rest: more rounds, up to twenty times as many, until it has withheld its thousand. The
    // bound below counts the time they take.
    while (rounds < 20000 && withheld() < 1000u)
        for (int i = 0; i < 100; ++i, ++rounds) ask_round();
    answered += challenges_until_quiet(askers);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start_time).count();
    EXPECT_LE(static_cast<double>(answered),
              limits.challenge_burst_per_address +
                  limits.challenges_per_address_per_second * seconds + 4);
    EXPECT_GE(withheld(), 1000u);
    Client newcomer(io_, "127.0.0.2");
    register_client(newcomer);
}

// A Hello sent again while its challenge is on the way gets the same challenge, and the answer to
// it registers.
TEST_F(RelayTest, RepeatedHelloGetsTheSameChallenge) {
    start();
    Client c(io_);
    const auto first = challenge(c);
    const auto second = challenge(c);
    EXPECT_EQ(first, second);
    send(c, proto::encode(signed_registration(c, first, c.key)));
    auto reply = receive(c);
    ASSERT_TRUE(reply && proto::decode_registered(*reply));
    // Used up, the next Hello gets a new one.
    EXPECT_NE(challenge(c), first);
}

// QUIC Initials from one key are forwarded at their own rate; its other packets are not held up.
TEST_F(RelayTest, InitialsPerKeyAreBounded) {
    Limits limits;
    limits.initial_burst = 10;
    limits.initials_per_second = 1;
    start(limits);
    Client a(io_), b(io_);
    register_client(a);
    register_client(b);
    auto relayed = [&](std::uint8_t first) {
        Bytes packet(proto::kRelayHeaderSize);
        proto::write_relay_header(packet.data(), proto::Kind::RelaySend, b.key.public_key());
        Bytes quic = {first, 0, 0, 0, 1, 8};
        quic.resize(100);
        packet.insert(packet.end(), quic.begin(), quic.end());
        return packet;
    };
    for (int i = 0; i < 100; ++i) send(a, relayed(0xc3));  // Initial
    for (int i = 0; i < 20; ++i) send(a, relayed(0xe3));   // Handshake
    int initials = 0, others = 0;
    while (auto got = receive(b, 300ms)) {
        auto m = proto::decode_relayed(*got, proto::Kind::RelayRecv);
        ASSERT_TRUE(m);
        (m->payload[0] == 0xc3 ? initials : others) += 1;
    }
    EXPECT_GE(initials, 8);
    EXPECT_LE(initials, 12);
    EXPECT_EQ(others, 20);
}

using p2p::test::LogCapture;

// Bad signatures the log has told of: one line each, or a count in a summary line.
std::uint64_t logged_bad_signatures(LogCapture& log) {
    std::uint64_t total = 0;
    for (const auto& line : log.lines_with("bad signature")) {
        const std::size_t times = line.find("bad signature x ");
        total += times == std::string::npos
                     ? 1
                     : std::stoull(line.substr(times + std::string_view("bad signature x ").size()));
    }
    return total;
}

TEST_F(RelayTest, ForgedRegistrationFloodLogsOneLinePerInterval) {
    LogCapture log;
    Limits limits;
    limits.log_interval = 1s;
    limits.challenges_per_second = 1e9;
    limits.challenges_per_address_per_second = 1e9;
    start(limits);
    Client c(io_);
    auto forger = p2p::SecretKey::generate();
    int refused = 0;
    const auto end = std::chrono::steady_clock::now() + 2500ms;
    while (std::chrono::steady_clock::now() < end) {
        send(c, proto::encode(signed_registration(c, challenge(c), forger)));
        if (refusal(c) == proto::RefuseReason::BadSignature) ++refused;
    }
    // The sweep writes the last interval's count: wait until the log accounts for every refusal.
    const auto refusals = [&] { return on_relay([&] { return server_->stats().refused; }); };
    veltrock::testing::eventually([&] { return logged_bad_signatures(log) >= refusals(); }, 15s,
                                  10ms);
    EXPECT_EQ(logged_bad_signatures(log), refusals());
    ASSERT_GT(refused, 100);
    auto lines = log.lines_with("bad signature");
    auto summaries = log.lines_with("bad signature x ");
    EXPECT_GE(summaries.size(), 2u);
    EXPECT_LE(summaries.size(), 4u);
    EXPECT_EQ(lines.size(), summaries.size() + 1);
    for (const auto& s : summaries) EXPECT_NE(s.find("in the last 1 s"), std::string::npos) << s;
    // Whole lines and counts alike are the relay's, at the refusal's level.
    for (const auto& line : lines)
        EXPECT_NE(line.find("warning veltrock::relay: "), std::string::npos) << line;
}

// How long the mixed flood runs: a few seconds in the suite; VELTROCK_FLOOD_SECONDS=60 by hand.
std::chrono::milliseconds flood_length() {
    const char* env = std::getenv("VELTROCK_FLOOD_SECONDS");
    const int seconds = env ? std::atoi(env) : 0;
    return std::chrono::seconds(seconds > 0 ? std::min(seconds, 600) : 3);
}

// One round of hostile traffic from `from`: noise, Hellos for fresh keys, answers to challenges
// never given, and lookups and forwards from an unregistered socket.
void flood_round(asio::ip::udp::socket& from, const Address& relay, std::mt19937_64& rng) {
    auto send = [&](const Bytes& b) {
        std::error_code ec;
        from.send_to(asio::buffer(b), relay, 0, ec);
    };
    p2p::PublicKey key;
    for (auto& b : key) b = static_cast<std::uint8_t>(rng());
    Bytes noise(rng() % 1300);
    for (auto& b : noise) b = static_cast<std::uint8_t>(rng());
    send(noise);
    send(proto::encode(proto::Hello{key}));
    proto::Register forged{key, {}, {}, {}};
    send(proto::encode(forged));
    send(proto::encode(proto::Lookup{key, 1}));
    Bytes relayed(proto::kRelayHeaderSize + 64);
    proto::write_relay_header(relayed.data(), proto::Kind::RelaySend, key);
    send(relayed);
}

TEST_F(RelayTest, ServesRealClientsAfterAMixedFlood) {
    Limits limits;
    // The forger's many challenges are not what is tried here.
    limits.challenges_per_address_per_second = 1e9;
    start(limits);
    // The flood's Hellos use up 127.0.0.1's share of challenges; the forger gets its own.
    Client forger(io_, "127.0.0.5");
    auto other = p2p::SecretKey::generate();
    register_many(200, 50);
    asio::ip::udp::socket flood(io_, Address(asio::ip::address_v4::loopback(), 0));
    std::mt19937_64 rng(44);
    const auto end = std::chrono::steady_clock::now() + flood_length();
    for (int round = 0; std::chrono::steady_clock::now() < end; ++round) {
        flood_round(flood, relay(), rng);
        if (round % 16 == 0) {
            // A forged registration that gets as far as the signature check.
            send(forger, proto::encode(signed_registration(forger, challenge(forger), other)));
            refusal(forger);
        }
        if (round % 64 == 0) std::this_thread::sleep_for(1ms);
    }

    Client a(io_, "127.0.0.3"), b(io_, "127.0.0.4");
    register_client(a);
    register_client(b);
    send(a, proto::encode(proto::Lookup{b.key.public_key(), 5}));
    auto punch = receive(b);
    ASSERT_TRUE(punch && proto::decode_punch(*punch));
    auto found = receive(a);
    ASSERT_TRUE(found);
    auto result = proto::decode_lookup_result(*found);
    ASSERT_TRUE(result && result->found);
    EXPECT_EQ(result->addresses.front(), b.address());

    Bytes packet(proto::kRelayHeaderSize);
    proto::write_relay_header(packet.data(), proto::Kind::RelaySend, b.key.public_key());
    packet.push_back(0xc3);
    send(a, packet);
    auto got = receive(b);
    ASSERT_TRUE(got);
    auto relayed = proto::decode_relayed(*got, proto::Kind::RelayRecv);
    ASSERT_TRUE(relayed);
    EXPECT_EQ(relayed->key, a.key.public_key());
    EXPECT_LE(on_relay([&] { return server_->registered_keys(); }),
              limits.max_registrations_per_address + 2u);
}

// The program itself: a bad command line is a clear message and a non-zero exit.
int run_program(const std::string& args, std::string& output) {
    std::string cmd = std::string(VELTROCK_RELAY_PROGRAM) + " " + args + " 2>&1";
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return -1;
    char buf[256];
    while (std::fgets(buf, sizeof buf, p)) output += buf;
    int status = ::pclose(p);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(RelayProgram, RefusesBadCommandLines) {
    struct Case {
        const char* args;
        const char* message;
    };
    for (const Case& c :
         {Case{"", "--listen is required"}, Case{"--listen", "--listen needs ADDR:PORT"},
          Case{"--listen 127.0.0.1", "is not an address and port"},
          Case{"--listen 127.0.0.1:99999", "is not an address and port"},
          Case{"--listen nowhere:7000", "is not an address and port"},
          Case{"--bogus", "unknown argument"}}) {
        std::string out;
        EXPECT_EQ(run_program(c.args, out), 2) << c.args;
        EXPECT_NE(out.find(c.message), std::string::npos) << c.args << ": " << out;
        EXPECT_NE(out.find("usage: veltrock-relay --listen ADDR:PORT"), std::string::npos);
    }
}

TEST(RelayProgram, ReportsAnAddressItCannotListenOn) {
    asio::io_context io;
    asio::ip::udp::socket taken(io, Address(asio::ip::address_v4::loopback(), 0));
    std::string out;
    auto port = std::to_string(taken.local_endpoint().port());
    EXPECT_EQ(run_program("--listen 127.0.0.1:" + port, out), 1);
    EXPECT_NE(out.find("can't listen on 127.0.0.1:" + port), std::string::npos) << out;
}

}  // namespace
}  // namespace veltrock::relay
