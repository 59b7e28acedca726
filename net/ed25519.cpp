#include "net/ed25519.h"

namespace veltrock::net {
namespace {

// An element of GF(2^255 - 19) as five 51-bit limbs, least significant first. Limbs may exceed
// 51 bits slightly between operations; `canonical` reduces fully.
struct Fe {
    std::uint64_t l[5];
};

using u128 = unsigned __int128;
constexpr std::uint64_t kMask51 = (std::uint64_t{1} << 51) - 1;

Fe fe_small(std::uint64_t v) {
    return Fe{{v, 0, 0, 0, 0}};
}

Fe carry(Fe a) {
    for (int round = 0; round < 2; ++round) {
        for (int i = 0; i < 4; ++i) {
            a.l[i + 1] += a.l[i] >> 51;
            a.l[i] &= kMask51;
        }
        a.l[0] += 19 * (a.l[4] >> 51);  // 2^255 = 19 (mod p)
        a.l[4] &= kMask51;
    }
    return a;
}

Fe add(const Fe& a, const Fe& b) {
    Fe r;
    for (int i = 0; i < 5; ++i) r.l[i] = a.l[i] + b.l[i];
    return carry(r);
}

// a - b computed as a + 4p - b, so that no limb goes negative for carried inputs.
Fe sub(const Fe& a, const Fe& b) {
    constexpr std::uint64_t four_p0 = 4 * (kMask51 - 18);
    constexpr std::uint64_t four_pi = 4 * kMask51;
    Fe r;
    r.l[0] = a.l[0] + four_p0 - b.l[0];
    for (int i = 1; i < 5; ++i) r.l[i] = a.l[i] + four_pi - b.l[i];
    return carry(r);
}

Fe mul(const Fe& a, const Fe& b) {
    u128 t[5] = {0, 0, 0, 0, 0};
    for (int i = 0; i < 5; ++i) {
        for (int j = 0; j < 5; ++j) {
            const u128 prod = static_cast<u128>(a.l[i]) * b.l[j];
            const int k = i + j;
            if (k < 5) {
                t[k] += prod;
            } else {
                t[k - 5] += prod * 19;
            }
        }
    }
    Fe r;
    u128 c = 0;
    for (int i = 0; i < 5; ++i) {
        t[i] += c;
        r.l[i] = static_cast<std::uint64_t>(t[i]) & kMask51;
        c = t[i] >> 51;
    }
    r.l[0] += static_cast<std::uint64_t>(c) * 19;
    return carry(r);
}

Fe square(const Fe& a) {
    return mul(a, a);
}

// a^e for an exponent given as 32 little-endian bytes.
Fe pow(const Fe& a, const std::array<std::uint8_t, 32>& e) {
    Fe r = fe_small(1);
    for (int bit = 255; bit >= 0; --bit) {
        r = square(r);
        if ((e[bit / 8] >> (bit % 8)) & 1) r = mul(r, a);
    }
    return r;
}

// p - k for a small k, as 32 little-endian bytes.
std::array<std::uint8_t, 32> p_minus(std::uint8_t k) {
    std::array<std::uint8_t, 32> e;
    e.fill(0xFF);
    e[31] = 0x7F;
    e[0] = static_cast<std::uint8_t>(0xED - k);  // p = 2^255 - 19 ends in 0xED
    return e;
}

// e / 2^s for e given as 32 little-endian bytes.
std::array<std::uint8_t, 32> shift_right(std::array<std::uint8_t, 32> e, int s) {
    for (int n = 0; n < s; ++n) {
        for (int i = 0; i < 32; ++i) {
            const std::uint8_t next = i + 1 < 32 ? e[i + 1] : 0;
            e[i] = static_cast<std::uint8_t>((e[i] >> 1) | (next << 7));
        }
    }
    return e;
}

std::array<std::uint8_t, 32> canonical(const Fe& a) {
    Fe t = carry(a);
    // t < 2^255 + small; subtract p once or twice if needed.
    for (int round = 0; round < 2; ++round) {
        const bool ge_p = t.l[0] >= kMask51 - 18 && t.l[1] == kMask51 && t.l[2] == kMask51 &&
                          t.l[3] == kMask51 && t.l[4] == kMask51;
        if (ge_p) {
            t.l[0] -= kMask51 - 18;
            t.l[1] = t.l[2] = t.l[3] = t.l[4] = 0;
        }
    }
    std::array<std::uint8_t, 32> out{};
    for (int bit = 0; bit < 255; ++bit) {
        if ((t.l[bit / 51] >> (bit % 51)) & 1)
            out[bit / 8] |= static_cast<std::uint8_t>(1 << (bit % 8));
    }
    return out;
}

bool equal(const Fe& a, const Fe& b) {
    return canonical(a) == canonical(b);
}
bool is_zero(const Fe& a) {
    return equal(a, fe_small(0));
}

Fe inverse(const Fe& a) {
    return pow(a, p_minus(2));
}
Fe neg(const Fe& a) {
    return sub(fe_small(0), a);
}

struct Constants {
    Fe d;                                  // -121665 / 121666
    Fe sqrt_m1;                            // 2^((p - 1) / 4), a square root of -1
    std::array<std::uint8_t, 32> exp_p58;  // (p - 5) / 8
};

const Constants& constants() {
    static const Constants c = [] {
        Constants k;
        k.d = mul(neg(fe_small(121665)), inverse(fe_small(121666)));
        k.sqrt_m1 = pow(fe_small(2), shift_right(p_minus(1), 2));
        k.exp_p58 = shift_right(p_minus(5), 3);
        return k;
    }();
    return c;
}

}  // namespace

bool is_ed25519_point(const PublicKey& key) {
    // y is the low 255 bits; it must be below p.
    std::array<std::uint8_t, 32> y_bytes = key;
    const bool x_sign = (y_bytes[31] & 0x80) != 0;
    y_bytes[31] &= 0x7F;
    Fe y{{0, 0, 0, 0, 0}};
    for (int bit = 0; bit < 255; ++bit) {
        if ((y_bytes[bit / 8] >> (bit % 8)) & 1) y.l[bit / 51] |= std::uint64_t{1} << (bit % 51);
    }
    if (canonical(y) != y_bytes) return false;  // y >= p

    const Constants& k = constants();
    const Fe y2 = square(y);
    const Fe u = sub(y2, fe_small(1));
    const Fe v = add(mul(k.d, y2), fe_small(1));
    // Candidate root x = u v^3 (u v^7)^((p - 5) / 8).
    const Fe v3 = mul(square(v), v);
    const Fe v7 = mul(square(v3), v);
    Fe x = mul(mul(u, v3), pow(mul(u, v7), k.exp_p58));
    const Fe vx2 = mul(v, square(x));
    if (equal(vx2, u)) {
        // x is a root
    } else if (equal(vx2, neg(u))) {
        x = mul(x, k.sqrt_m1);
    } else {
        return false;  // (y^2 - 1) / (d y^2 + 1) is not a square
    }
    // x = 0 has no negative twin.
    if (is_zero(x) && x_sign) return false;
    return true;
}

}  // namespace veltrock::net
