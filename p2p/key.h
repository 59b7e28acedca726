// Ed25519 identity keys: an endpoint's id is its 32-byte public key.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace veltrock::p2p {

using PublicKey = std::array<std::uint8_t, 32>;
using Signature = std::array<std::uint8_t, 64>;

// A freshly generated Ed25519 key pair. The private half never leaves this object.
class SecretKey {
  public:
    static SecretKey generate();

    SecretKey(SecretKey&&) noexcept;
    SecretKey& operator=(SecretKey&&) noexcept;
    ~SecretKey();

    const PublicKey& public_key() const { return public_; }
    Signature sign(std::span<const std::uint8_t> message) const;

    // The key in GnuTLS form (a gnutls_x509_privkey_t), for the TLS credentials.
    void* x509_handle() const;

  private:
    struct Impl;
    explicit SecretKey(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
    PublicKey public_{};
};

// True when `signature` is `key`'s Ed25519 signature of `message`.
[[nodiscard]] bool verify_signature(const PublicKey& key, std::span<const std::uint8_t> message,
                                    const Signature& signature);

// Lower-case hexadecimal, for logs.
std::string to_hex(std::span<const std::uint8_t> bytes);

}  // namespace veltrock::p2p
