// The bring-up's settings and routes on a real Linux network stack, inside namespaces made for
// each test: the fake daemon with a stand-in adapter (one end of a veth pair), and netsh's failure texts.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <future>
#include <sstream>

#include "netns.hpp"
#include "tunnel/netsh.hpp"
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

TEST(NetnsBringUp, RoutesAndTeardownWithAStandInAdapter) {
    NetnsPair ns;
    ASSERT_TRUE(ns.ok());
    FakeDaemonDir d;
    d.install("set_reply=errno=0\n");
    recording_netsh(d.exe_dir());
    ASSERT_EQ(sh("ip link add velmorant type veth peer name vt" + std::to_string(getpid()) + " && ip link set velmorant up"), 0);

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

TEST(NetnsBringUp, MissingAdapterDeletesTheHostRouteAfterTheDaemon) {
    NetnsPair ns;
    ASSERT_TRUE(ns.ok());
    FakeDaemonDir d;
    d.install("set_reply=errno=0\n");
    recording_netsh(d.exe_dir());
    auto r = tunnel::bring_up_tunnel(d.launch(simple_config("10.99.0.1:51820", "AllowedIPs = 0.0.0.0/0\n")));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "адаптер не найден");
    EXPECT_EQ(ns.routes().find("10.99.0.1 dev"), std::string::npos) << ns.routes();
    EXPECT_TRUE(ns.pids(ns.client).empty());
}

TEST(NetnsBringUp, NoRouteToTheServer) {
    NetnsPair ns;
    ASSERT_TRUE(ns.ok());
    FakeDaemonDir d;
    d.install("set_reply=errno=0\n");
    recording_netsh(d.exe_dir());
    auto r = tunnel::bring_up_tunnel(d.launch(simple_config("203.0.113.9:51820")));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "нет маршрута до сервера");
    EXPECT_TRUE(ns.pids(ns.client).empty());
}

}  // namespace
}  // namespace velmorant::testing
