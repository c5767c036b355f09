#pragma once
// The seam between the request rules and the code that moves bytes: one exchange of one HTTP
// request and its answer over one connection, with no redirect followed.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/url.hpp"

namespace velmorant::api {

using Header = std::pair<std::string, std::string>;

// The most bytes of an answer's status lines, headers and trailers taken in, informational
// answers before it included: every byte of them counts, before the body and after it.
inline constexpr std::size_t MAX_HEADER_BYTES = std::size_t{256} << 10;

// A transfer with a stall window has stalled when it took in fewer bytes than this for each
// second of the window, counted over the last whole window, whatever its phase (connecting,
// the TLS handshake, the headers or the body).
inline constexpr std::size_t STALL_BYTES_PER_SECOND = 1024;

struct TransportRequest {
    std::string method;
    std::string url;               // absolute, already checked by the request rules
    std::vector<Header> headers;   // every header to send besides Host and Content-Length
    std::optional<std::string> body;
    std::optional<std::string> proxy;  // proxy address for this URL; nullopt: connect directly
    std::chrono::steady_clock::time_point deadline;  // the whole exchange ends by then
    std::chrono::milliseconds connect_timeout;       // for name lookup, TCP connect and TLS handshake
    // The most bytes of the answer's body taken in. An answer whose Content-Length passes it is
    // refused before its body is read; a body that grows past it ends the transfer there.
    std::size_t max_body = 0;
    // 0: no stall bound. Otherwise the transfer ends when it has stalled over this window.
    std::chrono::milliseconds stall_window{0};
};

// The first header named `name` (ASCII letter case ignored), nullopt when there is none.
std::optional<std::string> find_header(const std::vector<Header>& headers, std::string_view name);

// The length that the Content-Length header announces; nullopt when there is none or it is not
// a decimal number that 64 bits hold.
std::optional<std::uint64_t> content_length(const std::vector<Header>& headers);

struct TransportAnswer {
    std::uint16_t status = 0;  // 0 when the transfer ended on a bound before a final answer began
    std::vector<Header> headers;
    std::string body;            // raw bytes
    bool body_complete = false;  // false: the body broke off, passed a bound, or the deadline passed while it arrived
    // The body passed the request's max_body, as announced or as it arrived: `body` is then
    // empty and body_complete false.
    bool too_large = false;
    // The status lines, headers and trailers passed MAX_HEADER_BYTES, or the transfer stalled
    // over the request's stall window: it ended there, `body` is empty and body_complete false.
    bool headers_too_large = false;
    bool stalled = false;
};

// Where a redirect answer (301, 302, 303, 307, 308) leads: its Location resolved against
// `current`. nullopt for any other answer, and for a redirect without a target that resolves to
// an http(s) URL, which is then an answer like any other.
std::optional<Url> redirect_target(const Url& current, const TransportAnswer& answer);

class Transport {
public:
    virtual ~Transport() = default;
    // Sends `req` and reads the answer. nullopt when no answer's status line and headers arrived
    // (lookup, connect, TLS, time-out, broken connection, or `stop` requested), unless the
    // transfer ended on the header bound or stalled: then an answer with that mark.
    virtual std::optional<TransportAnswer> send(const TransportRequest& req, std::stop_token stop) = 0;
};

}  // namespace velmorant::api
