// Commands and the snapshot where no request reaches the service: signed out, no device,
// argument errors, and the snapshot's own rules.
#include <gtest/gtest.h>

#include <regex>

#include "main/account.hpp"
#include "main/snapshot.hpp"
#include "support/app_fixture.hpp"

namespace velmorant::core {
namespace {

using testing::AppFixture;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Wraps text as the error side of a command's answer, so each expectation below compares the whole
// failed result, not only its message.
tl::unexpected<std::string> fails(std::string text) { return tl::unexpected(std::move(text)); }

// With no token, every listed command and register_device must fail with the same text, and the
// opener must record no link, so no payment or login page was opened on the way.
TEST(SignedOut, EveryCommandThatNeedsTheTokenFailsBeforeAnyRequest) {
    AppFixture f(api::new_api_client());
    const std::vector<std::pair<std::string, json>> calls = {
        {"topup", {{"rub", 100}}}, {"topup_st", {{"id", "b1"}}}, {"pays", json::object()},
        {"link_tg", json::object()}, {"set_server", {{"id", 7}}}, {"rename_device", {{"name", "x"}}},
        {"reset_device", json::object()}, {"devices", json::object()}};
    // The command name is streamed into any failure message, so a failing case names itself.
    for (const auto& [cmd, args] : calls) EXPECT_EQ(f.call(cmd, args), fails("Войдите")) << cmd;
    EXPECT_EQ(register_device(*f.app), fails("Войдите"));
    EXPECT_TRUE(f.opener.links().empty());
}

TEST(SignedOut, RefreshSendsNothingAndLeavesTheThrottleAlone) {
    AppFixture f(api::new_api_client());
    // Asking for a refresh while signed out must leave last_refresh unset, so a later signed-in
    // refresh finds no earlier attempt to be held back by.
    refresh_account(*f.app, true);
    EXPECT_FALSE(f.app->last_refresh.get());
    const auto snap = f.call("state");
    ASSERT_TRUE(snap);
    EXPECT_EQ(snap->get().at("auth"), false);
    // The "refresh" command answers with exactly the snapshot that "state" gave, so nothing in it
    // changed.
    EXPECT_EQ(f.call("refresh"), snap);
}

TEST(NoDevice, DeviceCommandsFailBeforeAnyRequest) {
    // The config carries a token but no device, so each device command gets past the sign-in check
    // and stops at its device check.
    AppFixture f(api::new_api_client(), Cfg{"tok", "i", "split", std::nullopt, {}});
    EXPECT_EQ(f.call("set_server", {{"id", 7}}), fails("нет устройства"));
    EXPECT_EQ(f.call("rename_device", {{"name", "x"}}), fails("нет устройства"));
    EXPECT_EQ(f.call("reset_device"), fails("нет устройства"));
}

// The fixture is signed out, yet every call fails with the argument message and not the sign-in
// one, so arguments are checked first.
TEST(Arguments, AreCheckedBeforeTheTokenAndBeforeAnyRequest) {
    AppFixture f(api::new_api_client());
    // Builds the exact message shape: invalid args `key` for command `cmd`: what.
    const auto arg = [](const char* key, const char* cmd, const char* what) {
        return fails(std::string("invalid args `") + key + "` for command `" + cmd + "`: " + what);
    };
    // 7.5 is a JSON number but still refused: an integer argument rejects fractions, strings, null
    // and a missing key, each with its own wording.
    EXPECT_EQ(f.call("set_server", {{"id", 7.5}}), arg("id", "set_server", "expected an integer, found a number with a fraction"));
    EXPECT_EQ(f.call("set_server", {{"id", "7"}}), arg("id", "set_server", "expected an integer, found a string"));
    EXPECT_EQ(f.call("set_server", {{"id", nullptr}}), arg("id", "set_server", "expected an integer, found null"));
    EXPECT_EQ(f.call("set_server"), arg("id", "set_server", "missing value, expected an integer"));
    EXPECT_EQ(f.call("topup", {{"rub", 150.5}}), arg("rub", "topup", "expected an integer, found a number with a fraction"));
    EXPECT_EQ(f.call("topup"), arg("rub", "topup", "missing value, expected an integer"));
    EXPECT_EQ(f.call("topup_st", {{"id", 5}}), arg("id", "topup_st", "expected a string, found an integer"));
    // With no arguments at all, email is reported rather than password, so email is checked first
    // and only the first failure is returned.
    EXPECT_EQ(f.call("login_pw"), arg("email", "login_pw", "missing value, expected a string"));
    EXPECT_EQ(f.call("login_pw", {{"email", "a@b"}}), arg("password", "login_pw", "missing value, expected a string"));
    EXPECT_EQ(f.call("rename_device", {{"name", json::array()}}), arg("name", "rename_device", "expected a string, found an array"));
}

// The expected text lists keys alphabetically; "root" depends on the machine the tests run on, so
// its value is taken from the snapshot itself and spliced in.
TEST(Snapshot, HasItsThirteenKeysInSortedOrder) {
    AppFixture f(api::new_api_client(), Cfg{std::nullopt, "i", "FULL", std::nullopt, {json{{"id", 3}}}});
    const auto snap = snapshot(*f.app).get();
    EXPECT_EQ(snapshot(*f.app).dump(),
              R"({"auth":false,"device":null,"host":"test-pc","login":null,"me":null,"mode":"FULL","offline":false,)"
              R"("pay":false,"platform":"windows","root":)" +
                  std::string(snap.at("root") ? "true" : "false") +
                  R"(,"servers":[{"id":3}],"ver":"0.1.3","vpn":{"err":null,"hs":0,"rx":0,"since":0,"st":"off","tx":0}})");
}

TEST(Snapshot, HostFallsBackWhenTheNameIsMissingOrEmpty) {
    AppFixture f(api::new_api_client());
    // Both an absent name and an empty one must give the fallback.
    for (const std::optional<std::string>& name : {std::optional<std::string>(), std::optional<std::string>("")}) {
        {
            // f.host is written only under f.host_m.
            std::lock_guard lock(f.host_m);
            f.host = name;
        }
        EXPECT_EQ(snapshot(*f.app).get().at("host"), "Компьютер");
    }
    {
        std::lock_guard lock(f.host_m);
        f.host = "Big-PC";
    }
    EXPECT_EQ(snapshot(*f.app).get().at("host"), "Big-PC");
}

TEST(Snapshot, LoginLeftCountsWholeSecondsDownToZero) {
    AppFixture f(api::new_api_client());
    // The deadline is 90.7 s ahead, so left is 90, rounded down; after 90 s only 0.7 s remain,
    // giving 0; after 100 s the deadline is 9.3 s past and left stays 0, never negative.
    f.app->login.set(PendingLogin{"tg://login?x=1", f.clock.now() + milliseconds(90700), {}});
    EXPECT_EQ(snapshot(*f.app).get().at("login"), (json{{"left", 90}, {"url", "tg://login?x=1"}}));
    f.clock.advance(seconds(90));
    EXPECT_EQ(snapshot(*f.app).get().at("login").at("left"), 0);
    f.clock.advance(seconds(10));
    EXPECT_EQ(snapshot(*f.app).get().at("login").at("left"), 0);
}

TEST(Counters, AreReadAsUnsigned64BitDecimals) {
    // Only plain decimal digits with an optional single '+' count; UINT64_MAX is accepted, one
    // more overflows to 0, and signs alone, '-', exponents, spaces and a doubled '+' all give 0.
    const std::pair<const char*, std::uint64_t> cases[] = {
        {"12", 12}, {"+12", 12}, {"0", 0}, {"18446744073709551615", UINT64_MAX}, {"18446744073709551616", 0},
        {"-1", 0}, {"", 0}, {"+", 0}, {"-", 0}, {"1e3", 0}, {" 1", 0}, {"1 ", 0}, {"++1", 0}};
    for (const auto& [text, value] : cases) EXPECT_EQ(read_counter(text), value) << text;

    VpnState v;
    v.rx = v.tx = v.hs = 99;
    // A repeated key keeps its last value (5, then +7, so rx is 7), unknown keys are ignored, and
    // tx, absent from the list, drops from 99 to 0.
    apply_counters(v, {{"rx_bytes", "5"}, {"other", "1"}, {"rx_bytes", "+7"}, {"last_handshake_time_sec", "1700000000"}});
    EXPECT_EQ(std::tie(v.rx, v.tx, v.hs), std::make_tuple(7u, 0u, 1700000000u));
    // An empty list resets all three counters to 0, so no earlier value survives.
    apply_counters(v, {});
    EXPECT_EQ(std::tie(v.rx, v.tx, v.hs), std::make_tuple(0u, 0u, 0u));
}

}  // namespace
}  // namespace velmorant::core
