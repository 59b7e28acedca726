/*
 * Generates an Ed25519 key pair with GnuTLS, signs with it and checks signatures made by others.
 * generate() makes the x509 key first, wraps it in the abstract key that sign() uses, then exports
 * the raw public half into public_, so reading the public key later needs no GnuTLS call. Failures
 * while generating or signing throw runtime_error; verify_signature turns its own into false.
 */
#include "p2p/key.h"

#include <gnutls/abstract.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <cstring>
#include <stdexcept>
#include <string>

namespace veltrock::p2p {

namespace {

[[noreturn]] void fail(const char* what, int rc) {
    throw std::runtime_error(std::string(what) + ": " + gnutls_strerror(rc));
}

gnutls_datum_t datum(std::span<const std::uint8_t> bytes) {
    // The datum only points at the caller's bytes, which must outlive it. GnuTLS's field is not
    // const, hence the cast; the calls here only read through it.
    return gnutls_datum_t{const_cast<unsigned char*>(bytes.data()),
                          static_cast<unsigned>(bytes.size())};
}

}  // namespace

struct SecretKey::Impl {
    gnutls_x509_privkey_t x509 = nullptr;
    gnutls_privkey_t priv = nullptr;
    ~Impl() {
        // The abstract key borrows x509, so it goes first. Either may still be null when
        // generate() throws halfway.
        if (priv) gnutls_privkey_deinit(priv);
        if (x509) gnutls_x509_privkey_deinit(x509);
    }
};

SecretKey::SecretKey(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
SecretKey::SecretKey(SecretKey&&) noexcept = default;
SecretKey& SecretKey::operator=(SecretKey&&) noexcept = default;
SecretKey::~SecretKey() = default;

SecretKey SecretKey::generate() {
    auto impl = std::make_unique<Impl>();
    int rc = gnutls_x509_privkey_init(&impl->x509);
    if (rc < 0) fail("key init", rc);
    rc = gnutls_x509_privkey_generate(impl->x509, GNUTLS_PK_EDDSA_ED25519,
                                      GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_ED25519), 0);
    if (rc < 0) fail("key generation", rc);
    rc = gnutls_privkey_init(&impl->priv);
    if (rc < 0) fail("key init", rc);
    // The x509 key stays owned by Impl; the abstract key only borrows it.
    rc = gnutls_privkey_import_x509(impl->priv, impl->x509, 0);
    if (rc < 0) fail("key import", rc);

    gnutls_ecc_curve_t curve{};
    gnutls_datum_t x{}, y{}, k{};
    rc = gnutls_x509_privkey_export_ecc_raw(impl->x509, &curve, &x, &y, &k);
    if (rc < 0) fail("key export", rc);
    PublicKey pub{};
    // A mismatch is only noted here: throwing now would leak the exported buffers.
    const bool ok = curve == GNUTLS_ECC_CURVE_ED25519 && x.size == pub.size();
    if (ok) std::memcpy(pub.data(), x.data, pub.size());
    if (k.data) {
        // k is the private half, so it is wiped before its memory returns to the heap.
        gnutls_memset(k.data, 0, k.size);
        gnutls_free(k.data);
    }
    gnutls_free(x.data);
    gnutls_free(y.data);
    if (!ok) throw std::runtime_error("key export: unexpected key form");

    SecretKey key(std::move(impl));
    key.public_ = pub;
    return key;
}

Signature SecretKey::sign(std::span<const std::uint8_t> message) const {
    gnutls_datum_t data = datum(message);
    gnutls_datum_t sig{};
    int rc = gnutls_privkey_sign_data2(impl_->priv, GNUTLS_SIGN_EDDSA_ED25519, 0, &data, &sig);
    if (rc < 0) fail("signing", rc);
    Signature out{};
    const bool ok = sig.size == out.size();
    if (ok) std::memcpy(out.data(), sig.data, out.size());
    gnutls_free(sig.data);
    if (!ok) throw std::runtime_error("signing: unexpected signature size");
    return out;
}

// Impl keeps ownership, so the caller must not free the handle. A moved-from key has no Impl:
// neither this nor sign() may be called on it.
void* SecretKey::x509_handle() const {
    return impl_->x509;
}

bool verify_signature(const PublicKey& key, std::span<const std::uint8_t> message,
                      const Signature& signature) {
    gnutls_pubkey_t pub = nullptr;
    if (gnutls_pubkey_init(&pub) < 0) return false;
    gnutls_datum_t x = datum(key);
    bool ok = gnutls_pubkey_import_ecc_raw(pub, GNUTLS_ECC_CURVE_ED25519, &x, nullptr) >= 0;
    if (ok) {
        gnutls_datum_t data = datum(message);
        gnutls_datum_t sig = datum(signature);
        // Any negative code, a wrong signature or an internal error alike, counts as not verified.
        ok = gnutls_pubkey_verify_data2(pub, GNUTLS_SIGN_EDDSA_ED25519, 0, &data, &sig) >= 0;
    }
    gnutls_pubkey_deinit(pub);
    return ok;
}

std::string to_hex(std::span<const std::uint8_t> bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (std::uint8_t b : bytes) {
        // High nibble first: 0xAF gives 10, then 15, so "af".
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 15]);
    }
    return out;
}

}  // namespace veltrock::p2p
