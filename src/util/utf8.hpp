#pragma once
#include <string>
#include <string_view>

namespace velmorant::util {

// True when `bytes` is well-formed UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// Decodes `bytes` as UTF-8, replacing each maximal invalid subsequence with one U+FFFD.
std::string decode_utf8_lossy(std::string_view bytes);

// Trims the Unicode White_Space characters from both ends of a valid UTF-8 text.
std::string trim_white_space(std::string_view text);

}  // namespace velmorant::util
