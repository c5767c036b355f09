// The client over real TLS against the fake service on loopback.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <filesystem>
#include <future>
#include <thread>

#include "api_print.hpp"
#include "fixtures/fake_service.hpp"
#include "support/linux_support.hpp"

namespace velmorant::api {
namespace {

using namespace std::chrono_literals;
using testing::Answer;
using testing::ConnectProxy;
using testing::FakeService;
using testing::RecordedRequest;
using testing::SilentListener;

// The one error the tests expect for every failure that leaves no usable answer, such as timeouts,
// refused certificates, too many redirects, a stop or a token with a line break; its status 0
// keeps it apart from any status the service sends.
const ApiError NO_ANSWER{"Нет связи с сервером", 0};
// Shortened limits: long enough for a loopback TLS handshake on a loaded machine under sanitizers.
constexpr auto SHORT = 3000ms;

// Builds an option tweak for testing::fake_api_client that sets both limits; the durations are
// captured by value, so the lambda outlives this call. For example, shortened(SHORT, SHORT) gives
// a 3 s connect and a 3 s total limit.
auto shortened(std::chrono::milliseconds connect, std::chrono::milliseconds total) {
    return [=](ClientOptions& o) {
        o.connect_timeout = connect;
        o.request_timeout = total;
    };
}

// Uses the steady clock, which never jumps with changes to the wall clock, so the lower bounds on
// timeouts below measure real waiting.
template <class F>
std::chrono::steady_clock::duration timed(F f) {
    const auto start = std::chrono::steady_clock::now();
    f();
    return std::chrono::steady_clock::now() - start;
}

// Each test gets its own fake service and a client aimed at it. get is a GET with no body, and it
// takes an optional token.
struct ServiceTest : ::testing::Test {
    FakeService svc;
    ApiClient client = testing::fake_api_client(svc);

    ApiResult<std::string> get(const std::string& path, std::optional<std::string> token = std::nullopt) {
        return api_request(client, "GET", path, token, std::nullopt);
    }
};

// Maps each answer to the result the client should return. The detail string becomes the message
// with its first letter upper-cased ("ßig" becomes "SSig"), and digits are left alone. An empty or
// non-string detail, or a body that is not an object, falls back to the status's stock message, or
// to the generic numbered one for statuses it doesn't know.
TEST_F(ServiceTest, AnswersBecomeResults) {
    struct Case {
        Answer answer;
        ApiResult<std::string> result;
    };
    const auto fail = [](std::string m, std::uint16_t s) { return tl::unexpected(ApiError{std::move(m), s}); };
    const Case cases[] = {
        {Answer::text(204, "", ""), ""},
        {Answer::json(200, R"({"a":1})"), R"({"a":1})"},
        {Answer::json(401, R"({"detail":"сессия отозвана"})"), fail("Сессия отозвана", 401)},
        {Answer::json(409, R"({"detail":""})"), fail("Сейчас нельзя, попробуйте позже", 409)},
        {Answer::text(404, "<html><h1>Not Found</h1></html>", "text/html"), fail("Не найдено", 404)},
        {Answer::json(400, R"({"detail":[{"msg":"field required"}]})"), fail("Ошибка 400", 400)},
        {Answer::text(422, "", ""), fail("Ошибка 422", 422)},
        {Answer::json(599, R"({"detail":5})"), fail("Сервер временно недоступен", 599)},
        {Answer::text(600, "", ""), fail("Ошибка 600", 600)},
        {Answer::json(403, R"(["detail","нет"])"), fail("Нет доступа", 403)},
        {Answer::json(403, R"("detail")"), fail("Нет доступа", 403)},
        {Answer::json(400, R"({"detail":"неверный код"})"), fail("Неверный код", 400)},
        {Answer::json(400, R"({"detail":"invalid code"})"), fail("Invalid code", 400)},
        {Answer::json(400, R"({"detail":"3 попытки"})"), fail("3 попытки", 400)},
        {Answer::json(400, R"({"detail":"ßig"})"), fail("SSig", 400)},
        {Answer::json(400, "{\"detail\":\"\xC3(ошибка\"}"), fail("\xEF\xBF\xBD(ошибка", 400)},
        {Answer::json(500, "\xFF\xFE{}"), fail("Сервер временно недоступен", 500)},
    };
    for (const auto& c : cases) {
        // Every case reuses one path, so the loop depends on svc.on replacing the previous handler
        // for the same method and path.
        svc.on("GET", "/api/v1/case", c.answer);
        // The streamed status and body name the failing case, since the loop gives no index.
        EXPECT_EQ(get("/api/v1/case"), c.result) << c.answer.status << " " << c.answer.body;
    }
}

TEST_F(ServiceTest, WhatGoesOnTheWire) {
    // No route is registered, so each call gets a 404. The asserts only make sure each request
    // arrived; the real checks are on what the service recorded.
    ASSERT_EQ(get("/api/v1/x", "tok").error().status, 404);
    ASSERT_EQ(api_request(client, "POST", "/api/v1/x", std::nullopt, std::nullopt).error().status, 404);
    json body = json::object();
    body["b"] = 2;
    body["a"] = json{{"d", 1}, {"c", "ё"}};
    ASSERT_EQ(api_request(client, "PATCH", "/api/v1/x", std::string("t"), body).error().status, 404);
    const auto reqs = svc.requests();
    ASSERT_EQ(reqs.size(), 3u);

    const RecordedRequest& g = reqs[0];
    EXPECT_EQ(g.method, "GET");
    EXPECT_EQ(g.header("User-Agent"), "Velmorant desktop 0.1.3");
    EXPECT_EQ(g.header("Accept"), "*/*");
    EXPECT_EQ(g.header("Authorization"), "app tok");
    EXPECT_EQ(g.header("Host"), "127.0.0.1:" + std::to_string(svc.port()));
    // A bodiless GET carries no body headers, and the client asks for no compression, sends no
    // cookies and uses neither Expect nor TE.
    for (const char* absent : {"Content-Type", "Content-Length", "Accept-Encoding", "Cookie", "Expect", "TE"})
        EXPECT_FALSE(g.header(absent)) << absent;
    // Exactly User-Agent, Accept, Authorization and Host, so any header added to requests breaks
    // this count.
    EXPECT_EQ(g.headers.size(), 4u);
    EXPECT_EQ(g.body, "");

    EXPECT_EQ(reqs[1].method, "POST");
    // A POST with no body still sends an empty JSON object with a JSON content type.
    EXPECT_EQ(reqs[1].body, "{}");
    EXPECT_EQ(reqs[1].header("Content-Type"), "application/json");
    EXPECT_FALSE(reqs[1].header("Authorization"));
    EXPECT_EQ(reqs[2].method, "PATCH");
    // Keys come out sorted at every level, and "ё" stays raw UTF-8 rather than escaped, so the
    // bytes don't depend on insertion order.
    EXPECT_EQ(reqs[2].body, R"({"a":{"c":"ё","d":1},"b":2})");
    EXPECT_EQ(reqs[2].header("Content-Type"), "application/json");
    // The client offers only HTTP/1.1 during the TLS handshake.
    EXPECT_EQ(svc.last_alpn_offer(), std::vector<std::string>{"http/1.1"});
}

TEST_F(ServiceTest, EmptyTokenStillSendsTheHeaderAndNoCookiesAreKept) {
    Answer with_cookie = Answer::json(200, "{}");
    with_cookie.headers.emplace_back("Set-Cookie", "session=1; Path=/");
    svc.on("GET", "/api/v1/c", with_cookie);
    // An empty token still counts as a token and sends the header; only nullopt leaves it out.
    ASSERT_TRUE(get("/api/v1/c", ""));
    ASSERT_TRUE(get("/api/v1/c"));
    const auto reqs = svc.requests();
    ASSERT_EQ(reqs.size(), 2u);
    // The value is "app " on the wire; the service's reader drops the trailing blank.
    EXPECT_EQ(reqs[0].header("Authorization"), "app");
    EXPECT_FALSE(reqs[1].header("Authorization"));
    // The cookie the first answer set is not returned on the next request.
    EXPECT_FALSE(reqs[1].header("Cookie"));
}

TEST_F(ServiceTest, TokenWithALineBreakMakesNoTraffic) {
    // A CR or LF in the token fails the request before anything is written, so it can never add a
    // header line.
    EXPECT_EQ(get("/api/v1/me", "tok\r\nX-Injected: 1"), tl::unexpected(NO_ANSWER));
    EXPECT_EQ(get("/api/v1/me", "tok\n"), tl::unexpected(NO_ANSWER));
    EXPECT_TRUE(svc.requests().empty());
    // Zero handshakes shows that the check runs before any connection is opened.
    EXPECT_EQ(svc.handshakes(), 0);
}

TEST_F(ServiceTest, PercentEncodedParametersArriveInTheirSegment) {
    svc.on("GET", "/api/v1/app/auth/a%2Fb%3Fc%26d", Answer::json(200, R"({"status":"approved"})"));
    // The route is registered in its encoded form, so the match proves that "/", "?" and "&" were
    // escaped and stayed in one segment.
    EXPECT_EQ(*api_auth_status(client, "a/b?c&d"), json({{"status", "approved"}}));
    (void)api_topup_status(client, "t", "id/../../me?x=1&y");
    (void)api_topup_status(client, "t", "..");
    (void)fetch_conf(client, "t", -3, "split&mode=full");
    const auto reqs = svc.requests();
    ASSERT_EQ(reqs.size(), 4u);
    // The whole hostile id lands in one segment with an empty query, so neither its ".." nor its
    // "?" can change the path.
    EXPECT_EQ(reqs[1].path, "/api/v1/topup/id%2F..%2F..%2Fme%3Fx%3D1%26y");
    EXPECT_EQ(reqs[1].query, "");
    // A segment made only of dots has them encoded too, so it cannot be read as a step up to the
    // parent.
    EXPECT_EQ(reqs[2].path, "/api/v1/topup/%2E%2E");
    EXPECT_EQ(reqs[3].path, "/api/v1/devices/-3/conf");
    // The id -3 goes in as written; the mode value has its "&" and "=" escaped, so it cannot add a
    // second query parameter.
    EXPECT_EQ(reqs[3].query, "mode=split%26mode%3Dfull");
}

TEST_F(ServiceTest, EndpointsOverTls) {
    // The handler echoes the request body back, so the device that comes back is exactly what was
    // sent.
    svc.on("POST", "/api/v1/app/device", [](const RecordedRequest& r) { return Answer::json(201, r.body); });
    const auto dev = api_register_device(client, "tok", "iid", "ПК");
    ASSERT_TRUE(dev);
    EXPECT_EQ(svc.requests().at(0).body, R"({"install_id":"iid","name":"ПК","platform":"windows"})");
    svc.on("POST", "/api/v1/devices/5/reset", Answer::json(200, R"({"id":5})"));
    EXPECT_EQ(*api_reset_device(client, "tok", 5), json({{"id", 5}}));
    EXPECT_EQ(svc.requests().at(1).body, "{}");
    svc.on("GET", "/api/v1/me", Answer::text(200, "", ""));
    // An empty 200 for me is an unreadable answer, reported with status 0. fetch_conf below takes
    // the same empty text as a valid, empty config.
    EXPECT_EQ(api_me(client, "tok").error(), (ApiError{"Странный ответ сервера", 0}));
    svc.on("GET", "/api/v1/devices/5/conf", Answer::text(200, "", ""));
    EXPECT_EQ(*fetch_conf(client, "tok", 5, "full"), "");
}

TEST_F(ServiceTest, ElevenRedirectsFailTenAreFollowed) {
    // r0 to r10 each redirect to the next and r11 answers. From r1 that is ten hops, within the
    // limit; from r0 it is eleven.
    for (int i = 0; i < 11; ++i)
        svc.on("GET", "/api/v1/r" + std::to_string(i), Answer::redirect(302, "/api/v1/r" + std::to_string(i + 1)));
    svc.on("GET", "/api/v1/r11", Answer::json(200, "\"end\""));
    EXPECT_EQ(get("/api/v1/r1"), "\"end\"");  // ten redirects
    svc.clear_requests();
    EXPECT_EQ(get("/api/v1/r0"), tl::unexpected(NO_ANSWER));  // eleven
    // r0 to r10 are requested and the eleventh redirect is refused, so r11 is never asked for.
    EXPECT_EQ(svc.requests().size(), 11u);
}

TEST_F(ServiceTest, RedirectToAnotherPortOrHostCarriesNoAuthorization) {
    FakeService other;
    const auto client = testing::fake_api_client(svc);  // ends before `other`, closing its connection there
    other.on("POST", "/api/v1/there", [](const RecordedRequest& r) { return Answer::json(200, r.body); });
    // The target is the same host on another port: a 307 keeps the method and body but drops
    // Authorization.
    svc.on("POST", "/api/v1/port", Answer::redirect(307, other.base_url() + "/api/v1/there"));
    svc.on("POST", "/api/v1/host", Answer::redirect(308, svc.other_host_url() + "/api/v1/here"));
    svc.on("POST", "/api/v1/same", Answer::redirect(307, "/api/v1/here"));
    svc.on("POST", "/api/v1/here", Answer::json(200, "{}"));

    EXPECT_EQ(*api_post_json(client, "/api/v1/port", std::string("tok"), json{{"k", 1}}), json({{"k", 1}}));
    ASSERT_EQ(other.requests().size(), 1u);
    EXPECT_FALSE(other.requests()[0].header("Authorization"));
    EXPECT_EQ(other.requests()[0].body, R"({"k":1})");

    svc.clear_requests();
    ASSERT_TRUE(api_post_json(client, "/api/v1/host", std::string("tok"), json::object()));
    ASSERT_EQ(svc.requests().size(), 2u);
    // Same port under another name, as the Host header shows; Authorization is dropped here as
    // well.
    EXPECT_EQ(svc.requests()[1].header("Host"), "localhost:" + std::to_string(svc.port()));
    EXPECT_FALSE(svc.requests()[1].header("Authorization"));

    svc.clear_requests();
    ASSERT_TRUE(api_post_json(client, "/api/v1/same", std::string("tok"), json::object()));
    ASSERT_EQ(svc.requests().size(), 2u);
    // A relative redirect stays on the same origin and keeps the token.
    EXPECT_EQ(svc.requests()[1].header("Authorization"), "app tok");
}

TEST_F(ServiceTest, SeeOtherTurnsPostIntoGet) {
    svc.on("POST", "/api/v1/a", Answer::redirect(303, "/api/v1/b"));
    svc.on("GET", "/api/v1/b", Answer::json(200, "[]"));
    EXPECT_EQ(*api_post_json(client, "/api/v1/a", std::nullopt, json{{"x", 1}}), json::array());
    const auto reqs = svc.requests();
    ASSERT_EQ(reqs.size(), 2u);
    // Unlike the 307 and 308 above, a 303 re-sends as a GET with no body and no Content-Type.
    EXPECT_EQ(reqs[1].method, "GET");
    EXPECT_EQ(reqs[1].body, "");
    EXPECT_FALSE(reqs[1].header("Content-Type"));
}

TEST_F(ServiceTest, RedirectToPlainHttpIsNotFollowedInTheClear) {
    svc.on("GET", "/api/v1/a", Answer::redirect(302, "http://127.0.0.1:" + std::to_string(svc.port()) + "/api/v1/b"));
    // A redirect from https to http counts as a failure; only the first request ever reaches the
    // service.
    EXPECT_EQ(get("/api/v1/a", "tok"), tl::unexpected(NO_ANSWER));
    EXPECT_EQ(svc.requests().size(), 1u);
}

TEST_F(ServiceTest, TotalTimeoutOnAServerThatNeverAnswers) {
    const auto c = testing::fake_api_client(svc, shortened(SHORT, SHORT));
    svc.on("GET", "/api/v1/hang", Answer::hanging());
    ApiResult<std::string> r;
    const auto took = timed([&] { r = api_request(c, "GET", "/api/v1/hang", std::nullopt, std::nullopt); });
    EXPECT_EQ(r, tl::unexpected(NO_ANSWER));
    // The 100 ms of slack absorbs timer granularity; the generous upper bound allows for slow runs
    // under sanitizers.
    EXPECT_GE(took, SHORT - 100ms);
    EXPECT_LT(took, 20s);
}

TEST_F(ServiceTest, TotalTimeoutCountsRedirects) {
    // Each hop alone stays within the limit; both together do not.
    const auto c = testing::fake_api_client(svc, shortened(SHORT, SHORT));
    // Each hop takes 2 s, under the 3 s limit, but together they take 4 s. A failure shows the
    // limit covers the whole chain and is not reset at each hop.
    svc.on("GET", "/api/v1/a", Answer::redirect(302, "/api/v1/b").delayed(2000ms));
    svc.on("GET", "/api/v1/b", Answer::json(200, "{}").delayed(2000ms));
    EXPECT_EQ(api_request(c, "GET", "/api/v1/a", std::nullopt, std::nullopt), tl::unexpected(NO_ANSWER));
}

TEST(ServiceTimeoutTest, ConnectTimeoutOnAServerThatNeverSpeaksTls) {
    SilentListener silent;
    FakeService svc;
    // base_url points at the silent listener, so svc is never contacted. The listener accepts TCP
    // but never answers TLS, so the connect limit must also cover the handshake.
    const auto c = testing::fake_api_client(svc, [&](ClientOptions& o) {
        o.base_url = silent.url();
        o.connect_timeout = SHORT;
    });
    ApiResult<std::string> r;
    const auto took = timed([&] { r = api_request(c, "GET", "/api/v1/me", std::nullopt, std::nullopt); });
    EXPECT_EQ(r, tl::unexpected(NO_ANSWER));
    EXPECT_GE(took, SHORT - 100ms);
    EXPECT_LT(took, 20s);  // well before the total limit of 25 s
}

TEST(ServiceTimeoutTest, RealTotalTimeoutIs25Seconds) {
    FakeService svc;
    const auto c = testing::fake_api_client(svc);
    svc.on("GET", "/api/v1/hang", Answer::hanging());
    ApiResult<std::string> r;
    const auto took = timed([&] { r = api_request(c, "GET", "/api/v1/hang", std::nullopt, std::nullopt); });
    EXPECT_EQ(r, tl::unexpected(NO_ANSWER));
    // With no overrides the total limit is 25 s; 100 ms of slack as above.
    EXPECT_GE(took, 24900ms);
    EXPECT_LT(took, 40s);
}

TEST_F(ServiceTest, BodyStillArrivingAtTheLimitCountsAsEmpty) {
    const auto c = testing::fake_api_client(svc, shortened(SHORT, SHORT));
    svc.on("GET", "/api/v1/slow", Answer::json(200, std::string(1000, 'x')).stalled(10));
    // The status arrives but the body is still coming when the 3 s total runs out. A 200 then
    // yields an empty string rather than an error.
    EXPECT_EQ(api_request(c, "GET", "/api/v1/slow", std::nullopt, std::nullopt), "");
    svc.on("GET", "/api/v1/slow401",
           Answer::json(401, R"({"detail":"долго"})" + std::string(100, ' ')).stalled(20));
    // Since the detail is never read, the 401 falls back to its stock message instead of "долго".
    EXPECT_EQ(api_request(c, "GET", "/api/v1/slow401", std::nullopt, std::nullopt),
              tl::unexpected(ApiError{"Сессия истекла, войдите заново", 401}));
}

TEST_F(ServiceTest, BodyCutShortCountsAsEmpty) {
    // A body that ends early is treated like a late one: empty for a 200, an unreadable answer for
    // me, and the stock message for the 409.
    svc.on("GET", "/api/v1/cut", Answer::json(200, R"({"a":"long enough"})").cut(5));
    EXPECT_EQ(get("/api/v1/cut"), "");
    svc.on("GET", "/api/v1/me", Answer::json(200, R"({"a":"long enough"})").cut(5));
    EXPECT_EQ(api_me(client, "t").error(), (ApiError{"Странный ответ сервера", 0}));
    svc.on("GET", "/api/v1/cut409", Answer::json(409, R"({"detail":"занято"})").cut(5));
    EXPECT_EQ(get("/api/v1/cut409"), tl::unexpected(ApiError{"Сейчас нельзя, попробуйте позже", 409}));
}

// An answer past the bound breaks off there, as a cut one does, long before the time limit and
// without the rest being read; one at the bound is read whole.
TEST_F(ServiceTest, BodyPastTheBoundCountsAsEmpty) {
    // The second argument is 10 GiB (10 << 30 bytes), far past MAX_ANSWER_BYTES.
    svc.on("GET", "/api/v1/me", Answer::endless_body(200, std::uint64_t{10} << 30));
    EXPECT_EQ(api_me(client, "t").error(), (ApiError{"Странный ответ сервера", 0}));
    svc.on("GET", "/api/v1/endless", Answer::endless_body(200));
    EXPECT_EQ(get("/api/v1/endless"), "");
    svc.on("GET", "/api/v1/endless401", Answer::endless_body(401));
    EXPECT_EQ(get("/api/v1/endless401"), tl::unexpected(ApiError{"Сессия истекла, войдите заново", 401}));
    // Past the bound the service could only fill what the connections buffer.
    EXPECT_LT(svc.endless_bytes_sent(), 2 * MAX_ANSWER_BYTES + (std::uint64_t{64} << 20));

    // Two quotes around MAX_ANSWER_BYTES - 2 letters make valid JSON of exactly MAX_ANSWER_BYTES,
    // so the bound is inclusive.
    const std::string at_bound = "\"" + std::string(MAX_ANSWER_BYTES - 2, 'a') + "\"";
    svc.on("GET", "/api/v1/full", Answer::json(200, at_bound));
    const auto full = get("/api/v1/full");
    ASSERT_TRUE(full) << full.error().message;
    EXPECT_EQ(full->size(), MAX_ANSWER_BYTES);
}

// Trailers or informational answers without end end at the header bound: after a success they
// count as a body that broke off, before any final answer as no answer. A few trailers are
// taken as any answer is.
TEST(ServiceHeaders, PastTheHeaderBoundTheAnswerBreaksOff) {
    testing::RawService raw;
    raw.on("/endless/api/v1/me", testing::RawService::trailers(R"({"balance_rub":5})", std::nullopt));
    raw.on("/informational/api/v1/me", testing::RawService::endless_informational());
    raw.on("/few/api/v1/me", testing::RawService::trailers(R"({"balance_rub":5})", 3));
    // Each client's base_url carries a path prefix that picks the route registered above, and it
    // trusts the test authority directly.
    const auto client = [&](const std::string& base) {
        ClientOptions o;
        o.base_url = raw.url(base);
        o.ca_pem = testing::test_ca_pem();
        return *make_api_client(std::move(o));
    };
    // peak_growth measures how far memory grows while both requests run. The 64 MiB cap shows that
    // endless header lines are not buffered without bound.
    const auto growth = testing::peak_growth([&] {
        EXPECT_EQ(api_me(client("/endless"), "t").error(), (ApiError{"Странный ответ сервера", 0}));
        EXPECT_EQ(api_me(client("/informational"), "t").error(), NO_ANSWER);
    });
    EXPECT_LT(growth, std::uint64_t{64} << 20);
    EXPECT_LT(raw.bytes_sent(), 2 * (MAX_HEADER_BYTES + (std::uint64_t{32} << 20)));
    // Three trailers stay under the header bound, so the body reads normally.
    EXPECT_EQ(api_me(client("/few"), "t"), json({{"balance_rub", 5}}));
}

TEST_F(ServiceTest, StopAbandonsTheRequestPromptly) {
    svc.on("GET", "/api/v1/hang", Answer::hanging());
    std::stop_source stop;
    auto pending = std::async(std::launch::async, [&] {
        return api_request(client, "GET", "/api/v1/hang", std::nullopt, std::nullopt, stop.get_token());
    });
    while (svc.requests().empty()) std::this_thread::sleep_for(5ms);
    ApiResult<std::string> r;
    const auto took = timed([&] {
        stop.request_stop();
        r = pending.get();
    });
    EXPECT_EQ(r, tl::unexpected(NO_ANSWER));
    EXPECT_LT(took, 5s);  // far below the 25 s limit the request would otherwise wait
    // The client is still fine afterwards.
    svc.on("GET", "/api/v1/ok", Answer::json(200, "1"));
    // A stopped request leaves the client usable for the next one.
    EXPECT_EQ(get("/api/v1/ok"), "1");
}

TEST_F(ServiceTest, ConnectionsAreReused) {
    svc.on("GET", "/api/v1/ok", Answer::json(200, "1"));
    for (int i = 0; i < 5; ++i) ASSERT_EQ(get("/api/v1/ok"), "1");
    // Five sequential requests share one TLS connection.
    EXPECT_EQ(svc.handshakes(), 1);

    // Many threads at once: each uses a connection of its own, and all are kept for reuse.
    std::vector<std::thread> threads;
    std::atomic<int> ok{0};
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            // Each true comparison adds 1, so all 8 × 20 requests succeeding gives 160.
            for (int i = 0; i < 20; ++i) ok += get("/api/v1/ok") == ApiResult<std::string>("1");
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(ok.load(), 160);
    // At most the first connection plus one for each of the 8 threads.
    EXPECT_LE(svc.handshakes(), 9);
}

// The connections to the service are closed on exec: a program that this one starts (netsh, the
// tunnel daemon) never holds one open.
TEST_F(ServiceTest, ConnectionsAreNotHandedToChildPrograms) {
    svc.on("GET", "/api/v1/ok", Answer::json(200, "1"));
    ASSERT_EQ(get("/api/v1/ok"), "1");
    // The connection is kept for reuse; found by its peer, the service's port.
    int found = 0;
    // Entries that are not connected sockets fail getpeername and are skipped.
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        const int fd = std::stoi(entry.path().filename().string());
        sockaddr_in peer{};
        socklen_t len = sizeof peer;
        if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0 || peer.sin_family != AF_INET ||
            ntohs(peer.sin_port) != svc.port())
            continue;
        ++found;
        EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << fd;
    }
    // Only sockets whose peer port is the service's port are counted, which picks out the client's
    // end. Exactly one shows that the connection was kept, and the check above covered it.
    EXPECT_EQ(found, 1);
}

TEST_F(ServiceTest, IdleConnectionsAreClosed) {
    // A 300 ms idle limit. The loop below waits up to 2 s (200 × 10 ms) for the close.
    const auto c = testing::fake_api_client(svc, [](ClientOptions& o) { o.idle_timeout = 300ms; });
    svc.on("GET", "/api/v1/ok", Answer::json(200, "1"));
    ASSERT_EQ(api_request(c, "GET", "/api/v1/ok", std::nullopt, std::nullopt), "1");
    ASSERT_EQ(api_request(c, "GET", "/api/v1/ok", std::nullopt, std::nullopt), "1");
    EXPECT_EQ(svc.handshakes(), 1);
    EXPECT_EQ(svc.closed_by_client(), 0);
    for (int i = 0; i < 200 && svc.closed_by_client() == 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(svc.closed_by_client(), 1);  // closed by the client while idle, not at the next request
    ASSERT_EQ(api_request(c, "GET", "/api/v1/ok", std::nullopt, std::nullopt), "1");
    // A second handshake proves the closed connection was not reused.
    EXPECT_EQ(svc.handshakes(), 2);
}

TEST_F(ServiceTest, ProxyFromTheEnvironmentTunnelsTheRequest) {
    ConnectProxy proxy;
    const auto via = [&](const std::string& no_proxy) {
        return testing::fake_api_client(svc, [&](ClientOptions& o) {
            // The lookup stands in for the environment: only https_proxy and, when given, NO_PROXY
            // have values.
            o.proxy = ProxySettings::from(
                [&](const std::string& n) -> std::optional<std::string> {
                    if (n == "https_proxy") return proxy.url();
                    if (n == "NO_PROXY" && !no_proxy.empty()) return no_proxy;
                    return std::nullopt;
                },
                std::nullopt);
        });
    };
    svc.on("GET", "/api/v1/ok", Answer::json(200, "1"));
    EXPECT_EQ(api_request(via(""), "GET", "/api/v1/ok", std::string("t"), std::nullopt), "1");
    // The proxy sees only the CONNECT target, host and port.
    EXPECT_EQ(proxy.targets(), std::vector<std::string>{"127.0.0.1:" + std::to_string(svc.port())});
    // The token still reaches the service inside the tunnel.
    EXPECT_EQ(svc.requests().at(0).header("Authorization"), "app t");

    EXPECT_EQ(api_request(via("127.0.0.1"), "GET", "/api/v1/ok", std::nullopt, std::nullopt), "1");
    // targets() accumulates over both clients. It stays at one because NO_PROXY naming the host
    // makes the second client connect directly.
    EXPECT_EQ(proxy.targets().size(), 1u);
}

TEST_F(ServiceTest, BuiltInAuthoritiesDoNotTrustTheTestAuthority) {
    // The built-in bundle is non-trivial in size. With ca_pem reset the client falls back to it,
    // and it rejects the test authority before any request is sent.
    EXPECT_GT(builtin_ca_pem().size(), 100000u);
    const auto c = testing::fake_api_client(svc, [](ClientOptions& o) { o.ca_pem.reset(); });
    EXPECT_EQ(api_request(c, "GET", "/api/v1/x", std::nullopt, std::nullopt), tl::unexpected(NO_ANSWER));
    EXPECT_TRUE(svc.requests().empty());
}

TEST(ServiceClientTest, HostNamesAreVerified) {
    FakeService elsewhere("127.0.0.2");  // its certificate names localhost and 127.0.0.1 only
    const auto c = testing::fake_api_client(elsewhere);
    // The address is loopback but not named in the certificate, so the handshake fails and nothing
    // is recorded.
    EXPECT_EQ(api_request(c, "GET", "/api/v1/x", std::nullopt, std::nullopt), tl::unexpected(NO_ANSWER));
    EXPECT_TRUE(elsewhere.requests().empty());
}

TEST(ServiceClientTest, NewApiClientBuilds) {
    // A request that fails before any traffic: the build's address is never looked up here.
    const auto c = new_api_client();
    EXPECT_EQ(api_request(c, "GET", "/api/v1/me", std::string("a\nb"), std::nullopt), tl::unexpected(NO_ANSWER));
}

}  // namespace
}  // namespace velmorant::api
