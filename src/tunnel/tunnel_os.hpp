#pragma once
// The operating-system calls the tunnel manager makes, implemented once for Windows
// (tunnel_os_win.cpp) and once as the Linux stand-in (tunnel_os_linux.cpp); the daemon's start
// is in daemon_start.hpp. These hold OS calls and the translation of their results only; every
// rule of the tunnel lives in the callers.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "tunnel/ip.hpp"

namespace velmorant::tunnel::os {

namespace fs = std::filesystem;

// A failed system call: its code and its text "message (os error N)".
struct OsError {
    std::uint32_t code = 0;
    std::string text;
};

// The error of the last failed system call on this thread.
OsError last_error();
// The error of a wait that a stop cut short.
OsError cancelled_error();

// ---- the daemon's control endpoint

// An open connection to the daemon's control endpoint. Closed when dropped.
class Pipe {
public:
    struct Impl;
    explicit Pipe(std::unique_ptr<Impl> impl);
    Pipe(Pipe&&) noexcept;
    Pipe& operator=(Pipe&&) noexcept;
    ~Pipe();

    // From now on a write or read that has not finished by `deadline` fails with the system's
    // time-out error. Without one they wait as long as the other end takes.
    void set_deadline(std::chrono::steady_clock::time_point deadline);
    // From now on a write or read that waits ends as soon as `stop` is requested, failing with
    // cancelled_error().
    void set_stop(std::stop_token stop);
    // Writes all of `data`, continuing partial and interrupted writes.
    tl::expected<void, OsError> write_all(std::string_view data);
    // Reads up to `len` bytes; 0 at the end of the stream, which includes the other end having
    // closed. Interrupted reads are repeated.
    tl::expected<std::size_t, OsError> read(char* buf, std::size_t len);

private:
    std::unique_ptr<Impl> impl_;
};

// Opens the control endpoint of the interface `name` without waiting.
tl::expected<Pipe, OsError> open_control(std::string_view name);
// Whether an opening failure means that the endpoint exists but is busy.
bool is_busy(const OsError& e);
// Points the control endpoints elsewhere: the socket folder on Linux, the pipe-name prefix on
// Windows. For tests, which run their own daemons; the program keeps the system's place.
void set_control_location(std::string location);
// The full name of the control endpoint of the interface `name`: the socket's path on Linux,
// the pipe's name on Windows.
std::string control_path(std::string_view name);

// The file that stands for a control endpoint, as it was when it was noted.
struct ControlFile {
    std::string path;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
};
// Notes the file of the control endpoint of `name` as it is now. None on Windows, where a pipe
// goes away with the process that serves it, and none when there is no such file.
std::optional<ControlFile> note_control_file(std::string_view name);
// Removes the noted file if the same file is still there: a daemon that was killed leaves its
// socket behind, and one that another daemon has made since is not ours to remove.
void remove_control_file(const ControlFile& file);

// ---- files

// An open file handle. Closed when dropped.
class File {
public:
    struct Impl;
    explicit File(std::unique_ptr<Impl> impl);
    File(File&&) noexcept;
    File& operator=(File&&) noexcept;
    ~File();
    Impl& impl() { return *impl_; }

private:
    std::unique_ptr<Impl> impl_;
};

// Creates `path` readable and writable by its owner only, or empties it when it exists, for
// writing (shared for reading, writing and deletion), to be handed to a started daemon. Refuses,
// before anything is emptied, a link (symbolic or hard) or anything but a plain file at `path`.
tl::expected<File, OsError> create_log(const fs::path& path);
// A second handle to the same open file, with the same access.
tl::expected<File, OsError> duplicate(File& f);
// Whether an opening failure means that another process holds the file open in a way that
// excludes this open (Windows' sharing rules); never on Linux, which has none.
bool is_in_use(const OsError& e);

// The daemon's file name inside the program folder.
std::string daemon_file_name();

// ---- wintun.dll and privileges

// Copies a file onto another path; the outcome is not reported.
void copy_file(const fs::path& from, const fs::path& to);
// Enables the two privileges the daemon needs for its adapter; every failure is ignored.
void enable_privileges();

// ---- netsh

// The full path of the netsh program: the system folder's on Windows, the stand-in beside the
// client (in `exe_dir`) on Linux.
fs::path netsh_path(const fs::path& exe_dir);

struct ProgramRun {
    std::uint32_t exit_code = 0;
    std::string out;  // standard output, as bytes
};
// Runs `program` with `args`, hidden, with standard input from the null device, reading standard
// output and standard error to their ends at once, then waiting for it. A program still running
// after `limit` is killed, and the run fails with the system's time-out error; one still running
// when `stop` is requested is killed as well, and the run fails with cancelled_error(). On Linux
// the program runs in a process group of its own, which goes with it.
tl::expected<ProgramRun, OsError> run_program(const fs::path& program, const std::vector<std::string>& args,
                                              std::chrono::milliseconds limit, std::stop_token stop = {});

// ---- routes

// An interface's LUID (Windows) or index (Linux).
struct InterfaceId {
    std::uint64_t value = 0;
};

// A route row as the system took it; kept to delete the same route later.
class RouteRow {
public:
    struct Impl;
    explicit RouteRow(std::unique_ptr<Impl> impl);
    RouteRow(RouteRow&&) noexcept;
    RouteRow& operator=(RouteRow&&) noexcept;
    ~RouteRow();
    Impl& impl() { return *impl_; }

private:
    std::unique_ptr<Impl> impl_;
};

// The code the system gives for a route that already exists.
inline constexpr std::uint32_t ROUTE_ALREADY_EXISTS = 5010;

struct RouteAdd {
    std::uint32_t code = 0;  // 0, ROUTE_ALREADY_EXISTS, or the system's result code
    RouteRow row;
};
// Adds a route to `dest`/`prefix` on `ifc` via `next_hop` (unspecified: on the link), metric 0,
// static, marked as the program's own where the system can tell (Linux: a protocol of its own).
RouteAdd create_route(InterfaceId ifc, const IpAddr& dest, std::uint8_t prefix, const IpAddr& next_hop);
// Deletes the route of `row`; the outcome is not reported.
void delete_route(RouteRow& row);
// The row as bytes, to be kept outside the program, and the row read back from them: none when
// the bytes are not a row of this system's form for a host route (prefix 32 or 128), the only
// kind the program notes. On Linux deleting a row read back deletes only a route of the
// program's protocol; on Windows, whose delete does not look at the protocol, only a row that
// carries the protocol the program sets is read back.
std::string route_bytes(RouteRow& row);
std::optional<RouteRow> route_from_bytes(std::string_view bytes);

struct BestRoute {
    InterfaceId ifc;
    IpAddr next_hop;
};
// The route the system would take now to `dest`, or the system's result code.
tl::expected<BestRoute, std::uint32_t> best_route(const Ipv4& dest);

// The interface whose name (alias) is `name`.
std::optional<InterfaceId> interface_by_name(std::string_view name);

}  // namespace velmorant::tunnel::os
