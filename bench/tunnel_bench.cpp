// The bring-up with wireguard-go between two namespaces, side by side with the same steps done
// by hand (tunnel_side_by_side.sh); the routes of 400 networks; the get exchange. Run as root:
//   tunnel_bench --benchmark_repetitions=10 --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>
#include <sodium.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "support/support.hpp"
#include "tunnel/daemon_start.hpp"
#include "tunnel/netns.hpp"
#include "tunnel/netsh.hpp"
#include "tunnel/routes.hpp"
#include "tunnel/tunnel_handle.hpp"
#include "tunnel/uapi.hpp"
#include "util/base64.hpp"

namespace {

using namespace velmorant;
using testing::sh;
using testing::sh_out;
namespace fs = std::filesystem;
using Ms = std::chrono::duration<double, std::milli>;

// One 32-byte key in two encodings: base64 for the tunnel config text, and hex for the
// control-pipe set lines.
struct Keys {
    std::string b64, hex;
};
// Returns {private, public}. The private scalar is random bytes with X25519 clamping, and the
// public key is its base-point multiple.
std::pair<Keys, Keys> key_pair() {
    unsigned char priv[32], pub[32];
    randombytes_buf(priv, 32);
    // Clears the three low bits.
    priv[0] &= 248;
    // Clears the top bit and sets bit 254.
    priv[31] = static_cast<unsigned char>((priv[31] & 127) | 64);
    crypto_scalarmult_base(pub, priv);
    const auto k = [](unsigned char* b) {
        const std::string b64 = util::base64_encode(std::string(reinterpret_cast<char*>(b), 32));
        // The hex form comes from the base64 one through key_to_hex, whose result is taken without
        // a check.
        return Keys{b64, *tunnel::key_to_hex(b64)};
    };
    return {k(priv), k(pub)};
}

// The ofstream is a temporary, so the file is flushed and closed before chmod makes it executable
// for start_daemon.
void script(const fs::path& p, const std::string& body) {
    std::ofstream(p) << "#!/bin/sh\n" << body;
    ::chmod(p.c_str(), 0755);
}

// Everything the runs share: the namespaces, the serving peer, the program folder.
struct World {
    testing::NetnsPair ns;
    testing::TempDir dir;
    fs::path app;
    std::pair<Keys, Keys> server = key_pair(), client = key_pair();
    std::optional<tunnel::os::Process> peer;
    // Set only when the serving peer has been configured and its interface brought up. Every
    // benchmark skips while it is false.
    bool ok = false;

    // Any early return leaves ok false. The program folder gets an amneziawg-go script that runs
    // wireguard-go in the foreground with the first argument as the interface name, plus a copy of
    // netsh.
    World() {
        if (sodium_init() < 0 || !ns.ok()) return;
        tunnel::os::set_control_location("/var/run/wireguard");
        app = dir.path() / "app";
        fs::create_directories(app);
        script(app / "amneziawg-go", "exec /usr/bin/wireguard-go -f \"$1\"\n");
        fs::copy_file(NETSH_PATH, app / "netsh");
        // The pid keeps the name short and distinct per run; for example, pid 123456 gives
        // vbsrv3456.
        const std::string srv = "vbsrv" + std::to_string(getpid() % 10000);
        script(dir.path() / "server.sh", "exec ip netns exec " + ns.server + " /usr/bin/wireguard-go -f " + srv + "\n");
        auto log = tunnel::os::create_log(dir.path() / "server.log");
        auto log2 = tunnel::os::duplicate(*log);
        auto p = tunnel::os::start_daemon(dir.path() / "server.sh", "x", *log, *log2);
        if (!p) return;
        peer.emplace(std::move(*p));
        for (int i = 0; i < 300; ++i) {
            if (auto pipe = tunnel::os::open_control(srv)) {
                (void)pipe->write_all("set=1\nprivate_key=" + server.first.hex + "\nlisten_port=51820\npublic_key=" +
                                      client.second.hex + "\nallowed_ip=10.66.0.2/32\n\n");
                (void)tunnel::read_uapi_reply([&](char* b, std::size_t n) { return pipe->read(b, n); });
                ok = sh("ip -n " + ns.server + " addr add 10.66.0.1/24 dev " + srv + " && ip -n " + ns.server +
                        " link set " + srv + " up") == 0;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    // The peer is stopped and given up to 5 s to exit when the static World is destroyed at
    // program exit.
    ~World() {
        if (peer) {
            peer->terminate(1);
            peer->wait(std::chrono::seconds(5));
        }
    }
    // A fresh launch on each call. The client's address is in the peer's /24, the endpoint port
    // matches the listen_port set on the peer, and all IPv4 traffic is allowed. The parse result
    // is dereferenced without a check.
    tunnel::TunnelLaunch launch() const {
        auto c = tunnel::parse_tunnel_config("[Interface]\nPrivateKey=" + client.first.b64 +
                                             "\nAddress=10.66.0.2/24\nMTU=1400\n[Peer]\nPublicKey=" + server.second.b64 +
                                             "\nEndpoint=10.99.0.1:51820\nAllowedIPs=0.0.0.0/0\n");
        return tunnel::TunnelLaunch{std::move(*c), app, app, dir.path() / "awg.log"};
    }
};

// Built on first use by whichever benchmark runs first, then shared by all of them.
World& world() {
    static World w;
    return w;
}

// connect to "on": the whole bring-up, the daemon's own start and the fixed pipe poll included.
void BM_BringUp(benchmark::State& state) {
    World& w = world();
    if (!w.ok) return state.SkipWithError("needs root and wireguard-go");
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        // Only bring_up_tunnel is inside the manual time. The handle is destroyed after the time
        // is taken, and Iterations(1) makes that one bring-up per repetition.
        auto h = tunnel::bring_up_tunnel(w.launch());
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
        if (!h) return state.SkipWithError(h.error().c_str());
    }
}
BENCHMARK(BM_BringUp)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

// The same steps one by one, each timed: daemon start to pipe, set exchange, each netsh run,
// routes. The pipe wait is the bring-up's own (first probe at once, then every 150 ms).
void BM_BringUpBreakdown(benchmark::State& state) {
    World& w = world();
    if (!w.ok) return state.SkipWithError("needs root and wireguard-go");
    for (auto _ : state) {
        tunnel::TunnelLaunch l = w.launch();
        const auto t0 = std::chrono::steady_clock::now();
        auto log = tunnel::os::create_log(l.log_path);
        auto log2 = tunnel::os::duplicate(*log);
        auto daemon = tunnel::os::start_daemon(l.exe_dir / "amneziawg-go", "velmorant", *log, *log2);
        const auto started = std::chrono::steady_clock::now();
        int probes = 0;
        // probes counts the failed attempts before the pipe answers.
        for (;; ++probes) {
            auto p = tunnel::open_uapi_pipe();
            // A busy error also ends the wait, since it shows the pipe exists.
            if (p || tunnel::os::is_busy(p.error())) break;
            std::this_thread::sleep_for(tunnel::PIPE_POLL_INTERVAL);
        }
        const auto ready = std::chrono::steady_clock::now();
        (void)tunnel::uapi_exchange(tunnel::build_uapi_set(l.config));
        const auto set = std::chrono::steady_clock::now();
        std::vector<double> netsh;
        for (const auto& cmd : tunnel::netsh_commands(l.config)) {
            const auto a = std::chrono::steady_clock::now();
            (void)tunnel::run_netsh(tunnel::os::netsh_path(l.exe_dir), cmd.text);
            netsh.push_back(Ms(std::chrono::steady_clock::now() - a).count());
        }
        const auto r0 = std::chrono::steady_clock::now();
        auto best = tunnel::os::best_route(l.config.endpoint.ip);
        // Pins a /32 route to the endpoint through the current best interface and next hop. The
        // tunnel's networks then go on the tunnel interface with no gateway (an empty Ipv4).
        auto host = tunnel::add_route(best->ifc, l.config.endpoint.ip, 32, best->next_hop);
        const auto ifc = tunnel::os::interface_by_name(tunnel::TUNNEL_NAME);
        for (const auto& n : tunnel::split_default_routes(l.config.allowed_ips))
            (void)tunnel::add_route(*ifc, n.ip, n.prefix, tunnel::Ipv4{});
        const auto done = std::chrono::steady_clock::now();
        state.SetIterationTime(std::chrono::duration<double>(done - t0).count());
        state.counters["start_ms"] = Ms(started - t0).count();
        state.counters["to_pipe_ms"] = Ms(ready - started).count();
        state.counters["probes"] = probes;
        state.counters["set_ms"] = Ms(set - ready).count();
        for (size_t i = 0; i < netsh.size(); ++i) state.counters["netsh" + std::to_string(i + 1) + "_ms"] = netsh[i];
        state.counters["routes_ms"] = Ms(done - r0).count();
        // Total time less the pipe wait; for example, a 180 ms total with 150 ms to the pipe gives
        // 30 ms.
        state.counters["beyond_poll_ms"] = Ms(done - t0).count() - Ms(ready - started).count();
        // The daemon and the endpoint route are removed after the time is taken, so the cleanup is
        // not counted.
        daemon->terminate(1);
        daemon->wait(std::chrono::seconds(5));
        if (host) tunnel::os::delete_route(*host);
    }
}
BENCHMARK(BM_BringUpBreakdown)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

// The same connect done by hand with wireguard-go and ip, in the same namespace.
void BM_SideBySideScript(benchmark::State& state) {
    World& w = world();
    if (!w.ok) return state.SkipWithError("needs root and wireguard-go");
    for (auto _ : state) {
        // The script gets the client's private key and the peer's public key in hex, the endpoint
        // and the client interface. It prints microseconds, so "123456" becomes 0.123456 s; output
        // that is not a number reads as 0.
        const std::string out = sh_out(std::string(SIDE_BY_SIDE) + " " + w.client.first.hex + " " + w.server.second.hex +
                                       " 10.99.0.1 " + w.ns.client_if);
        state.SetIterationTime(std::atof(out.c_str()) / 1e6);
    }
}
BENCHMARK(BM_SideBySideScript)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

// 400 networks routed on the adapter, as the route loop adds them.
void BM_Route400(benchmark::State& state) {
    World& w = world();
    if (!w.ok) return state.SkipWithError("needs root");
    std::vector<tunnel::Ipv4Net> nets;
    for (std::uint32_t i = 0; i < 400; ++i) nets.push_back({tunnel::Ipv4::from(0x0A000000u | (i << 8)), 24});
    for (auto _ : state) {
        state.PauseTiming();
        // Recreating the veth pair drops the previous iteration's routes with the link, so each
        // timed pass adds all 400 routes to an empty interface.
        sh("ip link del vbench 2>/dev/null; ip link add vbench type veth peer name vbench2 && ip link set vbench up");
        const auto ifc = tunnel::os::interface_by_name("vbench");
        state.ResumeTiming();
        for (const auto& n : tunnel::split_default_routes(nets))
            if (!tunnel::add_route(*ifc, n.ip, n.prefix, tunnel::Ipv4{})) return state.SkipWithError("route");
    }
    sh("ip link del vbench 2>/dev/null");
}
BENCHMARK(BM_Route400)->Unit(benchmark::kMillisecond);

// One get exchange with a running daemon.
void BM_GetExchange(benchmark::State& state) {
    World& w = world();
    if (!w.ok) return state.SkipWithError("needs root and wireguard-go");
    // The tunnel is brought up once, outside the timing. h stays alive through the loop so the
    // daemon keeps answering.
    auto h = tunnel::bring_up_tunnel(w.launch());
    if (!h) return state.SkipWithError(h.error().c_str());
    for (auto _ : state)
        if (!tunnel::uapi_exchange(tunnel::UAPI_GET)) return state.SkipWithError("exchange");
}
BENCHMARK(BM_GetExchange)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
