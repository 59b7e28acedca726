// host:port text, relay lists and environment settings.
#include <cctype>
#include <cstdlib>
#include <string>

#include "p2p/endpoint.h"

#ifndef VELTROCK_DEFAULT_RELAYS
#define VELTROCK_DEFAULT_RELAYS ""
#endif

namespace veltrock::p2p {

namespace {

// The cast to unsigned char is needed because isspace is undefined for negative values, which a
// plain char holding a non-ASCII byte can be.
std::string_view trim(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}

RelayAddress parse_entry(std::string_view entry) {
    auto parsed = parse_host_port(entry);
    if (!parsed) throw Error("relay address \"" + std::string(entry) + "\" is not host:port");
    return *parsed;
}

}  // namespace

// Splits at the last colon, so "[::1]:443" gives host "::1" and port 443 once the brackets are
// off. Only the form is checked; no name is looked up.
std::optional<RelayAddress> parse_host_port(std::string_view text, PortZero zero) {
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos || colon == 0 || colon + 1 == text.size())
        return std::nullopt;
    std::string_view host = text.substr(0, colon);
    std::string_view port = text.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    // Five digits at most keep the sum at 99999 or below, so it cannot overflow before the range
    // check.
    if (host.empty() || port.size() > 5) return std::nullopt;
    unsigned value = 0;
    for (char c : port) {
        if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    for (char c : host)
        if (std::isspace(static_cast<unsigned char>(c)) || c == ',') return std::nullopt;
    if (value > 65535 || (value == 0 && zero == PortZero::Refused)) return std::nullopt;
    return RelayAddress{std::string(host), static_cast<std::uint16_t>(value)};
}

// Order and duplicates are kept and blank entries skipped: "a:1, ,b:2" gives two relays. One
// malformed entry throws and loses the whole list.
std::vector<RelayAddress> parse_relay_list(std::string_view text) {
    std::vector<RelayAddress> out;
    while (true) {
        auto comma = text.find(',');
        auto entry = trim(text.substr(0, comma));
        if (!entry.empty()) out.push_back(parse_entry(entry));
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
    }
    return out;
}

std::vector<RelayAddress> default_relays() {
    // A variable that is set replaces the built-in list even when it holds only blanks, which
    // yields no relays.
    if (const char* env = std::getenv("GXR_RELAY")) {
        try {
            return parse_relay_list(env);
        } catch (const Error& e) {
            throw Error(std::string("GXR_RELAY: ") + e.what());
        }
    }
    return parse_relay_list(VELTROCK_DEFAULT_RELAYS);
}

}  // namespace veltrock::p2p
