#pragma once
// The account kept up to date from the service, the device registration, and the one place where
// a failed service request changes local state.

#include <stop_token>
#include <string>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "api/api.hpp"
#include "main/app_state.hpp"

namespace velmorant::core {

// Seconds between two unforced refreshes.
inline constexpr auto REFRESH_THROTTLE = std::chrono::seconds(20);

// Brings the account and the server list up to date (at most once per REFRESH_THROTTLE unless
// forced) and registers the device while no device record is held. Never fails.
void refresh_account(AppState& app, bool force, std::stop_token stop = {});

// Acts on a failed request made with the sign-in token (401: local sign-out; 402: the `pay`
// flag) and returns its message unchanged.
std::string apply_api_error(AppState& app, const api::ApiError& err);

// Local sign-out: token and device id cleared and saved, account and device records cleared.
void on_unauthorized(AppState& app);

// Registers this computer with the service; the reply, or the error text to show.
tl::expected<nlohmann::json, std::string> register_device(AppState& app, std::stop_token stop = {});

// The computer's name as reported to the service and shown to the user; never empty.
std::string computer_name(const AppState& app);

}  // namespace velmorant::core
