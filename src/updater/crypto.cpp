/*
 * Wraps libsodium for the update check: Ed25519 detached verification, and unkeyed 64-byte BLAKE2b
 * over whole data or over data in pieces.
 */
#include <sodium.h>

#include "updater/crypto.hpp"

namespace velmorant::updater {

bool crypto_available() {
    // sodium_init answers 0 on first success and 1 when already done, so both are accepted; the
    // function-local static runs it once, even with concurrent callers.
    static const bool ready = sodium_init() >= 0;
    return ready;
}

bool ed25519_verify(const Ed25519Signature& sig, std::string_view message, const Ed25519PublicKey& key) {
    if (!crypto_available()) return false;
    return crypto_sign_verify_detached(sig.data(), reinterpret_cast<const unsigned char*>(message.data()),
                                       message.size(), key.data()) == 0;
}

Blake2b512 blake2b_512(std::string_view data) {
    Blake2b512 out{};
    crypto_generichash(out.data(), out.size(), reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                       nullptr, 0);
    return out;
}

// The stream keeps libsodium's state in its own aligned buffer; this check fails the build when
// that state would not fit.
static_assert(sizeof(crypto_generichash_state) <= 384 && alignof(crypto_generichash_state) <= 64);

Blake2b512Stream::Blake2b512Stream() {
    // The output length 64 given here must equal Blake2b512's size, which finish passes to the
    // final step.
    crypto_generichash_init(reinterpret_cast<crypto_generichash_state*>(state_.data()), nullptr, 0, 64);
}

void Blake2b512Stream::update(std::string_view piece) {
    crypto_generichash_update(reinterpret_cast<crypto_generichash_state*>(state_.data()),
                              reinterpret_cast<const unsigned char*>(piece.data()), piece.size());
}

Blake2b512 Blake2b512Stream::finish() {
    Blake2b512 out{};
    crypto_generichash_final(reinterpret_cast<crypto_generichash_state*>(state_.data()), out.data(), out.size());
    return out;
}

}  // namespace velmorant::updater
