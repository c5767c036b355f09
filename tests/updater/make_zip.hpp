#pragma once
// ZIP archives made in the test, for both builds.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace velmorant::testing {

// A ZIP archive holding `entries` (name as UTF-8, content) in this order; names ending in "/"
// are folders.
std::string make_zip(const std::vector<std::pair<std::string, std::string>>& entries);

// make_zip's archive with one more entry at its end, `name`, of `size` zero bytes, packed as
// they are made: never held whole.
std::string make_zip_with_zeros(const std::vector<std::pair<std::string, std::string>>& entries,
                                const std::string& name, std::uint64_t size);

}  // namespace velmorant::testing
