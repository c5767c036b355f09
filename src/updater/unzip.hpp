#pragma once
// Unpacking a ZIP update package with libzip.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "updater/crypto.hpp"
#include "updater/system.hpp"

namespace velmorant::updater {

// A file that unzip_to wrote.
struct UnpackedFile {
    std::string name;  // as the archive spells it ("a/b.exe"), UTF-8
    std::filesystem::path path;
    Blake2b512 digest;  // of the bytes written
};

// Unpacks every entry of `archive` into the existing folder `dir`, writing files through
// `sys`, and answers the files written in the archive's order. Entry names are read as UTF-8
// (as the archive's own flag marks them; unmarked names that are no UTF-8 as code page 437).
// An entry whose name safe_entry_name refuses fails the whole unpacking.
tl::expected<std::vector<UnpackedFile>, std::string> unzip_to(std::string_view archive,
                                                              const std::filesystem::path& dir, System& sys);

// Whether a ZIP entry's name means the same file on every system, inside the folder it is
// unpacked into: not empty, not absolute, no colon anywhere (a drive, or a stream of a file on
// Windows), and no part ("/" and "\" both separate parts) that is "..", that ends in a dot or a
// space (Windows drops those, so that "a." is "a"), or that is a device name of Windows (CON,
// PRN, AUX, NUL, COM0 to COM9, LPT0 to LPT9, COM and LPT with the digits ¹ ² ³, in any case,
// also followed by spaces or an extension: "nul.txt", "Com1 .log").
bool safe_entry_name(std::string_view name);

// `dir` / `name` for a name that safe_entry_name accepted, the name's UTF-8 turned into the
// system's own path text; nullopt when the name is no valid UTF-8 there.
std::optional<std::filesystem::path> entry_path(const std::filesystem::path& dir, std::string_view name);

}  // namespace velmorant::updater
