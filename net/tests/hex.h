// Hex notation for byte strings in tests: "00 03 41".
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

#include "net/wire.h"

namespace veltrock::net::test {

// Characters other than hex digits are skipped wherever they stand, so "0 3" gives the one byte
// 03, and an unpaired last digit is dropped.
inline Bytes hex(std::string_view text) {
    Bytes out;
    int nibbles = 0;
    std::uint8_t cur = 0;
    for (char c : text) {
        int v;
        if (c >= '0' && c <= '9')
            v = c - '0';
        else if (c >= 'a' && c <= 'f')
            v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            v = c - 'A' + 10;
        else
            continue;
        // The cast drops the older digit: with AB in cur, C makes ABC, which is kept as BC.
        cur = static_cast<std::uint8_t>((cur << 4) | v);
        if (++nibbles % 2 == 0) out.push_back(cur);
    }
    return out;
}

inline std::string to_hex(const Bytes& bytes) {
    std::string out;
    char buf[4];
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        std::snprintf(buf, sizeof buf, i ? " %02X" : "%02X", bytes[i]);
        out += buf;
    }
    return out;
}

}  // namespace veltrock::net::test
