// The bring-up against the fake daemon: every failure before the interface settings, the log
// file, the driver library and the control exchange. Runs on Linux and under wine.
#include <gtest/gtest.h>

#include <thread>

#include "tunnel/uapi.hpp"
#include "tunnel_fixture.hpp"

namespace velmorant::testing {
namespace {

using tunnel::bring_up_tunnel;

std::string missing_daemon_text() { return "нет " + tunnel::os::daemon_file_name() + " рядом с приложением"; }

TEST(BringUp, MissingDaemonLeavesTheLogAndCopiesTheDriverLibrary) {
    FakeDaemonDir d;
    write_file(d.log_path(), "previous log");
    fs::create_directories(d.root() / "resources" / "res");
    write_file(d.root() / "resources" / "res" / "wintun.dll", "from res");
    write_file(d.root() / "resources" / "wintun.dll", "from resources");
    auto r = bring_up_tunnel(d.launch(simple_config()));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), missing_daemon_text());
    EXPECT_EQ(read_file(d.log_path()), "previous log");
    EXPECT_EQ(read_file(d.exe_dir() / "wintun.dll"), "from res");

    // One already in the program folder stays as it is.
    write_file(d.exe_dir() / "wintun.dll", "own");
    (void)bring_up_tunnel(d.launch(simple_config()));
    EXPECT_EQ(read_file(d.exe_dir() / "wintun.dll"), "own");
}

TEST(BringUp, DriverLibraryFromTheResourceFolder) {
    FakeDaemonDir d;
    fs::create_directories(d.root() / "resources");
    write_file(d.root() / "resources" / "wintun.dll", "from resources");
    (void)bring_up_tunnel(d.launch(simple_config()));
    EXPECT_EQ(read_file(d.exe_dir() / "wintun.dll"), "from resources");
}

TEST(BringUp, EarlyExitShowsTheExitCode) {
    std::vector<std::pair<std::string, std::string>> cases{{"1", "exit code: 1"}};
#ifdef _WIN32
    cases.emplace_back("3221225781", "exit code: 0xc0000135");
#endif
    for (const auto& [code, text] : cases) {
        FakeDaemonDir d;
        d.install("exit=" + code + "\n");
        write_file(d.log_path(), "previous log that is long enough to notice\n");
        auto r = bring_up_tunnel(d.launch(simple_config()));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "туннель сразу завершился (" + text + "), смотрите awg.log");
        // The log was emptied and holds both output streams of this daemon.
        const std::string log = read_file(d.log_path());
        EXPECT_NE(log.find("fake daemon for"), std::string::npos) << log;
        EXPECT_NE(log.find("LOG_LEVEL=verbose"), std::string::npos) << log;
        EXPECT_NE(log.find("fake daemon error stream"), std::string::npos) << log;
        EXPECT_EQ(log.find("previous log"), std::string::npos) << log;
    }
}

TEST(BringUp, RefusedOrUnansweredConfigurationTearsTheDaemonDown) {
    struct Case {
        std::string script, text;
    };
    for (const Case& c : std::vector<Case>{{"set_reply=errno=5\n", "туннель не принял конфиг (errno 5)"},
                                           {"set_reply=errno=5|errno=0\n", "туннель не принял конфиг (errno 5)"},
                                           {"set_reply=listen_port=1\n", "туннель не ответил"},
                                           {"set_reply=\n", "туннель не ответил"}}) {
        FakeDaemonDir d;
        d.install(c.script);
        auto r = bring_up_tunnel(d.launch(simple_config("192.0.2.1:51820", "AllowedIPs = 0.0.0.0/0\n")));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.text);
        const std::string req = d.requests();
        EXPECT_EQ(req.rfind("set=1\nprivate_key=0101", 0), 0u) << req;
        EXPECT_NE(req.find("\nallowed_ip=0.0.0.0/0\n\n"), std::string::npos) << req;
        // The daemon is gone: nothing answers any more.
        EXPECT_FALSE(tunnel::uapi_exchange(tunnel::UAPI_GET));
    }
}

TEST(BringUp, BusyEndpointCountsAsReady) {
    FakeDaemonDir d;
    d.install("busy_ms=400\nset_reply=errno=0\n");
    const auto t0 = std::chrono::steady_clock::now();
    auto r = bring_up_tunnel(d.launch(simple_config()));
    ASSERT_FALSE(r);
    // The set exchange went through after the busy time; what fails next is a later step.
    EXPECT_EQ(d.requests().rfind("set=1\n", 0), 0u);
    // On Linux no netsh is in the program folder; under wine its netsh or routes fail.
    EXPECT_EQ(r.error().rfind("uapi", 0), std::string::npos) << r.error();
    EXPECT_EQ(r.error().find("туннель"), std::string::npos) << r.error();
#ifndef _WIN32
    EXPECT_EQ(r.error(), "netsh: No such file or directory (os error 2)");
#endif
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(300));
}

TEST(BringUp, EndpointThatNeverComes) {
    FakeDaemonDir d;
    d.install("no_pipe=1\n");
    const auto t0 = std::chrono::steady_clock::now();
    auto r = bring_up_tunnel(d.launch(simple_config()));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "туннель не поднялся за 15 секунд");
    EXPECT_GT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(15));
}

// Ends a started daemon at the end of a test, whatever the test met.
struct Reaper {
    tunnel::os::Process& p;
    ~Reaper() {
        p.terminate(1);
        p.wait(std::chrono::seconds(5));
    }
};

// Starts the fake daemon directly and waits for its endpoint.
tunnel::os::Process start_fake(FakeDaemonDir& d) {
    auto log = tunnel::os::create_log(d.log_path());
    auto log2 = tunnel::os::duplicate(*log);
    auto p = tunnel::os::start_daemon(d.exe_dir() / tunnel::os::daemon_file_name(), "velmorant", *log, *log2);
    EXPECT_TRUE(p);
    for (int i = 0; i < 200 && !tunnel::open_uapi_pipe(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return std::move(*p);
}

TEST(UapiExchange, GetRepliesFromTheDaemon) {
    FakeDaemonDir d;
    d.install("get_reply=rx_bytes=12|tx_bytes=+7|last_handshake_time_sec=1700000000|errno=0\n");
    auto p = start_fake(d);
    Reaper reaper{p};
    auto r = tunnel::uapi_exchange(tunnel::UAPI_GET);
    ASSERT_TRUE(r) << r.error();
    const tunnel::UapiReply want{
        {"rx_bytes", "12"}, {"tx_bytes", "+7"}, {"last_handshake_time_sec", "1700000000"}, {"errno", "0"}};
    EXPECT_EQ(*r, want);
    EXPECT_EQ(d.requests(), "get=1\n\n");
    p.terminate(1);
    EXPECT_TRUE(p.wait(std::chrono::seconds(5)));
    EXPECT_EQ(p.poll(), tunnel::os::ProcessState::Ended);
    // No daemon: a failure at once, without the busy retries.
    const auto t0 = std::chrono::steady_clock::now();
    auto gone = tunnel::uapi_exchange(tunnel::UAPI_GET);
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().rfind("uapi: ", 0), 0u) << gone.error();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
}

TEST(UapiExchange, ReplyClosedWithoutBlankLine) {
    FakeDaemonDir d;
    d.install("get_reply=rx_bytes=1|tx_bytes=2\nno_blank=1\n");
    auto p = start_fake(d);
    Reaper reaper{p};
    auto r = tunnel::uapi_exchange(tunnel::UAPI_GET);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, (tunnel::UapiReply{{"rx_bytes", "1"}, {"tx_bytes", "2"}}));
}

TEST(UapiExchange, AlwaysBusyFailsAfterTheRetries) {
    FakeDaemonDir d;
    d.install("busy_ms=-1\n");
    auto log = tunnel::os::create_log(d.log_path());
    auto log2 = tunnel::os::duplicate(*log);
    auto p = tunnel::os::start_daemon(d.exe_dir() / tunnel::os::daemon_file_name(), "velmorant", *log, *log2);
    ASSERT_TRUE(p);
    Reaper reaper{*p};
    for (int i = 0; i < 200; ++i) {
        auto o = tunnel::open_uapi_pipe();
        if (!o && tunnel::os::is_busy(o.error())) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const auto t0 = std::chrono::steady_clock::now();
    auto r = tunnel::uapi_exchange(tunnel::UAPI_GET);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().rfind("uapi: ", 0), 0u);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(4900));
}

}  // namespace
}  // namespace velmorant::testing
