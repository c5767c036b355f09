#include "tunnel/tunnel_handle.hpp"

#include <optional>
#include <system_error>

#include "platform/file_lock.hpp"
#include "platform/platform.hpp"
#include "runtime/runtime.hpp"
#include "tunnel/daemon_start.hpp"
#include "tunnel/netsh.hpp"
#include "tunnel/route_note.hpp"
#include "tunnel/routes.hpp"
#include "tunnel/tunnel_os.hpp"
#include "tunnel/uapi.hpp"

namespace velmorant::tunnel {

namespace fs = std::filesystem;

struct TunnelHandle::Parts {
    os::Process daemon;
    std::optional<os::RouteRow> server_route;
    std::optional<os::ControlFile> control;  // the daemon's socket, which a killed daemon leaves behind
    std::optional<RouteNote> route_note;     // written when the host route was added
    std::optional<platform::FileLock> lock;  // the program folder's, held for the tunnel's life
};

TunnelHandle::TunnelHandle(std::unique_ptr<Parts> parts) : parts_(std::move(parts)) {}
TunnelHandle::TunnelHandle(TunnelHandle&&) noexcept = default;

TunnelHandle& TunnelHandle::operator=(TunnelHandle&& other) noexcept {
    if (this != &other) {
        if (parts_) stop_tunnel(*this);
        parts_ = std::move(other.parts_);
    }
    return *this;
}

TunnelHandle::~TunnelHandle() {
    if (parts_) stop_tunnel(*this);
}

bool TunnelHandle::exited() const {
    if (!parts_) return true;
    return parts_->daemon.poll() != os::ProcessState::Running;
}

bool TunnelHandle::has_server_route() const { return parts_ && parts_->server_route.has_value(); }

void stop_tunnel(TunnelHandle& handle) {
    if (!handle.parts_) return;
    TunnelHandle::Parts& p = *handle.parts_;
    p.daemon.terminate(1);
    // Bounded: a daemon that ignores termination must not hold the calling thread (the main
    // thread for a disconnect) for ever. The host route goes either way, so the system's own
    // path to the server is restored.
    p.daemon.wait(STOP_WAIT_LIMIT);
    if (p.control) os::remove_control_file(*p.control);
    p.control.reset();
    std::optional<os::RouteRow> route = std::move(p.server_route);
    p.server_route.reset();
    if (route) os::delete_route(*route);
    // The note goes with the route, unless another run has noted its own route since.
    std::optional<RouteNote> note = std::move(p.route_note);
    p.route_note.reset();
    if (note) remove_route_note(*note);
    // Only now may another copy's bring-up go ahead: nothing of this tunnel is left.
    p.lock.reset();
}

std::string exit_status_text(std::uint32_t code) {
    if ((code & 0x80000000u) == 0) return "exit code: " + std::to_string(code);
    static const char* hex = "0123456789abcdef";
    std::string digits;
    for (std::uint32_t v = code; v != 0; v >>= 4) digits.insert(digits.begin(), hex[v & 0xF]);
    return "exit code: 0x" + digits;
}

namespace {

bool entry_exists(const fs::path& p) {
    std::error_code ec;
    return fs::exists(p, ec);
}

void ready_driver_library(const TunnelLaunch& l) {
    const fs::path target = l.exe_dir / "wintun.dll";
    if (entry_exists(target)) return;
    for (const fs::path& from : {l.res_dir / "res" / "wintun.dll", l.res_dir / "wintun.dll"}) {
        if (entry_exists(from)) {
            os::copy_file(from, target);
            return;
        }
    }
}

tl::unexpected<std::string> aborted() { return tl::unexpected(std::string(BRING_UP_ABORTED)); }

tl::unexpected<std::string> in_use() { return tl::unexpected(std::string(TUNNEL_IN_USE)); }

// Waits for the daemon's control endpoint; the failure texts are the bring-up's.
tl::expected<void, std::string> wait_for_uapi_pipe(os::Process& daemon, std::stop_token stop) {
    const auto t0 = std::chrono::steady_clock::now();
    for (;;) {
        if (stop.stop_requested()) {
            // Waited for: the program may be about to end, and no daemon of its own may outlive it.
            daemon.terminate(1);
            daemon.wait(STOP_WAIT_LIMIT);
            return aborted();
        }
        auto pipe = open_uapi_pipe();
        if (pipe || os::is_busy(pipe.error())) return {};
        std::uint32_t code = 0;
        if (daemon.poll(&code) == os::ProcessState::Ended)
            return tl::unexpected("туннель сразу завершился (" + exit_status_text(code) + "), смотрите awg.log");
        if (std::chrono::steady_clock::now() - t0 > BRING_UP_TIMEOUT) {
            // Waited for as the teardown waits: the end is asynchronous on Windows, and a connect
            // right after must not meet this daemon's endpoint or adapter.
            daemon.terminate(1);
            daemon.wait(STOP_WAIT_LIMIT);
            return tl::unexpected(std::string("туннель не поднялся за 15 секунд"));
        }
        runtime::Clock::steady().sleep_for(PIPE_POLL_INTERVAL, stop);
    }
}

// Steps after the daemon is ready; a failure leaves the handle to its holder's teardown. A
// stop ends the exchange and the netsh runs under way, and every step fails with BRING_UP_ABORTED
// once it was requested.
tl::expected<void, std::string> configure(TunnelHandle::Parts& parts, const TunnelLaunch& l) {
    const TunnelConfig& c = l.config;
    if (l.stop.stop_requested()) return aborted();
    auto reply = uapi_exchange(build_uapi_set(c), l.stop);
    if (l.stop.stop_requested()) return aborted();
    if (!reply) return tl::unexpected(reply.error());
    if (auto ok = check_set_reply(*reply); !ok) return ok;

    auto settings = apply_interface_settings(os::netsh_path(l.exe_dir), c, l.stop);
    if (l.stop.stop_requested()) return aborted();
    if (!settings) return settings;

    // The endpoint is always IPv4 here; the host route is stored at once so that every later
    // failure deletes it again.
    auto best = os::best_route(c.endpoint.ip);
    if (!best) return tl::unexpected(std::string("нет маршрута до сервера"));
    auto host = add_route(best->ifc, c.endpoint.ip, 32, best->next_hop);
    if (!host) return tl::unexpected(host.error());
    parts.server_route.emplace(std::move(*host));
    parts.route_note = note_route(*parts.server_route, l.exe_dir);

    const auto adapter = os::interface_by_name(TUNNEL_NAME);
    if (!adapter) return tl::unexpected(std::string("адаптер не найден"));

    for (const Ipv4Net& n : split_default_routes(c.allowed_ips)) {
        auto r = add_route(*adapter, n.ip, n.prefix, Ipv4{});
        if (!r) return tl::unexpected(r.error());
    }
    for (const Ipv6Net& n : ipv6_default_routes(c.ipv6_default)) (void)add_route(*adapter, n.ip, n.prefix, Ipv6{});
    return {};
}

}  // namespace

tl::expected<TunnelHandle, std::string> bring_up_tunnel(TunnelLaunch launch) {
    ready_driver_library(launch);
    os::enable_privileges();

    const fs::path program = launch.exe_dir / os::daemon_file_name();
    if (!entry_exists(program)) return tl::unexpected("нет " + os::daemon_file_name() + " рядом с приложением");

    // One bring-up at a time, across copies of the program: two starting at the same instant
    // would both find no daemon below, and the second would empty the first's log and take its
    // note for a killed run's.
    auto lock = platform::lock_file(launch.exe_dir / TUNNEL_LOCK_NAME);
    if (!lock) {
        if (lock.error().held) return in_use();
        return tl::unexpected("блокировка туннеля: " + platform::os_error_text(lock.error().code));
    }
    // A daemon that already serves the tunnel runs for another copy of the program: it, its log
    // and its host route are left as they are.
    if (auto other = open_uapi_pipe(); other || os::is_busy(other.error())) return in_use();
    auto log = os::create_log(launch.log_path);
    if (!log) return os::is_in_use(log.error()) ? in_use() : tl::unexpected("лог: " + log.error().text);
    // No daemon serves the tunnel now, so a route still noted was left by a run that could not
    // delete it: a daemon's end takes the adapter and its routes along, not the host route.
    delete_noted_route(launch.exe_dir);
    auto log2 = os::duplicate(*log);
    if (!log2) return tl::unexpected(log2.error().text);
    auto daemon = os::start_daemon(program, std::string(TUNNEL_NAME), *log, *log2);
    if (!daemon) return tl::unexpected("не запустился туннель: " + daemon.error().text);
    // The daemon holds its own handles to the log; ours are not needed any more.
    log2 = tl::unexpected(os::OsError{});
    log = tl::unexpected(os::OsError{});

    if (auto ready = wait_for_uapi_pipe(*daemon, launch.stop); !ready) return tl::unexpected(ready.error());

    TunnelHandle handle(std::make_unique<TunnelHandle::Parts>(TunnelHandle::Parts{
        std::move(*daemon), std::nullopt, os::note_control_file(TUNNEL_NAME), std::nullopt, std::move(*lock)}));
    if (auto ok = configure(*handle.parts_, launch); !ok) return tl::unexpected(ok.error());
    return handle;
}

}  // namespace velmorant::tunnel
