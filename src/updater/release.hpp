#pragma once
// The release description that the update endpoint serves, and the choice of the package for
// this copy of the program.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "updater/version.hpp"

namespace velmorant::updater {

using nlohmann::json;

// How the running copy was installed; the packaging step records it as a build setting.
enum class InstallerKind { Unknown, Nsis, Msi };

// "nsis" and "msi" name their kinds; anything else (the empty text of an unpackaged build
// included) is Unknown.
InstallerKind installer_kind_from_marker(std::string_view marker);

// The platform keys looked up in a release's "platforms", in order.
std::vector<std::string> platform_keys(InstallerKind kind);

// A release newer than the running copy, with the package chosen for it.
struct Release {
    std::string version;
    std::optional<std::string> notes;     // "notes"
    std::optional<std::string> pub_date;  // "pub_date", RFC 3339 text
    std::string url;                      // the package's address
    std::string signature;                // the package's signature text
    json raw;                             // the whole description
};

// Reads a release description. nullopt when its version is not greater than `current_version`
// (no downgrade); an error text when the body is not a release description or names no
// package for `kind` (the text names the keys looked up).
tl::expected<std::optional<Release>, std::string> read_release(std::string_view body, const SemVer& current_version,
                                                               InstallerKind kind);

// Whether `text` is an RFC 3339 date and time ("2026-12-15T10:00:00Z", "...T10:00:00.5+03:00").
bool is_rfc3339(std::string_view text);

}  // namespace velmorant::updater
