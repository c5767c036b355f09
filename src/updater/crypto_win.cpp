// The Windows build has no Ed25519 or BLAKE2b implementation yet, so it refuses every package:
// an unverified installer is never started.
#include "updater/crypto.hpp"

namespace velmorant::updater {

bool crypto_available() { return false; }

bool ed25519_verify(const Ed25519Signature&, std::string_view, const Ed25519PublicKey&) { return false; }

Blake2b512 blake2b_512(std::string_view) { return Blake2b512{}; }

}  // namespace velmorant::updater
