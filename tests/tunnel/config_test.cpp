/*
 * Tests parse_tunnel_config and its helpers key_to_hex, is_on, parse_ipv4 and parse_ipv6 by
 * feeding them text and checking either the parsed TunnelConfig fields or the exact error text.
 * Every parse goes through `parse`, which takes its resolver from a Lookups; when none is passed,
 * a local Lookups with an empty answer makes every host lookup fail. `base` builds the smallest
 * accepted configuration, and most cases add lines to its interface or peer section. The error
 * texts are compared word for word, so a change to any message in the parser breaks these tests.
 */
#include <gtest/gtest.h>

#include "tunnel/config.hpp"

namespace velmorant::tunnel {
namespace {

// 32 bytes of 0x01 and of 0x02, in Base64, and their hex.
const std::string K1 = "AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE=";
const std::string K2 = "AgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgI=";
// Built by a lambda as 32 repetitions of "01", 64 characters, which is what private_key holds
// after K1 is parsed.
const std::string H1 = [] {
    std::string s;
    for (int i = 0; i < 32; ++i) s += "01";
    return s;
}();

// A resolver the test controls: it counts its calls and answers with `answer`. An empty answer
// fails with "no such host", so a default Lookups fails every lookup.
struct Lookups {
    int calls = 0;
    std::vector<SocketAddr> answer;
    // The closure captures `this`, so the Lookups must outlive every parse that uses the resolver;
    // parse's local `none` lives through the whole call.
    Resolver resolver() {
        return [this](const std::string&, std::uint16_t port) -> tl::expected<std::vector<SocketAddr>, std::string> {
            ++calls;
            auto out = answer;
            for (auto& a : out) a.port = port;
            if (out.empty()) return tl::unexpected(std::string("no such host"));
            return out;
        };
    }
};

// iface_extra goes after Address and before [Peer], so it lands in the interface section;
// peer_extra follows PublicKey. With no peer_extra the text ends without a newline after the key.
std::string base(const std::string& iface_extra = "", const std::string& peer_extra = "") {
    return "[Interface]\nPrivateKey = " + K1 + "\nAddress = 10.8.0.2/24\n" + iface_extra + "[Peer]\nPublicKey = " + K2 +
           "\n" + peer_extra;
}

tl::expected<TunnelConfig, std::string> parse(const std::string& text, Lookups* l = nullptr) {
    Lookups none;
    return parse_tunnel_config(text, (l ? l : &none)->resolver());
}

// With only keys and an address, every optional field keeps its default, and the endpoint is the
// all-zero address with port 0. "0202" is the start of K2's hex.
TEST(ParseTunnelConfig, DefaultsAndKeys) {
    const auto c = parse(base());
    ASSERT_TRUE(c) << c.error();
    EXPECT_EQ(c->private_key, H1);
    EXPECT_EQ(c->public_key.substr(0, 4), "0202");
    EXPECT_EQ(to_string(c->address), "10.8.0.2");
    EXPECT_EQ(c->prefix, 24);
    EXPECT_EQ(c->mtu, DEFAULT_MTU);
    EXPECT_EQ(c->keepalive, DEFAULT_KEEPALIVE);
    EXPECT_EQ(c->endpoint, (SocketV4{Ipv4{}, 0}));
    EXPECT_FALSE(c->preshared_key);
    EXPECT_TRUE(c->allowed_ips.empty());
    EXPECT_FALSE(c->ipv6_default);
}

TEST(ParseTunnelConfig, MissingPartsFailTheFinalCheck) {
    const std::string missing = "в конфиге нет ключей или адреса";
    for (const std::string& text : {
             std::string(""),
             std::string("# only\n# comments\n"),
             "[Interface]\rPrivateKey = " + K1 + "\rAddress = 10.8.0.2\r[Peer]\rPublicKey = " + K2,
             "[Interface]\nprivatekey = " + K1 + "\nAddress = 10.8.0.2\n[Peer]\nPublicKey = " + K2,
             "[Interface]\nPrivateKey = " + K1 + "\nAddress = 10.8.0.2\nPublicKey = " + K2,
             "[Interface]\nPrivateKey = " + K1 + "\nAddress = 0.0.0.0/24\n[Peer]\nPublicKey = " + K2,
             "[Interface]\nPrivateKey = " + K1 + "\nAddress = 10.8.0.2\n[ Peer ]\nPublicKey = " + K2,
             "[Interface]\nPrivateKey = " + K1 + "\nAddress = 10.8.0.2\n[Peer] # the server\nPublicKey = " + K2,
             "PrivateKey = " + K1 + "\nAddress = 10.8.0.2\nPublicKey = " + K2,
             "[Interface]\nPrivateKey = \nAddress = 10.8.0.2\n[Peer]\nPublicKey = " + K2,
         }) {
        const auto c = parse(text);
        ASSERT_FALSE(c) << text;
        EXPECT_EQ(c.error(), missing) << text;
    }
}

// Every \n gets a \r before it, so \r\n endings are accepted although a lone \r is not.
TEST(ParseTunnelConfig, LineEndingsHeadersAndSections) {
    std::string crlf;
    for (char ch : base("", "AllowedIPs = 10.0.0.0/8\n")) {
        if (ch == '\n') crlf.push_back('\r');
        crlf.push_back(ch);
    }
    const auto a = parse(crlf);
    ASSERT_TRUE(a) << a.error();
    EXPECT_EQ(a->allowed_ips.size(), 1u);

    // Header names match in any case, unlike key names. The lines before the first header count as
    // the interface section here, while in MissingPartsFailTheFinalCheck the same lines without
    // any header fail.
    for (const char* header : {"[peer]", "[PEER]", "[pEeR]"}) {
        const auto c = parse("PrivateKey=" + K1 + "\nAddress=10.8.0.2\n" + header + "\nPublicKey=" + K2);
        EXPECT_TRUE(c) << header;
    }
    // Two peer sections fold into one: the later key wins, the networks of both stay.
    const auto two = parse("[Interface]\nPrivateKey=" + K1 + "\nAddress=10.8.0.2\n[Peer]\nPublicKey=" + K1 +
                           "\nAllowedIPs=10.0.0.0/8\n[Interface]\nMTU=1400\n[Peer]\nPublicKey=" + K2 +
                           "\nAllowedIPs=10.0.0.0/8, 192.168.0.0/16\n");
    ASSERT_TRUE(two);
    EXPECT_EQ(two->public_key.substr(0, 2), "02");
    EXPECT_EQ(two->mtu, 1400u);
    EXPECT_EQ(two->allowed_ips.size(), 3u);
    // Lines without "=" and lines with an empty key are ignored.
    EXPECT_TRUE(parse(base("garbage line\n = value\n")));
}

TEST(ParseTunnelConfig, NumbersDnsAndNetworks) {
    struct Case {
        std::string mtu;
        std::uint32_t want;
    };
    // The fallback is 1360: a trailing comment, a sign "-", an empty value and 2^32 all fall back,
    // while "+1400", 0 and 4294967295 are kept as written.
    for (const Case& m : std::vector<Case>{{"1280 # small", 1360},
                                           {"+1400", 1400},
                                           {"-1", 1360},
                                           {"0", 0},
                                           {"4294967295", 4294967295u},
                                           {"4294967296", 1360},
                                           {"", 1360}}) {
        const auto c = parse(base("MTU = " + m.mtu + "\n"));
        ASSERT_TRUE(c);
        EXPECT_EQ(c->mtu, m.want) << m.mtu;
    }
    // A later unreadable MTU line leaves 1360, not the earlier 1280.
    EXPECT_EQ(parse(base("MTU = 1280\nMTU = x\n"))->mtu, 1360u);
    EXPECT_EQ(parse(base("", "PersistentKeepalive = 0\n"))->keepalive, 0u);
    // Only a number is read for keepalive: 0 stays 0, while the word "off" gives 25.
    EXPECT_EQ(parse(base("", "PersistentKeepalive = off\n"))->keepalive, 25u);

    // An entry that does not parse is dropped and the rest keep their order, IPv4 and IPv6 alike.
    const auto dns = parse(base("DNS = 192.0.2.53, bad, 2001:db8::53\n"));
    ASSERT_EQ(dns->dns.size(), 2u);
    EXPECT_EQ(to_string(dns->dns[0]), "192.0.2.53");
    EXPECT_EQ(to_string(dns->dns[1]), "2001:db8::53");
    // A second DNS line replaces the first rather than adding to it, so an all-bad later line
    // leaves the list empty.
    EXPECT_TRUE(parse(base("DNS = 192.0.2.53\nDNS = bad\n"))->dns.empty());

    const auto all = parse(base("", "AllowedIPs = 0.0.0.0/0, ::/0\n"));
    ASSERT_EQ(all->allowed_ips.size(), 1u);
    EXPECT_EQ(all->allowed_ips[0], (Ipv4Net{Ipv4{}, 0}));
    EXPECT_TRUE(all->ipv6_default);
    const auto mixed = parse(base("", "AllowedIPs = 10.0.0.0/8, fd00::/8\nAllowedIPs = 10.0.0.0/8\n"));
    EXPECT_EQ(mixed->allowed_ips.size(), 2u);
    EXPECT_FALSE(mixed->ipv6_default);
    // Eight items give four networks with prefixes 32, 16, 8 and 24: a bare address counts as /32
    // and "/024" reads as 24, while "/33" and the empty item are dropped.
    const auto items = parse(base("", "AllowedIPs = 10.0.0.1, 10.1.0.0 /16, 10.2.0.0/ 16, 10.3.0.0/+8, "
                                      "10.4.0.0/33, 010.0.0.0/8, , 10.5.0.0/024\n"));
    ASSERT_EQ(items->allowed_ips.size(), 4u);
    EXPECT_EQ(items->allowed_ips[0].prefix, 32);
    EXPECT_EQ(items->allowed_ips[1].prefix, 16);
    EXPECT_EQ(items->allowed_ips[2].prefix, 8);
    EXPECT_EQ(items->allowed_ips[3].prefix, 24);
}

TEST(ParseTunnelConfig, AddressForms) {
    auto with_address = [](const std::string& a) {
        return parse("[Interface]\nPrivateKey=" + K1 + "\nAddress=" + a + "\n[Peer]\nPublicKey=" + K2);
    };
    const auto two = with_address("10.8.0.2/32, fd00::2/128");
    ASSERT_TRUE(two);
    EXPECT_EQ(two->prefix, 32);
    EXPECT_EQ(with_address("10.8.0.2")->prefix, 32);
    for (const char* bad : {"fd00::2/128, 10.8.0.2/32", "10.8.0.2/40", "10.8.0.256", "x"})
        EXPECT_EQ(with_address(bad).error(), "плохой Address") << bad;
    EXPECT_EQ(with_address("0.0.0.0/24").error(), "в конфиге нет ключей или адреса");
}

TEST(ParseTunnelConfig, Endpoints) {
    Lookups l;
    const auto literal = parse(base("", "Endpoint = 203.0.113.5:51820\n"), &l);
    ASSERT_TRUE(literal);
    EXPECT_EQ(to_string(literal->endpoint.ip), "203.0.113.5");
    EXPECT_EQ(literal->endpoint.port, 51820);
    EXPECT_EQ(l.calls, 0);

    // No port, a bracketed IPv6 address, a port past 65535 and a name without a port each fail
    // with the unresolvable text plus the endpoint, and the call count stays 0, so they are
    // rejected before any lookup.
    for (const char* bad : {"203.0.113.5", "[2001:db8::1]:51820", "host:99999", "host"}) {
        EXPECT_EQ(parse(base("", std::string("Endpoint = ") + bad + "\n"), &l).error(),
                  std::string("не резолвится ") + bad);
    }
    EXPECT_EQ(l.calls, 0);

    l.answer = {SocketAddr{*parse_ipv6("2001:db8::1"), 0}, SocketAddr{*parse_ipv4("198.51.100.7"), 0}};
    const auto named = parse(base("", "Endpoint = vpn.example:443\n"), &l);
    ASSERT_TRUE(named);
    // The IPv6 answer is skipped and the first IPv4 one is taken; an answer with only IPv6 fails.
    EXPECT_EQ(named->endpoint, (SocketV4{*parse_ipv4("198.51.100.7"), 443}));
    l.answer = {SocketAddr{*parse_ipv6("2001:db8::1"), 0}};
    EXPECT_EQ(parse(base("", "Endpoint = vpn.example:443\n"), &l).error(), "не резолвится vpn.example:443");

    // A bad key before the endpoint ends the parse before any lookup.
    Lookups counted;
    // The lookup would succeed, so a count of 0 shows it was never tried.
    counted.answer = {SocketAddr{*parse_ipv4("198.51.100.7"), 0}};
    const auto r = parse("[Interface]\nPrivateKey=" + K1 + "\nAddress=10.8.0.2\n[Peer]\nPublicKey=abc\nEndpoint=h:1\n",
                         &counted);
    EXPECT_EQ(r.error(), "плохой ключ: abc");
    EXPECT_EQ(counted.calls, 0);
}

// Each of these lines lands in `extra` in file order as a lowercase name and a value, repeats and
// non-numbers included. "ON" becomes "1" through is_on, "1" becomes "0" since only the word
// counts, and the key is turned from Base64 to hex. "jc = 9" is missing from the result, so the
// names match only in the case given.
TEST(ParseTunnelConfig, AmneziaParameters) {
    const auto c = parse(base("Jc = 4\nJc = many\nS1 = 15\nH4 = 12345\nI5 = <b 0x01>\nRandomTrailers = ON\n"
                              "DisableCookies = 1\nHeaderProtectionKey = YWJj\njc = 9\n"));
    ASSERT_TRUE(c) << c.error();
    const std::vector<std::pair<std::string, std::string>> want{
        {"jc", "4"},  {"jc", "many"},          {"s1", "15"},          {"h4", "12345"}, {"i5", "<b 0x01>"},
        {"random_trailers", "1"}, {"disable_cookies", "0"}, {"header_protection_key", "616263"}};
    EXPECT_EQ(c->extra, want);
    // Three Base64 characters are no whole group, so the whole parse fails with the bad-key text.
    EXPECT_EQ(parse(base("HeaderProtectionKey = YWJ\n")).error(), "плохой ключ: YWJ");
}

// Only padded standard Base64 passes, with outer spaces trimmed: an inner space, missing padding,
// URL-safe letters, a length not a multiple of four and "YWJ=", whose last character has bits set
// past the last byte, are all rejected. One "=" gives two bytes.
TEST(KeyToHex, CanonicalBase64Only) {
    EXPECT_EQ(*key_to_hex("YWJj"), "616263");
    EXPECT_EQ(*key_to_hex("AAAA"), "000000");
    EXPECT_EQ(*key_to_hex(""), "");
    EXPECT_EQ(*key_to_hex("  YWJj "), "616263");
    const std::string no_pad = K1.substr(0, 43);
    for (const std::string& bad : {no_pad, std::string("YW Jj"), std::string("YWJ="), std::string("-_-_"),
                                   std::string("YWJjZA"), std::string("YQ=")})
        EXPECT_EQ(key_to_hex(bad).error(), "плохой ключ: " + bad) << bad;
    EXPECT_EQ(*key_to_hex("YWI="), "6162");
}

// No trimming and no other words: only the two letters o and n, in any case.
TEST(IsOn, OnlyTheWordOn) {
    for (const char* v : {"on", "On", "oN", "ON"}) EXPECT_TRUE(is_on(v)) << v;
    for (const char* v : {"1", "true", "yes", "onn", "", " on"}) EXPECT_FALSE(is_on(v)) << v;
}

// IPv4 must be exactly four decimal parts of at most 255, without leading zeros, sign or spaces.
// IPv6 comes back in lowercase with the longest zero run written "::" (in "1:0:0:2:0:0:0:3" the
// run of three), a single zero group never compressed, and an embedded IPv4 tail kept.
TEST(IpText, ParsesAndFormats) {
    for (const char* bad : {"1.2.3", "1.2.3.4.5", "01.2.3.4", "256.1.1.1", "1.2.3.4 ", "+1.2.3.4", "1..2.3"})
        EXPECT_FALSE(parse_ipv4(bad)) << bad;
    EXPECT_TRUE(parse_ipv4("0.0.0.0"));
    for (const auto& [in, out] : std::vector<std::pair<std::string, std::string>>{
             {"::", "::"},
             {"::1", "::1"},
             {"2001:DB8:0:0:0:0:0:53", "2001:db8::53"},
             {"8000::", "8000::"},
             {"1:0:0:2:0:0:0:3", "1:0:0:2::3"},
             {"1:0:2:3:4:5:6:7", "1:0:2:3:4:5:6:7"},
             {"::ffff:192.0.2.1", "::ffff:192.0.2.1"},
             {"1:2:3:4:5:6:7::", "1:2:3:4:5:6:7:0"}}) {
        const auto a = parse_ipv6(in);
        ASSERT_TRUE(a) << in;
        EXPECT_EQ(to_string(*a), out) << in;
    }
    // Rejected: a triple colon, two "::", nine groups, five hex digits, a non-hex letter, a single
    // leading colon, and "::" after eight groups.
    for (const char* bad : {":::", "1::2::3", "1:2:3:4:5:6:7:8:9", "12345::", "::g", ":1::", "1:2:3:4:5:6:7:8::"})
        EXPECT_FALSE(parse_ipv6(bad)) << bad;
}

}  // namespace
}  // namespace velmorant::tunnel
