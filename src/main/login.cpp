/*
 * Signs the user in with an email and password, or with a code that the user approves through a
 * link the program opens. Either way the token is put in the settings and saved. For the code,
 * cmd_login_tg opens the link, starts telegram_login_poll as a task, and records the link, the
 * deadline and the task as the pending sign-in. The poll clears that record when it ends and
 * refreshes the account, while cmd_login_cancel aborts the task and clears the record itself.
 * Logging out takes the tunnel down before the session is dropped.
 */
#include "main/login.hpp"

#include "main/account.hpp"
#include "main/cfg.hpp"
#include "main/connection.hpp"
#include "main/handlers.hpp"
#include "main/snapshot.hpp"
#include "util/utf8.hpp"

namespace velmorant::core {
namespace {

// Lifetimes beyond this are cut to it, so that now plus the lifetime always fits the clock.
constexpr std::uint64_t MAX_LIFETIME = 100ull * 365 * 24 * 3600;

// For example, 600 seconds gives now plus 600 s, while 2^64-1 is cut to 3,153,600,000 s.
runtime::Clock::time_point after(const AppState& app, std::uint64_t seconds) {
    return app.sys.clock->now() + std::chrono::seconds(std::min(seconds, MAX_LIFETIME));
}

// Returns null for a value that is not an object or has no such key; otherwise a pointer into `v`,
// valid only while `v` lives.
const json* member(const json& v, const char* key) {
    if (!v.is_object()) return nullptr;
    const auto it = v.find(key);
    return it == v.end() ? nullptr : &*it;
}

// Also null when the key is there but its value is not a string.
const std::string* string_member(const json& v, const char* key) {
    const json* m = member(v, key);
    return m != nullptr && m->is_string() ? &m->get_ref<const std::string&>() : nullptr;
}

// The token is written under the settings lock, and the file is saved after that lock is released.
void store_token(AppState& app, const std::string& token) {
    app.cfg.with([&](Cfg& c) { c.token = token; });
    save_cfg(app);
}

}  // namespace

void telegram_login_poll(std::shared_ptr<AppState> app, std::string code, std::uint64_t expires_in,
                         std::stop_token stop) {
    // The deadline is fixed once at the start, so time spent in slow requests counts against it.
    const auto deadline = after(*app, expires_in);
    while (app->sys.clock->now() < deadline) {
        // The wait comes first, so the first question is asked one interval after the start. A
        // stop during the wait returns at once, leaving the pending record for the cancel command
        // to clear.
        if (!app->sys.clock->sleep_for(LOGIN_POLL_INTERVAL, stop)) return;
        const auto reply = api::api_auth_status(app->api, code, stop);
        // A request abandoned by the stop gives no usable reply, so the stop is checked again
        // before the reply is used.
        if (stop.stop_requested()) return;
        // Failed requests and replies without a string status are simply asked again next round,
        // until the deadline.
        if (!reply) continue;
        const std::string* status = string_member(*reply, "status");
        if (status == nullptr) continue;
        if (*status == "approved") {
            // An approval without a string token still ends the poll, but without storing
            // anything.
            if (const std::string* token = string_member(*reply, "token")) store_token(*app, *token);
            break;
        }
        // Any other status, such as one that is still pending, keeps the poll going.
        if (*status == "denied" || *status == "expired") break;
    }
    // Reached on every way out of the loop except a stop, so a decided or expired code always
    // clears the pending sign-in.
    app->login.set(std::nullopt);
    if (stop.stop_requested()) return;
    refresh_account(*app, true, stop);
}

Answer cmd_login_tg(const std::shared_ptr<AppState>& app, const shell::Invocation&, std::stop_token stop) {
    const auto reply = api::api_auth_start(app->api, computer_name(*app), stop);
    if (!reply) return tl::unexpected(reply.error().message);
    const std::string* code = string_member(*reply, "code");
    if (code == nullptr) return tl::unexpected(std::string("нет кода"));
    const std::string* url = string_member(*reply, "tg_url");
    if (url == nullptr) return tl::unexpected(std::string("нет ссылки"));
    // The service's lifetime is used only when it is an unsigned integer; a negative or fractional
    // value keeps the default 600 seconds.
    std::uint64_t lifetime = LOGIN_TTL_DEFAULT;
    if (const json* e = member(*reply, "expires_in"); e != nullptr && e->is_number_unsigned())
        lifetime = e->get<std::uint64_t>();

    open_url(app->sys, *url);

    // The record is stored before the poll can reach its end and clear it: the `login` part is
    // held from before the task starts until the record is in place.
    app->login.with([&](std::optional<PendingLogin>& pending) {
        // The task holds its own shared pointer to the state, so the state stays alive for as long
        // as the poll runs.
        auto task = app->runtime.spawn([app, code = *code, lifetime](std::stop_token st) {
            telegram_login_poll(app, code, lifetime, st);
        });
        pending = PendingLogin{*url, after(*app, lifetime), std::move(task)};
    });
    return json{{"url", *url}};
}

Answer cmd_login_cancel(const std::shared_ptr<AppState>& app, const shell::Invocation&, std::stop_token) {
    app->login.with([](std::optional<PendingLogin>& l) {
        // With no sign-in pending, nothing is aborted and the command still answers null.
        if (l) l->task.abort();
        l.reset();
    });
    return json(nullptr);
}

Answer cmd_login_pw(const std::shared_ptr<AppState>& app, const shell::Invocation& inv, std::stop_token stop) {
    const auto email = shell::arg_string(inv, "email");
    if (!email) return tl::unexpected(email.error());
    const auto password = shell::arg_string(inv, "password");
    if (!password) return tl::unexpected(password.error());

    // The email is trimmed, but the password is sent exactly as given.
    const auto reply =
        api::api_login(app->api, computer_name(*app), util::trim_white_space(*email), *password, stop);
    // Failures here return the error's message as it is, without going through apply_api_error.
    if (!reply) return tl::unexpected(reply.error().message);
    const std::string* token = string_member(*reply, "token");
    if (token == nullptr) return tl::unexpected(std::string("нет токена"));
    store_token(*app, *token);
    refresh_account(*app, true, stop);
    return snapshot(*app);
}

Answer cmd_logout(const std::shared_ptr<AppState>& app, const shell::Invocation&, std::stop_token stop) {
    // The tunnel goes down first. The service's answer to the logout request is ignored, and
    // on_unauthorized runs whether or not that request succeeded.
    disconnect(*app);
    if (const auto token = current_token(*app)) api::api_logout(app->api, *token, stop);
    on_unauthorized(*app);
    return json(nullptr);
}

}  // namespace velmorant::core
