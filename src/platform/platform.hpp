#pragma once
// The operating system as the rest of the program sees it. Each function is implemented once
// for Windows (platform_win.cpp) and once for the Linux stand-in (platform_linux.cpp); neither
// holds a rule of the program, only OS calls and the translation of their results.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace velmorant::platform {

namespace fs = std::filesystem;

// The user's local application-data folder, when the system knows one.
std::optional<fs::path> local_app_data_dir();

// The system's temporary folder.
fs::path temp_dir();

// A folder for this program's files in the temporary folder that only the current user can
// use: on Windows the user's own temporary folder; on Linux the folder "velmorant-<uid>" in
// temp_dir(), created owner-only. nullopt when there is none, and on Linux when that name is a
// link, no folder or another user's.
std::optional<fs::path> private_temp_dir();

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

// The system's link opener. Windows: ShellExecuteW "open", which uses neither member. Linux
// stand-in: `program` started with the link as its one argument and waited for; when the program
// was elevated from a desktop session (pkexec, sudo), it runs as that session's user, with the
// user's groups and session environment, and never as root.
struct LinkOpener {
    // The handler program, looked up on PATH when it names no folder.
    std::string program = "xdg-open";
    // How long `open` waits for the handler; one still running then is left to finish alone.
    std::chrono::milliseconds wait = std::chrono::seconds(5);

    // Hands `link` to the handler and waits until it has returned. True when the handler
    // reported success; false when it failed, could not be started, did not return within
    // `wait`, or the user who elevated the program cannot be made out.
    bool open(const std::string& link) const;
};

// Writes `bytes` to `path` (created readable by its owner only, or truncated), resuming
// interrupted writes and flushing to the disk before returning. False on any failure.
bool write_private_file(const fs::path& path, std::string_view bytes);

// Creates `path` as a new file that only its owner can read and write, failing when anything,
// a link included, is already at that name; writes `bytes` (resuming interrupted writes) and
// flushes them to the disk. False on any failure, and then no file of that name is left.
bool create_private_file(const fs::path& path, std::string_view bytes);

// Moves `source` to `target` in one step, so that readers see the old file or the new one.
// When `replace` is false, fails if `target` exists (and leaves `source`).
bool move_file(const fs::path& source, const fs::path& target, bool replace);

// Writes `bytes` to `target` whole or not at all: they go to a new file of a random name beside
// `target` (create_private_file), which is then moved over it. Readers, and writers that do the
// same at the same time, never see a mixed, cut or empty file. When `replace` is false an
// existing `target` is kept. False on any failure; the new file is then removed. First, on Linux,
// it removes the new files that earlier writes to `target` left when they were cut short (the
// process killed), once they are a minute old: a write of another program under way keeps its
// file.
bool write_file_atomically(const fs::path& target, std::string_view bytes, bool replace = true);

// Removes from `dir` the entries whose names `pick` accepts that are regular files (not a link,
// folder or anything else), belong to the current user and were last changed at least `age`
// ago. Linux only; on Windows it removes nothing.
void remove_own_files(const fs::path& dir, const std::function<bool(std::string_view)>& pick,
                      std::chrono::seconds age);

// Whether a link at a file's name is followed to its target, or counts as no file.
enum class Links { Follow, Refuse };

// The content of the regular file at `path`; nullopt when it cannot be read or is no regular
// file. Never waits: a FIFO, a pipe or a device at that name is refused without being read. A
// file larger than `max_bytes` is refused by its size before any of it is read (and one that
// grows past it while it is read, there).
std::optional<std::string> read_regular_file(const fs::path& path, Links links = Links::Follow,
                                             std::uint64_t max_bytes = UINT64_MAX);

// The system's text for an error code (errno on Linux, a Win32 error on Windows) in the form
// "message (os error N)".
std::string os_error_text(std::uint32_t code);

}  // namespace velmorant::platform
