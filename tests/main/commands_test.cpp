/*
 * Tests command dispatch through the shell. Fixture's setup hook registers an AppState whose
 * System records links instead of opening them, and invoke_handler routes each call by its exact
 * name. The tests cover name matching, the error when no state is registered, the prefix filter of
 * open_url, the error texts of argument extraction, and how pay_done, login_cancel and disconnect
 * change the shared state.
 */
#include <gtest/gtest.h>

#include "main/commands.hpp"
#include "support/support.hpp"

namespace velmorant::core {
namespace {

using testing::RecordingOpener;
using testing::ShellRunner;
using testing::TempDir;

// A shell whose setup hook registers an AppState with a recording link opener.
struct Fixture {
    // Declared before shell so they are constructed before the handlers that capture this and use
    // them.
    TempDir dir;
    RecordingOpener opener;
    std::shared_ptr<AppState> app;
    ShellRunner shell{shell::Handlers{
        [this](shell::App& a) {
            // The opener only records links, the second function always answers "pc", and the
            // steady clock is used.
            System sys{[this](const std::string& l) { return opener.open(l); }, [] { return std::string("pc"); },
                       &runtime::Clock::steady()};
            app = std::make_shared<AppState>(dir.path(), dir.path(), dir.path(), api::new_api_client(),
                                             Cfg{std::nullopt, "i", "split", std::nullopt, {}}, sys, a.runtime());
            a.manage(app);
        },
        invoke_handler, nullptr}};
};

TEST(Dispatch, NamesAreComparedByteForByte) {
    Fixture f;
    for (const char* name : {"State", " state", "state ", "set-server", "PAY_DONE", "", "state\n"})
        EXPECT_EQ(f.shell.call(name), tl::unexpected("Command " + std::string(name) + " not found")) << name;
    EXPECT_EQ(f.shell.call("pay_done"), json(nullptr));
}

TEST(Dispatch, WithoutRegisteredStateTheCallFailsWithTheShellsText) {
    // With no setup hook nothing is managed, so the error text comes from the shell itself.
    ShellRunner shell{shell::Handlers{nullptr, invoke_handler, nullptr}};
    EXPECT_EQ(shell.call("pay_done"), tl::unexpected(std::string("state not managed for command `pay_done`")));
}

TEST(OpenUrl, OnlyTheThreePrefixesReachTheOpener) {
    Fixture f;
    const std::vector<std::string> opened = {"tg://resolve?domain=velmorant_bot", "https://pay.example/x?y=1",
                                             "http://", "https://"};
    const std::vector<std::string> dropped = {"HTTPS://x", "Tg://x", "mailto:a@b", "ftp://x", "file:///etc/passwd",
                                              "", " https://x", "javascript:alert(1)", "tg:/x"};
    for (const auto& u : opened) EXPECT_EQ(f.shell.call("open_url", {{"url", u}}), json(nullptr));
    for (const auto& u : dropped) EXPECT_EQ(f.shell.call("open_url", {{"url", u}}), json(nullptr));
    // The opener saw exactly the allowed links, in order, so no dropped link reached it.
    EXPECT_EQ(f.opener.links(), opened);
    // A non-string url is an argument error, unlike a string with a refused prefix.
    EXPECT_EQ(f.shell.call("open_url", {{"url", 5}}),
              tl::unexpected(std::string("invalid args `url` for command `open_url`: expected a string, found an integer")));
    EXPECT_EQ(f.shell.call("open_url"),
              tl::unexpected(std::string("invalid args `url` for command `open_url`: missing value, expected a string")));
}

TEST(Arguments, ExtractionNamesTheKeyAndTheCommand) {
    Fixture f;
    shell::Reply ignore([](shell::Answer) {});
    // Builds the invocation directly, so arg_i64 and arg_string are tested without dispatch.
    const auto with = [&](json args) { return shell::Invocation{"set_server", std::move(args), ignore, f.shell.shell()}; };
    EXPECT_EQ(shell::arg_i64(with({{"id", 7}}), "id"), 7);
    EXPECT_EQ(shell::arg_i64(with({{"id", -7}, {"x", 1}}), "id"), -7);
    const std::string prefix = "invalid args `id` for command `set_server`: ";
    struct Case {
        json args;
        std::string what;
    };
    // JSON read as a float is reported in float form. -9223372036854775809 becomes
    // -9.223372036854776e+18, and 9.3e18 exceeds 2^63 of about 9.22e18. An unsigned 2^63 is
    // reported as an integer.
    const Case cases[] = {
        {{{"id", 7.5}}, "expected an integer, found a number with a fraction"},
        {{{"id", "7"}}, "expected an integer, found a string"},
        {{{"id", nullptr}}, "expected an integer, found null"},
        {json::object(), "missing value, expected an integer"},
        {{{"id", 9223372036854775808ull}}, "integer 9223372036854775808 out of range for a 64-bit integer"},
        // As the page sends them: JSON text that the reader holds as a float.
        {json::parse(R"({"id":1e20})"), "number 1e+20 out of range for a 64-bit integer"},
        {json::parse(R"({"id":100000000000000000000})"), "number 1e+20 out of range for a 64-bit integer"},
        {json::parse(R"({"id":-9223372036854775809})"), "number -9.223372036854776e+18 out of range for a 64-bit integer"},
        {json::parse(R"({"id":9.3e18})"), "number 9.3e+18 out of range for a 64-bit integer"},
    };
    for (const auto& c : cases) EXPECT_EQ(shell::arg_i64(with(c.args), "id"), tl::unexpected(prefix + c.what));
    EXPECT_EQ(shell::arg_string(with({{"id", "x/y"}}), "id"), "x/y");
}

TEST(PayDone, ClearsTheFlagAndAnswersNull) {
    Fixture f;
    f.app->pay.set(true);
    EXPECT_EQ(f.shell.call("pay_done"), json(nullptr));
    EXPECT_FALSE(f.app->pay.get());
    // Extra arguments are ignored, and a second call leaves the flag cleared.
    EXPECT_EQ(f.shell.call("pay_done", {{"extra", 1}}), json(nullptr));
    EXPECT_FALSE(f.app->pay.get());
}

TEST(LoginCancel, AbortsThePendingPollAndClearsTheRecord) {
    Fixture f;
    EXPECT_EQ(f.shell.call("login_cancel"), json(nullptr));  // nothing pending

    // A task that sleeps for an hour unless its stop token is requested stands in for the pending
    // login poll.
    auto task = f.app->runtime.spawn([](std::stop_token st) { runtime::Clock::steady().sleep_for(std::chrono::hours(1), st); });
    f.app->login.set(PendingLogin{"tg://x", runtime::Clock::steady().now(), task});
    EXPECT_EQ(f.shell.call("login_cancel"), json(nullptr));
    EXPECT_FALSE(f.app->login.get());
    // The task ending at once shows that login_cancel requested the stop, not that the hour
    // passed.
    EXPECT_TRUE(task.join().has_value());  // ended by the abort, not by the hour passing
}

TEST(Disconnect, TurnsTheStatusOffAndKeepsTheCounters) {
    Fixture f;
    f.app->vpn.with([](VpnState& v) {
        v.st = "connecting";
        v.err = "old";
        v.since = 10;
        v.rx = 20;
        v.tx = 30;
        v.hs = 40;
    });
    EXPECT_EQ(f.shell.call("disconnect"), json(nullptr));
    // A second call on an already-off status still answers null; the counters and since survive
    // both calls.
    EXPECT_EQ(f.shell.call("disconnect"), json(nullptr));
    f.app->vpn.with([](VpnState& v) {
        EXPECT_EQ(v.st, "off");
        EXPECT_FALSE(v.err);
        EXPECT_FALSE(v.tunnel);
        EXPECT_EQ(std::tie(v.since, v.rx, v.tx, v.hs), std::make_tuple(10u, 20u, 30u, 40u));
    });
}

}  // namespace
}  // namespace velmorant::core
