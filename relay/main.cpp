// veltrock-relay: the relay and address-lookup server for players on different networks.
#include <spdlog/sinks/stdout_color_sinks.h>

#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>
#include <cstdio>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "log/log.h"
#include "p2p/endpoint.h"
#include "relay/relay_server.h"

namespace {

constexpr const char* kUsage = "usage: veltrock-relay --listen ADDR:PORT\n";

std::optional<asio::ip::udp::endpoint> parse_listen(std::string_view text) {
    auto parsed = veltrock::p2p::parse_host_port(text, veltrock::p2p::PortZero::Allowed);
    if (!parsed) return std::nullopt;
    std::error_code ec;
    auto ip = asio::ip::make_address(parsed->host, ec);
    if (ec) return std::nullopt;
    return asio::ip::udp::endpoint(ip, parsed->port);
}

// Status 2 means a bad command line; a failed bind exits with 1 instead.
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
            // Moves i past the value, so that the loop doesn't read it as an argument. A repeated
            // --listen replaces the one before, but each must parse.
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
    // Its lines go to standard output, as they always have.
    veltrock::LogSettings log_settings;
    log_settings.sinks = {std::make_shared<spdlog::sinks::stdout_color_sink_mt>()};
    veltrock::init_logging(std::move(log_settings));

    asio::io_context io;
    std::optional<veltrock::relay::RelayServer> server;
    try {
        // The constructor binds the socket and throws if it can't. The optional lets it run inside
        // the try while the server lives on after it; being declared after io, the server is
        // destroyed first.
        server.emplace(io.get_executor(), *listen);
    } catch (const std::exception& e) {
        std::cerr << "veltrock-relay: can't listen on " << listen_text << ": " << e.what() << "\n";
        return 1;
    }
    server->start();
    // Read back from the socket, because with port 0 only the socket knows the real port.
    auto local = server->local_endpoint();
    veltrock::log::info(veltrock::relay::kLogTarget, "listening on {}:{}",
                        local.address().to_string(), local.port());

    asio::signal_set signals(io, SIGINT, SIGTERM);
    // Runs inside io.run() like the server's own handlers, so it can't overlap them. io.stop()
    // then makes run() return without waiting for pending sends.
    signals.async_wait([&](std::error_code, int) {
        server->stop();
        io.stop();
    });
    io.run();
    return 0;
}
