/*
 * Runs the commands that act on the signed-in user's device and the one that lists the devices.
 * The commands that change the device go through device_command, which needs a sign-in token and a
 * stored device id, sends the request, and keeps the reply as the device record. The server change
 * and the reset then bring a tunnel that is on up again with the new configuration. The rename
 * skips this step, and the listing needs only the token and keeps nothing.
 */
#include "main/account.hpp"
#include "main/cfg.hpp"
#include "main/connection.hpp"
#include "main/handlers.hpp"
#include "util/utf8.hpp"

namespace velmorant::core {
namespace {

// The steps of the commands that act on this device: the token ("Войдите"), the device id
// ("нет устройства"), the request (failures through apply_api_error), and the reply kept as the
// device record. With `reconnects`, a tunnel that is on is brought up again afterwards.
template <class Request>
Answer device_command(AppState& app, bool reconnects, std::stop_token stop, Request request) {
    const auto token = current_token(app);
    if (!token) return tl::unexpected(std::string("Войдите"));
    // The id is copied out of the settings under their lock, so the lock is not held while the
    // request runs.
    const auto dev = app.cfg.with([](const Cfg& c) { return c.dev; });
    if (!dev) return tl::unexpected(std::string("нет устройства"));
    api::ApiResult<json> reply = request(*token, *dev);
    if (!reply) return tl::unexpected(apply_api_error(app, reply.error()));
    // The record is stored before the reconnect, so a failed reconnect still leaves the new device
    // record in place, but the command then answers with the reconnect's failure text.
    app.device.set(*reply);
    if (reconnects) {
        if (auto r = reconnect_if_on(app, stop); !r) return tl::unexpected(r.error());
    }
    return std::move(*reply);
}

}  // namespace

Answer cmd_set_server(const std::shared_ptr<AppState>& app, const shell::Invocation& inv, std::stop_token stop) {
    const auto id = shell::arg_i64(inv, "id");
    if (!id) return tl::unexpected(id.error());
    return device_command(*app, true, stop, [&](const std::string& t, std::int64_t dev) {
        return api::api_set_server(app->api, t, dev, *id, stop);
    });
}

Answer cmd_reset_device(const std::shared_ptr<AppState>& app, const shell::Invocation&, std::stop_token stop) {
    return device_command(*app, true, stop, [&](const std::string& t, std::int64_t dev) {
        return api::api_reset_device(app->api, t, dev, stop);
    });
}

Answer cmd_rename_device(const std::shared_ptr<AppState>& app, const shell::Invocation& inv, std::stop_token stop) {
    const auto name = shell::arg_string(inv, "name");
    if (!name) return tl::unexpected(name.error());
    // Only the white space at the ends is removed; a name that trims to nothing is still sent.
    const std::string trimmed = util::trim_white_space(*name);
    return device_command(*app, false, stop, [&](const std::string& t, std::int64_t dev) {
        return api::api_rename_device(app->api, t, dev, trimmed, stop);
    });
}

// No device id is needed here, and the reply is returned without being kept as the device record.
Answer cmd_devices(const std::shared_ptr<AppState>& app, const shell::Invocation&, std::stop_token stop) {
    const auto token = current_token(*app);
    if (!token) return tl::unexpected(std::string("Войдите"));
    auto reply = api::api_devices(app->api, *token, stop);
    if (!reply) return tl::unexpected(apply_api_error(*app, reply.error()));
    return std::move(*reply);
}

}  // namespace velmorant::core
