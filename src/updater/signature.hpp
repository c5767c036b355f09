#pragma once
// Update signatures in the minisign format: the public key and the signature text, both handed
// over as standard Base64 of the key file and of the signature file.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "updater/crypto.hpp"

namespace velmorant::updater {

using KeyId = std::array<std::uint8_t, 8>;

struct PublicKey {
    KeyId key_id{};
    Ed25519PublicKey key{};
};

struct PackageSignature {
    bool prehashed = false;  // tag "ED": the signature covers the BLAKE2b-512 digest of the package
    KeyId key_id{};
    Ed25519Signature signature{};
    std::string trusted_comment;  // the text after "trusted comment: "
    Ed25519Signature global_signature{};  // over `signature` followed by `trusted_comment`
};

// Decodes the Base64 of the two-line key file: a comment line, then Base64 of the 2-byte tag
// ("Ed" or "ED"), the 8-byte key id and the 32-byte key.
tl::expected<PublicKey, std::string> decode_public_key(std::string_view base64_text);

// Decodes the Base64 of the four-line signature file. Tags other than "Ed" and "ED" are refused.
tl::expected<PackageSignature, std::string> decode_signature(std::string_view base64_text);

// The version named by the trusted comment's first tab-separated field "version:...", if any.
std::optional<std::string> trusted_comment_version(std::string_view trusted_comment);

// The key id as minisign prints it: 16 upper-case hexadecimal digits of the little-endian number.
std::string key_id_text(const KeyId& id);

// Checks `package` against `signature_text` with the key `pubkey_text`: equal key ids, the
// package signature, the trusted comment's signature, and a "version:" field of the trusted
// comment (when present) equal to `release_version`. The error text says what failed.
tl::expected<void, std::string> verify_package(std::string_view package, std::string_view pubkey_text,
                                               std::string_view signature_text, std::string_view release_version);

}  // namespace velmorant::updater
