/*
 * Strict parsing and printing of IPv4 and IPv6 addresses and socket addresses. parse_ipv6 splits
 * its text at a single "::" and hands each side to read_groups, which turns hex groups into 16-bit
 * values and hands a dotted tail to parse_ipv4. parse_ip tries IPv4 first, then IPv6, and
 * parse_socket_addr takes the port after the last colon and needs brackets around an IPv6 host.
 * to_string for IPv6 rebuilds the groups from the bytes, writes IPv4-mapped addresses with a
 * dotted tail, and compresses the longest zero run.
 */
#include "tunnel/ip.hpp"

#include <vector>

namespace velmorant::tunnel {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Reads colon-separated hex groups, the last of which may be a dotted IPv4 tail. Each IPv4 tail
// counts as two groups. Empty text gives no groups.
std::optional<std::vector<std::uint16_t>> read_groups(std::string_view s, bool allow_v4_tail) {
    std::vector<std::uint16_t> out;
    if (s.empty()) return out;
    size_t i = 0;
    for (;;) {
        const size_t colon = s.find(':', i);
        const std::string_view part = s.substr(i, colon == std::string_view::npos ? std::string_view::npos : colon - i);
        // Only the last part may be dotted, and only when it is allowed; a dotted part anywhere
        // else fails the hex check below.
        if (colon == std::string_view::npos && allow_v4_tail && part.find('.') != std::string_view::npos) {
            const auto v4 = parse_ipv4(part);
            if (!v4) return std::nullopt;
            out.push_back(static_cast<std::uint16_t>((v4->b[0] << 8) | v4->b[1]));
            out.push_back(static_cast<std::uint16_t>((v4->b[2] << 8) | v4->b[3]));
            return out;
        }
        // An empty part comes from a leading, trailing or doubled colon, so "1:" or ":1" fails
        // here.
        if (part.empty() || part.size() > 4) return std::nullopt;
        std::uint16_t v = 0;
        for (char c : part) {
            const int h = hex_value(c);
            if (h < 0) return std::nullopt;
            v = static_cast<std::uint16_t>((v << 4) | h);
        }
        out.push_back(v);
        if (colon == std::string_view::npos) return out;
        i = colon + 1;
    }
}

}  // namespace

std::optional<Ipv4> parse_ipv4(std::string_view s) {
    Ipv4 out;
    size_t i = 0;
    for (int part = 0; part < 4; ++part) {
        if (part > 0) {
            if (i >= s.size() || s[i] != '.') return std::nullopt;
            ++i;
        }
        const size_t start = i;
        unsigned v = 0;
        while (i < s.size() && is_digit(s[i]) && i - start < 3) v = v * 10 + static_cast<unsigned>(s[i++] - '0');
        const size_t len = i - start;
        // "01" is rejected by the leading-zero test, but a lone "0" passes because its length is
        // 1.
        if (len == 0 || v > 255 || (len > 1 && s[start] == '0')) return std::nullopt;
        if (i < s.size() && is_digit(s[i])) return std::nullopt;
        out.b[static_cast<size_t>(part)] = static_cast<std::uint8_t>(v);
    }
    if (i != s.size()) return std::nullopt;
    return out;
}

std::optional<Ipv6> parse_ipv6(std::string_view s) {
    std::vector<std::uint16_t> groups;
    const size_t dc = s.find("::");
    if (dc == std::string_view::npos) {
        auto g = read_groups(s, true);
        if (!g || g->size() != 8) return std::nullopt;
        groups = std::move(*g);
    } else {
        const std::string_view head = s.substr(0, dc), tail = s.substr(dc + 2);
        // A second "::" anywhere in the tail would mean two compressed runs, which has no single
        // meaning.
        if (tail.find("::") != std::string_view::npos) return std::nullopt;
        auto h = read_groups(head, false);
        auto t = read_groups(tail, true);
        // Seven groups at most, so the "::" always stands for at least one zero group. For "1::2",
        // head {1} and tail {2} are padded to 1,0,0,0,0,0,0,2, and "::" alone gives eight zeros.
        if (!h || !t || h->size() + t->size() > 7) return std::nullopt;
        groups = std::move(*h);
        groups.resize(8 - t->size(), 0);
        groups.insert(groups.end(), t->begin(), t->end());
    }
    Ipv6 out;
    for (size_t k = 0; k < 8; ++k) {
        out.b[2 * k] = static_cast<std::uint8_t>(groups[k] >> 8);
        out.b[2 * k + 1] = static_cast<std::uint8_t>(groups[k]);
    }
    return out;
}

std::optional<IpAddr> parse_ip(std::string_view s) {
    if (auto v4 = parse_ipv4(s)) return IpAddr(*v4);
    if (auto v6 = parse_ipv6(s)) return IpAddr(*v6);
    return std::nullopt;
}

std::optional<SocketAddr> parse_socket_addr(std::string_view s) {
    // The last colon is the port separator, so the colons inside "[::1]:80" stay in the host.
    const size_t colon = s.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const std::string_view host = s.substr(0, colon), port_text = s.substr(colon + 1);
    // Five digits at most keeps `port` from overflowing before the range check, and "65536" still
    // fails that check.
    if (port_text.empty() || port_text.size() > 5) return std::nullopt;
    unsigned port = 0;
    for (char c : port_text) {
        if (!is_digit(c)) return std::nullopt;
        port = port * 10 + static_cast<unsigned>(c - '0');
    }
    if (port > 65535) return std::nullopt;
    const auto p = static_cast<std::uint16_t>(port);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        if (auto v6 = parse_ipv6(host.substr(1, host.size() - 2))) return SocketAddr{*v6, p};
        return std::nullopt;
    }
    // A bare IPv6 host without brackets fails here, because only IPv4 is tried.
    if (auto v4 = parse_ipv4(host)) return SocketAddr{*v4, p};
    return std::nullopt;
}

std::string to_string(const Ipv4& a) {
    return std::to_string(a.b[0]) + "." + std::to_string(a.b[1]) + "." + std::to_string(a.b[2]) + "." +
           std::to_string(a.b[3]);
}

std::string to_string(const Ipv6& a) {
    std::uint16_t g[8];
    for (size_t k = 0; k < 8; ++k) g[k] = static_cast<std::uint16_t>((a.b[2 * k] << 8) | a.b[2 * k + 1]);
    const bool mapped = g[0] == 0 && g[1] == 0 && g[2] == 0 && g[3] == 0 && g[4] == 0 && g[5] == 0xffff;
    // Bytes 12 to 15 hold the IPv4 address of a mapped address, for example ::ffff:192.0.2.1.
    if (mapped) return "::ffff:" + to_string(Ipv4{{a.b[12], a.b[13], a.b[14], a.b[15]}});
    // The longest run of zero groups (the first of equal runs), when it has two or more.
    int best = -1, best_len = 0;
    for (int k = 0; k < 8;) {
        if (g[k] != 0) {
            ++k;
            continue;
        }
        int e = k;
        while (e < 8 && g[e] == 0) ++e;
        // The strict ">" keeps the first of two equally long runs. For 2001:db8:0:0:1:0:0:1 the
        // run at group 2 wins and the output is "2001:db8::1:0:0:1".
        if (e - k > best_len) best = k, best_len = e - k;
        k = e;
    }
    if (best_len < 2) best = -1;
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (int k = 0; k < 8; ++k) {
        if (k == best) {
            out += "::";
            // This skips the rest of the run, and the loop's own increment moves past its last
            // group.
            k += best_len - 1;
            continue;
        }
        // No colon is added straight after "::", because the output then already ends in ':'.
        if (!out.empty() && out.back() != ':') out += ':';
        bool started = false;
        for (int shift = 12; shift >= 0; shift -= 4) {
            const int n = (g[k] >> shift) & 0xF;
            // Leading zero digits are dropped, but the last nibble is always written, so a zero
            // group prints as "0".
            if (n != 0 || started || shift == 0) {
                out += hex[n];
                started = true;
            }
        }
    }
    return out;
}

std::string to_string(const IpAddr& a) {
    return std::visit([](const auto& x) { return to_string(x); }, a);
}

}  // namespace velmorant::tunnel
