// netlab-hostile: traffic a game's host must shrug off. For SECONDS it sends, at a bounded rate,
// datagrams of random bytes and truncated QUIC packets (long-header Initials and short-header
// packets cut at random lengths) to each TARGET address:port, and, connected to the host through
// the friend code without ever joining, frames and datagrams of well-formed messages that claim
// to come from the game's players (inputs, input batches, state hashes, player events, a removal,
// a start, a join state).
//
//   netlab-hostile --code FILE --seconds S [--players N] TARGET:PORT...
//
// Prints what it sent; exits 0 once the time is up (2 for bad options).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "net/net.h"
#include "net/version.h"

namespace {

using namespace veltrock;
using Clock = std::chrono::steady_clock;

// Per round, every 10 ms: this many raw datagrams per target and forged messages.
constexpr int kRawPerRound = 4;
constexpr int kForgedPerRound = 6;

struct Options {
    std::string code_file;
    double seconds = 30;
    unsigned players = 4;
    std::vector<sockaddr_in> targets;
};

std::optional<sockaddr_in> parse_target(const std::string& text) {
    const std::size_t colon = text.rfind(':');
    if (colon == std::string::npos) return std::nullopt;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    const unsigned long port = std::strtoul(text.c_str() + colon + 1, nullptr, 10);
    if (port == 0 || port > 65535 || inet_pton(AF_INET, text.substr(0, colon).c_str(), &a.sin_addr) != 1)
        return std::nullopt;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    return a;
}

std::optional<Options> parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if ((arg == "--code" || arg == "--seconds" || arg == "--players") && i + 1 < argc) {
            const std::string value = argv[++i];
            if (arg == "--code") o.code_file = value;
            if (arg == "--seconds") o.seconds = std::strtod(value.c_str(), nullptr);
            if (arg == "--players") o.players = static_cast<unsigned>(std::strtoul(value.c_str(), nullptr, 10));
        } else if (auto t = parse_target(arg)) {
            o.targets.push_back(*t);
        } else {
            return std::nullopt;
        }
    }
    if (o.code_file.empty() || !(o.seconds > 0 && o.seconds <= 3600) || o.players < 1 ||
        o.players > 10)
        return std::nullopt;
    return o;
}

std::vector<std::uint8_t> random_bytes(std::mt19937& r, std::size_t n) {
    std::vector<std::uint8_t> b(n);
    for (auto& x : b) x = static_cast<std::uint8_t>(r());
    return b;
}

// A QUIC v1 Initial (or, every other time, a short-header packet) cut short at a random length.
std::vector<std::uint8_t> truncated_quic(std::mt19937& r) {
    std::vector<std::uint8_t> p;
    if (r() % 2 == 0) {
        p = {0xc0, 0x00, 0x00, 0x00, 0x01, 8};
        auto dcid = random_bytes(r, 8);
        p.insert(p.end(), dcid.begin(), dcid.end());
        p.push_back(8);
        auto scid = random_bytes(r, 8);
        p.insert(p.end(), scid.begin(), scid.end());
        p.push_back(0);                 // no token
        p.push_back(0x44);              // length 1200, two-byte varint
        p.push_back(0xb0);
        auto rest = random_bytes(r, 1200);
        p.insert(p.end(), rest.begin(), rest.end());
    } else {
        p = {static_cast<std::uint8_t>(0x40 | (r() & 0x3f))};
        auto rest = random_bytes(r, 60 + r() % 1100);
        p.insert(p.end(), rest.begin(), rest.end());
    }
    p.resize(1 + r() % p.size());
    return p;
}

sim::TickInput random_input(std::mt19937& r) {
    sim::TickInput in;
    in.forward = static_cast<std::int8_t>(r() % 3) - 1;
    in.right = static_cast<std::int8_t>(r() % 3) - 1;
    in.yaw = static_cast<std::uint16_t>(r());
    in.buttons = static_cast<std::uint16_t>(r() & 0xfff);
    return in;
}

net::WireMsg forged_message(std::mt19937& r, unsigned players, std::uint64_t tick) {
    const auto player = static_cast<std::uint8_t>(r() % players);
    switch (r() % 8) {
        case 0: return net::WireMsg::InputBatch{player, tick, {random_input(r), random_input(r)}};
        case 1: return net::WireMsg::StateHash{tick, player, static_cast<std::uint64_t>(r())};
        case 2:
            return net::WireMsg::PlayerEvent{player, "Mallory", tick,
                                             static_cast<net::PlayerEventKind>(r() % 4)};
        case 3: return net::WireMsg::Removed{};
        case 4: return net::WireMsg::Start{{"Mallory"}, 0, 4};
        case 5: {
            net::WireMsg::JoinState js;
            js.names = {"Mallory"};
            js.join_tick = tick;
            js.current_tick = tick;
            return js;
        }
        default: return net::WireMsg::Input{tick, player, random_input(r)};
    }
}

std::optional<std::string> read_code(const std::string& path) {
    std::ifstream in(path);
    std::string code;
    if (!in || !std::getline(in, code) || net::trim_code(code).empty()) return std::nullopt;
    return std::string(net::trim_code(code));
}

}  // namespace

int main(int argc, char** argv) {
    const std::optional<Options> o = parse(argc, argv);
    if (!o) {
        std::cerr << "usage: netlab-hostile --code FILE --seconds S [--players N] TARGET:PORT...\n";
        return 2;
    }
    const std::optional<std::string> code = read_code(o->code_file);
    if (!code) {
        std::cerr << "netlab-hostile: no friend code in " << o->code_file << "\n";
        return 1;
    }
    const int sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (sock < 0) return 1;
    std::mt19937 r(std::random_device{}());
    net::NetHandle net = net::join_net(*code);
    bool connected = false;
    std::uint64_t raw = 0, truncated = 0, forged = 0;
    const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                        std::chrono::duration<double>(o->seconds));
    while (Clock::now() < end) {
        for (net::NetEvent& e : net.drain()) connected |= e.is<net::NetEvent::PeerConnected>();
        for (const sockaddr_in& t : o->targets) {
            for (int i = 0; i < kRawPerRound; ++i) {
                const bool quic = i % 2 == 1;
                auto p = quic ? truncated_quic(r) : random_bytes(r, 1 + r() % 1400);
                if (::sendto(sock, p.data(), p.size(), 0, reinterpret_cast<const sockaddr*>(&t),
                             sizeof t) >= 0)
                    ++(quic ? truncated : raw);
            }
        }
        if (connected) {
            for (int i = 0; i < kForgedPerRound; ++i) {
                net::WireMsg m = forged_message(r, o->players, r() % 8000);
                if (i % 2 == 0) {
                    net.send(std::move(m));
                } else {
                    net::NetHandle::send_unreliable(net.commands(), std::move(m));
                }
                ++forged;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::cout << fmt::format("sent {} random datagrams, {} truncated QUIC packets, {} forged "
                             "messages ({})\n",
                             raw, truncated, forged, connected ? "connected" : "never connected");
    ::close(sock);
    return 0;
}
