#pragma once
// A program folder with the fake daemon in it, its script, and the control endpoint pointed at
// a place of this test's own.

#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>

#include "support/support.hpp"
#include "tunnel/config.hpp"
#include "tunnel/tunnel_handle.hpp"
#include "tunnel/tunnel_os.hpp"
#include "tunnel/uapi.hpp"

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

inline std::string simple_config(const std::string& endpoint = "192.0.2.1:51820", const std::string& extra_peer = "") {
    return "[Interface]\nPrivateKey = " + KEY_A + "\nAddress = 10.66.0.2/24\n[Peer]\nPublicKey = " + KEY_B +
           "\nEndpoint = " + endpoint + "\n" + extra_peer;
}

}  // namespace velmorant::testing
