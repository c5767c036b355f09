#pragma once
// The tunnel adapter's address, MTU, metric and DNS servers, set through netsh.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "tunnel/config.hpp"

namespace velmorant::tunnel {

// The dotted-decimal mask of a prefix length 0 to 32.
std::string prefix_mask(std::uint8_t prefix);

// The arguments of a command text: split at runs of Unicode white space, no empty pieces.
std::vector<std::string> split_command(std::string_view text);

struct NetshCommand {
    std::string text;
    bool counts = true;  // a failure ends the bring-up; otherwise it is dropped
};

// The commands that set up the adapter TUNNEL_NAME for `config`, in the order they run.
std::vector<NetshCommand> netsh_commands(const TunnelConfig& config);

// How long one netsh run may take before it is ended and counts as failed.
inline constexpr std::chrono::seconds NETSH_RUN_LIMIT{30};

// Runs `netsh` (the program at `program`) with the command text's arguments. Fails with
// "netsh: <os error>" when it cannot be run or is still running after `limit` (the system's
// time-out error), or "netsh <text>: <its standard output>" when it ends with a non-zero code.
tl::expected<void, std::string> run_netsh(const std::filesystem::path& program, std::string_view text,
                                          std::chrono::milliseconds limit = NETSH_RUN_LIMIT);

// Runs netsh_commands(config) in order; the first failure of a command that counts ends it.
tl::expected<void, std::string> apply_interface_settings(const std::filesystem::path& program,
                                                         const TunnelConfig& config);

}  // namespace velmorant::tunnel
