// The bring-up against the fake daemon: every failure before the interface settings, the log
// file, the driver library and the control exchange. Runs on Linux and under wine.
#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/fd_linux.hpp"
#endif

#include <algorithm>
#include <cerrno>
#include <functional>
#include <future>
#include <iostream>
#include <optional>
#include <sstream>
#include <thread>

#include "platform/file_lock.hpp"
#include "platform/platform.hpp"
#ifdef _WIN32
#include "support/access_win.hpp"
#endif
#include "tunnel/route_note.hpp"
#include "tunnel/uapi.hpp"
#include "tunnel_fixture.hpp"

namespace velmorant::testing {
namespace {

using tunnel::bring_up_tunnel;

// The system's text for a timed-out wait.
std::string timeout_text() {
#ifdef _WIN32
    return platform::os_error_text(1460);  // ERROR_TIMEOUT
#else
    return platform::os_error_text(ETIMEDOUT);
#endif
}

// Whether no daemon started by this process is left, running or as a zombie (Linux; elsewhere
// there is nothing to reap). Waits a while, as a process that was killed takes a moment to end.
bool no_daemon_children() {
#ifdef _WIN32
    return true;
#else
    const auto left = [] {
        const std::string own = std::to_string(getpid());
        std::error_code ec;
        for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
            const std::string name = it->path().filename().string();
            if (name.find_first_not_of("0123456789") != std::string::npos) continue;
            const std::string stat = read_file(it->path() / "stat");
            // "pid (comm) state ppid ..."
            const auto close = stat.rfind(')');
            if (close == std::string::npos || stat.find("(" + tunnel::os::daemon_file_name() + ")") == std::string::npos)
                continue;
            std::istringstream rest(stat.substr(close + 1));
            std::string state, ppid;
            rest >> state >> ppid;
            if (ppid == own) return true;
        }
        return false;
    };
    return eventually([&] { return !left(); }, std::chrono::seconds(10));
#endif
}

// Whether the process `pid` runs (a zombie has ended).
bool runs(unsigned long pid) {
#ifdef _WIN32
    HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
    if (h == nullptr) return false;
    const bool running = WaitForSingleObject(h, 0) == WAIT_TIMEOUT;
    CloseHandle(h);
    return running;
#else
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    return close != std::string::npos && stat.compare(close, 4, ") Z ") != 0;
#endif
}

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
                                           {"set_reply=\n", "туннель не ответил"},
                                           // Taken and never answered: the exchange's time limit ends it.
                                           {"no_reply=set\n", "uapi read: " + timeout_text()}}) {
        FakeDaemonDir d;
        d.install(c.script);
        auto r = bring_up_tunnel(d.launch(simple_config("192.0.2.1:51820", "AllowedIPs = 0.0.0.0/0\n")));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.text);
        const std::string req = d.requests();
        EXPECT_EQ(req.rfind("set=1\nprivate_key=0101", 0), 0u) << req;
        EXPECT_NE(req.find("\nallowed_ip=0.0.0.0/0\n\n"), std::string::npos) << req;
        // The daemon is gone: nothing answers any more, and it has been reaped.
        EXPECT_FALSE(tunnel::uapi_exchange(tunnel::UAPI_GET));
        EXPECT_TRUE(no_daemon_children());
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
    const fs::path pid_file = d.root() / "daemon.pid";
    d.install("no_pipe=1\npid_file=" + pid_file.string() + "\n");
    const auto t0 = std::chrono::steady_clock::now();
    auto r = bring_up_tunnel(d.launch(simple_config()));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "туннель не поднялся за 15 секунд");
    EXPECT_GT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(15));
    // Ended by the time the bring-up gives up, so that a connect right after cannot meet it.
    const std::string pid = read_file(pid_file);
    ASSERT_FALSE(pid.empty());
    EXPECT_FALSE(runs(std::stoul(pid)));
    EXPECT_TRUE(no_daemon_children());
}

// A stop ends whichever wait the bring-up is in at once: for the endpoint, through the busy
// retries, for the daemon's answer to the configuration.
TEST(BringUp, StopEndsEachWaitAtOnce) {
    for (const std::string script : {"no_pipe=1\n", "busy_ms=-1\n", "no_reply=set\n"}) {
        FakeDaemonDir d;
        d.install(script);
        std::stop_source stop;
        tunnel::TunnelLaunch launch = d.launch(simple_config());
        launch.stop = stop.get_token();
        std::chrono::steady_clock::time_point stopped_at;
        std::thread stopper([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            stopped_at = std::chrono::steady_clock::now();
            stop.request_stop();
        });
        auto r = bring_up_tunnel(std::move(launch));
        const auto returned = std::chrono::steady_clock::now();
        stopper.join();
        ASSERT_FALSE(r) << script;
        EXPECT_EQ(r.error(), tunnel::BRING_UP_ABORTED) << script;
        EXPECT_LT(returned - stopped_at, std::chrono::seconds(1)) << script;
        EXPECT_TRUE(no_daemon_children()) << script;
    }
}

#ifndef _WIN32
// A killed daemon leaves its control socket behind: the teardown removes it, but only the one
// that daemon made.
TEST(BringUp, TeardownRemovesTheDaemonsSocket) {
    FakeDaemonDir d;
    d.install("set_reply=errno=0\n");
    const fs::path socket = tunnel::os::control_path(tunnel::TUNNEL_NAME);
    // Ready and configured, then the missing netsh fails it and the teardown runs.
    auto r = bring_up_tunnel(d.launch(simple_config()));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "netsh: No such file or directory (os error 2)");
    EXPECT_FALSE(fs::exists(fs::symlink_status(socket))) << socket;

    // Another socket made at that name since it was noted stays.
    auto p = d.start();
    Reaper reaper{p};
    const auto noted = tunnel::os::note_control_file(tunnel::TUNNEL_NAME);
    ASSERT_TRUE(noted);
    p.terminate(1);
    ASSERT_TRUE(p.wait(std::chrono::seconds(5)));
    // Kept under a second name, so that the new socket cannot get the old one's inode.
    fs::create_hard_link(socket, d.root() / "old.sock");
    auto again = d.start();
    Reaper reaper_again{again};
    ASSERT_TRUE(tunnel::open_uapi_pipe());
    tunnel::os::remove_control_file(*noted);
    EXPECT_TRUE(tunnel::open_uapi_pipe());
}
#endif

// A daemon that already serves the tunnel, or (Windows) holds its log, runs for another copy of
// the program: the bring-up says so, starts no daemon of its own, sends the other nothing and
// leaves its log as it was.
TEST(BringUp, ADaemonOfAnotherCopyIsLeftAlone) {
    struct Case {
        const char* what;
        std::string script;
    };
    std::vector<Case> cases{{"serving", "set_reply=errno=0\n"}, {"busy", "busy_ms=-1\n"}};
#ifdef _WIN32
    cases.push_back({"holding the log only", "no_pipe=1\n"});
#endif
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeDaemonDir d;
        d.install(c.script);
        auto other = d.start();
        Reaper reaper{other};
        const std::string log = read_file(d.log_path());
        EXPECT_NE(log.find("fake daemon for"), std::string::npos) << log;
        auto r = bring_up_tunnel(d.launch(simple_config()));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), tunnel::TUNNEL_IN_USE);
        EXPECT_EQ(d.requests(), "");
        EXPECT_EQ(read_file(d.log_path()), log);
        EXPECT_EQ(other.poll(), tunnel::os::ProcessState::Running);
    }
}

// Another copy's bring-up, which holds the program folder's lock from its check for a daemon to
// its tunnel's teardown, is left alone: no daemon starts and the log and the route note stay as
// they are. Once the lock is free the bring-up goes ahead.
TEST(BringUp, TheLockOfAnotherCopyIsLeftAlone) {
    FakeDaemonDir d;
    d.install("set_reply=errno=0\n");
    write_file(d.log_path(), "another copy's log");
    const fs::path note = d.exe_dir() / tunnel::ROUTE_NOTE_NAME;
    write_file(note, "another copy's note");
    {
        const auto other = platform::lock_file(d.exe_dir() / tunnel::TUNNEL_LOCK_NAME);
        ASSERT_TRUE(other);
        auto r = bring_up_tunnel(d.launch(simple_config()));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), tunnel::TUNNEL_IN_USE);
        EXPECT_EQ(read_file(d.log_path()), "another copy's log");
        EXPECT_EQ(read_file(note), "another copy's note");
        EXPECT_EQ(d.requests(), "");
        EXPECT_TRUE(no_daemon_children());
    }
    auto r = bring_up_tunnel(d.launch(simple_config()));
    ASSERT_FALSE(r);
    EXPECT_NE(r.error(), tunnel::TUNNEL_IN_USE);
    EXPECT_EQ(d.requests().rfind("set=1\n", 0), 0u);
}

// The daemon lives on when the thread that started it ends, as the bring-up's thread does.
TEST(DaemonProcess, OutlivesTheThreadThatStartedIt) {
    FakeDaemonDir d;
    d.install();
    std::optional<tunnel::os::Process> p;
    std::thread([&] { p.emplace(d.start()); }).join();
    ASSERT_TRUE(p);
    Reaper reaper{*p};
    // A daemon tied to that thread would have been killed the moment it ended.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(p->poll(), tunnel::os::ProcessState::Running);
    EXPECT_TRUE(tunnel::uapi_exchange(tunnel::UAPI_GET));
}

// The program that started a daemon (from a thread that has ended since) is killed, as by
// SIGKILL, a crash or the task manager: the system ends the daemon with it. On Windows the
// daemon is in a job, which this test's own process is not.
TEST(DaemonProcess, EndsWithTheProgramThatStartedIt) {
    FakeDaemonDir d;
    const fs::path pid_file = d.root() / "daemon.pid";
    d.install("pid_file=" + pid_file.string() + "\n");
    ChildProgram child({built(TUNNEL_CHILD_PATH).string(), "start", (d.exe_dir() / tunnel::os::daemon_file_name()).string(),
                        d.log_path().string()});
    ASSERT_EQ(child.line(), "started");
    ASSERT_TRUE(eventually([&] { return !read_file(pid_file).empty(); }, std::chrono::seconds(10)));
    const unsigned long pid = std::stoul(read_file(pid_file));
#ifdef _WIN32
    HANDLE daemon = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_INFORMATION | PROCESS_TERMINATE, FALSE,
                                static_cast<DWORD>(pid));
    ASSERT_TRUE(daemon);
    BOOL in_job = FALSE, self_in_job = TRUE;
    EXPECT_TRUE(IsProcessInJob(daemon, nullptr, &in_job));
    EXPECT_TRUE(in_job);
    EXPECT_TRUE(IsProcessInJob(GetCurrentProcess(), nullptr, &self_in_job));
    EXPECT_FALSE(self_in_job);
    EXPECT_EQ(WaitForSingleObject(daemon, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    child.kill();
    const bool ended = WaitForSingleObject(daemon, 5000) == WAIT_OBJECT_0;
    if (!ended) TerminateProcess(daemon, 1);
    CloseHandle(daemon);
    EXPECT_TRUE(ended);
#else
    EXPECT_TRUE(runs(pid));
    child.kill();
    const bool ended = eventually([&] { return !runs(pid); }, std::chrono::seconds(5));
    if (!ended) ::kill(static_cast<pid_t>(pid), SIGKILL);
    EXPECT_TRUE(ended);
#endif
}

#ifndef _WIN32
// The descriptors that the process `pid` holds open, by number.
std::vector<int> descriptors_of(pid_t pid) {
    std::vector<int> out;
    std::error_code ec;
    for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end; it.increment(ec))
        out.push_back(std::stoi(it->path().filename().string()));
    std::sort(out.begin(), out.end());
    return out;
}

// A daemon gets its three standard descriptors and nothing else of the program, though the
// program holds a file and a socket without close-on-exec: started as the bring-up starts it,
// and by a child that marks the descriptors as it would on a kernel without close_range.
TEST(DaemonProcess, HoldsOnlyItsStandardDescriptors) {
    TempDir dir;
    const platform::Fd file(::open((dir.path() / "held").c_str(), O_RDWR | O_CREAT, 0600));
    const platform::Fd socket(::socket(AF_INET, SOCK_STREAM, 0));
    ASSERT_GT(file.fd, 2);
    ASSERT_GT(socket.fd, 2);
    ASSERT_EQ(::fcntl(file.fd, F_GETFD), 0);
    ASSERT_EQ(::fcntl(socket.fd, F_GETFD), 0);
    for (const bool listing : {false, true}) {
        SCOPED_TRACE(listing ? "the listing" : "start_daemon");
        FakeDaemonDir d;
        const fs::path pid_file = d.root() / "daemon.pid";
        d.install("no_pipe=1\npid_file=" + pid_file.string() + "\n");
        const fs::path program = d.exe_dir() / tunnel::os::daemon_file_name();
        std::optional<tunnel::os::Process> started;
        pid_t forked = -1;
        if (listing) {
            forked = ::fork();
            if (forked == 0) {
                const int null = ::open("/dev/null", O_RDWR);
                if (null < 0 || ::dup2(null, 0) < 0 || ::dup2(null, 1) < 0 || ::dup2(null, 2) < 0) ::_exit(125);
                if (!platform::mark_listed_descriptors_cloexec(3)) ::_exit(126);
                ::execl(program.c_str(), program.c_str(), "velmorant", static_cast<char*>(nullptr));
                ::_exit(127);
            }
            ASSERT_GT(forked, 0);
        } else {
            auto log = tunnel::os::create_log(d.log_path());
            auto log2 = tunnel::os::duplicate(*log);
            auto p = tunnel::os::start_daemon(program, "velmorant", *log, *log2);
            ASSERT_TRUE(p) << p.error().text;
            started.emplace(std::move(*p));
        }
        if (eventually([&] { return !read_file(pid_file).empty(); }, std::chrono::seconds(10))) {
            EXPECT_EQ(descriptors_of(static_cast<pid_t>(std::stol(read_file(pid_file)))), (std::vector<int>{0, 1, 2}));
        } else {
            ADD_FAILURE() << "the daemon did not start";
        }
        if (started) {
            started->terminate(1);
            EXPECT_TRUE(started->wait(std::chrono::seconds(5)));
        } else {
            ::kill(forked, SIGKILL);
            while (::waitpid(forked, nullptr, 0) < 0 && errno == EINTR) {
            }
        }
    }
}
#endif

TEST(DaemonProcess, LetGoBeforeItHasEndedIsStillReaped) {
    FakeDaemonDir d;
    d.install("no_pipe=1\n");
    {
        auto p = d.start();
        p.terminate(1);
    }
    EXPECT_TRUE(no_daemon_children());
}

// A program run (netsh's) that never ends is ended at its time limit, or at once on a stop.
TEST(ProgramRun, StillRunningAtTheLimitOrTheStopIsEnded) {
#ifdef _WIN32
    const std::uint32_t timed_out = ERROR_TIMEOUT;
#else
    const std::uint32_t timed_out = ETIMEDOUT;
#endif
    struct Case {
        std::chrono::milliseconds limit;
        bool stopped;
        std::uint32_t code;
    };
    for (const Case& c : {Case{std::chrono::milliseconds(300), false, timed_out},
                          Case{std::chrono::seconds(60), true, tunnel::os::cancelled_error().code}}) {
        FakeDaemonDir d;
        d.install("no_pipe=1\n");
        std::stop_source stop;
        auto r = std::async(std::launch::async, [&] {
            return tunnel::os::run_program(d.exe_dir() / tunnel::os::daemon_file_name(), {"velmorant"}, c.limit,
                                           stop.get_token());
        });
        if (c.stopped) {
            // Once it runs: under wine a program ended in its first moments can keep its pipes open.
            std::this_thread::sleep_for(std::chrono::seconds(1));
            stop.request_stop();
        }
        ASSERT_EQ(r.wait_for(std::chrono::seconds(10)), std::future_status::ready) << c.stopped;
        const auto run = r.get();
        ASSERT_FALSE(run);
        EXPECT_EQ(run.error().code, c.code) << c.stopped;
        EXPECT_TRUE(no_daemon_children()) << c.stopped;
    }
}

#ifndef _WIN32
// A program that closes its output and goes on is held to the same limit and stop.
TEST(ProgramRun, OneThatClosesItsOutputIsStillEnded) {
    for (const bool stopped : {false, true}) {
        std::stop_source stop;
        auto r = std::async(std::launch::async, [&] {
            return tunnel::os::run_program("/bin/sh", {"-c", "exec >&- 2>&-; exec sleep 60"},
                                           stopped ? std::chrono::milliseconds(60000) : std::chrono::milliseconds(300),
                                           stop.get_token());
        });
        if (stopped) {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            stop.request_stop();
        }
        ASSERT_EQ(r.wait_for(std::chrono::seconds(10)), std::future_status::ready) << stopped;
        const auto run = r.get();
        ASSERT_FALSE(run);
        EXPECT_EQ(run.error().code, stopped ? static_cast<std::uint32_t>(ECANCELED) : static_cast<std::uint32_t>(ETIMEDOUT));
    }
}

// A program run gets its three standard descriptors and nothing else of the program, as the
// daemon does: a file and a socket held without close-on-exec stay behind.
TEST(ProgramRun, HoldsOnlyItsStandardDescriptors) {
    TempDir dir;
    const platform::Fd file(::open((dir.path() / "held").c_str(), O_RDWR | O_CREAT, 0600));
    const platform::Fd socket(::socket(AF_INET, SOCK_STREAM, 0));
    ASSERT_GT(file.fd, 2);
    ASSERT_GT(socket.fd, 2);
    const std::string check = "for fd in " + std::to_string(file.fd) + " " + std::to_string(socket.fd) +
                              "; do [ -e /proc/self/fd/$fd ] && echo \"holds $fd\"; done; exit 0";
    const auto run = tunnel::os::run_program("/bin/sh", {"-c", check}, std::chrono::seconds(10), {});
    ASSERT_TRUE(run) << run.error().text;
    EXPECT_EQ(run->out, "");
}
#endif

TEST(UapiExchange, GetRepliesFromTheDaemon) {
    FakeDaemonDir d;
    d.install("get_reply=rx_bytes=12|tx_bytes=+7|last_handshake_time_sec=1700000000|errno=0\n");
    auto p = d.start();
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
    auto p = d.start();
    Reaper reaper{p};
    auto r = tunnel::uapi_exchange(tunnel::UAPI_GET);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, (tunnel::UapiReply{{"rx_bytes", "1"}, {"tx_bytes", "2"}}));
}

TEST(UapiExchange, DaemonThatNeverAnswersFailsWithinTheTimeLimit) {
    FakeDaemonDir d;
    d.install("no_reply=get\n");
    auto p = d.start();
    Reaper reaper{p};
    auto r = std::async(std::launch::async, [] { return tunnel::uapi_exchange(tunnel::UAPI_GET); });
    ASSERT_EQ(r.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    const auto reply = r.get();
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), "uapi read: " + timeout_text());
    EXPECT_EQ(d.requests(), "get=1\n\n");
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

// The daemon's log lies in the user's folder and is opened by the elevated program: whatever
// is planted at its name stays untouched.
TEST(DaemonLog, LinksAtItsNameAreRefused) {
    struct Case {
        std::string name;
        std::function<void(const fs::path& target, const fs::path& log)> plant;
    };
    const std::vector<Case> cases{
        {"symbolic link",
         [](const fs::path& t, const fs::path& l) {
#ifdef _WIN32
             // The standard library of this toolchain makes none; wine makes one that is no
             // link at all.
             const DWORD made = CreateSymbolicLinkW(l.wstring().c_str(), t.wstring().c_str(), 0)
                                    ? GetFileAttributesW(l.wstring().c_str())
                                    : INVALID_FILE_ATTRIBUTES;
             if (made == INVALID_FILE_ATTRIBUTES || !(made & FILE_ATTRIBUTE_REPARSE_POINT))
                 throw fs::filesystem_error("no symbolic link", t, l, std::make_error_code(std::errc::not_supported));
#else
             fs::create_symlink(t, l);
#endif
         }},
        {"hard link", [](const fs::path& t, const fs::path& l) { fs::create_hard_link(t, l); }},
    };
    for (const Case& c : cases) {
        TempDir dir;
        const fs::path target = dir.path() / "other file", log = dir.path() / "awg.log";
        write_file(target, "another file's content");
        try {
            c.plant(target, log);
        } catch (const fs::filesystem_error& e) {
            std::cerr << "not checked: a " << c.name << " cannot be made here (" << e.what() << ")\n";
            continue;
        }
        EXPECT_FALSE(tunnel::os::create_log(log)) << c.name;
        EXPECT_EQ(read_file(target), "another file's content") << c.name;
    }
}

TEST(DaemonLog, CreatedForTheElevatedSideAndEmptiedWhenPlain) {
    TempDir dir;
    const fs::path log = dir.path() / "awg.log";
#ifdef _WIN32
    // A log of an earlier version, or one the user put there: the user may change it.
    const std::string user = testing::current_user_sid();
    const std::wstring open_to_user = L"D:P(A;;FA;;;" + std::wstring(user.begin(), user.end()) + L")";
    PSECURITY_DESCRIPTOR old_sd = nullptr;
    ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(open_to_user.c_str(), SDDL_REVISION_1, &old_sd,
                                                                     nullptr));
    SECURITY_ATTRIBUTES old_sa{sizeof old_sa, old_sd, FALSE};
    const fs::path earlier = dir.path() / "earlier.log";
    HANDLE h = CreateFileW(earlier.c_str(), GENERIC_WRITE, 0, &old_sa, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    LocalFree(old_sd);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    CloseHandle(h);
    // Only the system and the Administrators may change the log, new or not; the user may read it.
    const bool kept = testing::keeps_access_lists(dir.path());
    if (kept) {
        ASSERT_NE(testing::allowed(earlier), testing::elevated_only_entries());
    } else {
        std::cerr << "not checked: this system does not keep the access lists of files\n";
    }
    for (const fs::path& p : {log, earlier}) {
        ASSERT_TRUE(tunnel::os::create_log(p)) << p;
        if (kept) {
            EXPECT_EQ(testing::allowed(p), testing::elevated_only_entries()) << p;
        }
    }
    {
        // Nobody else may open it for writing while the daemon writes to it.
        const auto held = tunnel::os::create_log(log);
        ASSERT_TRUE(held);
        h = CreateFileW(log.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                        OPEN_EXISTING, 0, nullptr);
        EXPECT_EQ(h, INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
        if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    }
#else
    ASSERT_TRUE(tunnel::os::create_log(log));
    EXPECT_EQ(fs::status(log).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
#endif
    write_file(log, "previous connect");
    ASSERT_TRUE(tunnel::os::create_log(log));
    EXPECT_EQ(read_file(log), "");
}

#ifdef _WIN32
// A link put in place of the data folder would send the elevated create anywhere.
TEST(DaemonLog, DataFolderThatIsALinkIsRefused) {
    TempDir dir;
    const fs::path target = dir.path() / "elsewhere", folder = dir.path() / "data";
    fs::create_directory(target);
    if (!CreateSymbolicLinkW(folder.c_str(), target.c_str(), SYMBOLIC_LINK_FLAG_DIRECTORY) ||
        !(GetFileAttributesW(folder.c_str()) & FILE_ATTRIBUTE_REPARSE_POINT)) {
        std::cerr << "not checked: a linked folder cannot be made here\n";
        return;
    }
    EXPECT_FALSE(tunnel::os::create_log(folder / "awg.log"));
    EXPECT_FALSE(fs::exists(target / "awg.log"));
    RemoveDirectoryW(folder.c_str());
}
#endif

// With no data folder the log's path is empty: nothing is created, in the working folder or
// anywhere else.
TEST(DaemonLog, NoPathNoLog) {
    EXPECT_FALSE(tunnel::os::create_log(fs::path()));
}

#ifndef _WIN32
TEST(DaemonLog, FifoAtItsNameFailsAtOnce) {
    TempDir dir;
    const fs::path log = dir.path() / "awg.log";
    ASSERT_EQ(::mkfifo(log.c_str(), 0600), 0);
    auto r = std::async(std::launch::async, [&] { return tunnel::os::create_log(log).has_value(); });
    ASSERT_EQ(r.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_FALSE(r.get());
}
#endif

#ifdef _WIN32
// A daemon gets its three standard handles and no other inheritable handle of the program: the
// write end of an unrelated inheritable pipe is closed once the program closes its own.
TEST(DaemonProcess, InheritsOnlyItsStandardHandles) {
    FakeDaemonDir d;
    d.install("no_pipe=1\n");
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    HANDLE r = nullptr, w = nullptr;
    ASSERT_TRUE(CreatePipe(&r, &w, &sa, 0));
    auto p = d.start();
    Reaper reaper{p};
    CloseHandle(w);
    DWORD avail = 0;
    EXPECT_FALSE(PeekNamedPipe(r, nullptr, 0, nullptr, &avail, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BROKEN_PIPE));
    CloseHandle(r);
}
#endif

}  // namespace
}  // namespace velmorant::testing
