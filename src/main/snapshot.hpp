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

// With the `vpn` lock held: tears down a tunnel whose daemon has ended, and reads the
// daemon's counters while the status is "on".
void poll_tunnel(AppState& app, VpnState& vpn);

// Applies the daemon's reply to the get request to the counters: all three are set, a missing
// key to 0.
void apply_counters(VpnState& vpn, const std::vector<std::pair<std::string, std::string>>& reply);

// A counter value: an optional "+", then decimal digits, at most 2^64-1; anything else is 0.
std::uint64_t read_counter(std::string_view text);

}  // namespace velmorant::core
