#pragma once
// The running tunnel and the blocking routine that brings it up.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "tunnel/config.hpp"

namespace velmorant::tunnel {

inline constexpr std::chrono::seconds BRING_UP_TIMEOUT{15};
inline constexpr std::chrono::milliseconds PIPE_POLL_INTERVAL{150};
// How long the teardown waits for a terminated daemon before it gives up on it.
inline constexpr std::chrono::seconds STOP_WAIT_LIMIT{5};

// The bring-up's failure when it was asked to stop.
inline constexpr std::string_view BRING_UP_ABORTED = "подключение прервано: программа завершает работу";
// The bring-up's failure when a daemon of the tunnel already runs, or holds the log, for
// another copy of the program.
inline constexpr std::string_view TUNNEL_IN_USE = "туннель уже запущен другой копией программы";

// The file in the program folder that one copy of the program at a time holds locked, from its
// check for another copy's daemon to its tunnel's teardown.
inline constexpr std::string_view TUNNEL_LOCK_NAME = "velmorant-lock";

// Everything the bring-up needs; it owns it.
struct TunnelLaunch {
    TunnelConfig config;
    std::filesystem::path exe_dir;  // the program folder: the daemon, wintun.dll (and netsh on Linux)
    std::filesystem::path res_dir;  // the resource folder
    std::filesystem::path log_path;  // the daemon's log file
    std::stop_token stop{};          // once requested, the bring-up gives up at its next step
};

// A running tunnel: the daemon's process and the host route added for it. Move-only;
// destroying it stops the daemon, waits for it and deletes the host route.
class TunnelHandle {
public:
    struct Parts;
    explicit TunnelHandle(std::unique_ptr<Parts> parts);
    TunnelHandle(TunnelHandle&&) noexcept;
    TunnelHandle& operator=(TunnelHandle&&) noexcept;
    ~TunnelHandle();

    // Whether the daemon has ended, asked without waiting; a failed query counts as ended.
    bool exited() const;

    // Whether a host route to the server is held (and will be deleted by the teardown).
    bool has_server_route() const;

private:
    friend void stop_tunnel(TunnelHandle& handle);
    friend tl::expected<TunnelHandle, std::string> bring_up_tunnel(TunnelLaunch launch);
    std::unique_ptr<Parts> parts_;
};

// Terminates the daemon, waits for it (at most STOP_WAIT_LIMIT), removes the control socket it
// left (Linux; only if it is still the one it made), then deletes the host route and its note,
// and releases the program folder's lock. Never fails; running it again changes nothing.
void stop_tunnel(TunnelHandle& handle);

// Starts the daemon and configures the tunnel. Blocks for up to about BRING_UP_TIMEOUT plus the
// configuration steps. The error text is the one the user sees; on a failure after the daemon
// is ready, the daemon has been torn down again. Fails with TUNNEL_IN_USE, touching nothing,
// when another bring-up, of this copy of the program or another, holds the program folder's
// lock (TUNNEL_LOCK_NAME), or a daemon already serves the tunnel's control endpoint or holds
// the log open. The lock is held from before that check until the teardown of the tunnel
// returned, or until the bring-up fails. Before its daemon starts it deletes the host route
// that the program folder's note names (one that a killed run left) and the note; the host
// route it adds is noted there until its teardown. A stop requested through the launch ends at
// once whatever step waits (for the daemon, its busy endpoint or its answer, a netsh run, which
// is ended) and fails with BRING_UP_ABORTED, the daemon ended and waited for.
tl::expected<TunnelHandle, std::string> bring_up_tunnel(TunnelLaunch launch);

// "exit code: N", or "exit code: 0x<hex>" when the code's highest bit is set.
std::string exit_status_text(std::uint32_t code);

}  // namespace velmorant::tunnel
