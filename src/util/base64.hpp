#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace velmorant::util {

// Standard Base64 (RFC 4648, with "=" padding).
std::string base64_encode(std::string_view bytes);

// Decodes canonical standard Base64: the padding must be present and the unused trailing bits
// zero, so that every byte string has exactly one accepted encoding. nullopt otherwise.
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace velmorant::util
