#pragma once
// Unpacking a ZIP update package with libzip.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "updater/system.hpp"

namespace velmorant::updater {

// Unpacks every entry of `archive` into the existing folder `dir`, writing files through
// `sys`. Answers the names of the files written, as the archive spells them ("a/b.exe"), in
// the archive's order. An entry whose name would lead outside `dir` (absolute, a drive, "..")
// fails the whole unpacking.
tl::expected<std::vector<std::string>, std::string> unzip_to(std::string_view archive, const std::filesystem::path& dir,
                                                             System& sys);

// Whether a ZIP entry's name stays inside the folder it is unpacked into.
bool safe_entry_name(std::string_view name);

}  // namespace velmorant::updater
