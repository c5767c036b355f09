#pragma once
// Server-list answers at and just past the bounds of what a list can be.

#include <cstddef>
#include <string>

#include "api/api.hpp"

namespace velmorant::testing {

// A list of exactly `bytes` bytes and `entries` entries (two or more): the first is arrays nested
// `depth` levels below the list, the last a string that fills the list up, the others 0.
inline std::string server_list(std::size_t entries, std::size_t depth, std::size_t bytes) {
    std::string out = "[" + std::string(depth, '[') + std::string(depth, ']');
    for (std::size_t i = 1; i + 1 < entries; ++i) out += ",0";
    out += ",\"";
    out.append(bytes - out.size() - 2, 'x');
    out += "\"]";
    return out;
}

// The list at every bound at once.
inline std::string list_at_the_bounds() {
    return server_list(api::MAX_SERVERS, api::MAX_SERVER_NESTING, api::MAX_SERVER_LIST_BYTES);
}

// The list of the most values that an answer can hold, and the one that indenting makes longest:
// one entry of arrays nested as deep as entries may, the innermost full of zeros.
inline std::string densest_list() {
    const std::size_t depth = api::MAX_SERVER_NESTING;
    const std::size_t zeros = (api::MAX_SERVER_LIST_BYTES - 2 * depth - 2 + 1) / 2;
    std::string out = "[" + std::string(depth, '[') + "0";
    out.reserve(api::MAX_SERVER_LIST_BYTES);
    for (std::size_t i = 1; i < zeros; ++i) out += ",0";
    out += std::string(depth, ']') + "]";
    return out;
}

}  // namespace velmorant::testing
