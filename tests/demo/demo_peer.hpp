#pragma once
// The demo's real tunnel: key pairs, the wireguard-go peer's set-up over its control socket and
// the configurations the demo service hands out for that peer. Linux only.

#include <cstdint>
#include <string>

#include <tl/expected.hpp>

namespace velmorant::testing {

// The demo tunnel's network and the client's address in it. Whatever the mode, the demo's
// configurations route only this network into the tunnel and carry no DNS servers, so that
// connecting in the demo leaves the machine's own traffic and resolver as they were.
inline constexpr const char* DEMO_NETWORK = "10.213.78.0/24";
inline constexpr const char* DEMO_CLIENT_ADDRESS = "10.213.78.2";
// Where wireguard-go puts its control socket, <name>.sock.
inline constexpr const char* PEER_SOCKET_FOLDER = "/var/run/wireguard";

struct KeyPair {
    std::string priv, pub;  // raw, 32 bytes each
};

// A fresh Curve25519 key pair, the private key clamped; fails only when libsodium cannot start.
tl::expected<KeyPair, std::string> new_key_pair();

// Lower-case hex of raw bytes, as the control protocol takes keys.
std::string to_hex(const std::string& raw);

// Sets the wireguard-go peer `name` up over its control socket: `peer`'s private key, `port` to
// listen on and the one client it accepts (`client`'s public key, `client_ip`/32 as its allowed
// IP), replacing any peers it had. Waits up to 5 s for the socket to answer.
tl::expected<void, std::string> configure_peer(const std::string& name, std::uint16_t port, const KeyPair& peer,
                                               const KeyPair& client,
                                               const std::string& client_ip = DEMO_CLIENT_ADDRESS);

// The configuration text for the client in `mode` ("split" or "full"): the client's key, its
// address, the peer at `endpoint` ("ip:port"), AllowedIPs DEMO_NETWORK and no DNS line. The modes
// differ only in MTU (1400 and 1380), so that a mode switch shows on the interface.
std::string peer_conf(const KeyPair& client, const KeyPair& peer, const std::string& endpoint, const std::string& mode);

}  // namespace velmorant::testing
