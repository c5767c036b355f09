#pragma once
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace velmorant::util {

using nlohmann::json;

struct JsonReadRules {
    // Arrays and objects nested this deep or deeper make the text unreadable.
    std::size_t max_depth = 128;
    // An outermost array or object of more elements than this makes the text unreadable.
    std::size_t max_entries = std::numeric_limits<std::size_t>::max();
    // More values than this in the whole text make it unreadable; every array, object, element
    // and member value counts once.
    std::size_t max_values = std::numeric_limits<std::size_t>::max();
    // A key that occurs twice in one object makes the text unreadable.
    bool reject_duplicate_keys = false;
};

// Reads `text` as exactly one JSON value. Space, tab, line feed and carriage return may stand
// around it; anything else (a byte-order mark, a second value, stray characters, a NUL byte
// anywhere) makes the text unreadable. Strings must be valid UTF-8. Reading stops at the first
// value past a bound of `rules`, so nothing past it is built. Never throws; nullopt when unreadable.
std::optional<json> read_json(std::string_view text, JsonReadRules rules = {});

// Reads a JSON integer written without fraction or exponent in the signed 64-bit range.
std::optional<std::int64_t> json_i64(const json& v);

// Equality of two JSON values as values: the same kind and the same content, objects whatever
// the order of their members. Unlike nlohmann's operator==, an integer never equals a number
// written with a fraction (1 and 1.0 differ).
bool json_same(const json& a, const json& b);

}  // namespace velmorant::util
