#pragma once
#include <stop_token>
#include <string>

#include <tl/expected.hpp>

#include "main/app_state.hpp"

namespace velmorant::core {

// Takes the tunnel down: status "off", no error, and the tunnel taken out and torn down after
// the lock is released. The start time and the counters keep their values.
void disconnect(AppState& app);

// Brings the tunnel up for the current settings when the status is "off"; the failure text
// otherwise (also kept as the tunnel's error).
tl::expected<void, std::string> connect_tunnel(AppState& app, std::stop_token stop);

// After a change the tunnel's configuration depends on: a tunnel whose status is "on" is
// disconnected and connected again. The reconnect's failure text, if it fails.
tl::expected<void, std::string> reconnect_if_on(AppState& app, std::stop_token stop);

}  // namespace velmorant::core
