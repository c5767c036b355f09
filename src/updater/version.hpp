#pragma once
// Semantic versions (semver.org 2.0.0): reading and precedence.

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmorant::updater {

struct SemVer {
    std::uint64_t major = 0, minor = 0, patch = 0;
    std::vector<std::string> pre;  // pre-release identifiers; empty for a release
    std::string build;             // build metadata without "+"; not part of the order

    // Precedence: numbers first, then a release above its pre-releases, then the identifiers
    // one by one (numeric ones numerically and below alphanumeric ones, shorter lists first).
    friend std::strong_ordering operator<=>(const SemVer& a, const SemVer& b);
    // Equal in every part, build metadata included.
    friend bool operator==(const SemVer& a, const SemVer& b) = default;
};

// Reads "MAJOR.MINOR.PATCH[-PRE][+BUILD]" exactly: no "v", no blanks, no leading zeros in
// numbers, no empty identifiers. nullopt otherwise.
std::optional<SemVer> parse_semver(std::string_view text);

}  // namespace velmorant::updater
