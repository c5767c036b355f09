#pragma once
// A program folder with the fake daemon in it, its script, and the control endpoint pointed at
// a place of this test's own.

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/support.hpp"
#include "tunnel/config.hpp"
#include "tunnel/daemon_start.hpp"
#include "tunnel/tunnel_handle.hpp"
#include "tunnel/tunnel_os.hpp"
#include "tunnel/uapi.hpp"
#include "util/command_line.hpp"

namespace velmorant::testing {

inline fs::path built(const std::string& path) {
#ifdef _WIN32
    return fs::path("Z:" + path);
#else
    return fs::path(path);
#endif
}

inline void write_file(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

// Two keys the parser takes; the fake daemon does not look at them.
inline const std::string KEY_A = "AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE=";
inline const std::string KEY_B = "AgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgI=";

class FakeDaemonDir {
public:
    FakeDaemonDir() {
        exe_dir_ = dir_.path() / "app";
        fs::create_directories(exe_dir_);
        std::random_device rd;
#ifdef _WIN32
        prefix_ = "\\\\.\\pipe\\velmorant-test-" + std::to_string(rd()) + "\\";
        endpoint_ = prefix_ + "velmorant";
        tunnel::os::set_control_location(prefix_);
#else
        tunnel::os::set_control_location(dir_.path().string());
        endpoint_ = (dir_.path() / "velmorant.sock").string();
#endif
    }
    ~FakeDaemonDir() {
#ifndef _WIN32
        tunnel::os::set_control_location("/var/run/amneziawg");
#endif
    }

    // Puts the fake daemon in place with the script lines `script`.
    void install(const std::string& script = "") {
        std::error_code ec;
        fs::copy_file(built(FAKE_DAEMON_PATH), exe_dir_ / tunnel::os::daemon_file_name(),
                      fs::copy_options::overwrite_existing, ec);
        write_file(exe_dir_ / "fake_daemon.conf", "endpoint=" + endpoint_ + "\n" + script);
    }

    // Starts the installed daemon directly, as the bring-up would, and waits (at most 2 s) for
    // its endpoint.
    tunnel::os::Process start() const {
        auto log = tunnel::os::create_log(log_path());
        auto log2 = tunnel::os::duplicate(*log);
        auto p = tunnel::os::start_daemon(exe_dir_ / tunnel::os::daemon_file_name(), "velmorant", *log, *log2);
        if (!p) throw std::runtime_error(p.error().text);
        for (int i = 0; i < 200 && !tunnel::open_uapi_pipe(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return std::move(*p);
    }

    tunnel::TunnelLaunch launch(const std::string& config_text) const {
        auto c = tunnel::parse_tunnel_config(config_text);
        if (!c) throw std::runtime_error(c.error());
        return tunnel::TunnelLaunch{std::move(*c), exe_dir_, dir_.path() / "resources", dir_.path() / "awg.log"};
    }

    std::string requests() const { return read_file(exe_dir_ / "requests.log"); }
    const fs::path& exe_dir() const { return exe_dir_; }
    const fs::path& root() const { return dir_.path(); }
    fs::path log_path() const { return dir_.path() / "awg.log"; }

private:
    TempDir dir_;
    fs::path exe_dir_;
    std::string prefix_;
    std::string endpoint_;
};

// Ends a started daemon at the end of a test, whatever the test met.
struct Reaper {
    tunnel::os::Process& p;
    ~Reaper() {
        p.terminate(1);
        p.wait(std::chrono::seconds(5));
    }
};

// A program the test starts with its standard output in a pipe, and kills: at once when asked,
// and at the end of the test whatever it met.
class ChildProgram {
public:
    explicit ChildProgram(const std::vector<std::string>& args) {
#ifdef _WIN32
        SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
        HANDLE w = nullptr;
        if (!CreatePipe(&out_, &w, &sa, 0)) return;
        SetHandleInformation(out_, HANDLE_FLAG_INHERIT, 0);
        STARTUPINFOW si{};
        si.cb = sizeof si;
        si.dwFlags = STARTF_USESTDHANDLES;
        si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
        si.hStdOutput = w;
        si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
        std::wstring cmd = fs::path(util::windows_command_line(args)).wstring();
        PROCESS_INFORMATION pi{};
        if (CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi)) {
            process_ = pi.hProcess;
            CloseHandle(pi.hThread);
        }
        CloseHandle(w);
#else
        int p[2];
        if (::pipe2(p, O_CLOEXEC) != 0) return;
        out_ = p[0];
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, p[1], 1);
        std::vector<std::string> copy = args;
        std::vector<char*> argv;
        for (std::string& a : copy) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
        ::close(p[1]);
#endif
    }
    ChildProgram(const ChildProgram&) = delete;
    ChildProgram& operator=(const ChildProgram&) = delete;
    ~ChildProgram() {
        kill();
#ifdef _WIN32
        if (out_) CloseHandle(out_);
#else
        if (out_ >= 0) ::close(out_);
#endif
    }

    // The next line it writes, without its line end; empty when none comes within `limit`.
    std::string line(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
        const auto end = std::chrono::steady_clock::now() + limit;
        for (;;) {
            if (const auto nl = buffer_.find('\n'); nl != std::string::npos) {
                std::string l = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                if (!l.empty() && l.back() == '\r') l.pop_back();  // a text stream on Windows
                return l;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0) return "";
            char buf[256];
#ifdef _WIN32
            DWORD avail = 0, n = 0;
            if (!PeekNamedPipe(out_, nullptr, 0, nullptr, &avail, nullptr)) return "";
            if (avail == 0) {
                Sleep(10);
                continue;
            }
            if (!ReadFile(out_, buf, sizeof buf, &n, nullptr) || n == 0) return "";
#else
            pollfd pf{out_, POLLIN, 0};
            if (::poll(&pf, 1, static_cast<int>(left.count())) <= 0) continue;
            const ssize_t n = ::read(out_, buf, sizeof buf);
            if (n <= 0) return "";
#endif
            buffer_.append(buf, static_cast<std::size_t>(n));
        }
    }

    // Kills it, as the task manager or SIGKILL would, and waits for its end.
    void kill() {
#ifdef _WIN32
        if (!process_) return;
        TerminateProcess(process_, 137);
        WaitForSingleObject(process_, 10000);
        CloseHandle(process_);
        process_ = nullptr;
#else
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
#endif
    }

#ifndef _WIN32
    pid_t pid() const { return pid_; }
#endif

private:
    std::string buffer_;
#ifdef _WIN32
    HANDLE process_ = nullptr;
    HANDLE out_ = nullptr;
#else
    pid_t pid_ = -1;
    int out_ = -1;
#endif
};

inline std::string simple_config(const std::string& endpoint = "192.0.2.1:51820", const std::string& extra_peer = "") {
    return "[Interface]\nPrivateKey = " + KEY_A + "\nAddress = 10.66.0.2/24\n[Peer]\nPublicKey = " + KEY_B +
           "\nEndpoint = " + endpoint + "\n" + extra_peer;
}

}  // namespace velmorant::testing
