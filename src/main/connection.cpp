#include "main/connection.hpp"

#include "main/account.hpp"
#include "main/cfg.hpp"
#include "main/handlers.hpp"
#include "main/snapshot.hpp"
#include "tunnel/uapi.hpp"
#include "util/json_read.hpp"

namespace velmorant::core {

void disconnect(AppState& app) {
    std::optional<tunnel::TunnelHandle> taken = app.vpn.with([](VpnState& v) {
        v.st = "off";
        v.err.reset();
        return v.take_tunnel();
    });
    taken.reset();  // the teardown, outside the lock
}

ConnectSteps real_connect_steps(const AppState& app) {
    const api::ApiClient client = app.api;
    return ConnectSteps{
        [client](const std::string& token, std::int64_t dev, const std::string& mode, std::stop_token stop) {
            return api::fetch_conf(client, token, dev, mode, stop);
        },
        tunnel::system_resolver(),
        [](tunnel::TunnelLaunch launch) { return tunnel::bring_up_tunnel(std::move(launch)); },
    };
}

namespace {

// The device id from a registration reply: an integer "id" that fits 64 bits, any sign.
tl::expected<std::int64_t, std::string> register_for_id(AppState& app, std::stop_token stop) {
    auto reply = register_device(app, stop);
    if (!reply) return tl::unexpected(reply.error());
    if (reply->is_object()) {
        const auto it = reply->find("id");
        if (it != reply->end())
            if (const auto id = util::json_i64(*it)) return *id;
    }
    return tl::unexpected(std::string("нет устройства"));
}

std::uint64_t unix_seconds_now() {
    const auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
    return s.count() < 0 ? 0 : static_cast<std::uint64_t>(s.count());
}

// Steps 3 to 10 of a connect: the tunnel, or the failure text.
tl::expected<tunnel::TunnelHandle, std::string> bring_up_for(AppState& app, std::stop_token stop,
                                                             const ConnectSteps& steps) {
    const auto token = current_token(app);
    if (!token) return tl::unexpected(std::string("Войдите"));

    const std::optional<std::int64_t> stored = app.cfg.with([](const Cfg& c) { return c.dev; });
    std::int64_t dev = 0;
    if (stored && *stored >= 1) {
        dev = *stored;
    } else {
        auto id = register_for_id(app, stop);
        if (!id) return tl::unexpected(id.error());
        dev = *id;
    }
    const std::string mode = app.cfg.with([](const Cfg& c) { return c.mode; });

    auto conf = steps.fetch(*token, dev, mode, stop);
    if (!conf && conf.error().status == 404) {
        // The service no longer knows this device: register once more and try once more.
        app.cfg.with([](Cfg& c) { c.dev.reset(); });
        auto id = register_for_id(app, stop);
        if (!id) return tl::unexpected(id.error());
        conf = steps.fetch(*token, *id, mode, stop);
    }
    if (!conf) return tl::unexpected(apply_api_error(app, conf.error()));

    auto config = tunnel::parse_tunnel_config(*conf, steps.resolve);
    if (!config) return tl::unexpected(config.error());

    // Without a data folder there is no place for the daemon's log (never the working folder):
    // the bring-up then fails at its log step.
    const std::filesystem::path log = app.data_dir.empty() ? std::filesystem::path() : app.data_dir / "awg.log";
    tunnel::TunnelLaunch launch{std::move(*config), app.exe_dir, app.res_dir, log};
    using Outcome = std::shared_ptr<tl::expected<tunnel::TunnelHandle, std::string>>;
    // The outcome is shared because a task's result is handed out by copy.
    auto task = app.runtime.spawn_blocking(
        [bring_up = steps.bring_up, launch = std::move(launch)](std::stop_token s) mutable -> Outcome {
            launch.stop = std::move(s);
            return std::make_shared<tl::expected<tunnel::TunnelHandle, std::string>>(bring_up(std::move(launch)));
        });
    // A stop reaches the bring-up, which then ends soon; it is still waited for, so that a
    // tunnel it has brought up meanwhile is in hand and torn down before the connect ends.
    const std::stop_callback abort_bring_up(stop, [&task] { task.abort(); });
    std::optional<Outcome> outcome = task.join();
    if (!outcome || !*outcome) return tl::unexpected(std::string(tunnel::BRING_UP_ABORTED));
    return std::move(**outcome);
}

}  // namespace

tl::expected<void, std::string> connect_tunnel(AppState& app, std::stop_token stop, const ConnectSteps& steps) {
    const bool begins = app.vpn.with([&](VpnState& v) {
        if (v.st != "off") return false;
        {
            std::lock_guard gate(app.connects.m);
            if (app.connects.closing) return false;
            ++app.connects.running;
        }
        v.st = "connecting";
        v.err.reset();
        return true;
    });
    if (!begins) return {};

    // The connect stops when its caller stops it or when the program closes.
    std::stop_source stopper;
    const std::stop_callback on_caller(stop, [&stopper] { stopper.request_stop(); });
    const std::stop_callback on_exit(app.connects.exit.get_token(), [&stopper] { stopper.request_stop(); });
    auto result = bring_up_for(app, stopper.get_token(), steps);
    const bool closing = [&] {
        std::lock_guard gate(app.connects.m);
        return app.connects.closing;
    }();

    std::optional<tunnel::TunnelHandle> late;  // a tunnel brought up while the program closes
    tl::expected<void, std::string> answer = app.vpn.with([&](VpnState& v) -> tl::expected<void, std::string> {
        if (!result) {
            v.st = "off";
            v.err = result.error();
            return tl::unexpected(result.error());
        }
        if (closing) {
            late.emplace(std::move(*result));
            v.st = "off";
            return {};
        }
        v.take_tunnel();  // a tunnel still stored is torn down first
        v.tunnel.emplace(std::move(*result));
        v.st = "on";
        v.since = unix_seconds_now();
        v.rx = v.tx = v.hs = 0;
        return {};
    });
    late.reset();
    {
        std::lock_guard gate(app.connects.m);
        --app.connects.running;
    }
    app.connects.cv.notify_all();
    return answer;
}

tl::expected<void, std::string> connect_tunnel(AppState& app, std::stop_token stop) {
    return connect_tunnel(app, std::move(stop), real_connect_steps(app));
}

tl::expected<void, std::string> reconnect_if_on(AppState& app, std::stop_token stop) {
    const bool on = app.vpn.with([](const VpnState& v) { return v.st == "on"; });
    if (!on) return {};
    disconnect(app);
    return connect_tunnel(app, std::move(stop));
}

void disconnect_at_exit(AppState& app) {
    {
        std::lock_guard gate(app.connects.m);
        app.connects.closing = true;
    }
    app.connects.exit.request_stop();
    {
        std::unique_lock gate(app.connects.m);
        app.connects.cv.wait_for(gate, EXIT_CONNECT_WAIT, [&] { return app.connects.running == 0; });
    }
    disconnect(app);
}

void poll_tunnel(AppState& app) {
    const std::optional<std::stop_source> exchange = app.vpn.with([](VpnState& v) -> std::optional<std::stop_source> {
        if (v.tunnel && v.tunnel->exited()) {
            v.take_tunnel();  // dropped at once: the teardown, here under the lock
            v.st = "off";
            v.err = "Туннель неожиданно завершился";
        }
        // One exchange at a time: a snapshot that finds one under way shows what the last one read.
        if (v.st != "on" || v.poll) return std::nullopt;
        v.poll.emplace();
        return v.poll;
    });
    if (!exchange) return;
    // Without the lock: a silent daemon must not hold the other snapshots, nor a disconnect,
    // which instead cuts the exchange short.
    auto reply = tunnel::uapi_exchange(tunnel::UAPI_GET, exchange->get_token());
    app.vpn.with([&](VpnState& v) {
        if (v.poll != exchange) return;  // the tunnel was ended or replaced meanwhile
        v.poll.reset();
        // A failed exchange leaves the counters as they were.
        if (reply) apply_counters(v, *reply);
    });
}

Answer cmd_connect(const std::shared_ptr<AppState>& app, const shell::Invocation&, std::stop_token stop) {
    if (auto r = connect_tunnel(*app, stop); !r) return tl::unexpected(r.error());
    return json(nullptr);
}

Answer cmd_set_mode(const std::shared_ptr<AppState>& app, const shell::Invocation& inv, std::stop_token stop) {
    const auto arg = shell::arg_string(inv, "mode");
    if (!arg) return tl::unexpected(arg.error());
    const std::string mode = *arg == "full" ? "full" : "split";
    app->cfg.with([&](Cfg& c) { c.mode = mode; });
    save_cfg(*app);
    if (auto r = reconnect_if_on(*app, stop); !r) return tl::unexpected(r.error());
    return json(nullptr);
}

}  // namespace velmorant::core
