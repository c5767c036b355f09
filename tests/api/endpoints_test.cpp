// The shape of every request the program makes, and how the operations read the answers.
#include <gtest/gtest.h>

#include "scripted_transport.hpp"
#include "support/server_lists.hpp"
#include "util/json_read.hpp"

namespace velmorant::api {
namespace {

using test::answer;
using test::header;

// Status 0 with this message is what every unreadable or non-JSON answer produces.
const ApiError STRANGE{"Странный ответ сервера", 0};

using EndpointsTest = test::ScriptedClientTest;

// Each operation must send exactly one request. Its method, full URL, Authorization header, body
// and body bound are checked against the case.
TEST_F(EndpointsTest, EveryOperation) {
    struct Case {
        const char* name;
        std::function<void()> call;
        const char* method;
        const char* path;
        // nullopt means the request must carry no Authorization header, as for the sign-in
        // operations.
        std::optional<std::string> auth;
        // nullopt means no body at all; bodiless POSTs send "{}" instead.
        std::optional<std::string> body;
    };
    const std::string tok = "T";
    // The expected bodies list keys alphabetically. Login trims white space from the email but not
    // from the password, and rename trims Unicode white space such as U+3000. 9007199254740993 is
    // 2^53 + 1, which a double cannot hold, so it must reach the body exactly. Negative and
    // minimum 64-bit device ids appear in the path as printed numbers.
    const Case cases[] = {
        {"auth_start", [&] { (void)api_auth_start(client, "ПК"); }, "POST", "/api/v1/app/auth/start", std::nullopt,
         R"({"device_name":"ПК","platform":"windows"})"},
        {"auth_status", [&] { (void)api_auth_status(client, "abc123"); }, "GET", "/api/v1/app/auth/abc123", std::nullopt,
         std::nullopt},
        {"login", [&] { (void)api_login(client, "ПК", " \tu@x.ru\n", " pass word "); }, "POST", "/api/v1/app/login",
         std::nullopt, R"({"device_name":"ПК","email":"u@x.ru","password":" pass word ","platform":"windows"})"},
        {"logout", [&] { api_logout(client, tok); }, "POST", "/api/v1/app/logout", "app T", "{}"},
        {"me", [&] { (void)api_me(client, tok); }, "GET", "/api/v1/me", "app T", std::nullopt},
        {"servers", [&] { (void)api_servers(client, tok); }, "GET", "/api/v1/servers", "app T", std::nullopt},
        {"devices", [&] { (void)api_devices(client, tok); }, "GET", "/api/v1/devices", "app T", std::nullopt},
        {"payments", [&] { (void)api_payments(client, tok); }, "GET", "/api/v1/payments", "app T", std::nullopt},
        {"register", [&] { (void)api_register_device(client, tok, "iid-1", "ПК"); }, "POST", "/api/v1/app/device", "app T",
         R"({"install_id":"iid-1","name":"ПК","platform":"windows"})"},
        {"conf", [&] { (void)fetch_conf(client, tok, 42, "split"); }, "GET", "/api/v1/devices/42/conf?mode=split",
         "app T", std::nullopt},
        {"set_server", [&] { (void)api_set_server(client, tok, -7, 9007199254740993); }, "POST",
         "/api/v1/devices/-7/server", "app T", R"({"server_id":9007199254740993})"},
        {"rename", [&] { (void)api_rename_device(client, tok, -7, "  Мой ПК \u3000"); }, "PATCH", "/api/v1/devices/-7",
         "app T", R"({"name":"Мой ПК"})"},
        {"reset", [&] { (void)api_reset_device(client, tok, -9223372036854775807 - 1); }, "POST",
         "/api/v1/devices/-9223372036854775808/reset", "app T", "{}"},
        {"topup", [&] { (void)api_topup(client, tok, 500); }, "POST", "/api/v1/topup", "app T", R"({"amount_rub":500})"},
        {"topup_status", [&] { (void)api_topup_status(client, tok, "p-1"); }, "GET", "/api/v1/topup/p-1", "app T",
         std::nullopt},
        {"link_code", [&] { (void)api_link_code(client, tok); }, "POST", "/api/v1/link-code", "app T", "{}"},
    };
    for (const auto& k : cases) {
        // Clearing first makes sent[0] the request of this case alone.
        t->sent.clear();
        k.call();
        ASSERT_EQ(t->sent.size(), 1u) << k.name;
        const auto& r = t->sent[0];
        EXPECT_EQ(r.method, k.method) << k.name;
        EXPECT_EQ(r.url, test::BASE + k.path) << k.name;
        EXPECT_EQ(header(r, "Authorization"), k.auth) << k.name;
        EXPECT_EQ(r.body, k.body) << k.name;
        // Only the server list gets the larger bound; every other answer is held to
        // MAX_ANSWER_BYTES.
        EXPECT_EQ(r.max_body, std::string_view(k.name) == "servers" ? MAX_SERVER_LIST_BYTES : MAX_ANSWER_BYTES)
            << k.name;
    }
}

// Past any bound of a server list the answer is unreadable; other answers take such texts.
TEST_F(EndpointsTest, TheServerListIsBoundedAsListsAre) {
    using testing::server_list;
    // The byte bound for the count and depth cases: 1 << 20 bytes, 1 MiB.
    const std::size_t small = 1 << 20;
    struct Case {
        const char* name;
        std::string text;
        bool list;
    };
    // The last three cases each pass one bound of the list by one, so a refusal can come only from
    // that bound.
    const Case cases[] = {
        {"every bound", testing::list_at_the_bounds(), true},
        {"the most values, the deepest", testing::densest_list(), true},
        {"one byte more", server_list(MAX_SERVERS, MAX_SERVER_NESTING, MAX_SERVER_LIST_BYTES + 1), false},
        {"one entry more", server_list(MAX_SERVERS + 1, MAX_SERVER_NESTING, small), false},
        {"one level deeper", server_list(MAX_SERVERS, MAX_SERVER_NESTING + 1, small), false},
    };
    // Each text is queued twice because each call takes one answer. The second goes to
    // `api_devices`, which must accept every one of these texts.
    for (const auto& c : cases) {
        t->push(answer(200, c.text));
        const auto got = api_servers(client, "T");
        if (c.list) {
            ASSERT_TRUE(got) << c.name;
            // A list that is accepted must equal what util::read_json makes of the same text.
            EXPECT_TRUE(*got == *util::read_json(c.text)) << c.name;
        } else {
            EXPECT_EQ(got, tl::unexpected(STRANGE)) << c.name;
        }
        t->push(answer(200, c.text));
        EXPECT_TRUE(api_devices(client, "T")) << c.name;
    }
}

// Every text parameter is percent-encoded as a single segment or query value. A segment that is
// only dots is also encoded to %2E, so "." and ".." cannot act as path steps. Dots inside a longer
// segment stay, because the encoded slashes already keep it in one segment. In the query, & and =
// are encoded, so no second parameter can appear.
TEST_F(EndpointsTest, TextParametersStayInTheirSegment) {
    (void)api_auth_status(client, "a/b?c#d e%");
    (void)api_topup_status(client, "T", "../../me");
    (void)api_topup_status(client, "T", "..");
    (void)api_auth_status(client, ".");
    (void)fetch_conf(client, "T", 1, "split&x=1");
    (void)fetch_conf(client, "T", 0, "полный");
    ASSERT_EQ(t->sent.size(), 6u);
    EXPECT_EQ(t->sent[0].url, test::BASE + "/api/v1/app/auth/a%2Fb%3Fc%23d%20e%25");
    EXPECT_EQ(t->sent[1].url, test::BASE + "/api/v1/topup/..%2F..%2Fme");
    EXPECT_EQ(t->sent[2].url, test::BASE + "/api/v1/topup/%2E%2E");
    EXPECT_EQ(t->sent[3].url, test::BASE + "/api/v1/app/auth/%2E");
    EXPECT_EQ(t->sent[4].url, test::BASE + "/api/v1/devices/1/conf?mode=split%26x%3D1");
    EXPECT_EQ(t->sent[5].url, test::BASE + "/api/v1/devices/0/conf?mode=%D0%BF%D0%BE%D0%BB%D0%BD%D1%8B%D0%B9");
}

TEST_F(EndpointsTest, JsonAnswers) {
    // Answers are taken in the order they were pushed, one per call.
    t->push(answer(200, ""));
    EXPECT_EQ(api_me(client, "T").error(), STRANGE);
    // A 204 with no body is no JSON either, so it is refused like an empty 200.
    t->push(answer(204, ""));
    EXPECT_EQ(api_link_code(client, "T").error(), STRANGE);
    t->push(answer(200, "null"));
    // Any single JSON value, null included, is a readable answer.
    EXPECT_EQ(*api_topup(client, "T", 1), json(nullptr));
    t->push(answer(200, R"({"url":"x"} {})"));
    EXPECT_EQ(api_topup(client, "T", 1).error(), STRANGE);
    t->push(answer(200, "[1,2]"));
    EXPECT_EQ(*api_servers(client, "T"), json::parse("[1,2]"));
    t->push(answer(200, "7"));
    EXPECT_EQ(*api_auth_status(client, "x"), json(7));
    t->push(answer(200, "{oops"));
    EXPECT_EQ(api_rename_device(client, "T", 1, "n").error(), STRANGE);
    t->push(answer(200, "part", {}));
    // The JSON body here is whole, but it is flagged as broken off, so it is read as empty and
    // refused.
    t->push([](const TransportRequest&) {
        auto a = answer(200, R"({"a":1})");
        a.body_complete = false;
        return std::optional<TransportAnswer>(a);
    });
    EXPECT_EQ(api_me(client, "T").error(), STRANGE);  // not JSON
    EXPECT_EQ(api_me(client, "T").error(), STRANGE);  // a body that broke off reads as empty
    t->push(answer(402, R"({"detail":"пополните"})"));
    // An error status still goes through the `detail` rule, with its first letter upper-cased.
    EXPECT_EQ(api_me(client, "T").error(), (ApiError{"Пополните", 402}));
}

// The conf is returned as decoded text, not JSON. An empty 200 is a valid conf, and invalid bytes
// become U+FFFD.
TEST_F(EndpointsTest, ConfIsTheRawText) {
    t->push(answer(200, ""));
    EXPECT_EQ(*fetch_conf(client, "T", 1, "full"), "");
    t->push(answer(200, "[Interface]\nPrivateKey = k\n\xFF"));
    EXPECT_EQ(*fetch_conf(client, "T", 1, "full"), "[Interface]\nPrivateKey = k\n\xEF\xBF\xBD");
    t->push(answer(404, ""));
    EXPECT_EQ(fetch_conf(client, "T", 1, "full").error(), (ApiError{"Не найдено", 404}));
}

// Logout returns nothing. Neither a missing answer nor a 500 reaches the caller, and each call
// sends exactly one request.
TEST_F(EndpointsTest, LogoutIgnoresFailure) {
    t->push(std::optional<TransportAnswer>());
    api_logout(client, "T");
    t->push(answer(500, "x"));
    api_logout(client, "T");
    EXPECT_EQ(t->sent.size(), 2u);
}

}  // namespace
}  // namespace velmorant::api
