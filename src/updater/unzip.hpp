#pragma once
// Unpacking a ZIP update package with libzip.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "updater/crypto.hpp"
#include "updater/system.hpp"

namespace velmorant::updater {

// The most that one unpacking writes, counted as it is written and never taken from what the
// archive declares: the bytes of all files, and the entries made, files and folders alike (the
// folders above a file that no entry of their own names among them).
inline constexpr std::uint64_t MAX_UNPACKED_BYTES = std::uint64_t{1} << 30;
inline constexpr std::size_t MAX_UNPACKED_ENTRIES = 10000;

// A file that unzip_to wrote.
struct UnpackedFile {
    std::string name;                // as the archive spells it ("a/b.exe"), UTF-8
    std::filesystem::path relative;  // in the folder it was unpacked into
    Blake2b512 digest;               // of the bytes written
};

// Unpacks every entry of `archive` into the new folder `dir`, making folders and files through
// `sys`, and answers the files written in the archive's order. Each file is written piece by
// piece as it is unpacked, and digested as it is written. Entry names are read as UTF-8 (as the
// archive's own flag marks them; unmarked names that are no UTF-8 as code page 437). Fails, at
// the entry where it happens and with what was written so far left for the caller to remove,
// when an entry's name is refused by safe_entry_name, when an entry cannot be read or written,
// and past the bounds: "the update archive unpacks to more than 1 GiB", "the update archive holds
// more than 10000 entries".
tl::expected<std::vector<UnpackedFile>, std::string> unzip_to(std::string_view archive, const PrivateDir& dir,
                                                              System& sys);

// Writes `bytes` to the new file `relative` of `dir` through `sys` piece by piece, as unzip_to
// writes an entry, and answers the digest of what was written.
tl::expected<Blake2b512, std::string> write_in_pieces(std::string_view bytes, const PrivateDir& dir,
                                                      const std::filesystem::path& relative, System& sys);

// Whether a ZIP entry's name means the same file on every system, inside the folder it is
// unpacked into: not empty, not absolute, no colon anywhere (a drive, or a stream of a file on
// Windows), and no part ("/" and "\" both separate parts) that is "..", that ends in a dot or a
// space (Windows drops those, so that "a." is "a"), or that is a device name of Windows (CON,
// PRN, AUX, NUL, COM0 to COM9, LPT0 to LPT9, COM and LPT with the digits ¹ ² ³, in any case,
// also followed by spaces or an extension: "nul.txt", "Com1 .log").
bool safe_entry_name(std::string_view name);

// The relative path of `name`, a name that safe_entry_name accepted, in the folder it is
// unpacked into, the name's UTF-8 turned into the system's own path text; nullopt when the name is
// no valid UTF-8 there.
std::optional<std::filesystem::path> entry_path(std::string_view name);

}  // namespace velmorant::updater
