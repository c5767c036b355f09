// The bring-up's settings and routes on a real Linux network stack, inside namespaces made for
// each test: the fake daemon with a stand-in adapter (one end of a veth pair), and netsh's failure texts.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <future>
#include <latch>
#include <sstream>

#include "netns.hpp"
#include "platform/fd_linux.hpp"
#include "tunnel/netsh.hpp"
#include "tunnel/route_note.hpp"
#include "tunnel/uapi.hpp"
#include "tunnel_fixture.hpp"
#include "util/utf8.hpp"

namespace velmorant::testing {
namespace {

void write_script(const fs::path& p, const std::string& body) {
    write_file(p, "#!/bin/sh\n" + body);
    ::chmod(p.c_str(), 0755);
}

// A netsh that records its arguments, one run a line, and succeeds.
void recording_netsh(const fs::path& dir) {
    write_script(dir / "netsh", "echo \"$*\" >> '" + (dir / "netsh.log").string() + "'\nexit 0\n");
}

// A stand-in adapter of the tunnel's name: one end of a veth pair in the client namespace.
bool make_stand_in_adapter() {
    return sh("ip link add velmorant type veth peer name vt" + std::to_string(getpid()) + " && ip link set velmorant up") == 0;
}

// The routes of exactly `prefix` ("10.77.0.0/24", "0.0.0.0/0"), as ip lists them.
std::string routes_of(const std::string& prefix) { return sh_out("ip route show exact " + prefix); }

TEST(Netsh, FailureTexts) {
    TempDir dir;
    const fs::path p = dir.path() / "netsh";
    write_script(p, "printf 'line one\\nline two\\n'\nexit 1\n");
    EXPECT_EQ(tunnel::run_netsh(p, "interface ipv4 set interface velmorant metric=0 store=active").error(),
              "netsh interface ipv4 set interface velmorant metric=0 store=active: line one\nline two");
    write_script(p, "echo only on stderr >&2\nexit 3\n");
    EXPECT_EQ(tunnel::run_netsh(p, "a  b").error(), "netsh a  b: ");
    write_script(p, "printf 'bad \\377\\376 bytes'\nexit 1\n");
    EXPECT_EQ(tunnel::run_netsh(p, "x").error(), "netsh x: bad \xEF\xBF\xBD\xEF\xBF\xBD bytes");
    write_script(p, "echo \"$#:$1:$2\" > '" + (dir.path() / "args").string() + "'\nexit 0\n");
    EXPECT_TRUE(tunnel::run_netsh(p, "  a  b  "));
    EXPECT_EQ(read_file(dir.path() / "args"), "2:a:b\n");
    EXPECT_EQ(tunnel::run_netsh(dir.path() / "missing", "x").error(), "netsh: No such file or directory (os error 2)");
}

// A netsh that never ends is ended at the limit, and the bring-up gets its failure.
TEST(Netsh, ARunThatNeverEndsFailsAtTheLimit) {
    TempDir dir;
    const fs::path p = dir.path() / "netsh";
    write_script(p, "echo $$ > '" + (dir.path() / "pid").string() + "'\nexec sleep 600\n");
    EXPECT_EQ(tunnel::run_netsh(p, "x", std::chrono::milliseconds(300)).error(),
              "netsh: Connection timed out (os error 110)");
    // Killed and reaped: no such process remains, not even a zombie.
    EXPECT_FALSE(fs::exists("/proc/" + util::trim_white_space(read_file(dir.path() / "pid"))));
}

// A stop ends the netsh run under way, with whatever it started, and no later command runs.
TEST(Netsh, AStopEndsTheRunUnderWayAndTheCommandsAfterIt) {
    TempDir dir;
    const fs::path p = dir.path() / "netsh", log = dir.path() / "log", pids = dir.path() / "pids";
    // Records the run, then waits in a child of its own that records its process id too.
    write_script(p, "echo \"$*\" >> '" + log.string() + "'\necho $$ >> '" + pids.string() +
                        "'\nsh -c 'echo $$ >> \"$0\"; exec sleep 600' '" + pids.string() + "'\n");
    auto c = tunnel::parse_tunnel_config(simple_config());
    ASSERT_TRUE(c);
    std::stop_source stop;
    auto settings = std::async(std::launch::async, [&] { return tunnel::apply_interface_settings(p, *c, stop.get_token()); });
    const auto lines = [](const fs::path& f) {
        const std::string text = read_file(f);
        return std::count(text.begin(), text.end(), '\n');
    };
    ASSERT_TRUE(eventually([&] { return lines(pids) == 2; }));
    const auto t0 = std::chrono::steady_clock::now();
    stop.request_stop();
    ASSERT_EQ(settings.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
    EXPECT_EQ(settings.get().error(), "netsh: " + tunnel::os::cancelled_error().text);
    EXPECT_EQ(lines(log), 1) << read_file(log);
    // Gone, or ended and not yet reaped by whoever inherited it.
    const auto running = [](const std::string& pid) {
        const std::string stat = read_file("/proc/" + pid + "/stat");
        const auto close = stat.rfind(')');
        return close != std::string::npos && stat.substr(close + 2, 1) != "Z";
    };
    std::istringstream in(read_file(pids));
    for (std::string pid; in >> pid;)
        EXPECT_TRUE(eventually([&] { return !running(pid); }, std::chrono::seconds(5))) << pid;
}

TEST(Netsh, LaterDnsFailuresAreDropped) {
    TempDir dir;
    const fs::path p = dir.path() / "netsh";
    // Fails every "add dnsservers" and records every run.
    write_script(p, "echo \"$*\" >> '" + (dir.path() / "log").string() +
                        "'\n[ \"$3\" = add ] && { echo no; exit 1; }\nexit 0\n");
    auto c = tunnel::parse_tunnel_config(simple_config() + "[Interface]\nDNS = 10.0.0.1, 10.0.0.3, 10.0.0.4\n");
    ASSERT_TRUE(c);
    EXPECT_TRUE(tunnel::apply_interface_settings(p, *c));
    const std::string log = read_file(dir.path() / "log");
    EXPECT_NE(log.find("add dnsservers name=velmorant address=10.0.0.3 index=2"), std::string::npos) << log;
    EXPECT_NE(log.find("add dnsservers name=velmorant address=10.0.0.4 index=3"), std::string::npos) << log;
    // A failing first command ends the settings there.
    write_script(p, "echo \"$*\" >> '" + (dir.path() / "log2").string() + "'\necho refused\nexit 1\n");
    EXPECT_EQ(tunnel::apply_interface_settings(p, *c).error(),
              "netsh interface ipv4 set address name=velmorant source=static address=10.66.0.2 mask=255.255.255.0 "
              "store=active: refused");
    EXPECT_EQ(read_file(dir.path() / "log2").find('\n'), read_file(dir.path() / "log2").size() - 1);
}

// The daemons' socket folders of this test program are its own: what it makes there is not seen
// in the folders of the process that started it.
TEST(ControlFolders, AreThisRunsOwn) {
    ASSERT_EQ(CONTROL_FOLDERS_ERROR, "");
    const std::string outside = "/proc/" + std::to_string(getppid()) + "/root";
    // The view into the starting process's folders works: a file made elsewhere shows there.
    TempDir shared;
    const fs::path seen = fs::canonical(shared.path()) / "seen";
    write_file(seen, "");
    ASSERT_TRUE(fs::exists(outside + seen.string()));
    for (const char* dir : CONTROL_FOLDERS) {
        SCOPED_TRACE(dir);
        // Without symbolic links: one in the path would be followed in this process's folders.
        const fs::path mine = fs::canonical(dir) / ("own-" + std::to_string(getpid()) + ".sock");
        write_file(mine, "");
        EXPECT_TRUE(fs::exists(mine));
        EXPECT_FALSE(fs::exists(outside + mine.string()));
        fs::remove(mine);
    }
}

// The client namespace, and the fake daemon's program folder with a netsh that records its runs.
class NetnsBringUp : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(ns.ok());
        recording_netsh(d.exe_dir());
    }
    NetnsPair ns;
    FakeDaemonDir d;
};

TEST_F(NetnsBringUp, RoutesAndTeardownWithAStandInAdapter) {
    d.install("set_reply=errno=0\n");
    ASSERT_TRUE(make_stand_in_adapter());

    auto handle = tunnel::bring_up_tunnel(d.launch(simple_config(
        "10.99.0.1:51820", "AllowedIPs = 0.0.0.0/0, 10.50.0.0/16, 10.50.0.0/16, ::/0\n")));
    ASSERT_TRUE(handle) << handle.error();
    EXPECT_TRUE(handle->has_server_route());
    EXPECT_FALSE(handle->exited());
    const std::string routes = ns.routes();
    for (const std::string& want : std::vector<std::string>{"0.0.0.0/1 dev velmorant", "128.0.0.0/1 dev velmorant", "10.50.0.0/16 dev velmorant",
                                    "10.99.0.1 dev " + ns.client_if})
        EXPECT_NE(routes.find(want), std::string::npos) << want << "\n" << routes;
    // ::/0 sends all IPv6 to the adapter, as the two halves of the address space.
    const std::string routes6 = ns.routes6();
    for (const char* want : {"::/1 dev velmorant", "8000::/1 dev velmorant"})
        EXPECT_NE(routes6.find(want), std::string::npos) << want << "\n" << routes6;
    EXPECT_EQ(read_file(d.exe_dir() / "netsh.log"),
              "interface ipv4 set address name=velmorant source=static address=10.66.0.2 mask=255.255.255.0 "
              "store=active\ninterface ipv4 set subinterface velmorant mtu=1360 store=active\n"
              "interface ipv4 set interface velmorant metric=0 store=active\n");

    // The daemon dies: the handle sees it, and dropping it removes the host route only.
    const auto pids = ns.pids(ns.client);
    ASSERT_EQ(pids.size(), 1u);
    sh("kill -9 " + pids[0]);
    for (int i = 0; i < 100 && !handle->exited(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(handle->exited());
    handle = tl::unexpected(std::string("dropped"));
    const std::string after = ns.routes();
    EXPECT_EQ(after.find("10.99.0.1 dev"), std::string::npos) << after;
    EXPECT_NE(after.find("0.0.0.0/1 dev velmorant"), std::string::npos) << after;
}

TEST_F(NetnsBringUp, MissingAdapterDeletesTheHostRouteAfterTheDaemon) {
    d.install("set_reply=errno=0\n");
    auto r = tunnel::bring_up_tunnel(d.launch(simple_config("10.99.0.1:51820", "AllowedIPs = 0.0.0.0/0\n")));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "адаптер не найден");
    EXPECT_EQ(ns.routes().find("10.99.0.1 dev"), std::string::npos) << ns.routes();
    EXPECT_TRUE(ns.pids(ns.client).empty());
}

TEST_F(NetnsBringUp, NoRouteToTheServer) {
    d.install("set_reply=errno=0\n");
    auto r = tunnel::bring_up_tunnel(d.launch(simple_config("203.0.113.9:51820")));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "нет маршрута до сервера");
    EXPECT_TRUE(ns.pids(ns.client).empty());
}

// The fake daemon in a program folder without netsh, so that a bring-up fails once it has dealt
// with the route note, and the client namespace's interface to route over.
class RouteNote : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(ns.ok());
        d.install("set_reply=errno=0\n");
        const auto found = tunnel::os::interface_by_name(ns.client_if);
        ASSERT_TRUE(found);
        ifc = *found;
    }
    NetnsPair ns;
    FakeDaemonDir d;
    tunnel::os::InterfaceId ifc;
};

// A note left by an earlier run deletes its route only when that is a host route that the
// program made: a host route of another protocol, a wider route of the program's protocol and a
// default route that ip added all stay; the note goes either way.
TEST_F(RouteNote, OnlyAHostRouteOfTheProgramsOwnIsDeleted) {
    struct Case {
        const char* what;
        std::string dest;
        std::uint8_t prefix;
        std::string gateway;  // empty: on the link
        std::string by_ip;    // the route as ip adds it in place of the program's; empty: the program's own
        bool deleted;
    };
    const Case cases[] = {
        {"a host route of the program's", "10.99.0.7", 32, "", "", true},
        {"a host route of another protocol", "10.99.0.8", 32, "", "10.99.0.8 dev " + ns.client_if + " proto static", false},
        {"a /24 of the program's protocol", "10.77.0.0", 24, "10.99.0.1", "", false},
        {"the default route", "0.0.0.0", 0, "10.99.0.1", "default via 10.99.0.1 dev " + ns.client_if, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string prefix = c.dest + "/" + std::to_string(c.prefix);
        const auto gateway = c.gateway.empty() ? tunnel::IpAddr(tunnel::Ipv4{}) : tunnel::IpAddr(*tunnel::parse_ipv4(c.gateway));
        auto added = tunnel::os::create_route(ifc, *tunnel::parse_ipv4(c.dest), c.prefix, gateway);
        ASSERT_EQ(added.code, 0u);
        if (!c.by_ip.empty()) {
            tunnel::os::delete_route(added.row);
            ASSERT_EQ(routes_of(prefix), "");
            ASSERT_EQ(sh("ip route add " + c.by_ip), 0);
        }
        ASSERT_NE(routes_of(prefix), "");
        ASSERT_TRUE(tunnel::note_route(added.row, d.exe_dir()));

        auto r = tunnel::bring_up_tunnel(d.launch(simple_config("10.99.0.1:51820")));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "netsh: No such file or directory (os error 2)");
        EXPECT_EQ(routes_of(prefix).empty(), c.deleted) << routes_of(prefix);
        EXPECT_FALSE(fs::exists(fs::symlink_status(d.exe_dir() / tunnel::ROUTE_NOTE_NAME)));
        sh("ip route del " + prefix + " 2>/dev/null");
    }
}

// Whatever else stands at the note's name, a link (to a note of a route the program made), a
// FIFO or a folder, is neither followed nor waited on: the next bring-up removes it and leaves
// the route that the link leads to, and a note written over it takes its place.
TEST_F(RouteNote, ALinkAFifoOrAFolderAtItsNameIsNeitherFollowedNorWaitedOn) {
    auto added = tunnel::os::create_route(ifc, *tunnel::parse_ipv4("10.99.0.7"), 32, tunnel::Ipv4{});
    ASSERT_EQ(added.code, 0u);
    // A note of that route outside the program folder.
    const fs::path elsewhere = d.root() / "elsewhere";
    fs::create_directories(elsewhere);
    const auto outside = tunnel::note_route(added.row, elsewhere);
    ASSERT_TRUE(outside);
    const fs::path name = d.exe_dir() / tunnel::ROUTE_NOTE_NAME;
    struct Case {
        const char* what;
        std::function<void()> plant;
    };
    const Case cases[] = {
        {"a link", [&] { fs::create_symlink(outside->path, name); }},
        {"a FIFO", [&] { ASSERT_EQ(::mkfifo(name.c_str(), 0600), 0); }},
        {"a folder", [&] { fs::create_directory(name); }},
    };
    // Ends a wait that the entry holds: a FIFO opened for writing waits for a reader.
    const auto within_bound = [&](auto& future) {
        if (future.wait_for(std::chrono::seconds(10)) == std::future_status::ready) return true;
        ADD_FAILURE() << "waits on what is at the note's name";
        platform::Fd reader(::open(name.c_str(), O_RDONLY | O_NONBLOCK));
        future.wait();
        return false;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.plant();
        auto bring_up = std::async(std::launch::async, [&] { return tunnel::bring_up_tunnel(d.launch(simple_config())); });
        if (within_bound(bring_up)) {
            EXPECT_EQ(bring_up.get().error(), "netsh: No such file or directory (os error 2)");
        }
        EXPECT_FALSE(fs::exists(fs::symlink_status(name)));
        EXPECT_NE(routes_of("10.99.0.7/32"), "");

        c.plant();
        auto noted = std::async(std::launch::async, [&] { return tunnel::note_route(added.row, d.exe_dir()); });
        if (within_bound(noted)) {
            const auto note = noted.get();
            ASSERT_TRUE(note);
            EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(name)));
            EXPECT_EQ(read_file(name), note->text);
        }
        std::error_code ec;
        fs::remove(name, ec);
    }
    EXPECT_EQ(read_file(outside->path), outside->text);
}

// Several bring-ups that start at the same instant, before any daemon serves (the fake one waits
// before it makes its endpoint): one goes ahead and the others are told that another copy runs
// the tunnel. One daemon starts, its log holds its output alone, its note stays; while it runs
// no further bring-up goes ahead, and after its teardown one does.
TEST_F(NetnsBringUp, SeveralAtOnceStartOneDaemon) {
    d.install("set_reply=errno=0\nserve_after_ms=500\n");
    ASSERT_TRUE(make_stand_in_adapter());
    const std::string config = simple_config("10.99.0.1:51820", "AllowedIPs = 10.50.0.0/16\n");
    constexpr int COPIES = 4;
    std::latch start(COPIES);
    std::vector<std::future<tl::expected<tunnel::TunnelHandle, std::string>>> runs;
    for (int i = 0; i < COPIES; ++i)
        runs.push_back(std::async(std::launch::async, [&] {
            start.arrive_and_wait();
            return tunnel::bring_up_tunnel(d.launch(config));
        }));
    std::optional<tunnel::TunnelHandle> up;
    int in_use = 0;
    for (auto& run : runs) {
        auto r = run.get();
        if (r) {
            EXPECT_FALSE(up) << "a second bring-up went ahead";
            up.emplace(std::move(*r));
        } else {
            EXPECT_EQ(r.error(), tunnel::TUNNEL_IN_USE);
            in_use += r.error() == tunnel::TUNNEL_IN_USE;
        }
    }
    ASSERT_TRUE(up);
    EXPECT_EQ(in_use, COPIES - 1);
    EXPECT_EQ(ns.pids(ns.client).size(), 1u);
    const std::string log = read_file(d.log_path());
    std::size_t outputs = 0;
    for (std::size_t at = 0; (at = log.find("fake daemon for", at)) != std::string::npos; ++at) ++outputs;
    EXPECT_EQ(outputs, 1u) << log;
    const fs::path note = d.exe_dir() / tunnel::ROUTE_NOTE_NAME;
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(note)));
    EXPECT_NE(ns.routes().find("10.99.0.1 dev"), std::string::npos) << ns.routes();

    const auto again = tunnel::bring_up_tunnel(d.launch(config));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), tunnel::TUNNEL_IN_USE);
    EXPECT_EQ(read_file(d.log_path()), log);
    EXPECT_TRUE(fs::exists(note));

    up.reset();
    EXPECT_FALSE(fs::exists(note));
    auto after = tunnel::bring_up_tunnel(d.launch(config));
    EXPECT_TRUE(after) << after.error();
}

}  // namespace
}  // namespace velmorant::testing
