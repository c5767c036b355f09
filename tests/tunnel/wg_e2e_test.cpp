// End to end with the real daemon: wireguard-go (placed under the tunnel daemon's name, as
// itself or through a script) in a client namespace, and another wireguard-go serving the peer
// in a server namespace, joined by veth. The client signs in to the service model, which hands out the
// peer's configuration, and brings the tunnel up through its own commands, netsh stand-in and
// routes; the snapshot, the disconnect and the commands that reconnect act on the result.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <future>
#include <set>
#include <sstream>
#include <thread>

#include "demo/demo_peer.hpp"
#include "fixtures/service_model.hpp"
#include "main/commands.hpp"
#include "main/connection.hpp"
#include "main/startup.hpp"
#include "netns.hpp"
#include "platform/fd_linux.hpp"
#include "tunnel/route_note.hpp"
#include "tunnel_fixture.hpp"
#include "util/base64.hpp"

namespace velmorant::testing {
namespace {

void write_script(const fs::path& p, const std::string& body) {
    write_file(p, "#!/bin/sh\n" + body);
    ::chmod(p.c_str(), 0755);
}

// The program, with the program folder the test prepared, signed out at start.
struct WgApp {
    WgApp(const fs::path& exe_dir, const fs::path& data_dir, api::ApiClient client)
        : shell{shell::Handlers{[this, exe_dir, data_dir, client](shell::App& a) {
                                    core::System sys{[](const std::string&) { return true; },
                                                     [] { return std::optional<std::string>("e2e"); },
                                                     &runtime::Clock::steady()};
                                    app = std::make_shared<core::AppState>(
                                        data_dir, exe_dir, exe_dir, client,
                                        core::Cfg{std::nullopt, "iid", "split", std::nullopt, {}}, sys,
                                        a.runtime());
                                    a.manage(app);
                                },
                                core::invoke_handler, core::on_run_event}} {}
    std::shared_ptr<core::AppState> app;
    ShellRunner shell;
};

// How the daemon stands in the program folder under its name: the real binary itself (a link to
// it), or a script that starts it in the foreground, as the demo does.
enum class Placement { Binary, Wrapper };
void PrintTo(Placement p, std::ostream* os) { *os << (p == Placement::Binary ? "TheBinaryItself" : "AWrapperThatExecsIt"); }

class WireguardE2EBase : public ::testing::Test {
protected:
    // The tests of a fixture that is not run both ways get the real binary.
    virtual Placement placement() const { return Placement::Binary; }

    void SetUp() override {
        ASSERT_TRUE(ns.ok());
        ASSERT_EQ(sh("test -x /usr/bin/wireguard-go"), 0) << "wireguard-go is not installed";
        tunnel::os::set_control_location("/var/run/wireguard");
        server_if = "vsrv" + std::to_string(getpid() % 100000);
        app_dir = dir.path() / "app";
        fs::create_directories(app_dir);
        // The daemon as the program expects it, and the netsh stand-in beside the client with a
        // recording resolvectl beside it.
        if (placement() == Placement::Binary)
            fs::create_symlink("/usr/bin/wireguard-go", app_dir / "amneziawg-go");
        else
            write_script(app_dir / "amneziawg-go", "exec /usr/bin/wireguard-go -f \"$1\"\n");
        fs::copy_file(built(NETSH_PATH), app_dir / "netsh");
        write_script(app_dir / "resolvectl", "echo \"$*\" >> '" + (dir.path() / "resolvectl.log").string() + "'\n");

        auto server_pair = new_key_pair(), client_pair = new_key_pair();
        ASSERT_TRUE(server_pair && client_pair);
        server_keys = *server_pair;
        client_keys = *client_pair;
        write_script(dir.path() / "server.sh",
                     "exec ip netns exec " + ns.server + " /usr/bin/wireguard-go -f " + server_if + "\n");
        auto log = tunnel::os::create_log(dir.path() / "server.log");
        auto log2 = tunnel::os::duplicate(*log);
        auto p = tunnel::os::start_daemon(dir.path() / "server.sh", "x", *log, *log2);
        ASSERT_TRUE(p);
        server.emplace(std::move(*p));
        const auto set = configure_peer(server_if, 51820, server_keys, client_keys, "10.66.0.2");
        ASSERT_TRUE(set) << set.error() << "\n" << read_file(dir.path() / "server.log");
        ASSERT_EQ(sh("ip -n " + ns.server + " addr add 10.66.0.1/24 dev " + server_if + " && ip -n " + ns.server +
                     " link set " + server_if + " up"),
                  0);
    }
    void TearDown() override {
        if (server) {
            server->terminate(1);
            server->wait(std::chrono::seconds(5));
        }
        // A killed wireguard-go leaves its control socket behind.
        std::error_code ec;
        fs::remove(fs::path(PEER_SOCKET_FOLDER) / (server_if + ".sock"), ec);
        tunnel::os::set_control_location("/var/run/amneziawg");
    }

    // The peer's configuration; while `broken_conf` is set, one the parser rejects.
    std::string config(const std::string& mode) const {
        if (broken_conf) return "[Interface]\n";
        return "[Interface]\nPrivateKey = " + util::base64_encode(client_keys.priv) + "\nAddress = 10.66.0.2/24\nDNS = 10.66.0.1\nMTU = " +
               (mode == "full" ? "1380" : "1400") + "\n\n[Peer]\nPublicKey = " + util::base64_encode(server_keys.pub) +
               "\nEndpoint = 10.99.0.1:51820\nAllowedIPs = 0.0.0.0/0, ::/0\nPersistentKeepalive = 25\n";
    }
    // The program, signed in to the model, which hands out the peer's configuration.
    void start_signed_in() {
        model.add_account("ivan@example.com", "secret", "Иван", 150);
        model.set_conf([this](std::int64_t, const std::string& mode) { return config(mode); });
        app = std::make_unique<WgApp>(app_dir, dir.path(), fake_api_client(svc));
        const auto r = app->shell.call("login_pw", {{"email", "ivan@example.com"}, {"password", "secret"}});
        ASSERT_TRUE(r) << r.error();
        ASSERT_EQ(model.device_count(), 1u);
    }
    void connect() {
        const auto r = app->shell.call("connect");
        ASSERT_TRUE(r) << r.error() << "\n" << read_file(dir.path() / "awg.log");
    }
    shell::json vpn() {
        auto r = app->shell.call("state");
        EXPECT_TRUE(r);
        return shell::json::parse(r->dump())["vpn"];
    }
    // The tunnel's status as the program holds it, read without the snapshot's daemon request.
    struct Held {
        std::string st;
        std::optional<std::string> err;
        bool tunnel = false;
        std::uint64_t since = 0, rx = 0, tx = 0, hs = 0;
    };
    Held held() {
        return app->app->vpn.with([](const core::VpnState& v) {
            return Held{v.st, v.err, v.tunnel.has_value(), v.since, v.rx, v.tx, v.hs};
        });
    }
    std::int64_t device_id() { return app->app->cfg.get().dev.value_or(0); }
    bool host_route() const { return ns.routes().find("10.99.0.1 dev") != std::string::npos; }
    bool pings() const { return sh("ping -c 1 -W 3 10.66.0.1 >/dev/null") == 0; }
    // The registrations and configuration requests the service has read, in order.
    std::vector<std::string> device_requests() const {
        std::vector<std::string> out;
        for (const auto& q : svc.requests())
            if (q.path == "/api/v1/app/device" || q.path.ends_with("/conf")) out.push_back(q.method + " " + q.path);
        return out;
    }
    // A failed connect left nothing behind: the status is off with `text`, and neither daemon
    // nor host route remains.
    void expect_failed_connect(const shell::Answer& r, const std::string& text) {
        EXPECT_EQ(r, tl::unexpected(text));
        const Held v = held();
        EXPECT_EQ(v.st, "off");
        EXPECT_EQ(v.err, text);
        EXPECT_FALSE(v.tunnel);
        EXPECT_TRUE(ns.pids(ns.client).empty());
        EXPECT_FALSE(host_route()) << ns.routes();
    }

    NetnsPair ns;
    // Made inside the client namespace, so that the program reaches it on that loopback.
    FakeService svc;
    ServiceModel model{svc};
    TempDir dir;
    fs::path app_dir;
    std::string server_if;
    KeyPair server_keys, client_keys;
    std::optional<tunnel::os::Process> server;
    std::atomic<bool> broken_conf{false};
    std::unique_ptr<WgApp> app;
};

// The tests that run with the daemon placed both ways.
class WireguardE2E : public WireguardE2EBase, public ::testing::WithParamInterface<Placement> {
protected:
    Placement placement() const override { return GetParam(); }
};

INSTANTIATE_TEST_SUITE_P(Daemon, WireguardE2E, ::testing::Values(Placement::Binary, Placement::Wrapper),
                         [](const auto& info) { return ::testing::PrintToString(info.param); });

// What the descriptors of the process `pid` ("self" for this one) lead to: "socket:[123]",
// "pipe:[45]", a file's path.
std::set<std::string> descriptor_targets(const std::string& pid) {
    std::set<std::string> out;
    std::error_code ec;
    for (fs::directory_iterator it("/proc/" + pid + "/fd", ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code link_ec;
        const fs::path target = fs::read_symlink(it->path(), link_ec);
        if (!link_ec) out.insert(target.string());
    }
    return out;
}

std::uint64_t unix_now() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

TEST_P(WireguardE2E, ConnectPingCountersDisconnectAndDeath) {
    start_signed_in();
    // Held without close-on-exec across the connect, beside the service connection the connect
    // uses: the daemon gets neither.
    const fs::path held_file = dir.path() / "held";
    const platform::Fd held_fd(::open(held_file.c_str(), O_RDWR | O_CREAT, 0600));
    ASSERT_GE(held_fd.fd, 0);
    connect();

    const auto daemon = ns.pids(ns.client);
    ASSERT_EQ(daemon.size(), 1u);
    const std::set<std::string> own = descriptor_targets("self");
    ASSERT_TRUE(own.count(held_file.string()));
    for (const std::string& target : descriptor_targets(daemon[0])) {
        const bool shareable = target.starts_with("socket:") || target.starts_with("pipe:") || target == held_file.string();
        EXPECT_FALSE(shareable && own.count(target)) << target;
    }

    EXPECT_NE(sh_out("ip addr show velmorant").find("inet 10.66.0.2/24"), std::string::npos);
    EXPECT_NE(sh_out("ip link show velmorant").find("mtu 1400"), std::string::npos);
    const std::string routes = ns.routes();
    for (const std::string& want : std::vector<std::string>{"0.0.0.0/1 dev velmorant", "128.0.0.0/1 dev velmorant",
                                                            "10.99.0.1 dev " + ns.client_if})
        EXPECT_NE(routes.find(want), std::string::npos) << want << "\n" << routes;
    // The IPv6 default network sends all IPv6 to the tunnel adapter, as its two halves.
    const std::string routes6 = ns.routes6();
    for (const char* want : {"::/1 dev velmorant", "8000::/1 dev velmorant"})
        EXPECT_NE(routes6.find(want), std::string::npos) << want << "\n" << routes6;
    EXPECT_NE(sh_out("ip -6 route get 2001:db8::1").find("dev velmorant"), std::string::npos);
    EXPECT_EQ(read_file(dir.path() / "resolvectl.log"), "dns velmorant 10.66.0.1\n");

    EXPECT_TRUE(pings());
    const auto v = vpn();
    EXPECT_EQ(v["st"], "on");
    EXPECT_GT(v["rx"].get<std::uint64_t>(), 0u);
    EXPECT_GT(v["tx"].get<std::uint64_t>(), 0u);
    EXPECT_GT(v["hs"].get<std::uint64_t>(), 0u);
    EXPECT_GT(v["since"].get<std::uint64_t>(), 0u);

    ASSERT_TRUE(app->shell.call("disconnect"));
    EXPECT_TRUE(ns.pids(ns.client).empty());
    EXPECT_FALSE(host_route()) << ns.routes();
    EXPECT_EQ(vpn()["st"], "off");
    // The counters of the connection that ended stay visible.
    EXPECT_EQ(vpn()["rx"], v["rx"]);

    // Up again: the new connection starts now, with its counters at zero (before any
    // snapshot asks the daemon); then the daemon is killed from outside: the next snapshot notices.
    const std::uint64_t t0 = unix_now();
    connect();
    const Held up = held();
    EXPECT_GE(up.since, t0);
    EXPECT_LE(up.since, unix_now());
    EXPECT_EQ(up.rx, 0u);
    EXPECT_EQ(up.tx, 0u);
    EXPECT_EQ(up.hs, 0u);
    const auto pids = ns.pids(ns.client);
    ASSERT_EQ(pids.size(), 1u);
    sh("kill -9 " + pids[0]);
    // The death shows in the first snapshot taken after the process has ended; on a loaded
    // machine that can take a moment after the signal.
    shell::json dead;
    EXPECT_TRUE(eventually([&] { return (dead = vpn())["st"] == "off"; }, std::chrono::seconds(10)));
    EXPECT_EQ(dead["err"], "Туннель неожиданно завершился");
    EXPECT_FALSE(host_route()) << ns.routes();
}

// A run of the program is connected through its own connect flow (its bring-up's thread has
// ended by then, and the daemon lives on and carries traffic), then killed with SIGKILL: its
// daemon goes with it, and with the daemon the adapter and its routes. The host route to its
// server, here another address of the peer, is what is left; the next connect deletes it and
// connects, and its teardown leaves no host route and no note of one.
TEST_P(WireguardE2E, AKilledProgramTakesItsDaemonAlongAndTheNextConnectCleansUp) {
    ASSERT_EQ(sh("ip -n " + ns.server + " addr add 10.99.0.3/24 dev " + ns.server_if), 0);
    std::string other_server = config("split");
    other_server.replace(other_server.find("10.99.0.1:"), 9, "10.99.0.3");
    const fs::path conf = dir.path() / "killed.conf", child_data = dir.path() / "killed-data";
    write_file(conf, other_server);
    fs::create_directories(child_data);
    const auto other_route = [&] { return ns.routes().find("10.99.0.3 dev") != std::string::npos; };
    const auto adapter = [] { return sh("ip link show velmorant >/dev/null 2>&1") == 0; };
    const fs::path note = app_dir / tunnel::ROUTE_NOTE_NAME;

    ChildProgram killed({built(TUNNEL_CHILD_PATH).string(), "connect", app_dir.string(), child_data.string(),
                         PEER_SOCKET_FOLDER, conf.string()});
    ASSERT_EQ(killed.line(std::chrono::seconds(60)), "on") << read_file(child_data / "awg.log");
    const auto daemons = [&] {
        auto pids = ns.pids(ns.client);
        pids.erase(std::remove(pids.begin(), pids.end(), std::to_string(killed.pid())), pids.end());
        return pids;
    };
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(daemons().size(), 1u);
    EXPECT_TRUE(adapter());
    EXPECT_TRUE(other_route()) << ns.routes();
    EXPECT_TRUE(pings());
    EXPECT_TRUE(fs::exists(note));

    killed.kill();
    EXPECT_TRUE(eventually([&] { return daemons().empty() && !adapter(); }, std::chrono::seconds(5)))
        << ::testing::PrintToString(daemons());
    EXPECT_TRUE(other_route()) << ns.routes();

    start_signed_in();
    connect();
    EXPECT_FALSE(other_route()) << ns.routes();
    EXPECT_TRUE(host_route()) << ns.routes();
    EXPECT_TRUE(pings());
    ASSERT_TRUE(app->shell.call("disconnect"));
    EXPECT_FALSE(host_route()) << ns.routes();
    EXPECT_FALSE(fs::exists(note));
}

TEST_P(WireguardE2E, ModeSwitchWhileOnReconnectsWithTheOtherConfiguration) {
    start_signed_in();
    connect();
    const auto before = ns.pids(ns.client);
    ASSERT_EQ(before.size(), 1u);

    const auto r = app->shell.call("set_mode", {{"mode", "full"}});
    ASSERT_TRUE(r) << r.error();
    EXPECT_NE(sh_out("ip link show velmorant").find("mtu 1380"), std::string::npos) << sh_out("ip link show velmorant");
    const auto after = ns.pids(ns.client);
    ASSERT_EQ(after.size(), 1u);
    EXPECT_NE(after, before);
    EXPECT_EQ(vpn()["st"], "on");
    EXPECT_TRUE(pings());

    const auto modes = svc.requests();
    std::vector<std::string> asked;
    for (const auto& q : modes)
        if (q.path.ends_with("/conf")) asked.push_back(q.query);
    EXPECT_EQ(asked, (std::vector<std::string>{"mode=split", "mode=full"}));
}

TEST_P(WireguardE2E, ExitTearsDownTheTunnel) {
    start_signed_in();
    connect();
    ASSERT_EQ(ns.pids(ns.client).size(), 1u);
    app->shell.stop();  // the exit event
    EXPECT_TRUE(ns.pids(ns.client).empty());
    EXPECT_FALSE(host_route());
}

TEST_P(WireguardE2E, AChangeWhileOnReconnectsOrFailsWithTheConnectsText) {
    start_signed_in();
    const std::int64_t dev = device_id();
    const std::string rejected = "в конфиге нет ключей или адреса";
    struct Case {
        std::string cmd;
        shell::json args;
        bool reconnect_fails;
    };
    const Case cases[] = {{"set_server", {{"id", 2}}, false},  {"reset_device", shell::json::object(), false},
                          {"set_mode", {{"mode", "full"}}, false}, {"set_server", {{"id", 1}}, true},
                          {"reset_device", shell::json::object(), true}, {"set_mode", {{"mode", "split"}}, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cmd + (c.reconnect_fails ? ", the reconnect fails" : ""));
        broken_conf = false;
        if (held().st != "on") connect();
        const auto before = ns.pids(ns.client);
        ASSERT_EQ(before.size(), 1u);

        broken_conf = c.reconnect_fails;
        const auto r = app->shell.call(c.cmd, c.args);
        // The change stays made either way: the mode is saved; the device record is the
        // service's reply, which shows the change.
        if (c.cmd == "set_mode") {
            EXPECT_EQ(app->app->cfg.get().mode, c.args["mode"]);
            EXPECT_NE(read_file(dir.path() / "state.json").find("\"mode\": " + c.args["mode"].dump()), std::string::npos);
        } else {
            EXPECT_EQ(app->app->device.get(), model.device(dev));
            if (c.cmd == "set_server") {
                EXPECT_EQ(model.device(dev)["server_id"], c.args["id"]);
            }
        }
        if (c.reconnect_fails) {
            expect_failed_connect(r, rejected);
            continue;
        }
        ASSERT_TRUE(r) << r.error() << "\n" << read_file(dir.path() / "awg.log");
        EXPECT_EQ(*r, c.cmd == "set_mode" ? shell::json(nullptr) : model.device(dev));
        EXPECT_EQ(held().st, "on");
        const auto after = ns.pids(ns.client);
        EXPECT_EQ(after.size(), 1u);
        EXPECT_NE(after, before);
        EXPECT_TRUE(pings());
    }
}

TEST_P(WireguardE2E, ADisconnectWhileConnectingIsFollowedByOn) {
    start_signed_in();
    // The configuration request is held until the test lets it go (at most 10 s). The promises
    // are shared with the service and the answer, which may outlive a test that stops early.
    auto asked = std::make_shared<std::promise<void>>();
    auto let_go = std::make_shared<std::promise<void>>();
    model.set_conf([this, asked, go = let_go->get_future().share()](std::int64_t, const std::string& mode) {
        asked->set_value();
        go.wait_for(std::chrono::seconds(10));
        return config(mode);
    });
    auto answered = std::make_shared<std::promise<shell::Answer>>();
    auto answer = answered->get_future();
    app->shell.shell().invoke("connect", shell::json::object(),
                              [answered](shell::Answer a) { answered->set_value(std::move(a)); });
    ASSERT_EQ(asked->get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(held().st, "connecting");

    ASSERT_TRUE(app->shell.call("disconnect"));
    EXPECT_EQ(held().st, "off");
    let_go->set_value();
    ASSERT_EQ(answer.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    const auto r = answer.get();
    ASSERT_TRUE(r) << r.error() << "\n" << read_file(dir.path() / "awg.log");
    // The connect under way stored its tunnel: it carries traffic, and the next disconnect ends it.
    EXPECT_EQ(held().st, "on");
    EXPECT_TRUE(held().tunnel);
    EXPECT_TRUE(pings());
    ASSERT_TRUE(app->shell.call("disconnect"));
    EXPECT_TRUE(ns.pids(ns.client).empty());
    EXPECT_FALSE(host_route());
}

// The configuration request for the stored device id answers 404: the device is registered
// again and the configuration fetched once more for the new id, and no more than that.
struct Refetch {
    const char* name;
    bool refused_again;
};
void PrintTo(const Refetch& r, std::ostream* os) { *os << r.name; }
class WireguardE2E404 : public WireguardE2EBase, public ::testing::WithParamInterface<Refetch> {};

TEST_P(WireguardE2E404, TheDeviceIsRegisteredAgainAndFetchedOnceMore) {
    start_signed_in();
    const std::int64_t dev = device_id();
    // An id the service does not know, as after the device was removed there.
    app->app->cfg.with([](core::Cfg& c) { c.dev = 7; });
    // Scripted over the model's own answer: the service refuses the re-registered device too.
    if (GetParam().refused_again)
        svc.on("GET", "/api/v1/devices/" + std::to_string(dev) + "/conf",
               Answer::json(404, R"({"detail":"устройство удалено"})"));
    svc.clear_requests();

    const auto r = app->shell.call("connect");
    EXPECT_EQ(device_requests(), (std::vector<std::string>{"GET /api/v1/devices/7/conf", "POST /api/v1/app/device",
                                                           "GET /api/v1/devices/" + std::to_string(dev) + "/conf"}));
    // The re-registration's id is kept and saved.
    EXPECT_EQ(device_id(), dev);
    EXPECT_NE(read_file(dir.path() / "state.json").find("\"dev\": " + std::to_string(dev)), std::string::npos);
    if (GetParam().refused_again) {
        // The second answer's message, not the first's ("Не найдено").
        expect_failed_connect(r, "Устройство удалено");
        return;
    }
    ASSERT_TRUE(r) << r.error() << "\n" << read_file(dir.path() / "awg.log");
    EXPECT_EQ(held().st, "on");
    EXPECT_TRUE(pings());
}

INSTANTIATE_TEST_SUITE_P(Cases, WireguardE2E404,
                         ::testing::Values(Refetch{"SecondFetchSucceeds", false}, Refetch{"SecondFetchRefusedToo", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// The program closes while the service holds the configuration request: the exit stops the
// connect instead of outwaiting it, so nothing of it can come up after the process has gone.
TEST_P(WireguardE2E, ExitDuringAStalledConfigurationRequestLeavesNothing) {
    start_signed_in();
    const auto dev = app->app->cfg.with([](const core::Cfg& c) { return c.dev; });
    ASSERT_TRUE(dev);
    const std::string conf_path = "/api/v1/devices/" + std::to_string(*dev) + "/conf";
    svc.on("GET", conf_path, Answer::hanging());
    auto connect = std::async(std::launch::async, [&] { return app->shell.call("connect"); });
    ASSERT_TRUE(eventually([&] {
        for (const auto& q : svc.requests())
            if (q.path == conf_path) return true;
        return false;
    }));
    auto exit = std::async(std::launch::async, [&] { core::disconnect_at_exit(*app->app); });
    ASSERT_EQ(exit.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    // When the exit returns no connect is under way any more.
    {
        std::lock_guard lock(app->app->connects.m);
        EXPECT_EQ(app->app->connects.running, 0);
    }
    ASSERT_EQ(connect.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_FALSE(connect.get());
    EXPECT_TRUE(ns.pids(ns.client).empty());
    EXPECT_FALSE(host_route()) << ns.routes();
    EXPECT_NE(sh("ip link show velmorant >/dev/null 2>&1"), 0);
}

// The program closes while the bring-up is under way with the daemon running (held in its
// first netsh run): whichever way the bring-up ends, its daemon and host route are gone when
// the exit returns.
TEST_P(WireguardE2E, ExitDuringTheBringUpTearsTheDaemonDown) {
    start_signed_in();
    const fs::path hold = dir.path() / "hold", started = dir.path() / "netsh started";
    fs::rename(app_dir / "netsh", app_dir / "netsh.real");
    write_file(hold, "");
    write_script(app_dir / "netsh", "touch '" + started.string() + "'\nfor i in $(seq 300); do [ -e '" +
                                        hold.string() + "' ] || break; sleep 0.1; done\nexec '" +
                                        (app_dir / "netsh.real").string() + "' \"$@\"\n");
    auto connect = std::async(std::launch::async, [&] { return app->shell.call("connect"); });
    ASSERT_TRUE(eventually([&] { return fs::exists(started); }));
    EXPECT_FALSE(ns.pids(ns.client).empty());  // the daemon, and the held netsh run naming the tunnel
    auto exit = std::async(std::launch::async, [&] { core::disconnect_at_exit(*app->app); });
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(app->app->connects.m);
        return app->app->connects.closing;
    }));
    fs::remove(hold);
    ASSERT_EQ(exit.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_TRUE(ns.pids(ns.client).empty());
    EXPECT_FALSE(host_route()) << ns.routes();
    EXPECT_NE(sh("ip link show velmorant >/dev/null 2>&1"), 0);
    ASSERT_EQ(connect.wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

// The program closes while a netsh run of the bring-up takes long (one that never ends, or one
// of 20 s a run): the run is ended at once, and when the exit returns no daemon, netsh run,
// adapter, host route or control socket of the program is left.
struct SlowNetsh {
    const char* name;
    const char* seconds;  // how long each run waits before it does its work
};
void PrintTo(const SlowNetsh& s, std::ostream* os) { *os << s.name; }
class WireguardE2ESlowNetsh : public WireguardE2EBase, public ::testing::WithParamInterface<SlowNetsh> {};

TEST_P(WireguardE2ESlowNetsh, ExitEndsTheRunAndLeavesNothing) {
    start_signed_in();
    const fs::path runs = dir.path() / "netsh runs";
    fs::rename(app_dir / "netsh", app_dir / "netsh.real");
    // Each run notes its own process id and its waiting child's.
    write_script(app_dir / "netsh", "echo $$ >> '" + runs.string() + "'\nsleep " + GetParam().seconds +
                                        " &\necho $! >> '" + runs.string() + "'\nwait\nexec '" +
                                        (app_dir / "netsh.real").string() + "' \"$@\"\n");
    auto connect = std::async(std::launch::async, [&] { return app->shell.call("connect"); });
    ASSERT_TRUE(eventually([&] {
        const std::string noted = read_file(runs);
        return std::count(noted.begin(), noted.end(), '\n') == 2;  // the first run waits
    }));
    const fs::path socket = tunnel::os::control_path(tunnel::TUNNEL_NAME);
    EXPECT_TRUE(fs::exists(fs::symlink_status(socket))) << socket;

    const auto t0 = std::chrono::steady_clock::now();
    auto exit = std::async(std::launch::async, [&] { core::disconnect_at_exit(*app->app); });
    ASSERT_EQ(exit.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
    EXPECT_TRUE(ns.pids(ns.client).empty());
    std::istringstream noted(read_file(runs));
    for (std::string pid; noted >> pid;) {
        const std::string stat = read_file("/proc/" + pid + "/stat");
        EXPECT_TRUE(stat.empty() || stat.find(") Z ") != std::string::npos) << pid << ": " << stat;
    }
    EXPECT_NE(sh("ip link show velmorant >/dev/null 2>&1"), 0);
    EXPECT_FALSE(host_route()) << ns.routes();
    EXPECT_FALSE(fs::exists(fs::symlink_status(socket))) << socket;
    ASSERT_EQ(connect.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_FALSE(connect.get());
}

INSTANTIATE_TEST_SUITE_P(Cases, WireguardE2ESlowNetsh,
                         ::testing::Values(SlowNetsh{"NeverEnds", "100000"}, SlowNetsh{"TwentySecondsARun", "20"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace velmorant::testing
