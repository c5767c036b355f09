/*
 * Standard Base64 with "=" padding. The encoder indexes ALPHABET, and the decoder reads through
 * VALUES, a reverse table built at compile time.
 */
#include "util/base64.hpp"

#include <array>
#include <cstdint>

namespace velmorant::util {
namespace {

constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Every byte outside ALPHABET maps to -1, "=" included, so the decoder refuses such a byte
// wherever padding is not allowed.
constexpr std::array<int8_t, 256> make_values() {
    std::array<int8_t, 256> v{};
    for (auto& x : v) x = -1;
    for (int i = 0; i < 64; ++i) v[static_cast<uint8_t>(ALPHABET[i])] = static_cast<int8_t>(i);
    return v;
}
constexpr auto VALUES = make_values();

}  // namespace

std::string base64_encode(std::string_view bytes) {
    std::string out;
    // Four characters are needed for each started group of three bytes: 5 bytes give 8 characters.
    out.reserve((bytes.size() + 2) / 3 * 4);
    size_t i = 0;
    // Each full 3-byte group becomes a 24-bit n, which is split into four 6-bit indices.
    for (; i + 3 <= bytes.size(); i += 3) {
        const uint32_t n = static_cast<uint8_t>(bytes[i]) << 16 |
                           static_cast<uint8_t>(bytes[i + 1]) << 8 | static_cast<uint8_t>(bytes[i + 2]);
        out += ALPHABET[n >> 18];
        out += ALPHABET[(n >> 12) & 63];
        out += ALPHABET[(n >> 6) & 63];
        out += ALPHABET[n & 63];
    }
    // One or two leftover bytes are padded: "M" gives "TQ==" and "Ma" gives "TWE=".
    const size_t rest = bytes.size() - i;
    if (rest > 0) {
        uint32_t n = static_cast<uint8_t>(bytes[i]) << 16;
        if (rest == 2) n |= static_cast<uint8_t>(bytes[i + 1]) << 8;
        out += ALPHABET[n >> 18];
        out += ALPHABET[(n >> 12) & 63];
        out += rest == 2 ? ALPHABET[(n >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
    // Text whose length is not a multiple of 4, such as unpadded "TQ", is refused.
    if (text.size() % 4 != 0) return std::nullopt;
    std::string out;
    out.reserve(text.size() / 4 * 3);
    for (size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        // Only the last group may be padded: a third-position "=" counts only when the fourth is
        // also "=", and any other "=" hits -1 in VALUES.
        const size_t pad = last ? (text[i + 3] == '=') + (text[i + 2] == '=' && text[i + 3] == '=') : 0;
        uint32_t n = 0;
        for (size_t k = 0; k < 4; ++k) {
            int8_t v = 0;
            if (k < 4 - pad) {
                v = VALUES[static_cast<uint8_t>(text[i + k])];
                if (v < 0) return std::nullopt;
            }
            // Padded positions add zero bits, so n always holds 24 bits.
            n = n << 6 | static_cast<uint32_t>(v);
        }
        // Non-canonical: bits that the padding drops must be zero.
        if ((pad == 1 && (n & 0xFF)) || (pad == 2 && (n & 0xFFFF))) return std::nullopt;
        // Pad 2 yields one byte and pad 1 yields two; empty text decodes to an empty string.
        out += static_cast<char>(n >> 16);
        if (pad < 2) out += static_cast<char>((n >> 8) & 0xFF);
        if (pad < 1) out += static_cast<char>(n & 0xFF);
    }
    return out;
}

}  // namespace velmorant::util
