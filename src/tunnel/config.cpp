/*
 * Reads the key = value lines of a tunnel configuration into a TunnelConfig, line by line. A
 * `[Peer]` header switches to the peer's keys and any other header switches back to the
 * interface's. Keys are turned into lower-case hex, addresses into Ipv4 forms, and protocol
 * parameters into ordered pairs. The endpoint is resolved while parsing, through the resolver
 * passed in.
 */
#include "tunnel/config.hpp"

#include <array>

#include "util/base64.hpp"
#include "util/utf8.hpp"

namespace velmorant::tunnel {
namespace {

using util::trim_white_space;

// Stops as soon as the value passes `max`, so the multiply can never overflow: with max 65535,
// "65536" fails at its last digit. Leading zeros are accepted ("0080" gives 80), and a lone "+"
// fails.
std::optional<std::uint64_t> parse_digits(std::string_view s, std::uint64_t max) {
    if (!s.empty() && s[0] == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
        if (v > max) return std::nullopt;
    }
    return v;
}

// Always returns at least one item: "" gives {""}, "a, b" gives {"a", "b"}, and a trailing comma
// adds an empty last item.
std::vector<std::string> split_commas(std::string_view value) {
    std::vector<std::string> out;
    size_t i = 0;
    for (;;) {
        const size_t comma = value.find(',', i);
        out.push_back(trim_white_space(value.substr(i, comma == std::string_view::npos ? std::string_view::npos : comma - i)));
        if (comma == std::string_view::npos) return out;
        i = comma + 1;
    }
}

// AmneziaWG parameters taken over unchanged, with the key the daemon takes.
constexpr std::array<std::pair<std::string_view, std::string_view>, 16> PLAIN_PARAMS{{
    {"Jc", "jc"}, {"Jmin", "jmin"}, {"Jmax", "jmax"}, {"S1", "s1"}, {"S2", "s2"}, {"S3", "s3"},
    {"S4", "s4"}, {"H1", "h1"}, {"H2", "h2"}, {"H3", "h3"}, {"H4", "h4"}, {"I1", "i1"},
    {"I2", "i2"}, {"I3", "i3"}, {"I4", "i4"}, {"I5", "i5"},
}};

// Matches the whole line against "[peer]" in any letter case; "[ Peer ]" or "[Peer] x" do not
// match.
bool is_peer_header(std::string_view line) {
    static constexpr std::string_view peer = "[peer]";
    if (line.size() != peer.size()) return false;
    for (size_t i = 0; i < peer.size(); ++i) {
        char c = line[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != peer[i]) return false;
    }
    return true;
}

// Every failure, including a name with no IPv4 address, gives the same text naming the value.
tl::expected<SocketV4, std::string> resolve_endpoint(const std::string& value, const Resolver& resolve) {
    const auto fail = [&] { return tl::unexpected("не резолвится " + value); };
    std::vector<SocketAddr> candidates;
    if (auto literal = parse_socket_addr(value)) {
        candidates.push_back(*literal);
    } else {
        // The last colon splits off the port, so "vpn.example:51820" looks up "vpn.example" on
        // port 51820.
        const size_t colon = value.rfind(':');
        if (colon == std::string::npos) return fail();
        const auto port = parse_digits(std::string_view(value).substr(colon + 1), 65535);
        if (!port) return fail();
        auto found = resolve(value.substr(0, colon), static_cast<std::uint16_t>(*port));
        if (!found) return fail();
        candidates = std::move(*found);
    }
    // The first IPv4 address in the resolver's order wins; IPv6 candidates are skipped.
    for (const SocketAddr& c : candidates)
        if (const auto* v4 = std::get_if<Ipv4>(&c.ip)) return SocketV4{*v4, c.port};
    return fail();
}

}  // namespace

std::optional<std::uint32_t> parse_u32(std::string_view s) {
    const auto v = parse_digits(s, 4294967295u);
    if (!v) return std::nullopt;
    return static_cast<std::uint32_t>(*v);
}

std::string bad_address_error() { return "плохой Address"; }

// Only exactly two letters count, so "on " or "yes" give false.
bool is_on(std::string_view value) {
    return value.size() == 2 && (value[0] == 'o' || value[0] == 'O') && (value[1] == 'n' || value[1] == 'N');
}

tl::expected<std::string, std::string> key_to_hex(std::string_view value) {
    const auto bytes = util::base64_decode(trim_white_space(value));
    // The error shows the value as given, before trimming.
    if (!bytes) return tl::unexpected("плохой ключ: " + std::string(value));
    static const char* hex = "0123456789abcdef";
    std::string out;
    out.reserve(bytes->size() * 2);
    for (unsigned char c : *bytes) {
        // The high nibble comes first: byte 0xAB becomes "ab".
        out += hex[c >> 4];
        out += hex[c & 0xF];
    }
    return out;
}

std::optional<Ipv4Net> parse_ipv4_cidr(std::string_view item) {
    const size_t slash = item.find('/');
    std::uint8_t prefix = 32;
    if (slash != std::string_view::npos) {
        const auto p = parse_digits(item.substr(slash + 1), 32);
        if (!p) return std::nullopt;
        prefix = static_cast<std::uint8_t>(*p);
    }
    const auto ip = parse_ipv4(trim_white_space(item.substr(0, slash)));
    if (!ip) return std::nullopt;
    return Ipv4Net{*ip, prefix};
}

tl::expected<TunnelConfig, std::string> parse_tunnel_config(std::string_view text, const Resolver& resolve) {
    TunnelConfig c;
    bool peer = false;
    size_t pos = 0;
    // The loop runs while pos <= size, so a last line without a newline is still read, and an
    // empty text runs once.
    while (pos <= text.size()) {
        const size_t lf = text.find('\n', pos);
        std::string_view raw = text.substr(pos, lf == std::string_view::npos ? std::string_view::npos : lf - pos);
        // A carriage return is stripped only when a newline follows it.
        if (lf != std::string_view::npos && !raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
        // Moving past the end (size + 1) ends the loop after the last line.
        pos = lf == std::string_view::npos ? text.size() + 1 : lf + 1;

        const std::string line = trim_white_space(raw);
        if (line.empty() || line[0] == '#') continue;
        if (line[0] == '[') {
            peer = is_peer_header(line);
            continue;
        }
        const size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        const std::string key = trim_white_space(std::string_view(line).substr(0, eq));
        const std::string value = trim_white_space(std::string_view(line).substr(eq + 1));

        // Keys before any header count as interface keys.
        if (!peer) {
            if (key == "PrivateKey") {
                auto hex = key_to_hex(value);
                if (!hex) return tl::unexpected(hex.error());
                // A repeated key overwrites the earlier value here, while pairs in `extra` pile up
                // in order.
                c.private_key = std::move(*hex);
            } else if (key == "Address") {
                const auto net = parse_ipv4_cidr(split_commas(value).front());
                if (!net) return tl::unexpected(bad_address_error());
                c.address = net->ip;
                c.prefix = net->prefix;
            } else if (key == "DNS") {
                // The last DNS line replaces earlier ones; items that are not addresses are
                // skipped.
                c.dns.clear();
                for (const std::string& item : split_commas(value))
                    if (auto ip = parse_ip(item)) c.dns.push_back(*ip);
            } else if (key == "MTU") {
                // An unreadable MTU falls back to the default instead of failing.
                c.mtu = parse_u32(value).value_or(DEFAULT_MTU);
            } else if (key == "RandomTrailers") {
                c.extra.emplace_back("random_trailers", is_on(value) ? "1" : "0");
            } else if (key == "DisableCookies") {
                c.extra.emplace_back("disable_cookies", is_on(value) ? "1" : "0");
            } else if (key == "HeaderProtectionKey") {
                auto hex = key_to_hex(value);
                if (!hex) return tl::unexpected(hex.error());
                c.extra.emplace_back("header_protection_key", std::move(*hex));
            } else {
                // These values are passed on without checks, under the daemon's lower-case key.
                for (const auto& [name, wire] : PLAIN_PARAMS)
                    if (key == name) c.extra.emplace_back(std::string(wire), value);
            }
        } else {
            if (key == "PublicKey") {
                auto hex = key_to_hex(value);
                if (!hex) return tl::unexpected(hex.error());
                c.public_key = std::move(*hex);
            } else if (key == "PresharedKey") {
                auto hex = key_to_hex(value);
                if (!hex) return tl::unexpected(hex.error());
                c.preshared_key = std::move(*hex);
            } else if (key == "Endpoint") {
                // The lookup happens here, during parsing, and may block.
                auto ep = resolve_endpoint(value, resolve);
                if (!ep) return tl::unexpected(ep.error());
                c.endpoint = *ep;
            } else if (key == "AllowedIPs") {
                for (const std::string& item : split_commas(value)) {
                    // Only the exact text "::/0" sets the IPv6 default; other IPv6 or unreadable
                    // items are dropped, and later lines add to the list.
                    if (item == "::/0")
                        c.ipv6_default = true;
                    else if (auto net = parse_ipv4_cidr(item))
                        c.allowed_ips.push_back(*net);
                }
            } else if (key == "PersistentKeepalive") {
                c.keepalive = parse_u32(value).value_or(DEFAULT_KEEPALIVE);
            }
        }
    }
    if (c.private_key.empty() || c.public_key.empty() || c.address.is_unspecified())
        return tl::unexpected(std::string("в конфиге нет ключей или адреса"));
    return c;
}

// Uses the system resolver, which blocks until it answers.
tl::expected<TunnelConfig, std::string> parse_tunnel_config(std::string_view text) {
    return parse_tunnel_config(text, system_resolver());
}

}  // namespace velmorant::tunnel
