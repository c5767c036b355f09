/*
 * Builds the state snapshot the page draws itself from, and parses the tunnel daemon's counters.
 * Each shared part of the state is read under its own lock in turn and copied out. The tunnel is
 * polled before its part is read, and the parts are then written into one compact JSON text.
 * cmd_state and cmd_refresh refresh the account first and answer with this snapshot.
 */
#include "main/snapshot.hpp"

#include "main/account.hpp"
#include "main/handlers.hpp"
#include "build_settings.hpp"
#include "platform/platform.hpp"

namespace velmorant::core {

using nlohmann::json;

std::uint64_t read_counter(std::string_view text) {
    // Only one leading "+" is dropped, so "+" alone becomes empty and reads as 0, and "++1" reads
    // as 0.
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return 0;
    std::uint64_t v = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return 0;
        const auto d = static_cast<std::uint64_t>(c - '0');
        // For example, with v at 1844674407370955161, a digit 5 still fits (giving 2^64-1), while
        // a digit 6 goes past it and the whole value reads as 0.
        if (v > (UINT64_MAX - d) / 10) return 0;
        v = v * 10 + d;
    }
    return v;
}

// A key that comes twice keeps its last value, and the three fields are assigned only after the
// loop, so any key that is missing resets its counter to 0.
void apply_counters(VpnState& vpn, const std::vector<std::pair<std::string, std::string>>& reply) {
    std::uint64_t rx = 0, tx = 0, hs = 0;
    for (const auto& [key, value] : reply) {
        if (key == "rx_bytes") rx = read_counter(value);
        else if (key == "tx_bytes") tx = read_counter(value);
        else if (key == "last_handshake_time_sec") hs = read_counter(value);
    }
    vpn.rx = rx;
    vpn.tx = tx;
    vpn.hs = hs;
}

// poll_tunnel is defined with the connection commands (connection.cpp).

shell::Value snapshot(AppState& app) {
    // Each part is locked, copied and released in turn; the server list is shared, not copied,
    // and its text was written when it arrived.
    const auto [auth, mode, servers] =
        app.cfg.with([](const Cfg& c) { return std::make_tuple(c.token.has_value(), c.mode, c.servers); });
    const json login = app.login.with([&](const std::optional<PendingLogin>& l) -> json {
        if (!l) return nullptr;
        // The time left is floored to whole seconds, and a deadline already passed shows as 0,
        // never as a negative number.
        const auto left = std::chrono::floor<std::chrono::seconds>(l->deadline - app.sys.clock->now()).count();
        return {{"left", static_cast<std::uint64_t>(std::max<std::int64_t>(left, 0))}, {"url", l->url}};
    });
    // Run before the tunnel part is read, so the snapshot already shows a dead daemon torn down
    // and the counters just read.
    poll_tunnel(app);
    const json vpn = app.vpn.with([&](const VpnState& v) {
        return json{{"err", v.err ? json(*v.err) : json(nullptr)},
                    {"hs", v.hs},
                    {"rx", v.rx},
                    {"since", v.since},
                    {"st", v.st},
                    {"tx", v.tx}};
    });
    const json me = app.me.get();
    const bool offline = app.offline.get();
    const json device = app.device.get();
    const bool pay = app.pay.get();
    const std::string host = computer_name(app);

    // Invalid UTF-8 in any value is replaced rather than making the dump throw.
    const auto text = [](const json& v) { return v.dump(-1, ' ', false, json::error_handler_t::replace); };
    std::string out;
    out.reserve(servers.text().size() + 512);
    // The keys are written by hand in sorted order; a new key must be placed where that order puts
    // it.
    out += "{\"auth\":" + text(auth);
    out += ",\"device\":" + text(device);
    out += ",\"host\":" + text(host);
    out += ",\"login\":" + text(login);
    out += ",\"me\":" + text(me);
    out += ",\"mode\":" + text(mode);
    out += ",\"offline\":" + text(offline);
    out += ",\"pay\":" + text(pay);
    out += ",\"platform\":\"windows\"";
    out += ",\"root\":" + text(platform::is_elevated());
    // The server list is already JSON text and is inserted as it is, without being parsed again.
    out += ",\"servers\":" + servers.text();
    out += ",\"ver\":" + text(std::string(VERSION));
    out += ",\"vpn\":" + text(vpn) + "}";
    return shell::Value::written(std::move(out));
}

// Differs from cmd_refresh only in the flag it passes to refresh_account.
Answer cmd_state(const std::shared_ptr<AppState>& app, const shell::Invocation&, std::stop_token stop) {
    refresh_account(*app, false, stop);
    return snapshot(*app);
}

Answer cmd_refresh(const std::shared_ptr<AppState>& app, const shell::Invocation&, std::stop_token stop) {
    refresh_account(*app, true, std::move(stop));
    return snapshot(*app);
}

}  // namespace velmorant::core
