// veltrock-relay: the relay and address-lookup server for players on different networks.
#include <spdlog/spdlog.h>

#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>
#include <cstdio>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>

#include "relay/relay_server.h"

namespace {

constexpr const char* kUsage = "usage: veltrock-relay --listen ADDR:PORT\n";

std::optional<asio::ip::udp::endpoint> parse_listen(std::string_view text) {
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    std::string host(text.substr(0, colon));
    std::string_view port = text.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    if (port.empty() || port.size() > 5) return std::nullopt;
    unsigned value = 0;
    for (char c : port) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value > 65535) return std::nullopt;
    std::error_code ec;
    auto ip = asio::ip::make_address(host, ec);
    if (ec) return std::nullopt;
    return asio::ip::udp::endpoint(ip, static_cast<unsigned short>(value));
}

int bad_usage(const std::string& message) {
    std::cerr << "veltrock-relay: " << message << "\n" << kUsage;
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::optional<asio::ip::udp::endpoint> listen;
    std::string listen_text;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::cout << kUsage;
            return 0;
        }
        if (arg == "--listen") {
            if (i + 1 >= argc) return bad_usage("--listen needs ADDR:PORT");
            listen_text = argv[++i];
            listen = parse_listen(listen_text);
            if (!listen)
                return bad_usage(std::string("\"") + argv[i] +
                                 "\" is not an address and port (like 0.0.0.0:7000)");
            continue;
        }
        return bad_usage(std::string("unknown argument \"") + argv[i] + "\"");
    }
    if (!listen) return bad_usage("--listen is required");

    asio::io_context io;
    std::optional<veltrock::relay::RelayServer> server;
    try {
        server.emplace(io.get_executor(), *listen);
    } catch (const std::exception& e) {
        std::cerr << "veltrock-relay: can't listen on " << listen_text << ": " << e.what() << "\n";
        return 1;
    }
    server->start();
    auto local = server->local_endpoint();
    spdlog::info("listening on {}:{}", local.address().to_string(), local.port());

    asio::signal_set signals(io, SIGINT, SIGTERM);
    signals.async_wait([&](std::error_code, int) {
        server->stop();
        io.stop();
    });
    io.run();
    return 0;
}
