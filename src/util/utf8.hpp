#pragma once
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace velmorant::util {

// True when `bytes` is well-formed UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// Decodes `bytes` as UTF-8, replacing each maximal invalid subsequence with one U+FFFD.
std::string decode_utf8_lossy(std::string_view bytes);

// The first scalar value of a non-empty `text` and its length in bytes; an invalid start gives
// U+FFFD and the length of the maximal invalid subpart.
std::pair<char32_t, std::size_t> first_scalar(std::string_view text);

// Trims the Unicode White_Space characters from both ends of a valid UTF-8 text.
std::string trim_white_space(std::string_view text);

}  // namespace velmorant::util
