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

}  // namespace velmorant::core
