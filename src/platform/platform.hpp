#pragma once
// The operating system as the rest of the program sees it. Each function is implemented once
// for Windows (platform_win.cpp) and once for the Linux stand-in (platform_linux.cpp); neither
// holds a rule of the program, only OS calls and the translation of their results.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace velmorant::platform {

namespace fs = std::filesystem;

// The user's local application-data folder, when the system knows one.
std::optional<fs::path> local_app_data_dir();

// The system's temporary folder.
fs::path temp_dir();

// The full path of the running program file, when it can be read.
std::optional<fs::path> program_path();

// Fills `out` from the system's random source; false when the source fails.
bool random_bytes(void* out, std::size_t len);

// Protects `secret` for the current user (readable by this user on this computer only).
std::optional<std::string> protect_for_user(std::string_view secret);
// Reverses protect_for_user; nullopt when the data came from another user or computer.
std::optional<std::string> unprotect_for_user(std::string_view data);

// Whether the program runs with administrator rights.
bool is_elevated();

// The computer's physical DNS host name as UTF-8; nullopt when it cannot be read.
std::optional<std::string> computer_name();

// Hands `link` to the system's default handler and waits until it has returned.
// True when the handler reported success.
bool open_link(const std::string& link);

// Writes `bytes` to `path` (created readable by its owner only, or truncated), resuming
// interrupted writes and flushing to the disk before returning. False on any failure.
bool write_private_file(const fs::path& path, std::string_view bytes);

// Replaces `target` with `source` in one step: readers see either the old or the new file.
bool replace_file(const fs::path& source, const fs::path& target);

// The system's text for an error code (errno on Linux, a Win32 error on Windows) in the form
// "message (os error N)".
std::string os_error_text(std::uint32_t code);

}  // namespace velmorant::platform
