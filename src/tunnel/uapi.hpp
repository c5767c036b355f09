#pragma once
// The daemon's control protocol: one request of text lines, one reply of key=value lines, over
// a connection opened for that request alone.

#include <chrono>
#include <cstddef>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "tunnel/config.hpp"
#include "tunnel/tunnel_os.hpp"

namespace velmorant::tunnel {

// The tunnel's interface name: the daemon's argument, the control endpoint's name, the netsh
// interface name and the adapter alias.
inline constexpr std::string_view TUNNEL_NAME = "velmorant";
inline constexpr std::string_view UAPI_PIPE_PREFIX = "\\\\.\\pipe\\ProtectedPrefix\\Administrators\\AmneziaWG\\";
inline constexpr int PIPE_BUSY_RETRIES = 50;
inline constexpr std::chrono::milliseconds PIPE_BUSY_RETRY_DELAY{100};
inline constexpr std::size_t UAPI_READ_BUFFER = 8192;
// How long one exchange may take from the opened connection to the end of the reply. A daemon
// that takes the request and never answers fails the exchange instead of holding its caller.
inline constexpr std::chrono::seconds UAPI_REPLY_TIMEOUT{3};

// The get request: the line "get=1" and the empty line.
inline constexpr std::string_view UAPI_GET = "get=1\n\n";

using UapiReply = std::vector<std::pair<std::string, std::string>>;

// Opens the control endpoint of TUNNEL_NAME once, without waiting.
tl::expected<os::Pipe, os::OsError> open_uapi_pipe();

// What an exchange needs from outside: opening the endpoint and sleeping between busy attempts
// (false when the stop came first).
struct UapiIo {
    std::function<tl::expected<os::Pipe, os::OsError>()> open;
    std::function<bool(std::chrono::milliseconds, std::stop_token)> sleep;
};

// The real endpoint and a real sleep.
UapiIo system_uapi_io();

// One whole request: open (retrying a busy endpoint PIPE_BUSY_RETRIES times), write, read the
// reply within UAPI_REPLY_TIMEOUT, close. The error texts begin with "uapi: ", "uapi write: " or
// "uapi read: ". A stop ends the busy retries and the wait for the daemon at once, and the
// exchange fails with os::cancelled_error()'s text.
tl::expected<UapiReply, std::string> uapi_exchange(std::string_view request, std::stop_token stop = {});
tl::expected<UapiReply, std::string> uapi_exchange(std::string_view request, const UapiIo& io,
                                                   std::stop_token stop = {});

// Reads one reply from `read` (which returns 0 at the end of the stream). The error text is
// what follows "uapi read: ".
using ReadFn = std::function<tl::expected<std::size_t, os::OsError>(char*, std::size_t)>;
tl::expected<UapiReply, std::string> read_uapi_reply(const ReadFn& read);

// The set request for `config`.
std::string build_uapi_set(const TunnelConfig& config);

// Judges the reply to a set request: the first "errno" decides; none means no answer.
tl::expected<void, std::string> check_set_reply(const UapiReply& reply);

}  // namespace velmorant::tunnel
