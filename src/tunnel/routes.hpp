#pragma once
// The tunnel's IP routes: the host route to the server and the routes on the tunnel adapter.

#include <cstdint>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "tunnel/config.hpp"
#include "tunnel/tunnel_os.hpp"

namespace velmorant::tunnel {

// The allowed networks in order, a default network (prefix 0) as its two halves.
std::vector<Ipv4Net> split_default_routes(const std::vector<Ipv4Net>& allowed_ips);

struct Ipv6Net {
    Ipv6 ip;
    std::uint8_t prefix = 0;
    bool operator==(const Ipv6Net&) const = default;
};
// The two halves of the IPv6 space when `ipv6_default`, else none.
std::vector<Ipv6Net> ipv6_default_routes(bool ipv6_default);

// Adds one route; "already exists" counts as added. Fails with
// "маршрут <dest>/<prefix>: ошибка <code>".
tl::expected<os::RouteRow, std::string> add_route(os::InterfaceId ifc, const IpAddr& dest, std::uint8_t prefix,
                                                  const IpAddr& next_hop);

}  // namespace velmorant::tunnel
