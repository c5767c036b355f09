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

}  // namespace velmorant::updater
