#pragma once
// The cryptographic primitives of the signature check, taken from libsodium.

#include <array>
#include <cstdint>
#include <string_view>

namespace velmorant::updater {

using Ed25519Signature = std::array<std::uint8_t, 64>;
using Ed25519PublicKey = std::array<std::uint8_t, 32>;
using Blake2b512 = std::array<std::uint8_t, 64>;

// Whether the library could be initialised; without it no signature is accepted.
bool crypto_available();

// True when `sig` is a valid Ed25519 signature of `message` by `key`.
bool ed25519_verify(const Ed25519Signature& sig, std::string_view message, const Ed25519PublicKey& key);

// The unkeyed 64-byte BLAKE2b digest of `data`.
Blake2b512 blake2b_512(std::string_view data);

// The same digest of data handed over in pieces, so that a file is digested without being held.
class Blake2b512Stream {
public:
    Blake2b512Stream();
    void update(std::string_view piece);
    // The digest of every piece so far; the stream is then used up.
    Blake2b512 finish();

private:
    alignas(64) std::array<unsigned char, 384> state_;  // libsodium's state, which fits here
};

}  // namespace velmorant::updater
