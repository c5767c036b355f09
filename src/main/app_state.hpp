#pragma once
// The one shared state record of a run.

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include <nlohmann/json.hpp>

#include "api/api.hpp"
#include "main/cfg.hpp"
#include "runtime/runtime.hpp"
#include "tunnel/tunnel_handle.hpp"

namespace velmorant::core {

using nlohmann::json;
namespace fs = std::filesystem;

// A value behind a mutex of its own. Every access locks, copies or changes, and unlocks.
template <class T>
class Guarded {
public:
    Guarded() = default;
    explicit Guarded(T v) : v_(std::move(v)) {}

    T get() const {
        std::lock_guard lock(m_);
        return v_;
    }
    void set(T v) {
        std::lock_guard lock(m_);
        v_ = std::move(v);
    }
    // Runs `f` on the value with the lock held; `f` must not wait for anything.
    template <class F>
    decltype(auto) with(F&& f) {
        std::lock_guard lock(m_);
        return f(v_);
    }

private:
    mutable std::mutex m_;
    T v_{};
};

struct VpnState {
    std::optional<tunnel::TunnelHandle> tunnel;
    std::optional<std::string> err;
    std::string st = "off";  // "off", "connecting" or "on"
    std::uint64_t since = 0;
    std::uint64_t rx = 0;
    std::uint64_t tx = 0;
    std::uint64_t hs = 0;
    // The counter exchange of a snapshot under way with the daemon, if any; ending the tunnel
    // stops it, and only the snapshot that started it clears it.
    std::optional<std::stop_source> poll;

    // Takes the tunnel out (to be dropped, which tears it down) and cuts a counter exchange
    // under way short.
    std::optional<tunnel::TunnelHandle> take_tunnel() {
        if (poll) poll->request_stop();
        poll.reset();
        std::optional<tunnel::TunnelHandle> t = std::move(tunnel);
        tunnel.reset();
        return t;
    }
};

// A Telegram sign-in in progress. Dropping the record leaves its poll task running.
struct PendingLogin {
    std::string url;
    runtime::Clock::time_point deadline;
    runtime::Task<std::monostate> task;
};

// The operating-system facilities that the core calls; tests put recording fakes here.
struct System {
    std::function<bool(const std::string&)> open_link;
    std::function<std::optional<std::string>()> host_name;
    const runtime::Clock* clock = nullptr;

    // The real facilities of this computer.
    static System native();
};

// Connects under way, and whether the program is closing: then no connect begins, the connects
// under way are stopped through `exit`, and a tunnel that one of them brings up anyway is torn
// down instead of stored.
struct ConnectGate {
    std::mutex m;
    std::condition_variable cv;
    int running = 0;
    bool closing = false;
    std::stop_source exit;
};

struct AppState {
    AppState(fs::path data_dir, fs::path exe_dir, fs::path res_dir, api::ApiClient api, Cfg cfg, System sys,
             runtime::Runtime& runtime)
        : data_dir(std::move(data_dir)),
          exe_dir(std::move(exe_dir)),
          res_dir(std::move(res_dir)),
          api(std::move(api)),
          sys(std::move(sys)),
          runtime(runtime),
          cfg(std::move(cfg)) {}

    // Fixed for the run; read without a lock.
    const fs::path data_dir;
    const fs::path exe_dir;
    const fs::path res_dir;
    const api::ApiClient api;
    const System sys;
    runtime::Runtime& runtime;

    // Each behind its own mutex; never two held at once, never one held across a wait.
    Guarded<Cfg> cfg;
    Guarded<std::optional<PendingLogin>> login;
    Guarded<json> me;
    Guarded<json> device;
    Guarded<VpnState> vpn;
    Guarded<std::optional<runtime::Clock::time_point>> last_refresh;
    Guarded<bool> offline{false};
    Guarded<bool> pay{false};

    // Connects under way; only the connect flow and the exit touch it.
    ConnectGate connects;

    // Serialises whole writes of state.json; not one of the state's parts.
    std::mutex save_m;
};

}  // namespace velmorant::core
