// The request rules above the transport, driven through a scripted transport.
#include <gtest/gtest.h>

#include "scripted_transport.hpp"

namespace velmorant::api {
namespace {

using test::answer;
using test::header;
using test::redirect;
using test::ScriptedTransport;

const ApiError NO_ANSWER{"Нет связи с сервером", 0};

using RequestTest = test::ScriptedClientTest;

// The URL is the base joined with the path. The headers come in this fixed order. No proxy is set
// because the client has none. The connect limit is 10 s.
TEST_F(RequestTest, UrlHeadersAndTimeouts) {
    const auto before = std::chrono::steady_clock::now();
    ASSERT_TRUE(api_request(client, "GET", "/api/v1/me", std::string("tok"), std::nullopt));
    ASSERT_EQ(t->sent.size(), 1u);
    const auto& r = t->sent[0];
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.url, "https://svc.example/api/v1/me");
    EXPECT_EQ(r.headers, (std::vector<Header>{{"User-Agent", "Velmorant desktop 0.1.3"},
                                              {"Accept", "*/*"},
                                              {"Authorization", "app tok"}}));
    EXPECT_FALSE(r.body);
    EXPECT_FALSE(r.proxy);
    EXPECT_EQ(r.connect_timeout, std::chrono::seconds(10));
    // The deadline is an absolute time, taken as now plus 25 s when the call starts, so it must
    // lie between the two sampled clocks plus 25 s.
    EXPECT_GE(r.deadline, before + std::chrono::seconds(25));
    EXPECT_LE(r.deadline, std::chrono::steady_clock::now() + std::chrono::seconds(25));
}

TEST_F(RequestTest, TokenHeader) {
    ASSERT_TRUE(api_request(client, "GET", "/api/v1/x", std::nullopt, std::nullopt));
    ASSERT_TRUE(api_request(client, "GET", "/api/v1/x", std::string(), std::nullopt));
    ASSERT_TRUE(api_request(client, "GET", "/api/v1/x", std::string("a b\tc\xD0\xBA"), std::nullopt));
    // No token leaves the header out. An empty token still sends "app ". Spaces, tabs and UTF-8
    // bytes pass through unchanged.
    EXPECT_EQ(header(t->sent[0], "Authorization"), std::nullopt);
    EXPECT_EQ(header(t->sent[1], "Authorization"), "app ");
    EXPECT_EQ(header(t->sent[2], "Authorization"), "app a b\tc\xD0\xBA");
}

TEST_F(RequestTest, TokenThatCannotFormAHeaderSendsNothing) {
    // A newline, a CR LF pair, NUL, DEL or 0x01 anywhere in the token fails the request before the
    // transport is called. Tab is allowed, as the token test above shows.
    for (const std::string& bad : std::vector<std::string>{"a\nb", "a\r\nX-Evil: 1", std::string("a\0b", 3), "a\x7F", "\x01"}) {
        EXPECT_EQ(api_request(client, "GET", "/api/v1/me", bad, std::nullopt).error(), NO_ANSWER);
    }
    EXPECT_TRUE(t->sent.empty());
}

TEST_F(RequestTest, UnparsableUrlOrMethodSendsNothing) {
    // A space or newline in the path, a space in the method, or an empty method all fail before
    // anything is sent.
    EXPECT_EQ(api_request(client, "GET", "/api/v1/a b", std::nullopt, std::nullopt).error(), NO_ANSWER);
    EXPECT_EQ(api_request(client, "GET", "/api/v1/\n", std::nullopt, std::nullopt).error(), NO_ANSWER);
    EXPECT_EQ(api_request(client, "GE T", "/api/v1/x", std::nullopt, std::nullopt).error(), NO_ANSWER);
    EXPECT_EQ(api_request(client, "", "/api/v1/x", std::nullopt, std::nullopt).error(), NO_ANSWER);
    EXPECT_TRUE(t->sent.empty());
}

TEST_F(RequestTest, Bodies) {
    struct Case {
        const char* method;
        std::optional<json> body;
        std::optional<std::string> sent;
    };
    // The keys are inserted out of order. The body is serialised with keys sorted bytewise, so
    // "Mid" (0x4D) comes before "alpha" and "zeta", and nested keys are sorted too.
    json unordered = json::object();
    unordered["zeta"] = 1;
    unordered["alpha"] = json{{"y", true}, {"b", nullptr}};
    unordered["Mid"] = "текст";
    // POST and PATCH without a body send "{}", while GET, PUT and DELETE send none. Content-Type
    // is present exactly when a body is sent.
    const Case cases[] = {
        {"GET", std::nullopt, std::nullopt},
        {"POST", std::nullopt, "{}"},
        {"PATCH", std::nullopt, "{}"},
        {"PUT", std::nullopt, std::nullopt},
        {"DELETE", std::nullopt, std::nullopt},
        {"POST", json::object(), "{}"},
        {"POST", unordered, R"({"Mid":"текст","alpha":{"b":null,"y":true},"zeta":1})"},
        {"PATCH", json{{"name", "a \"b\"\n"}}, R"({"name":"a \"b\"\n"})"},
        {"GET", json{{"k", 1.5}}, R"({"k":1.5})"},  // the routine itself does not restrict
    };
    for (const auto& c : cases) {
        t->sent.clear();
        ASSERT_TRUE(api_request(client, c.method, "/api/v1/x", std::nullopt, c.body));
        const auto& r = t->sent.at(0);
        EXPECT_EQ(r.method, c.method);
        EXPECT_EQ(r.body, c.sent) << c.method;
        EXPECT_EQ(header(r, "Content-Type"), c.sent ? std::optional<std::string>("application/json") : std::nullopt);
    }
}

TEST_F(RequestTest, InvalidUtf8InABodyIsReplacedNotThrown) {
    ASSERT_TRUE(api_request(client, "POST", "/api/v1/x", std::nullopt, json{{"name", "a\xFF"}}));
    // The lone 0xFF byte becomes U+FFFD, encoded as EF BF BD, instead of raising an error.
    EXPECT_EQ(t->sent.at(0).body, "{\"name\":\"a\xEF\xBF\xBD\"}");
}

TEST_F(RequestTest, NoAnswerFails) {
    // An empty optional stands for a transport that got no answer.
    t->push(std::optional<TransportAnswer>());
    EXPECT_EQ(api_request(client, "GET", "/api/v1/x", std::nullopt, std::nullopt).error(), NO_ANSWER);
}

TEST_F(RequestTest, AnswerIsEvaluated) {
    t->push(answer(204));
    EXPECT_EQ(*api_request(client, "GET", "/api/v1/x", std::nullopt, std::nullopt), "");
    // The error text is the body's detail with its first letter capitalised ("нет" becomes "Нет"),
    // together with the status.
    t->push(answer(401, R"({"detail":"нет"})"));
    EXPECT_EQ(api_request(client, "GET", "/api/v1/x", std::nullopt, std::nullopt).error(), (ApiError{"Нет", 401}));
}

TEST_F(RequestTest, StopBeforeTheRequestSendsNothing) {
    std::stop_source stop;
    // The stop is requested before the call, so the request is abandoned before the first send.
    stop.request_stop();
    EXPECT_EQ(api_request(client, "GET", "/api/v1/x", std::nullopt, std::nullopt, stop.get_token()).error(), NO_ANSWER);
    EXPECT_TRUE(t->sent.empty());
}

TEST_F(RequestTest, RedirectMethods) {
    struct Case {
        std::uint16_t status;
        const char* method;
        const char* next;
        bool body_kept;
    };
    // 301 and 302 turn POST into GET and keep other methods with their bodies. 303 turns
    // everything except HEAD into GET without a body. 307 and 308 keep the method and body. GET
    // never carries one.
    const Case cases[] = {
        {301, "POST", "GET", false},  {302, "POST", "GET", false},  {301, "PATCH", "PATCH", true},
        {302, "PUT", "PUT", true},    {301, "GET", "GET", false},   {303, "POST", "GET", false},
        {303, "PATCH", "GET", false}, {303, "HEAD", "HEAD", false}, {303, "GET", "GET", false},
        {307, "POST", "POST", true},  {308, "PATCH", "PATCH", true}, {307, "GET", "GET", false},
    };
    for (const auto& c : cases) {
        t->sent.clear();
        t->push(redirect(c.status, "/api/v1/next"));
        const bool has_body = std::string_view(c.method) != "GET" && std::string_view(c.method) != "HEAD";
        ASSERT_TRUE(api_request(client, c.method, "/api/v1/first", std::string("tok"),
                                has_body ? std::optional<json>(json{{"k", 1}}) : std::nullopt));
        ASSERT_EQ(t->sent.size(), 2u);
        const auto& second = t->sent[1];
        EXPECT_EQ(second.url, "https://svc.example/api/v1/next");
        EXPECT_EQ(second.method, c.next) << c.status << " " << c.method;
        EXPECT_EQ(second.body.has_value(), c.body_kept) << c.status << " " << c.method;
        if (c.body_kept) {
            EXPECT_EQ(second.body, R"({"k":1})");
        }
        EXPECT_EQ(header(second, "Content-Type").has_value(), c.body_kept);
        EXPECT_EQ(header(second, "Authorization"), "app tok");
        // Every hop shares the first hop's deadline, so redirects never extend the time limit.
        EXPECT_EQ(second.deadline, t->sent[0].deadline);  // one time limit for the whole request
    }
}

TEST_F(RequestTest, AuthorizationStaysWithTheSameHostAndPort) {
    const std::pair<const char*, bool> cases[] = {
        {"/x", true},
        {"https://svc.example/x", true},
        {"https://SVC.example:443/x", true},
        {"//svc.example/x", true},
        {"https://svc.example:8443/x", false},
        {"https://other.example/x", false},
        {"http://svc.example:443/x", true},
        {"http://svc.example/x", false},
    };
    for (const auto& [location, kept] : cases) {
        t->sent.clear();
        t->push(redirect(302, location));
        ASSERT_TRUE(api_request(client, "GET", "/api/v1/a", std::string("tok"), std::nullopt));
        ASSERT_EQ(t->sent.size(), 2u) << location;
        EXPECT_EQ(header(t->sent[1], "Authorization").has_value(), kept) << location;
    }
}

// After the header is dropped for other.example, a later hop back to svc.example does not restore
// it.
TEST_F(RequestTest, AuthorizationOnceDroppedStaysDropped) {
    t->push(redirect(302, "https://other.example/b"));
    t->push(redirect(302, "https://svc.example/c"));
    ASSERT_TRUE(api_request(client, "GET", "/api/v1/a", std::string("tok"), std::nullopt));
    ASSERT_EQ(t->sent.size(), 3u);
    EXPECT_FALSE(header(t->sent[2], "Authorization"));
}

TEST_F(RequestTest, TenRedirectsAreFollowedTheEleventhFails) {
    // Ten redirects plus the final answer make 11 sends. With eleven redirects, the eleventh
    // redirect answer is not followed and the request fails after the same 11 sends.
    for (int i = 0; i < 10; ++i) t->push(redirect(307, "/api/v1/r" + std::to_string(i)));
    t->push(answer(200, "done"));
    EXPECT_EQ(*api_request(client, "GET", "/api/v1/a", std::nullopt, std::nullopt), "done");
    EXPECT_EQ(t->sent.size(), 11u);

    t->sent.clear();
    for (int i = 0; i < 11; ++i) t->push(redirect(302, "/api/v1/r" + std::to_string(i)));
    EXPECT_EQ(api_request(client, "GET", "/api/v1/a", std::nullopt, std::nullopt).error(), NO_ANSWER);
    EXPECT_EQ(t->sent.size(), 11u);
}

TEST_F(RequestTest, RedirectWithoutAUsableTargetIsAnAnswer) {
    // A 302 without a Location is evaluated like any answer, using its detail. A non-https scheme,
    // an unparsable target or an empty host gives "Ошибка <status>". In every case there is only
    // one send.
    const std::pair<TransportAnswer, ApiError> cases[] = {
        {answer(302, R"({"detail":"куда-то"})"), {"Куда-то", 302}},
        {redirect(301, "ftp://svc.example/x"), {"Ошибка 301", 301}},
        {redirect(307, "https://svc.example/a b"), {"Ошибка 307", 307}},
        {redirect(308, "https://"), {"Ошибка 308", 308}},
    };
    for (const auto& [a, err] : cases) {
        t->sent.clear();
        t->push(a);
        EXPECT_EQ(api_request(client, "GET", "/api/v1/a", std::nullopt, std::nullopt).error(), err);
        EXPECT_EQ(t->sent.size(), 1u);
    }
    // Statuses that are no redirects are not followed even with a Location.
    for (std::uint16_t s : {300, 304, 305, 306}) {
        t->push(redirect(s, "/api/v1/b"));
        EXPECT_EQ(api_request(client, "GET", "/api/v1/a", std::nullopt, std::nullopt).error().status, s);
    }
}

TEST_F(RequestTest, RelativeTargetsResolveAgainstTheCurrentUrl) {
    // "../b?x=1" against /api/v1/dir/a?q gives /api/v1/b?x=1. Then "c" resolves against that new
    // URL, giving /api/v1/c, and the earlier query is dropped.
    t->push(redirect(302, "../b?x=1"));
    t->push(redirect(302, "c"));
    ASSERT_TRUE(api_request(client, "GET", "/api/v1/dir/a?q", std::nullopt, std::nullopt));
    EXPECT_EQ(t->sent[1].url, "https://svc.example/api/v1/b?x=1");
    EXPECT_EQ(t->sent[2].url, "https://svc.example/api/v1/c");
}

// The first hop to svc.example goes through HTTPS_PROXY. The redirect to direct.example matches
// NO_PROXY and goes direct.
TEST(RequestProxyTest, ProxyIsChosenPerHop) {
    auto t = std::make_shared<ScriptedTransport>();
    const auto proxy = ProxySettings::from(
        [](const std::string& n) -> std::optional<std::string> {
            if (n == "HTTPS_PROXY") return "http://proxy:3128";
            if (n == "NO_PROXY") return "direct.example";
            return std::nullopt;
        },
        std::nullopt);
    const auto client = test::scripted_client(t, proxy);
    t->push(redirect(302, "https://direct.example/x"));
    ASSERT_TRUE(api_request(client, "GET", "/api/v1/a", std::nullopt, std::nullopt));
    EXPECT_EQ(t->sent[0].proxy, "http://proxy:3128");
    EXPECT_EQ(t->sent[1].proxy, std::nullopt);
}

}  // namespace
}  // namespace velmorant::api
