// Digest sections: each prints FNV-1a 64 digests of deterministic results. Sections register
// themselves from their own source files; the program prints them in name order.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>

#include "sim/vec.h"

namespace veltrock::digest {

class Fnv1a {
public:
    void bytes(const void* data, std::size_t n) {
        const auto* p = static_cast<const unsigned char*>(data);
        for (std::size_t i = 0; i < n; ++i) {
            h_ ^= p[i];
            h_ *= 0x100000001b3ull;
        }
    }
    void f32(float v) {
        std::uint32_t bits;
        std::memcpy(&bits, &v, 4);
        bytes(&bits, 4);
    }
    void u64(std::uint64_t v) { bytes(&v, 8); }
    std::uint64_t value() const { return h_; }

private:
    std::uint64_t h_ = 0xcbf29ce484222325ull;
};

inline void vec(Fnv1a& h, sim::Vec3 v) {
    h.f32(v.x);
    h.f32(v.y);
    h.f32(v.z);
}

// A section adds lines "name value" through `emit`.
using Emit = std::function<void(const std::string& name, std::uint64_t digest)>;
using Section = std::function<void(const Emit&)>;

struct Register {
    Register(const char* name, Section section);
};

// Digests of a scenario's state hashes: "<prefix>_<ticks>" for the last tick's and
// "<prefix>_every_tick" for all of them in order. `run(ticks, after_step)` plays the scenario.
template <typename Run>
void emit_state_hashes(const Emit& emit, const std::string& prefix, std::uint64_t ticks, Run run) {
    Fnv1a every_tick;
    std::uint64_t last = 0;
    run(ticks, [&](const auto& world) {
        last = world.state_hash();
        every_tick.u64(last);
    });
    emit(prefix + "_" + std::to_string(ticks), last);
    emit(prefix + "_every_tick", every_tick.value());
}

}  // namespace veltrock::digest
