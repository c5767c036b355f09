// Runs the Windows build's transport tests (https_win_test.exe) under wine against the fake
// service, the CONNECT proxy and the silent listener, which run here natively on loopback, and
// checks what those peers saw. Each test here runs the Windows test of the same name.
//
//     https_win_launcher <wine> <https_win_test.exe> [GoogleTest options]
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <openssl/tls1.h>

#include "fixtures/fake_service.hpp"

extern char** environ;

namespace velmorant::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string wine, windows_test;

// A run of the Windows tests may wait out the 25 s request limit, on a loaded machine.
constexpr auto RUN_LIMIT = 240s;

// Runs `args` (a wine program first); its exit status, or -1 when it could not start, did not
// end within `limit` (it is then killed) or ended by a signal.
int run(std::vector<std::string> args, std::chrono::seconds limit) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
    int status = 0;
    for (const auto end = std::chrono::steady_clock::now() + limit;;) {
        if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        if (std::chrono::steady_clock::now() > end) break;
        std::this_thread::sleep_for(50ms);
    }
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return -1;
}

// Makes wine report Windows 8.1 to the program named `exe`.
bool report_windows_81(const std::string& exe) {
    return run({wine, "reg", "add", "HKCU\\Software\\Wine\\AppDefaults\\" + exe, "/v", "Version", "/d", "win81", "/f"},
               60s) == 0;
}

class HttpsUnderWine : public ::testing::Test {
protected:
    HttpsUnderWine() {
        svc.on("GET", "/api/v1/me", Answer::json(200, R"({"balance_rub":5})"));
        svc.on("POST", "/api/v1/app/device", [](const RecordedRequest& r) { return Answer::json(201, r.body); });
        svc.on("GET", "/api/v1/gone", Answer::json(401, R"({"detail":"сессия отозвана"})"));
        svc.on("GET", "/api/v1/hang", Answer::hanging());
        // Answers that take longer than a few seconds.
        svc.on("GET", "/api/v1/slow", Answer::json(200, "{}").delayed(4s));
        svc.on("GET", "/app/slow-desktop.json", Answer::text(204, "", "").delayed(4s));
        // Answers past the bounds: announced, or endless.
        constexpr std::uint64_t TEN_GIB = std::uint64_t{10} << 30;
        svc.on("GET", "/api/v1/endless", Answer::endless_body(401));
        svc.on("GET", "/app/endless.json", Answer::endless_body(200));
        svc.on("GET", "/app/announced.json", Answer::endless_body(200, TEN_GIB));
        svc.on("GET", "/pkg/endless", Answer::endless_body(200));
        svc.on("GET", "/pkg/announced", Answer::endless_body(200, TEN_GIB));
        for (const char* package : {"endless", "announced"})
            svc.on("GET", std::string("/app/to-") + package + ".json", [this, package](const RecordedRequest&) {
                return Answer::json(200, R"({"version":"0.1.4","signature":"s","url":"https://localhost:)" +
                                             std::to_string(svc.port()) + "/pkg/" + package + "\"}");
            });
        svc.on("GET", "/api/v1/hang-arrived", [this](const RecordedRequest&) {
            const auto reqs = svc.requests();
            const bool seen = std::any_of(reqs.begin(), reqs.end(), [](const auto& r) { return r.path == "/api/v1/hang"; });
            return Answer::json(200, seen ? "true" : "false");
        });
        std::ofstream(ca_file, std::ios::binary) << test_ca_pem();
    }
    ~HttpsUnderWine() override { fs::remove(ca_file); }

    // Answers that end at a bound of the transfer, and a few within them.
    void serve_hostile_answers() {
        const auto release = [this](const std::string& package) {
            return R"({"version":"0.1.4","signature":"s","url":")" + raw.url(package) + "\"}";
        };
        const auto at_once = [](const std::string& answer) { return RawService::paced(answer, answer.size(), 0ms); };
        raw.on("/app/trailers.json", RawService::trailers(release("/pkg"), std::nullopt));
        raw.on("/app/informational.json", RawService::endless_informational());
        raw.on("/app/few.json", RawService::trailers(release("/pkg"), 3));
        raw.on("/endless/api/v1/me", RawService::trailers(R"({"balance_rub":5})", std::nullopt));
        raw.on("/informational/api/v1/me", RawService::endless_informational());
        raw.on("/few/api/v1/me", RawService::trailers(R"({"balance_rub":5})", 3));
        raw.on("/app/dripped.json", RawService::paced(http_answer(200, release("/pkg")), 1, 2s));
        raw.on("/app/to-dripped.json", at_once(http_answer(200, release("/pkg/dripped"))));
        raw.on("/app/to-slow.json", at_once(http_answer(200, release("/pkg/slow"))));
        const std::string package = "MZ" + std::string(96 * 1024, 'n');
        raw.on("/pkg/dripped", RawService::paced(http_answer(200, package, "application/octet-stream"), 1, 2s));
        raw.on("/pkg/slow", RawService::paced(http_answer(200, package, "application/octet-stream"), 4096, 125ms));
    }

    // Runs the Windows test named like the running test, with the test authority, the service's
    // port and `peers`; its exit status, or -1 when it could not start or did not end in time.
    int run_windows_test(std::vector<std::string> peers = {}) {
        std::vector<std::string> args = {wine, windows_test,
                                         std::string("--gtest_filter=*.") +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name(),
                                         "ca=Z:" + ca_file.string(), "service=" + std::to_string(svc.port()),
                                         "raw=" + std::to_string(raw.port())};
        args.insert(args.end(), peers.begin(), peers.end());
        const int status = run(std::move(args), RUN_LIMIT);
        if (status == -1) ADD_FAILURE() << "the Windows test did not start or did not end within " << RUN_LIMIT.count() << " s";
        return status;
    }

    FakeService svc;
    RawService raw;
    const fs::path ca_file = fs::temp_directory_path() / ("velmorant-wine-ca-" + std::to_string(getpid()) + ".pem");
};

TEST_F(HttpsUnderWine, AnswersThroughTheBuiltInAndTestAuthorities) {
    ASSERT_EQ(run_windows_test(), 0);
    const auto reqs = svc.requests();
    ASSERT_EQ(reqs.size(), 3u);
    const RecordedRequest& me = reqs[0];
    EXPECT_EQ(me.path, "/api/v1/me");
    EXPECT_EQ(me.header("Host"), "localhost:" + std::to_string(svc.port()));
    EXPECT_EQ(me.header("User-Agent"), "Velmorant desktop 0.1.3");
    EXPECT_EQ(me.header("Accept"), "*/*");
    EXPECT_EQ(me.header("Authorization"), "app tok");
    EXPECT_EQ(me.headers.size(), 4u);
    EXPECT_EQ(reqs[1].body, R"({"install_id":"iid","name":"ПК","platform":"windows"})");
    EXPECT_EQ(reqs[1].header("Content-Type"), "application/json");
    EXPECT_EQ(svc.last_alpn_offer(), std::vector<std::string>{"http/1.1"});
}

TEST_F(HttpsUnderWine, BuiltInAuthoritiesAloneRefuseTheService) {
    ASSERT_EQ(run_windows_test(), 0);
    EXPECT_TRUE(svc.requests().empty());
}

TEST_F(HttpsUnderWine, TlsBelowVersion12IsRefused) {
    FakeService tls10("127.0.0.1", TlsVersions{TLS1_VERSION, TLS1_VERSION});
    FakeService tls11("127.0.0.1", TlsVersions{TLS1_1_VERSION, TLS1_1_VERSION});
    ASSERT_EQ(run_windows_test({"tls10=" + std::to_string(tls10.port()), "tls11=" + std::to_string(tls11.port())}), 0);
    EXPECT_TRUE(tls10.requests().empty());
    EXPECT_TRUE(tls11.requests().empty());
}

TEST_F(HttpsUnderWine, UpdaterTrustsTheSystemStoreAndSetsNoTimeLimit) {
    ASSERT_EQ(run_windows_test(), 0);
    ASSERT_EQ(svc.requests().size(), 1u);
    EXPECT_EQ(svc.requests()[0].path, "/app/slow-desktop.json");
    EXPECT_EQ(svc.requests()[0].header("Accept"), "application/json");
}

TEST_F(HttpsUnderWine, ADeadlineBeyond32BitsOfMillisecondsIsNotCutShort) {
    ASSERT_EQ(run_windows_test(), 0);
    ASSERT_EQ(svc.requests().size(), 1u);
    EXPECT_EQ(svc.requests()[0].path, "/api/v1/slow");
}

TEST_F(HttpsUnderWine, InternetSettingsProxyCarriesTheRequest) {
    ConnectProxy proxy;
    ASSERT_EQ(run_windows_test({"proxy=" + std::to_string(proxy.port())}), 0);
    const auto targets = proxy.targets();
    EXPECT_NE(std::find(targets.begin(), targets.end(), "localhost:" + std::to_string(svc.port())), targets.end());
    ASSERT_EQ(svc.requests().size(), 1u);
    EXPECT_EQ(svc.requests()[0].header("Authorization"), "app tok");
}

TEST_F(HttpsUnderWine, TimeLimitsHoldWithSilentPeers) {
    SilentListener silent;
    ASSERT_EQ(run_windows_test({"silent=" + std::to_string(silent.port())}), 0);
    ASSERT_EQ(svc.requests().size(), 1u);
    EXPECT_EQ(svc.requests()[0].path, "/api/v1/hang");
}

TEST_F(HttpsUnderWine, AnswersPastTheBoundsEndTheTransfer) {
    ASSERT_EQ(run_windows_test(), 0);
    EXPECT_EQ(svc.requests().size(), 7u);
    // Read up to the bounds and no further: past them the service could only fill what the
    // connections buffer.
    EXPECT_LT(svc.endless_bytes_sent(), (std::uint64_t{64} << 20) + (std::uint64_t{1} << 20) +
                                            (std::uint64_t{256} << 20) + (std::uint64_t{64} << 20));
}

TEST_F(HttpsUnderWine, HostileAnswersEndAtTheBounds) {
    serve_hostile_answers();
    ASSERT_EQ(run_windows_test(), 0);
    // Read up to the header bound and no further: past it the service could only fill what the
    // connections buffer.
    EXPECT_LT(raw.bytes_sent(), 4 * ((std::uint64_t{256} << 10) + (std::uint64_t{32} << 20)));
}

TEST_F(HttpsUnderWine, StopAbandonsTheRequest) {
    ASSERT_EQ(run_windows_test(), 0);
    EXPECT_EQ(svc.requests().back().path, "/api/v1/me");
}

}  // namespace
}  // namespace velmorant::testing

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    if (argc != 3) {
        fprintf(stderr, "usage: %s <wine> <https_win_test.exe> [GoogleTest options]\n", argv[0]);
        return 2;
    }
    velmorant::testing::wine = argv[1];
    velmorant::testing::windows_test = argv[2];
    // Wine shows programs a Windows 7 by default, where Schannel (and so libcurl) offers no ALPN.
    // The Windows tests see a Windows 8.1: on a Windows 10 libcurl hands Schannel the protocol
    // versions to leave out in a newer form that wine's Schannel ignores.
    if (!velmorant::testing::report_windows_81(velmorant::testing::fs::path(argv[2]).filename().string())) {
        fprintf(stderr, "could not set the Windows version of the tests in the wine prefix\n");
        return 2;
    }
    // The Windows tests take their proxy from the Internet Settings alone.
    for (const char* name : {"ALL_PROXY", "HTTP_PROXY", "HTTPS_PROXY", "NO_PROXY"}) {
        std::string lower = name;
        std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
        unsetenv(name);
        unsetenv(lower.c_str());
    }
    return RUN_ALL_TESTS();
}
