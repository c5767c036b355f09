/*
 * Keeps the signed-in account, the server list and the device registration in step with the
 * service. Every request made with the sign-in token routes its failure through apply_api_error,
 * which maps 401 to a local sign-out and 402 to the pay flag. refresh_account is throttled, issues
 * both requests concurrently, and applies nothing once stopped. register_device stores the
 * returned id in the settings and saves them.
 */
#include "main/account.hpp"

#include <algorithm>

#include "main/cfg.hpp"
#include "util/json_read.hpp"

namespace velmorant::core {
namespace {

bool positive_number(const json& v) { return v.is_number() && v.get<double>() > 0; }

}  // namespace

void refresh_account(AppState& app, bool force, std::stop_token stop) {
    const auto token = current_token(app);
    if (!token) return;

    const auto now = app.sys.clock->now();
    const bool due = app.last_refresh.with([&](std::optional<runtime::Clock::time_point>& last) {
        if (!force && last) {
            // The gap is floored to whole seconds, so 19.9 s counts as 19 and is skipped, while
            // 20.3 s counts as 20 and proceeds; a clock that went backwards clamps to 0 and stays
            // throttled.
            const auto whole = std::chrono::floor<std::chrono::seconds>(now - *last);
            if (std::max(whole, std::chrono::seconds(0)) < REFRESH_THROTTLE) return false;
        }
        // The time is stamped before any request, so a refresh that fails still holds off the next
        // unforced one.
        last = now;
        return true;
    });
    if (!due) return;

    // The two requests go out together; the server list on a task of its own.
    auto servers_task = app.runtime.spawn(
        [api = app.api, token = *token](std::stop_token st) { return api::api_servers(api, token, st); });
    const auto me = api::api_me(app.api, *token, stop);
    // Waits for the server task only after the account reply is in, so both requests overlap.
    auto servers = servers_task.take(stop);
    if (!servers || stop.stop_requested()) return;  // aborted: nothing is applied

    if (me) {
        // A positive balance means the top-up prompt is no longer needed.
        if (me->is_object() && me->contains("balance_rub") && positive_number(me->at("balance_rub")))
            app.pay.set(false);
        app.me.set(*me);
    } else {
        apply_api_error(app, me.error());
    }

    if (*servers && (*servers)->is_array()) {
        // The array is moved out of the reply, not copied.
        ServerList list(std::move((*servers)->get_ref<json::array_t&>()));
        const bool same = app.cfg.with([&](Cfg& c) {
            const auto& held = c.servers.entries();
            const auto& got = list.entries();
            const bool equal =
                held.size() == got.size() && std::equal(got.begin(), got.end(), held.begin(), util::json_same);
            // The list is replaced even when equal; only the file write is skipped for an
            // unchanged list.
            c.servers = std::move(list);
            return equal;
        });
        if (!same) save_cfg(app);
        app.offline.set(false);
    } else {
        // A failed server request marks offline but, unlike the account request, changes no
        // sign-in state.
        app.offline.set(true);
    }

    // After a 401 the token is gone, so register_device returns at once without a request.
    if (app.device.get().is_null()) register_device(app, stop);
}

std::string apply_api_error(AppState& app, const api::ApiError& err) {
    if (err.status == 401) on_unauthorized(app);
    if (err.status == 402) app.pay.set(true);
    return err.message;
}

void on_unauthorized(AppState& app) {
    app.cfg.with([](Cfg& c) {
        c.token.reset();
        c.dev.reset();
    });
    save_cfg(app);
    app.me.set(nullptr);
    app.device.set(nullptr);
}

tl::expected<json, std::string> register_device(AppState& app, std::stop_token stop) {
    const auto token = current_token(app);
    if (!token) return tl::unexpected(std::string("Войдите"));
    // The id is copied under the lock and the request made without it, since a lock must not be
    // held across a wait.
    const std::string iid = app.cfg.with([](const Cfg& c) { return c.iid; });
    const auto reply = api::api_register_device(app.api, *token, iid, computer_name(app), stop);
    if (!reply) return tl::unexpected(apply_api_error(app, reply.error()));

    if (reply->is_object() && reply->contains("id")) {
        if (const auto id = util::json_i64(reply->at("id"))) {
            app.cfg.with([&](Cfg& c) { c.dev = *id; });
            save_cfg(app);
        }
    }
    // The reply becomes the device record even when it holds no usable id.
    app.device.set(*reply);
    return *reply;
}

std::string computer_name(const AppState& app) {
    auto name = app.sys.host_name();
    if (!name || name->empty()) return "Компьютер";
    return *name;
}

}  // namespace velmorant::core
