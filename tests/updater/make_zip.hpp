#pragma once
// ZIP archives made in the test, for both builds.

#include <string>
#include <utility>
#include <vector>

namespace velmorant::testing {

// A ZIP archive holding `entries` (name as UTF-8, content) in this order; names ending in "/"
// are folders.
std::string make_zip(const std::vector<std::pair<std::string, std::string>>& entries);

}  // namespace velmorant::testing
