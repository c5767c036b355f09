#pragma once
// The tunnel adapter's address, MTU, metric and DNS servers, set through netsh.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <stop_token>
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
// "netsh: <os error>" when it cannot be run, is still running after `limit` (the system's
// time-out error) or when `stop` is requested (the cancelled error; the run is ended), or
// "netsh <text>: <its standard output>" when it ends with a non-zero code.
tl::expected<void, std::string> run_netsh(const std::filesystem::path& program, std::string_view text,
                                          std::chrono::milliseconds limit = NETSH_RUN_LIMIT,
                                          std::stop_token stop = {});

// Runs netsh_commands(config) in order; the first failure of a command that counts ends it. A
// stop ends it too, before the next command or by ending the one that runs, whether or not that
// command counts.
tl::expected<void, std::string> apply_interface_settings(const std::filesystem::path& program,
                                                         const TunnelConfig& config, std::stop_token stop = {});

}  // namespace velmorant::tunnel
