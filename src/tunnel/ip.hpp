#pragma once
// IP addresses in the program's own form, with the strict text forms the tunnel settings use.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace velmorant::tunnel {

struct Ipv4 {
    std::array<std::uint8_t, 4> b{};
    bool operator==(const Ipv4&) const = default;
    std::uint32_t value() const {
        return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3];
    }
    static Ipv4 from(std::uint32_t v) {
        return Ipv4{{static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
                     static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)}};
    }
    bool is_unspecified() const { return value() == 0; }
};

struct Ipv6 {
    std::array<std::uint8_t, 16> b{};
    bool operator==(const Ipv6&) const = default;
};

using IpAddr = std::variant<Ipv4, Ipv6>;

// An IPv4 socket address.
struct SocketV4 {
    Ipv4 ip;
    std::uint16_t port = 0;
    bool operator==(const SocketV4&) const = default;
};

// A resolved socket address of either family.
struct SocketAddr {
    IpAddr ip;
    std::uint16_t port = 0;
    bool operator==(const SocketAddr&) const = default;
};

// Dotted decimal: exactly four numbers 0 to 255, one to three digits each, no leading zero
// (a lone 0 is allowed), nothing else.
std::optional<Ipv4> parse_ipv4(std::string_view s);
// The usual IPv6 text forms: hex groups, one "::", an IPv4 tail; no zone, no brackets.
std::optional<Ipv6> parse_ipv6(std::string_view s);
// Either of the two above.
std::optional<IpAddr> parse_ip(std::string_view s);
// "a.b.c.d:port" or "[v6]:port", the port a decimal 0 to 65535; nothing else.
std::optional<SocketAddr> parse_socket_addr(std::string_view s);

std::string to_string(const Ipv4& a);
// The compressed form: lower-case hex, the longest run of two or more zero groups as "::",
// IPv4-mapped addresses with a dotted tail.
std::string to_string(const Ipv6& a);
std::string to_string(const IpAddr& a);

}  // namespace velmorant::tunnel
