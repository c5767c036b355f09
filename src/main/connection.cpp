#include "main/connection.hpp"

namespace velmorant::core {

void disconnect(AppState& app) {
    std::optional<tunnel::TunnelHandle> taken = app.vpn.with([](VpnState& v) {
        v.st = "off";
        v.err.reset();
        auto t = std::move(v.tunnel);
        v.tunnel.reset();
        return t;
    });
    taken.reset();  // the teardown, outside the lock
}

tl::expected<void, std::string> connect_tunnel(AppState&, std::stop_token) {
    return tl::unexpected(std::string("Туннель пока недоступен"));
}

tl::expected<void, std::string> reconnect_if_on(AppState& app, std::stop_token stop) {
    const bool on = app.vpn.with([](const VpnState& v) { return v.st == "on"; });
    if (!on) return {};
    disconnect(app);
    return connect_tunnel(app, std::move(stop));
}

}  // namespace velmorant::core
