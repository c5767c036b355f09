// Scenarios against the fake service over real TLS: the refresh and its throttle, failed
// requests, the device registration, the Telegram and password sign-ins, sign-out, and the
// payment and device commands.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "fixtures/fake_service.hpp"
#include "fixtures/service_model.hpp"
#include "main/account.hpp"
#include "main/cfg.hpp"
#include "main/snapshot.hpp"
#include "support/app_fixture.hpp"
#include "support/server_lists.hpp"
#include "util/json_read.hpp"

namespace velmorant::core {
namespace {

using namespace std::chrono_literals;
using testing::Answer;
using testing::AppFixture;
using testing::eventually;
using testing::FakeService;
using testing::RecordedRequest;
using testing::ServiceModel;

// Lets a command's result be compared directly with an expected error text.
tl::unexpected<std::string> fails(std::string text) { return tl::unexpected(std::move(text)); }

Answer ok(const json& v) { return Answer::json(200, v.dump()); }
// The body goes out as given, so an empty default means an empty body with a JSON content type.
Answer status(int code, const std::string& body = "") { return Answer::json(code, body); }


// Fields in order: token "tok", install id "iid-1", mode "split", the optional device id, and no
// stored servers.
Cfg signed_in(std::optional<std::int64_t> dev = std::nullopt) { return Cfg{"tok", "iid-1", "split", dev, {}}; }

// A test with the fake service scripted for a signed-in account whose device is registered.
struct Scenario {
    // svc is declared before f, so the service exists when f's client is built from it and
    // outlives f on destruction. These three answers are defaults; tests rely on a later on() for
    // the same method and path taking their place.
    explicit Scenario(Cfg cfg = signed_in(5)) : f(testing::fake_api_client(svc), std::move(cfg)) {
        svc.on("GET", "/api/v1/me", ok({{"balance_rub", 10}}));
        svc.on("GET", "/api/v1/servers", ok(json::array({{{"id", 1}}})));
        svc.on("POST", "/api/v1/app/device", ok({{"id", 5}, {"name", "test-pc"}}));
    }
    // Compares the path as sent, still percent-encoded, so callers pass for example "c%2F1" for
    // the code "c/1".
    std::size_t count(const std::string& method, const std::string& path) const {
        std::size_t n = 0;
        for (const auto& r : svc.requests()) n += r.method == method && r.path == path;
        return n;
    }
    // Each match overwrites the last one, so the latest request wins; nullopt when none matched.
    std::optional<RecordedRequest> last(const std::string& method, const std::string& path) const {
        std::optional<RecordedRequest> out;
        for (const auto& r : svc.requests())
            if (r.method == method && r.path == path) out = r;
        return out;
    }
    json state() { return f.call("state")->get(); }
    // Returns nullopt while state.json has never been written in the fixture's fresh directory,
    // which is how tests tell that nothing was saved.
    std::optional<Cfg> saved() const {
        std::ifstream in(f.dir.path() / "state.json");
        if (!in) return std::nullopt;
        return parse_cfg(std::string(std::istreambuf_iterator<char>(in), {}));
    }

    FakeService svc;
    AppFixture f;
};

TEST(Refresh, IsThrottledForTwentyWholeSecondsUnlessForced) {
    Scenario s;
    // The first refresh asks for the account, the server list and, since no device record is held,
    // the registration.
    s.state();
    EXPECT_EQ(s.count("GET", "/api/v1/me"), 1u);
    EXPECT_EQ(s.count("GET", "/api/v1/servers"), 1u);
    EXPECT_EQ(s.count("POST", "/api/v1/app/device"), 1u);  // no device record held yet

    // At 19.9 s the throttle still holds; 100 ms more reaches exactly 20 000 ms and a new refresh
    // goes out, so the full 20 s counts as passed.
    s.f.clock.advance(19900ms);
    s.state();
    EXPECT_EQ(s.count("GET", "/api/v1/me"), 1u);
    s.f.clock.advance(100ms);
    s.state();
    EXPECT_EQ(s.count("GET", "/api/v1/me"), 2u);
    EXPECT_EQ(s.count("POST", "/api/v1/app/device"), 1u);  // the record is held now

    // Forced refreshes ignore the throttle: two more account requests make 4.
    s.f.call("refresh");
    s.f.call("refresh");
    EXPECT_EQ(s.count("GET", "/api/v1/me"), 4u);
    EXPECT_EQ(s.svc.requests().front().header("Authorization"), "app tok");
}

TEST(Refresh, APositiveBalanceClearsThePayFlagAndTheAccountIsAlwaysStored) {
    // Only a JSON number above zero clears the flag; zero, negatives, a numeric string, null, a
    // missing field and a non-object all leave it raised.
    const std::pair<json, bool> cases[] = {
        {{{"balance_rub", 0.01}}, false}, {{{"balance_rub", 100}}, false}, {{{"balance_rub", 0}}, true},
        {{{"balance_rub", -5}}, true},    {{{"balance_rub", "100"}}, true}, {{{"balance_rub", nullptr}}, true},
        {{{"name", "x"}}, true},          {json::array({1}), true}};
    for (const auto& [me, pay_after] : cases) {
        Scenario s;
        s.svc.on("GET", "/api/v1/me", ok(me));
        // Raised beforehand so that clearing it is visible.
        s.f.app->pay.set(true);
        s.f.call("refresh");
        EXPECT_EQ(s.f.app->pay.get(), pay_after) << me;
        // The account answer is stored as received whatever its shape.
        EXPECT_EQ(s.f.app->me.get(), me);
    }
}

TEST(Refresh, A401OnTheAccountSignsOutLocallyButTheServerListStillApplies) {
    // No device id, so the refresh would register a device if it still had a token; the
    // registration count below shows it did not.
    Scenario s(signed_in(std::nullopt));
    s.svc.on("GET", "/api/v1/me", status(401, R"({"detail":"токен отозван"})"));
    s.svc.on("GET", "/api/v1/servers", ok(json::array({{{"id", 9}}})));
    s.f.app->me.set(json{{"old", true}});
    const json snap = s.f.call("refresh")->get();
    EXPECT_EQ(snap.at("auth"), false);
    EXPECT_EQ(snap.at("me"), nullptr);
    EXPECT_EQ(snap.at("device"), nullptr);
    // The server list of the same refresh is applied even though the account request signed out.
    EXPECT_EQ(snap.at("servers"), json::array({{{"id", 9}}}));
    EXPECT_EQ(s.count("POST", "/api/v1/app/device"), 0u);  // the registration found no token
    EXPECT_FALSE(s.saved()->token);
    EXPECT_FALSE(s.saved()->dev);
}

TEST(Refresh, A401OnTheServerListOnlyMarksOffline) {
    Scenario s;
    s.svc.on("GET", "/api/v1/servers", status(401));
    const json snap = s.f.call("refresh")->get();
    EXPECT_EQ(snap.at("offline"), true);
    // A 401 on the list does not touch the sign-in.
    EXPECT_EQ(snap.at("auth"), true);
    s.svc.on("GET", "/api/v1/servers", ok({{"not", "a list"}}));
    // Cleared first so the next case shows the flag being set again; a non-array answer counts as
    // unreadable, while an empty array is a valid list.
    s.f.app->offline.set(false);
    EXPECT_EQ(s.f.call("refresh")->get().at("offline"), true);
    s.svc.on("GET", "/api/v1/servers", ok(json::array()));
    EXPECT_EQ(s.f.call("refresh")->get().at("offline"), false);
}

TEST(Refresh, A402RaisesPayAndKeepsTheAccount) {
    Scenario s;
    s.f.app->me.set(json{{"balance_rub", 3}});
    s.svc.on("GET", "/api/v1/me", status(402));
    const json snap = s.f.call("refresh")->get();
    EXPECT_EQ(snap.at("pay"), true);
    // The account held before the 402 is kept as it was.
    EXPECT_EQ(snap.at("me"), (json{{"balance_rub", 3}}));
}

TEST(Refresh, OnlyAChangedServerListIsSaved) {
    // The change check goes by JSON value: key order inside an entry does not matter, entry order
    // does, and a 1.0 where 1 was counts as a change.
    const json stored = json::array({{{"id", 1}, {"name", "a"}}, {{"id", 2}, {"name", "b"}}});
    struct Case {
        const char* name;
        std::string answer;
        bool saved;
    };
    const Case cases[] = {
        {"equal, keys in another order", R"([{"name":"a","id":1},{"name":"b","id":2}])", false},
        {"another order", R"([{"id":2,"name":"b"},{"id":1,"name":"a"}])", true},
        {"one more", R"([{"id":1,"name":"a"},{"id":2,"name":"b"},{"id":3}])", true},
        {"a fraction where an integer was", R"([{"id":1.0,"name":"a"},{"id":2,"name":"b"}])", true},
    };
    for (const auto& c : cases) {
        Scenario s(Cfg{"tok", "iid-1", "split", 5, stored.get<std::vector<json>>()});
        s.svc.on("GET", "/api/v1/servers", Answer::json(200, c.answer));
        // Holding a device record keeps the refresh from registering, which would save state on
        // its own and hide whether the list alone caused a save.
        s.f.app->device.set(json{{"id", 5}});
        s.f.call("refresh");
        EXPECT_EQ(s.saved().has_value(), c.saved) << c.name;
        // The held list always takes the answer's value, saved or not.
        EXPECT_EQ(s.f.app->cfg.get().servers.entries(), util::read_json(c.answer)->get<std::vector<json>>()) << c.name;
    }
}

// A list past any of its bounds leaves what an unreadable answer leaves: `offline` set, the
// stored list kept, nothing saved.
TEST(Refresh, AListPastABoundFailsAsAnUnreadableAnswerDoes) {
    using testing::server_list;
    // The byte argument is kept at 1 << 20 = 1 048 576 for the cases meant to cross only the entry
    // count or the depth.
    const std::size_t small = 1 << 20;
    const std::pair<const char*, std::string> cases[] = {
        {"not JSON", "[{oops"},
        {"one byte more", server_list(api::MAX_SERVERS, api::MAX_SERVER_NESTING, api::MAX_SERVER_LIST_BYTES + 1)},
        {"one entry more", server_list(api::MAX_SERVERS + 1, api::MAX_SERVER_NESTING, small)},
        {"one level deeper", server_list(api::MAX_SERVERS, api::MAX_SERVER_NESTING + 1, small)},
    };
    const std::vector<json> stored = {json{{"id", 7}}};
    for (const auto& [name, answer] : cases) {
        Scenario s(Cfg{"tok", "iid-1", "split", 5, stored});
        s.svc.on("GET", "/api/v1/servers", Answer::json(200, answer));
        s.f.app->device.set(json{{"id", 5}});
        const json snap = s.f.call("refresh")->get();
        EXPECT_EQ(snap.at("offline"), true) << name;
        EXPECT_EQ(snap.at("servers"), json(stored)) << name;
        EXPECT_EQ(s.f.app->cfg.get().servers.entries(), stored) << name;
        EXPECT_FALSE(s.saved()) << name;
        // A rejected list is not asked for again within the same refresh.
        EXPECT_EQ(s.count("GET", "/api/v1/servers"), 1u) << name;
    }
}

// A list at its three bounds at once.
TEST(Refresh, AListWithinTheBoundsIsStoredWholeAndReadBackAtTheNextStart) {
    const std::string answer = testing::list_at_the_bounds();
    Scenario s;
    s.svc.on("GET", "/api/v1/servers", Answer::json(200, answer));
    // Raised first so the clearing by a successful list shows.
    s.f.app->offline.set(true);
    s.f.call("refresh");
    EXPECT_FALSE(s.f.app->offline.get());
    const json list = *util::read_json(answer);
    EXPECT_TRUE(s.f.app->cfg.get().servers.entries() == list);
    // The saved file with the largest allowed list must still fit under MAX_STATE_BYTES.
    EXPECT_LE(std::filesystem::file_size(s.f.dir.path() / "state.json"), MAX_STATE_BYTES);
    // load_cfg on the same directory stands in for the next start of the program.
    EXPECT_TRUE(load_cfg(s.f.dir.path()).servers.entries() == list);
}

TEST(Registration, KeepsOnlyAUsableIdAndAlwaysTheRecord) {
    // Only a JSON integer that fits int64 becomes the device id: "42" is a string, 7.0 a float,
    // and 9223372036854775808 is one past the int64 maximum; -3 is kept as it is.
    const std::pair<std::string, std::optional<std::int64_t>> cases[] = {
        {R"({"id":42})", 42}, {R"({"id":"42"})", std::nullopt}, {R"({"id":7.0})", std::nullopt},
        {R"({"id":-3})", -3}, {R"({"id":9223372036854775808})", std::nullopt}, {R"([1])", std::nullopt}};
    for (const auto& [reply, dev] : cases) {
        Scenario s(signed_in());
        s.svc.on("POST", "/api/v1/app/device", Answer::json(200, reply));
        // The parsed reply is returned and held as the device record whether or not it yields an
        // id.
        EXPECT_EQ(register_device(*s.f.app), *util::read_json(reply)) << reply;
        EXPECT_EQ(s.f.app->cfg.get().dev, dev) << reply;
        EXPECT_EQ(s.f.app->device.get(), *util::read_json(reply));
        // When nothing was saved the expected id must be nullopt too, so a usable id is always
        // saved.
        EXPECT_EQ(s.saved().has_value() ? s.saved()->dev : std::nullopt, dev) << reply;
    }
    Scenario s(signed_in());
    register_device(*s.f.app);
    // The body carries the install id from the settings, the fixture's machine name and the
    // platform.
    EXPECT_EQ(s.last("POST", "/api/v1/app/device")->body,
              R"({"install_id":"iid-1","name":"test-pc","platform":"windows"})");
}

TEST(Registration, A401SignsOutAndReturnsTheMessage) {
    Scenario s(signed_in());
    s.svc.on("POST", "/api/v1/app/device", status(401, R"({"detail":"нет сессии"})"));
    // The detail text comes back with its first letter capitalised, here "нет сессии" becoming
    // "Нет сессии".
    EXPECT_EQ(register_device(*s.f.app), fails("Нет сессии"));
    EXPECT_FALSE(s.f.app->cfg.get().token);
}

// The Telegram sign-in, with the poll's waits on the test's clock.
struct Telegram : Scenario {
    // No token and no device, so nothing but the sign-in requests reaches the service until it
    // succeeds.
    Telegram() : Scenario(Cfg{std::nullopt, "iid-1", "split", std::nullopt, {}}) {}
    void start(const json& reply) { svc.on("POST", "/api/v1/app/auth/start", ok(reply)); }
    // The code is joined as given; callers pass it percent-encoded as the client will send it.
    void status_is(const std::string& code, const json& reply) { svc.on("GET", "/api/v1/app/auth/" + code, ok(reply)); }
    std::size_t polls(const std::string& code) const { return count("GET", "/api/v1/app/auth/" + code); }
    // Lets the poll's next wait pass and waits until it has asked `n` times in all.
    void tick(const std::string& code, std::size_t n) {
        // Waits until the poll is asleep on the fake clock before advancing, so the 2 s step lands
        // on its wait instead of being lost.
        ASSERT_TRUE(f.clock.wait_for_sleepers(1));
        f.clock.advance(2s);
        ASSERT_TRUE(eventually([&] { return polls(code) >= n; }));
    }
    // Reads the pending record under its lock, since the poll runs on another thread.
    bool pending() { return f.app->login.with([](const std::optional<PendingLogin>& l) { return l.has_value(); }); }
};
// Joins the gtest fixture and the helpers so TEST_F bodies call them directly.
struct TelegramTest : ::testing::Test, Telegram {};

TEST_F(TelegramTest, ApprovalSignsInClearsThePendingRecordAndRefreshes) {
    start({{"code", "c/1"}, {"tg_url", "tg://resolve?domain=bot&start=c1"}, {"expires_in", 300}});
    status_is("c%2F1", {{"status", "pending"}});
    // A tg: link is opened and returned; "left" comes from expires_in.
    EXPECT_EQ(f.call("login_tg")->get(), (json{{"url", "tg://resolve?domain=bot&start=c1"}}));
    EXPECT_EQ(f.opener.links(), std::vector<std::string>{"tg://resolve?domain=bot&start=c1"});
    EXPECT_EQ(state().at("login"), (json{{"left", 300}, {"url", "tg://resolve?domain=bot&start=c1"}}));
    EXPECT_EQ(polls("c%2F1"), 0u);  // the first request waits 2 s

    tick("c%2F1", 1);
    EXPECT_TRUE(pending());
    status_is("c%2F1", {{"status", "approved"}, {"token", "new-token"}});
    tick("c%2F1", 2);
    // The approval triggers a refresh, and the registration request marks its end.
    ASSERT_TRUE(eventually([&] { return count("POST", "/api/v1/app/device") == 1; }));
    EXPECT_FALSE(pending());
    EXPECT_EQ(f.app->cfg.get().token, "new-token");
    EXPECT_EQ(saved()->token, "new-token");
    EXPECT_EQ(last("GET", "/api/v1/me")->header("Authorization"), "app new-token");
    // Status polls go out without the sign-in token.
    EXPECT_FALSE(last("GET", "/api/v1/app/auth/c%2F1")->header("Authorization"));
}

TEST_F(TelegramTest, DenialExpiryAndOddAnswersEndOrContinueThePoll) {
    struct Case {
        json reply;
        bool ends;
    };
    // Ending needs one of the exact texts "denied", "expired" or "approved"; any other text, a
    // non-string status or a non-object reply keeps the poll going. No case here ever stores a
    // token.
    const Case cases[] = {
        {{{"status", "denied"}}, true},
        {{{"status", "expired"}}, true},
        {{{"status", "approved"}}, true},                  // no token: ends, stores nothing
        {{{"status", "approved"}, {"token", 5}}, true},    // not a text: the same
        {{{"status", "Approved"}, {"token", "t"}}, false}, // letter case matters
        {{{"status", "waiting"}}, false},
        {{{"status", 1}}, false},
        {json::array({"approved"}), false},
    };
    for (const auto& c : cases) {
        Telegram t;
        t.start({{"code", "k"}, {"tg_url", "tg://x"}});
        t.status_is("k", c.reply);
        t.f.call("login_tg");
        t.tick("k", 1);
        if (c.ends) {
            EXPECT_TRUE(eventually([&] { return !t.pending(); })) << c.reply;
        } else {
            ASSERT_TRUE(t.f.clock.wait_for_sleepers(1));  // asleep again before the next request
            EXPECT_TRUE(t.pending()) << c.reply;
        }
        EXPECT_FALSE(t.f.app->cfg.get().token) << c.reply;
    }
}

TEST_F(TelegramTest, FailedStatusRequestsKeepThePollGoingSilently) {
    start({{"code", "k"}, {"tg_url", "tg://x"}});
    // A 500 and then a non-JSON body are both skipped without ending the poll or reporting
    // anything.
    svc.on("GET", "/api/v1/app/auth/k", status(500));
    f.call("login_tg");
    tick("k", 1);
    svc.on("GET", "/api/v1/app/auth/k", Answer::text(200, "<html>"));
    tick("k", 2);
    ASSERT_TRUE(f.clock.wait_for_sleepers(1));
    EXPECT_TRUE(pending());
    EXPECT_TRUE(f.app->cfg.get().token == std::nullopt);
}

TEST_F(TelegramTest, TheLifetimeComesFromExpiresInOrIs600Seconds) {
    const std::pair<json, std::uint64_t> cases[] = {
        {json(300), 300}, {json(-5), 600}, {json(1.5), 600}, {json("300"), 600}, {json(nullptr), 600}};
    for (const auto& [value, left] : cases) {
        Telegram t;
        const json reply = {{"code", "k"}, {"tg_url", "tg://x"}, {"expires_in", value}};
        t.start(reply);
        ASSERT_TRUE(t.f.call("login_tg")) << value;
        EXPECT_EQ(t.state().at("login").at("left"), left) << value;
    }
    Telegram missing;
    missing.start({{"code", "k"}, {"tg_url", "tg://x"}});
    ASSERT_TRUE(missing.f.call("login_tg"));
    EXPECT_EQ(missing.state().at("login").at("left"), 600);
}

TEST_F(TelegramTest, ALifetimeOfZeroEndsAtOnceAndOfOneSecondAsksOnce) {
    start({{"code", "k"}, {"tg_url", "tg://x"}, {"expires_in", 0}});
    f.call("login_tg");
    ASSERT_TRUE(eventually([&] { return !pending(); }));
    // Lets the shell finish its queued work so a late request would show in the count.
    f.shell.settle();
    EXPECT_EQ(polls("k"), 0u);

    Telegram one;
    one.start({{"code", "k"}, {"tg_url", "tg://x"}, {"expires_in", 1}});
    one.status_is("k", {{"status", "pending"}});
    one.f.call("login_tg");
    // The one request after the first 2 s wait is still made; the lifetime has then passed and the
    // poll ends without a second.
    one.tick("k", 1);
    EXPECT_TRUE(eventually([&] { return !one.pending(); }));
    one.f.shell.settle();
    EXPECT_EQ(one.polls("k"), 1u);
}

TEST_F(TelegramTest, CancelDuringTheWaitOrTheRequestStoresNothingAndRefreshesNothing) {
    start({{"code", "k"}, {"tg_url", "tg://x"}});
    status_is("k", {{"status", "approved"}, {"token", "t"}});
    f.call("login_tg");
    // Cancelling while the poll sleeps means its wait never leads to a request.
    ASSERT_TRUE(f.clock.wait_for_sleepers(1));
    f.call("login_cancel");
    f.shell.settle();
    EXPECT_EQ(polls("k"), 0u);
    EXPECT_FALSE(pending());

    // Now with the status request in flight when the cancel comes.
    svc.on("GET", "/api/v1/app/auth/k", ok({{"status", "approved"}, {"token", "t"}}).delayed(300ms));
    f.call("login_tg");
    tick("k", 1);
    f.call("login_cancel");
    f.shell.settle();
    EXPECT_FALSE(f.app->cfg.get().token);
    // The token from that answer is dropped, and no refresh follows it.
    EXPECT_EQ(count("GET", "/api/v1/me"), 0u);
}

TEST_F(TelegramTest, TheFirstOfTwoPollsClearsTheSecondsRecordWhenItEnds) {
    // The counter sits behind a shared_ptr so every copy of the handler numbers the codes k1, k2,
    // and so on from one count.
    svc.on("POST", "/api/v1/app/auth/start", [n = std::make_shared<std::atomic<int>>(0)](const RecordedRequest&) {
        const std::string code = "k" + std::to_string(++*n);
        return ok({{"code", code}, {"tg_url", "tg://" + code}});
    });
    status_is("k1", {{"status", "pending"}});
    status_is("k2", {{"status", "pending"}});
    f.call("login_tg");
    ASSERT_TRUE(f.clock.wait_for_sleepers(1));
    f.call("login_tg");
    ASSERT_TRUE(f.clock.wait_for_sleepers(2));
    // The second start replaces the record shown to the caller while the first poll keeps running.
    EXPECT_EQ(state().at("login").at("url"), "tg://k2");
    status_is("k1", {{"status", "denied"}});
    f.clock.advance(2s);
    // The denial ends the first poll, and it clears the record even though the second poll set
    // that record.
    ASSERT_TRUE(eventually([&] { return !pending(); }));
    ASSERT_TRUE(f.clock.wait_for_sleepers(1));  // the second poll goes on
    EXPECT_EQ(state().at("login"), nullptr);
    // Nothing can reach the second task any more; its code expires on the service.
    status_is("k2", {{"status", "expired"}});
    f.clock.advance(2s);
    f.shell.settle();
}

TEST_F(TelegramTest, StartFailuresChangeNothing) {
    start({{"tg_url", "tg://x"}});
    // A missing code and a non-string code fail alike.
    EXPECT_EQ(f.call("login_tg"), fails("нет кода"));
    start({{"code", 5}, {"tg_url", "tg://x"}});
    EXPECT_EQ(f.call("login_tg"), fails("нет кода"));
    start({{"code", "k"}});
    EXPECT_EQ(f.call("login_tg"), fails("нет ссылки"));
    svc.on("POST", "/api/v1/app/auth/start", status(402));
    EXPECT_EQ(f.call("login_tg"), fails("Пополните баланс"));
    // Unlike a 402 on a signed-in request, which raises the flag.
    EXPECT_FALSE(f.app->pay.get());  // not a request with the sign-in token
    EXPECT_FALSE(pending());
    EXPECT_TRUE(f.opener.links().empty());
    EXPECT_EQ(last("POST", "/api/v1/app/auth/start")->body, R"({"device_name":"test-pc","platform":"windows"})");
}

TEST_F(TelegramTest, ALinkWithAnotherSchemeIsNotOpenedButTheSignInGoesOn) {
    start({{"code", "k"}, {"tg_url", "file:///C:/Windows/System32/calc.exe"}});
    // The link is still returned to the caller, but only allowed schemes reach the opener.
    EXPECT_EQ(f.call("login_tg")->get(), (json{{"url", "file:///C:/Windows/System32/calc.exe"}}));
    EXPECT_TRUE(f.opener.links().empty());
    EXPECT_TRUE(pending());
}

TEST(LoginPw, TrimsTheAddressSendsThePasswordAsTypedAndAnswersTheSnapshot) {
    Scenario s(Cfg{std::nullopt, "iid-1", "split", std::nullopt, {}});
    s.svc.on("POST", "/api/v1/app/login", ok({{"token", ""}}));
    // The address loses leading and trailing blanks including U+3000 and a tab; the password keeps
    // its spaces.
    const auto snap = s.f.call("login_pw", {{"email", "\u3000 ivan@example.com\t"}, {"password", " pw "}});
    ASSERT_TRUE(snap);
    EXPECT_EQ(snap->get().at("auth"), true);  // an empty token is a sign-in too
    EXPECT_EQ(s.last("POST", "/api/v1/app/login")->body,
              R"({"device_name":"test-pc","email":"ivan@example.com","password":" pw ","platform":"windows"})");
    // The password sign-in request carries no Authorization header.
    EXPECT_FALSE(s.last("POST", "/api/v1/app/login")->header("Authorization"));
    // The empty token still goes along ("app " on the wire; the server trims the blank).
    EXPECT_EQ(s.last("GET", "/api/v1/me")->header("Authorization"), "app");
}

TEST(LoginPw, FailuresAndARefusedNewToken) {
    Scenario s(Cfg{std::nullopt, "iid-1", "split", std::nullopt, {}});
    s.svc.on("POST", "/api/v1/app/login", status(401, R"({"detail":"неверный пароль"})"));
    EXPECT_EQ(s.f.call("login_pw", {{"email", "a"}, {"password", "b"}}), fails("Неверный пароль"));
    s.svc.on("POST", "/api/v1/app/login", ok({{"token", 5}}));
    // A token that is not a string is refused.
    EXPECT_EQ(s.f.call("login_pw", {{"email", "a"}, {"password", "b"}}), fails("нет токена"));
    s.svc.on("POST", "/api/v1/app/login", ok({{"token", "t"}}));
    s.svc.on("GET", "/api/v1/me", status(401));
    // The sign-in itself succeeds, but the 401 on the following account request signs out again.
    const auto snap = s.f.call("login_pw", {{"email", "a"}, {"password", "b"}});
    EXPECT_EQ(snap->get().at("auth"), false);
}

TEST(Logout, WithoutATokenSendsNothingAndStillClearsTheDevice) {
    // No token, device id 7, mode "full".
    Scenario s(Cfg{std::nullopt, "iid-1", "full", 7, {}});
    s.f.app->vpn.with([](VpnState& v) { v.st = "connecting"; });
    EXPECT_EQ(s.f.call("logout"), json(nullptr));
    EXPECT_TRUE(s.svc.requests().empty());
    EXPECT_FALSE(s.saved()->dev);
    EXPECT_EQ(s.saved()->mode, "full");
    // A connection in progress is brought to "off" by the sign-out.
    EXPECT_EQ(s.f.app->vpn.with([](VpnState& v) { return v.st; }), "off");
}

TEST(Logout, TellsTheServiceAndIgnoresItsAnswer) {
    Scenario s;
    s.svc.on("POST", "/api/v1/app/logout", status(500));
    EXPECT_EQ(s.f.call("logout"), json(nullptr));
    // The service's 500 does not change the result; the local sign-out happens regardless.
    EXPECT_EQ(s.last("POST", "/api/v1/app/logout")->body, "{}");
    EXPECT_EQ(s.last("POST", "/api/v1/app/logout")->header("Authorization"), "app tok");
    EXPECT_FALSE(s.f.app->cfg.get().token);
}

TEST(Payments, RequestsLinksAndFailures) {
    Scenario s;
    s.svc.on("POST", "/api/v1/topup", ok({{"payment_id", "p1"}, {"url", "https://pay.example/p1"}}));
    EXPECT_EQ(s.f.call("topup", {{"rub", -50}})->get().at("payment_id"), "p1");
    // The amount is sent as given, even negative.
    EXPECT_EQ(s.last("POST", "/api/v1/topup")->body, R"({"amount_rub":-50})");
    EXPECT_EQ(s.f.opener.links(), std::vector<std::string>{"https://pay.example/p1"});

    // None of these is an https link, so each call succeeds but opens nothing; the count stays at
    // one.
    for (const json& url : {json(nullptr), json(5), json("ms-settings:network"), json("C:\\evil.exe")}) {
        s.svc.on("POST", "/api/v1/topup", ok({{"payment_id", "p2"}, {"url", url}}));
        EXPECT_TRUE(s.f.call("topup", {{"rub", 0}}));
    }
    EXPECT_EQ(s.f.opener.links().size(), 1u);

    s.svc.on("POST", "/api/v1/link-code", ok({{"url", "tg://resolve?domain=bot&start=L"}}));
    EXPECT_TRUE(s.f.call("link_tg"));
    EXPECT_EQ(s.last("POST", "/api/v1/link-code")->body, "{}");
    EXPECT_EQ(s.f.opener.links().back(), "tg://resolve?domain=bot&start=L");

    // The id is percent-encoded as one path segment: "/" as %2F, "?" as %3F, a space as %20, "&"
    // as %26.
    s.svc.on("GET", "/api/v1/topup/a%2Fb%3Fc%20d%26", ok({{"paid", false}}));
    EXPECT_EQ(s.f.call("topup_st", {{"id", "a/b?c d&"}})->get(), (json{{"paid", false}}));

    s.svc.on("POST", "/api/v1/topup", status(402));
    EXPECT_EQ(s.f.call("topup", {{"rub", 100}}), fails("Пополните баланс"));
    // A 402 here raises the pay flag, since the request carried the account token.
    EXPECT_TRUE(s.f.app->pay.get());
    s.svc.on("GET", "/api/v1/payments", status(401, R"({"detail":"сессия истекла"})"));
    EXPECT_EQ(s.f.call("pays"), fails("Сессия истекла"));
    // The detail becomes the message and the token is cleared.
    EXPECT_FALSE(s.f.app->cfg.get().token);
}

TEST(Devices, UseTheStoredIdAsItIsAndKeepTheReply) {
    // A negative stored id is used in the paths exactly as stored.
    Scenario s(signed_in(-3));
    s.svc.on("POST", "/api/v1/devices/-3/server", ok({{"id", -3}, {"server_id", 7}}));
    EXPECT_EQ(s.f.call("set_server", {{"id", 7}})->get(), (json{{"id", -3}, {"server_id", 7}}));
    EXPECT_EQ(s.last("POST", "/api/v1/devices/-3/server")->body, R"({"server_id":7})");
    // The reply replaces the held device record.
    EXPECT_EQ(s.f.app->device.get().at("server_id"), 7);

    s.svc.on("PATCH", "/api/v1/devices/-3", ok({{"id", -3}, {"name", ""}}));
    // Blanks only are trimmed to an empty name, which is still sent.
    EXPECT_TRUE(s.f.call("rename_device", {{"name", "   "}}));
    EXPECT_EQ(s.last("PATCH", "/api/v1/devices/-3")->body, R"({"name":""})");
    s.f.call("rename_device", {{"name", "  Рабочий ноутбук \n"}});
    EXPECT_EQ(s.last("PATCH", "/api/v1/devices/-3")->body, R"({"name":"Рабочий ноутбук"})");

    s.svc.on("POST", "/api/v1/devices/-3/reset", ok({{"id", -3}, {"code", "new"}}));
    EXPECT_TRUE(s.f.call("reset_device"));
    EXPECT_EQ(s.last("POST", "/api/v1/devices/-3/reset")->body, "{}");
    EXPECT_EQ(s.f.app->device.get().at("code"), "new");

    s.svc.on("PATCH", "/api/v1/devices/-3", Answer::text(200, "not json"));
    // A reply that is not JSON fails with a fixed message.
    EXPECT_EQ(s.f.call("rename_device", {{"name", "x"}}), fails("Странный ответ сервера"));

    // Listing devices does not need a stored device id.
    Scenario none(signed_in());
    none.svc.on("GET", "/api/v1/devices", ok(json::array()));
    EXPECT_EQ(none.f.call("devices")->get(), json::array());
}

TEST(Devices, SetServerWhileConnectingDoesNotReconnect) {
    Scenario s(signed_in(5));
    s.svc.on("POST", "/api/v1/devices/5/server", ok({{"id", 5}}));
    s.f.app->vpn.with([](VpnState& v) { v.st = "connecting"; });
    EXPECT_TRUE(s.f.call("set_server", {{"id", 2}}));
    // Changing the server does not restart a connection in progress.
    EXPECT_EQ(s.f.app->vpn.with([](VpnState& v) { return v.st; }), "connecting");
}

TEST(Concurrency, AStateCallAnswersFromHeldValuesWhileAnotherWaitsForTheService) {
    Scenario s;
    // The account request of the first call is held until the test lets it go.
    std::promise<void> gate;
    // Shared so the handler, which the service may copy, can wait on the same gate.
    std::shared_future<void> open = gate.get_future().share();
    s.svc.on("GET", "/api/v1/me", [open](const RecordedRequest&) {
        open.wait();
        return ok({{"balance_rub", 1}});
    });
    std::promise<shell::Answer> first;
    auto first_answer = first.get_future();
    s.f.shell.shell().invoke("state", json::object(), [&](shell::Answer a) { first.set_value(std::move(a)); });
    // Makes sure the first call is held inside the service before the second one starts.
    ASSERT_TRUE(eventually([&] { return s.count("GET", "/api/v1/me") == 1; }));
    const json second = s.state();
    EXPECT_EQ(second.at("me"), nullptr);  // answered from the values held before
    // The first call is still blocked after the second has been answered.
    EXPECT_EQ(first_answer.wait_for(0s), std::future_status::timeout);
    gate.set_value();
    EXPECT_EQ(first_answer.get()->get().at("me"), (json{{"balance_rub", 1}}));
}

TEST(EveryCommand, AnswersItsCallExactlyOnce) {
    Scenario s;
    // Nineteen commands, each invoked once with no arguments and once with a full set, so each
    // must be answered twice.
    const char* names[] = {"state", "refresh", "login_tg", "login_pw", "login_cancel", "logout", "connect",
                           "disconnect", "set_server", "set_mode", "topup", "topup_st", "pays", "devices",
                           "rename_device", "reset_device", "link_tg", "open_url", "pay_done"};
    std::mutex m;
    std::map<std::string, int> answers;
    for (const char* name : names)
        for (const json& args : {json::object(), json{{"id", 1}, {"rub", 1}, {"mode", "full"}, {"name", "n"},
                                                      {"url", "x"}, {"email", "e"}, {"password", "p"}}})
            s.f.shell.shell().invoke(name, args, [&, name](shell::Answer) {
                // Answers come from other threads, hence the lock.
                std::lock_guard lock(m);
                ++answers[name];
            });
    s.f.shell.settle();
    s.f.call("login_cancel");  // a sign-in started above may still be polling
    // Stopped before counting, so no answer can still arrive while the map is read.
    s.f.shell.stop();
    for (const char* name : names) EXPECT_EQ(answers[name], 2) << name;
}

TEST(Model, SignInWithPasswordRegistersTheDeviceAndShowsTheAccount) {
    FakeService svc;
    ServiceModel model(svc);
    model.add_account("ivan@example.com", "secret", "Иван", 150);
    // The model, not scripted answers, serves every request here.
    AppFixture f(testing::fake_api_client(svc), Cfg{std::nullopt, "iid-7", "split", std::nullopt, {}});
    const json snap = f.call("login_pw", {{"email", "ivan@example.com"}, {"password", "secret"}})->get();
    EXPECT_EQ(snap.at("auth"), true);
    EXPECT_EQ(snap.at("me").at("first_name"), "Иван");
    EXPECT_EQ(snap.at("servers").size(), 2u);
    EXPECT_EQ(model.device_count(), 1u);
    EXPECT_EQ(snap.at("device").at("name"), "test-pc");
    const std::int64_t dev = *f.app->cfg.get().dev;
    // The model holds the server name for id 2.
    EXPECT_EQ(f.call("set_server", {{"id", 2}})->get().at("server_name"), "Нидерланды#1");

    const json bill = f.call("topup", {{"rub", 300}})->get();
    model.pay(bill.at("payment_id"));
    EXPECT_EQ(f.call("topup_st", {{"id", bill.at("payment_id")}})->get().at("paid"), true);
    // 150 from the account plus the paid 300 gives 450.
    EXPECT_EQ(f.call("refresh")->get().at("me").at("balance_rub"), 450);
    EXPECT_EQ(f.call("pays")->get().at("topups").size(), 1u);

    model.revoke("ivan@example.com");
    // After the revoke the rename gets a 401 and signs out.
    EXPECT_EQ(f.call("rename_device", {{"name", "x"}}), fails("Сессия истекла, войдите заново"));
    EXPECT_EQ(snapshot(*f.app).get().at("auth"), false);
    // The rename never reached the model, so the device keeps its registered name.
    EXPECT_EQ(model.device(dev).at("name"), "test-pc");
}

TEST(Model, TelegramApprovalSignsIn) {
    FakeService svc;
    ServiceModel model(svc);
    model.add_account("olga@example.com", "x", "Ольга", 0);
    AppFixture f(testing::fake_api_client(svc));
    f.call("login_tg");
    // Approves the first code the model issued, which is the one from this login_tg.
    model.approve(model.codes().at(0), "olga@example.com");
    ASSERT_TRUE(f.clock.wait_for_sleepers(1));
    f.clock.advance(2s);
    // Waits for the registration that follows the sign-in, which is the last step before the
    // account is shown.
    ASSERT_TRUE(eventually([&] { return f.app->device.get().is_object(); }));
    EXPECT_EQ(f.app->me.get().at("first_name"), "Ольга");
}

}  // namespace
}  // namespace velmorant::core
