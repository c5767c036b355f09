#pragma once
// The seam between the request rules and the code that moves bytes: one exchange of one HTTP
// request and its answer over one connection, with no redirect followed.

#include <chrono>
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
};

// The first header named `name` (ASCII letter case ignored), nullopt when there is none.
std::optional<std::string> find_header(const std::vector<Header>& headers, std::string_view name);

// The length that the Content-Length header announces; nullopt when there is none or it is not
// a decimal number that 64 bits hold.
std::optional<std::uint64_t> content_length(const std::vector<Header>& headers);

struct TransportAnswer {
    std::uint16_t status = 0;
    std::vector<Header> headers;
    std::string body;            // raw bytes
    bool body_complete = false;  // false: the body broke off, passed the bound, or the deadline passed while it arrived
    // The body passed the request's max_body, as announced or as it arrived: `body` is then
    // empty and body_complete false.
    bool too_large = false;
};

// Where a redirect answer (301, 302, 303, 307, 308) leads: its Location resolved against
// `current`. nullopt for any other answer, and for a redirect without a target that resolves to
// an http(s) URL, which is then an answer like any other.
std::optional<Url> redirect_target(const Url& current, const TransportAnswer& answer);

class Transport {
public:
    virtual ~Transport() = default;
    // Sends `req` and reads the answer. nullopt when no answer's status line and headers arrived
    // (lookup, connect, TLS, time-out, broken connection, or `stop` requested).
    virtual std::optional<TransportAnswer> send(const TransportRequest& req, std::stop_token stop) = 0;
};

}  // namespace velmorant::api
