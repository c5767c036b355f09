// The demo's real tunnel: what the handed-out configurations route and set, and the peer's set-up
// over the control socket of a real wireguard-go in a namespace of the test's own.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "demo/demo_peer.hpp"
#include "tunnel/config.hpp"
#include "tunnel/netns.hpp"
#include "tunnel/uapi.hpp"

namespace velmorant::testing {
namespace {

// Key pairs for the two roles, passed to configure_peer and peer_conf the same way the service
// does.
struct Pairs {
    KeyPair peer, client;
};

// A failed generation records a test failure but still returns empty KeyPairs, so callers' size
// assertions stop the test.
Pairs new_pairs() {
    auto peer = new_key_pair(), client = new_key_pair();
    EXPECT_TRUE(peer && client);
    return {peer.value_or(KeyPair{}), client.value_or(KeyPair{})};
}

TEST(DemoPeer, KeyPairsAreFreshAndClamped) {
    const Pairs k = new_pairs();
    ASSERT_EQ(k.peer.priv.size(), 32u);
    ASSERT_EQ(k.peer.pub.size(), 32u);
    EXPECT_NE(k.peer.priv, k.client.priv);
    // Checks the clamping: byte 0 is a multiple of 8, and byte 31 has its top two bits 01 (masked
    // with 0xC0 it gives 0x40). The bytes 0x01 and 0xAB must come out as lower-case "01ab".
    EXPECT_EQ(static_cast<unsigned char>(k.peer.priv[0]) & 7, 0);
    EXPECT_EQ(static_cast<unsigned char>(k.peer.priv[31]) & 0xC0, 0x40);
    EXPECT_EQ(to_hex(std::string("\x01\xab", 2)), "01ab");
}

// In both modes the tunnel carries the demo network alone and leaves the resolver alone; the
// modes differ in MTU only.
TEST(DemoPeer, ConfigurationsRouteOnlyTheDemoNetworkAndSetNoDns) {
    const Pairs k = new_pairs();
    for (const auto& [mode, mtu] : {std::pair<std::string, std::uint32_t>{"split", 1400}, {"full", 1380}}) {
        SCOPED_TRACE(mode);
        // The text goes back through the tunnel's own parser, so the demo's configurations must
        // pass the same checks as real ones. The parser gives keys as hex, hence the to_hex
        // comparisons below.
        const std::string text = peer_conf(k.client, k.peer, "10.213.77.1:51820", mode);
        EXPECT_EQ(text.find("DNS"), std::string::npos) << text;
        const auto c = tunnel::parse_tunnel_config(text);
        ASSERT_TRUE(c) << c.error();
        EXPECT_EQ(c->allowed_ips, (std::vector<tunnel::Ipv4Net>{{*tunnel::parse_ipv4("10.213.78.0"), 24}}));
        EXPECT_FALSE(c->ipv6_default);
        EXPECT_TRUE(c->dns.empty());
        EXPECT_EQ(tunnel::to_string(c->address), "10.213.78.2");
        EXPECT_EQ(c->prefix, 24);
        EXPECT_EQ(c->mtu, mtu);
        EXPECT_EQ(c->keepalive, 25u);
        EXPECT_EQ(c->endpoint, (tunnel::SocketV4{*tunnel::parse_ipv4("10.213.77.1"), 51820}));
        EXPECT_EQ(c->private_key, to_hex(k.client.priv));
        EXPECT_EQ(c->public_key, to_hex(k.peer.pub));
    }
}

TEST(DemoPeer, ConfiguresARealPeerForTheClient) {
    NetnsPair ns;
    ASSERT_TRUE(ns.ok());
    ASSERT_EQ(sh("test -x /usr/bin/wireguard-go"), 0) << "wireguard-go is not installed";
    // "vsrv" in the name: the namespaces' teardown stops the daemon if the test does not.
    const std::string name = "vsrvd" + std::to_string(getpid() % 100000);
    // Starts the daemon in the background in the server namespace; configure_peer's retry loop
    // covers the time until its socket appears.
    ASSERT_EQ(sh("ip netns exec " + ns.server + " /usr/bin/wireguard-go -f " + name + " >/dev/null 2>&1 &"), 0);
    const Pairs k = new_pairs();

    const auto ok = configure_peer(name, 51820, k.peer, k.client);
    ASSERT_TRUE(ok) << ok.error();

    // Reads the daemon's state back over a fresh connection to confirm each value set. Exactly one
    // public_key must be present, as replace_peers leaves only the client.
    auto pipe = tunnel::os::open_control(name);
    ASSERT_TRUE(pipe) << pipe.error().text;
    ASSERT_TRUE(pipe->write_all(tunnel::UAPI_GET));
    const auto reply = tunnel::read_uapi_reply([&](char* b, std::size_t n) { return pipe->read(b, n); });
    ASSERT_TRUE(reply) << reply.error();
    const auto has = [&](const std::string& key, const std::string& value) {
        return std::find(reply->begin(), reply->end(), std::pair{key, value}) != reply->end();
    };
    EXPECT_TRUE(has("private_key", to_hex(k.peer.priv)));
    EXPECT_TRUE(has("listen_port", "51820"));
    EXPECT_TRUE(has("public_key", to_hex(k.client.pub)));
    EXPECT_TRUE(has("allowed_ip", "10.213.78.2/32"));
    EXPECT_EQ(std::count_if(reply->begin(), reply->end(), [](const auto& p) { return p.first == "public_key"; }), 1);

    // Ends every process left in the server namespace, the daemon included.
    for (const std::string& pid : ns.pids(ns.server)) sh("kill " + pid);
}

TEST(DemoPeer, NoPeerSocketIsAnError) {
    const Pairs k = new_pairs();
    // No daemon has this name, so configure_peer uses up its retries (about 5 s) and its error
    // must name the socket path it tried.
    const auto ok = configure_peer("vmdemo-none-" + std::to_string(getpid() % 1000), 51820, k.peer, k.client);
    ASSERT_FALSE(ok);
    EXPECT_NE(ok.error().find("/var/run/wireguard/vmdemo-none-"), std::string::npos) << ok.error();
}

}  // namespace
}  // namespace velmorant::testing
