#pragma once
// The tunnel configuration text handed out by the service, read into the forms that the
// daemon's control protocol, netsh and the routes take.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "tunnel/ip.hpp"

namespace velmorant::tunnel {

inline constexpr std::uint32_t DEFAULT_MTU = 1360;
inline constexpr std::uint32_t DEFAULT_KEEPALIVE = 25;

struct Ipv4Net {
    Ipv4 ip;
    std::uint8_t prefix = 32;
    bool operator==(const Ipv4Net&) const = default;
};

struct TunnelConfig {
    std::string private_key;  // lower-case hex
    Ipv4 address;             // 0.0.0.0: none given
    std::uint8_t prefix = 32;
    std::vector<IpAddr> dns;
    std::uint32_t mtu = DEFAULT_MTU;
    std::vector<std::pair<std::string, std::string>> extra;  // control-protocol pairs, in order
    std::string public_key;                                  // lower-case hex
    std::optional<std::string> preshared_key;                // lower-case hex
    SocketV4 endpoint;
    std::vector<Ipv4Net> allowed_ips;
    std::uint32_t keepalive = DEFAULT_KEEPALIVE;
    bool ipv6_default = false;
};

// Looks a host name up, returning its addresses with `port`, in the resolver's order, or an
// error text. The program's resolver is the system's; tests and fuzzing pass their own.
using Resolver = std::function<tl::expected<std::vector<SocketAddr>, std::string>(const std::string& host,
                                                                                   std::uint16_t port)>;

// The system resolver (getaddrinfo, any family, stream sockets). Blocks until it answers.
Resolver system_resolver();

// Reads a whole configuration text, resolving the endpoint with `resolve`. The error text is
// the one the user sees.
tl::expected<TunnelConfig, std::string> parse_tunnel_config(std::string_view text, const Resolver& resolve);
tl::expected<TunnelConfig, std::string> parse_tunnel_config(std::string_view text);

// Canonical standard Base64 to lower-case hex; "плохой ключ: <value>" otherwise.
tl::expected<std::string, std::string> key_to_hex(std::string_view value);

// "a.b.c.d" or "a.b.c.d/p" (p an optional "+" and digits, 0 to 32); the address is not masked.
std::optional<Ipv4Net> parse_ipv4_cidr(std::string_view item);

// True for "on" in any ASCII letter case, false for everything else.
bool is_on(std::string_view value);

// The failure for an unreadable interface address.
std::string bad_address_error();

// An optional "+" and one or more ASCII digits, at most 4294967295.
std::optional<std::uint32_t> parse_u32(std::string_view s);

}  // namespace velmorant::tunnel
