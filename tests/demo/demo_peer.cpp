/*
 * Makes Curve25519 key pairs with libsodium, sets up a wireguard-go peer through its line-based
 * control socket, and writes the client configuration that matches that peer. configure_peer and
 * peer_conf are meant to get the same two KeyPair values in the same roles. The peer's private key
 * and the client's public key go to the daemon. The client's private key and the peer's public key
 * go into the configuration text. A client using that text is then the one peer the daemon
 * accepts. Keys travel as lower-case hex over the socket and as base64 in the configuration.
 */
#include "demo/demo_peer.hpp"

#include <sodium.h>

#include <chrono>
#include <optional>
#include <thread>

#include "tunnel/tunnel_os.hpp"
#include "tunnel/uapi.hpp"
#include "util/base64.hpp"

namespace velmorant::testing {

tl::expected<KeyPair, std::string> new_key_pair() {
    // Only a negative result is failure; sodium_init may run on every call.
    if (sodium_init() < 0) return tl::unexpected(std::string("libsodium did not start"));
    unsigned char priv[crypto_scalarmult_SCALARBYTES], pub[crypto_scalarmult_BYTES];
    randombytes_buf(priv, sizeof priv);
    // The clamping every WireGuard private key carries.
    priv[0] &= 248;
    priv[31] = static_cast<unsigned char>((priv[31] & 127) | 64);
    crypto_scalarmult_base(pub, priv);
    KeyPair k{std::string(reinterpret_cast<char*>(priv), sizeof priv),
              std::string(reinterpret_cast<char*>(pub), sizeof pub)};
    // Wipes the stack buffer once its bytes are copied into the KeyPair strings.
    sodium_memzero(priv, sizeof priv);
    return k;
}

std::string to_hex(const std::string& raw) {
    // sodium_bin2hex writes 2n digits plus a NUL, so the buffer has one extra byte that pop_back
    // removes. For example, 2 bytes give "01ab\0", then "01ab".
    std::string out(raw.size() * 2 + 1, '\0');
    sodium_bin2hex(out.data(), out.size(), reinterpret_cast<const unsigned char*>(raw.data()), raw.size());
    out.pop_back();
    return out;
}

tl::expected<void, std::string> configure_peer(const std::string& name, std::uint16_t port, const KeyPair& peer,
                                               const KeyPair& client, const std::string& client_ip) {
    tunnel::os::set_control_location(PEER_SOCKET_FOLDER);
    std::optional<tunnel::os::Pipe> pipe;
    std::string why;
    // The daemon makes its socket a moment after it starts; a stale one refuses until then.
    for (int i = 0; i < 50 && !pipe; ++i) {
        auto p = tunnel::os::open_control(name);
        if (p) {
            pipe.emplace(std::move(*p));
        } else {
            why = p.error().text;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
    if (!pipe) return tl::unexpected(std::string(PEER_SOCKET_FOLDER) + "/" + name + ".sock: " + why);
    // set=1 opens the request, replace_peers=true drops earlier peers before this one is added,
    // and the blank line ends the request.
    const std::string set = "set=1\nprivate_key=" + to_hex(peer.priv) + "\nlisten_port=" + std::to_string(port) +
                            "\nreplace_peers=true\npublic_key=" + to_hex(client.pub) + "\nallowed_ip=" +
                            client_ip + "/32\n\n";
    if (auto w = pipe->write_all(set); !w) return tl::unexpected("uapi write: " + w.error().text);
    auto reply = tunnel::read_uapi_reply([&](char* b, std::size_t n) { return pipe->read(b, n); });
    if (!reply) return tl::unexpected("uapi read: " + reply.error());
    // The daemon's reply decides success, not the write alone.
    return tunnel::check_set_reply(*reply);
}

std::string peer_conf(const KeyPair& client, const KeyPair& peer, const std::string& endpoint,
                      const std::string& mode) {
    // Only "full" gets MTU 1380; any other mode string gets 1400.
    return "[Interface]\nPrivateKey = " + util::base64_encode(client.priv) + "\nAddress = " + DEMO_CLIENT_ADDRESS +
           "/24\nMTU = " + (mode == "full" ? "1380" : "1400") + "\n\n[Peer]\nPublicKey = " +
           util::base64_encode(peer.pub) + "\nEndpoint = " + endpoint + "\nAllowedIPs = " + DEMO_NETWORK +
           "\nPersistentKeepalive = 25\n";
}

}  // namespace velmorant::testing
