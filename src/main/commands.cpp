/*
 * Dispatches the page's commands by name through a fixed table. A main-thread command is answered
 * inside the dispatch with an empty stop token; any other runs as a detached runtime task that
 * answers from its own copy of the invocation. Commands find the AppState through the shell's
 * registry and fail when none is registered, except open_url, which falls back to the native
 * system facilities.
 */
#include "main/commands.hpp"

#include <array>
#include <cstring>

#include "main/connection.hpp"
#include "main/handlers.hpp"

namespace velmorant::core {
namespace {

using shell::Invocation;

// open_url is the only entry with a null body and must stay main-thread, since only that branch of
// invoke_handler checks for a null body.
constexpr std::array<Command, 19> COMMANDS{{
    {"state", false, cmd_state},
    {"refresh", false, cmd_refresh},
    {"login_tg", false, cmd_login_tg},
    {"login_pw", false, cmd_login_pw},
    {"login_cancel", true, cmd_login_cancel},
    {"logout", false, cmd_logout},
    {"connect", false, cmd_connect},
    {"disconnect", true, cmd_disconnect},
    {"set_server", false, cmd_set_server},
    {"set_mode", false, cmd_set_mode},
    {"topup", false, cmd_topup},
    {"topup_st", false, cmd_topup_st},
    {"pays", false, cmd_pays},
    {"devices", false, cmd_devices},
    {"rename_device", false, cmd_rename_device},
    {"reset_device", false, cmd_reset_device},
    {"link_tg", false, cmd_link_tg},
    {"open_url", true, nullptr},
    {"pay_done", true, cmd_pay_done},
}};

// Runs a command whose shared state comes from the shell's registry.
Answer run_with_state(const Command& c, const Invocation& inv, std::stop_token stop) {
    const auto app = inv.app.try_state<AppState>();
    if (!app) return tl::unexpected(shell::state_not_managed(inv.cmd));
    return c.body(app, inv, stop);
}

// open_url needs no shared state; it uses the registered link opener when there is one.
Answer run_open_url(const Invocation& inv) {
    const auto url = shell::arg_string(inv, "url");
    if (!url) return tl::unexpected(url.error());
    const auto app = inv.app.try_state<AppState>();
    // Without a registered state the native opener is used, so links still open before the state
    // exists.
    open_url(app ? app->sys : System::native(), *url);
    // Answers null even when the link was dropped or the opener reported failure.
    return json(nullptr);
}

}  // namespace

Answer cmd_disconnect(const std::shared_ptr<AppState>& app, const Invocation&, std::stop_token) {
    disconnect(*app);
    return json(nullptr);
}

Answer cmd_pay_done(const std::shared_ptr<AppState>& app, const Invocation&, std::stop_token) {
    pay_done(*app);
    return json(nullptr);
}

bool invoke_handler(Invocation& inv) {
    for (const Command& c : COMMANDS) {
        // The first matching entry wins, so names must stay distinct.
        if (inv.cmd != c.name) continue;
        if (!c.main_thread)
            spawn_command(c, inv);
        else if (c.body == nullptr)
            inv.reply(run_open_url(inv));
        else
            inv.reply(run_with_state(c, inv, {}));
        return true;
    }
    return false;
}

void spawn_command(const Command& command, const Invocation& inv) {
    // The command is held by reference, which holds only because every entry lives in the static
    // table; the invocation is captured by value so the task can reply after the dispatch returns.
    inv.app.runtime().spawn([&command, inv](std::stop_token stop) { inv.reply(run_with_state(command, inv, stop)); });
}

void open_url(const System& sys, const std::string& url) {
    if (url.starts_with("https://") || url.starts_with("http://") || url.starts_with("tg://")) sys.open_link(url);
}

void pay_done(AppState& app) { app.pay.set(false); }

}  // namespace velmorant::core
