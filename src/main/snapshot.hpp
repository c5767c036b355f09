#pragma once
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "main/app_state.hpp"
#include "shell/app.hpp"

namespace velmorant::core {

// The state snapshot the page draws itself from, as compact JSON text with its keys in sorted
// order. Looks after a running tunnel on the way: a daemon that has died is torn down, and the
// counters are read while connected.
shell::Value snapshot(AppState& app);

// Tears down a tunnel whose daemon has ended (under the `vpn` lock), and reads the daemon's
// counters while the status is "on" (without it). Only one counter exchange runs at a time: a
// poll that finds one under way leaves the counters as the last one read them. Ending the
// tunnel meanwhile cuts the exchange short, and its reply is not stored.
void poll_tunnel(AppState& app);

// Applies the daemon's reply to the get request to the counters: all three are set, a missing
// key to 0.
void apply_counters(VpnState& vpn, const std::vector<std::pair<std::string, std::string>>& reply);

// A counter value: an optional "+", then decimal digits, at most 2^64-1; anything else is 0.
std::uint64_t read_counter(std::string_view text);

}  // namespace velmorant::core
