#pragma once
#include <chrono>
#include <functional>
#include <stop_token>
#include <string>

#include <tl/expected.hpp>

#include "api/api.hpp"
#include "main/app_state.hpp"
#include "tunnel/config.hpp"
#include "tunnel/tunnel_handle.hpp"

namespace velmorant::core {

// Takes the tunnel down: status "off", no error, and the tunnel taken out and torn down after
// the lock is released. The start time and the counters keep their values.
void disconnect(AppState& app);

// What the connect flow reaches outside the program: the service's configuration, the host-name
// lookup and the blocking bring-up. The program uses the real ones; tests put their own.
struct ConnectSteps {
    std::function<api::ApiResult<std::string>(const std::string& token, std::int64_t dev, const std::string& mode,
                                              std::stop_token)>
        fetch;
    tunnel::Resolver resolve;
    std::function<tl::expected<tunnel::TunnelHandle, std::string>(tunnel::TunnelLaunch)> bring_up;
};
ConnectSteps real_connect_steps(const AppState& app);

// Brings the tunnel up for the current settings when the status is "off" (else succeeds at
// once). The failure text otherwise, also kept as the tunnel's error.
tl::expected<void, std::string> connect_tunnel(AppState& app, std::stop_token stop);
tl::expected<void, std::string> connect_tunnel(AppState& app, std::stop_token stop, const ConnectSteps& steps);

// After a change the tunnel's configuration depends on: a tunnel whose status is "on" is
// disconnected and connected again. The reconnect's failure text, if it fails.
tl::expected<void, std::string> reconnect_if_on(AppState& app, std::stop_token stop);

// How long the exit waits for a connect that is under way to end after it was stopped.
inline constexpr std::chrono::seconds EXIT_CONNECT_WAIT{25};

// The disconnect at the program's exit. No connect begins after it; a connect under way is
// stopped (its requests abandoned, its bring-up given up) and waited for, at most
// EXIT_CONNECT_WAIT, and whatever tunnel it brings up anyway is torn down, so no daemon and no
// host route outlive the program.
void disconnect_at_exit(AppState& app);

}  // namespace velmorant::core
