#pragma once
#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>

#include "main/app_state.hpp"

namespace velmorant::core {

inline constexpr auto LOGIN_POLL_INTERVAL = std::chrono::seconds(2);
inline constexpr std::uint64_t LOGIN_TTL_DEFAULT = 600;

// Asks the service every LOGIN_POLL_INTERVAL whether the sign-in code was approved, until it is
// decided or its lifetime has passed; then clears the pending sign-in and refreshes.
void telegram_login_poll(std::shared_ptr<AppState> app, std::string code, std::uint64_t expires_in,
                         std::stop_token stop);

}  // namespace velmorant::core
