/*
 * Turns the configured networks into the routes to add and adds each through os::create_route. A
 * default network becomes two /1 halves, which are more specific than the system's default route
 * and so win without replacing it.
 */
#include "tunnel/routes.hpp"

namespace velmorant::tunnel {

std::vector<Ipv4Net> split_default_routes(const std::vector<Ipv4Net>& allowed_ips) {
    std::vector<Ipv4Net> out;
    out.reserve(allowed_ips.size() + 1);
    for (const Ipv4Net& n : allowed_ips) {
        if (n.prefix == 0) {
            out.push_back({Ipv4::from(0), 1});
            out.push_back({Ipv4::from(0x80000000u), 1});
        } else {
            out.push_back(n);
        }
    }
    return out;
}

std::vector<Ipv6Net> ipv6_default_routes(bool ipv6_default) {
    if (!ipv6_default) return {};
    Ipv6 high;
    high.b[0] = 0x80;
    return {{Ipv6{}, 1}, {high, 1}};
}

tl::expected<os::RouteRow, std::string> add_route(os::InterfaceId ifc, const IpAddr& dest, std::uint8_t prefix,
                                                  const IpAddr& next_hop) {
    os::RouteAdd r = os::create_route(ifc, dest, prefix, next_hop);
    // A route that already exists counts as added.
    if (r.code == 0 || r.code == os::ROUTE_ALREADY_EXISTS) return std::move(r.row);
    return tl::unexpected("маршрут " + to_string(dest) + "/" + std::to_string(prefix) + ": ошибка " +
                          std::to_string(r.code));
}

}  // namespace velmorant::tunnel
