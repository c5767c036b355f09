// The transport against a system of the test's own: before any test runs, the process moves into
// a network namespace with loopback alone and a mount namespace of its own, where it sees its own
// resolver configuration (a resolver on loopback that takes every query and never answers), its
// own bundle of trusted authorities (the run's test authority alone) and TLS settings that allow
// every old protocol version. Nothing of the host's network, resolver or files is touched.
// Needs root; without it every test is skipped.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/conf.h>
#include <openssl/ssl.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "api_print.hpp"
#include "fixtures/fake_service.hpp"
#include "updater/updater.hpp"

namespace velmorant::api {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::Answer;
using testing::FakeService;
using testing::TlsVersions;

const ApiError NO_ANSWER{"Нет связи с сервером", 0};
// A name only the silent resolver is asked about.
constexpr const char* UNANSWERED = "service.velmorant.test";

// Why the test's own system could not be made; empty when it stands.
std::string& no_own_system() {
    static std::string why;
    return why;
}

void write_file(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

bool bind_over(const fs::path& source, const char* target) {
    return ::mount(source.c_str(), target, nullptr, MS_BIND, nullptr) == 0;
}

// Makes the test's own system from files written into `dir`; called while the process has a
// single thread.
std::string make_own_system(const fs::path& dir) {
    fs::create_directories(dir / "certs");
    // The system's TLS settings for every later TLS context of the process: every version and
    // signature allowed. (A library of the process has read the system's own file already.)
    write_file(dir / "openssl.cnf",
               "openssl_conf = conf\n[conf]\nssl_conf = ssl\n[ssl]\nsystem_default = sys\n"
               "[sys]\nMinProtocol = TLSv1\nCipherString = DEFAULT:@SECLEVEL=0\n");
    if (CONF_modules_load_file((dir / "openssl.cnf").c_str(), nullptr, 0) <= 0) return "TLS settings not loaded";
    write_file(dir / "resolv.conf", "nameserver 127.0.0.1\noptions timeout:30 attempts:1\n");
    write_file(dir / "nsswitch.conf", "hosts: files dns\n");
    write_file(dir / "certs" / "ca-certificates.crt", testing::test_ca_pem());

    if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) return "no namespaces of its own (needs root)";
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return "mounts not private";
    if (!bind_over(dir / "resolv.conf", "/etc/resolv.conf") || !bind_over(dir / "nsswitch.conf", "/etc/nsswitch.conf") ||
        !bind_over(dir / "certs", "/etc/ssl/certs"))
        return "files not mounted";
    const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq lo{};
    std::snprintf(lo.ifr_name, IFNAMSIZ, "lo");
    const bool up = s >= 0 && ::ioctl(s, SIOCGIFFLAGS, &lo) == 0 && (lo.ifr_flags |= IFF_UP, true) &&
                    ::ioctl(s, SIOCSIFFLAGS, &lo) == 0;
    if (s >= 0) ::close(s);
    return up ? "" : "loopback not up";
}

struct OwnSystem : ::testing::Test {
    void SetUp() override {
        if (!no_own_system().empty()) GTEST_SKIP() << no_own_system();
    }
};

// A resolver on 127.0.0.1:53 that reads every query and never answers.
class SilentResolver {
public:
    SilentResolver() {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(53);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bound_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        thread_ = std::jthread([this](std::stop_token stop) {
            char buf[1500];
            while (!stop.stop_requested()) {
                pollfd p{fd_, POLLIN, 0};
                if (::poll(&p, 1, 50) > 0 && ::recv(fd_, buf, sizeof buf, 0) > 0) queries_.fetch_add(1);
            }
        });
    }
    ~SilentResolver() {
        thread_.request_stop();
        thread_.join();
        if (fd_ >= 0) ::close(fd_);
    }
    bool bound() const { return bound_; }
    int queries() const { return queries_.load(); }

private:
    int fd_ = -1;
    bool bound_ = false;
    std::atomic<int> queries_{0};
    std::jthread thread_;
};

// The updater as the program builds it (its own transport, trusting the system), asking `endpoint`.
updater::Updater system_updater(const std::string& endpoint) {
    updater::UpdaterOptions o;
    o.endpoint = endpoint;
    auto u = updater::Updater::create(std::move(o));
    EXPECT_TRUE(u) << u.error();
    return std::move(*u);
}

TEST_F(OwnSystem, LimitsAndStopHoldWhileANameIsLookedUp) {
    SilentResolver resolver;
    ASSERT_TRUE(resolver.bound());
    struct Case {
        std::chrono::milliseconds connect, total;
        std::optional<std::chrono::milliseconds> stop_after;
        std::chrono::milliseconds ends_after;
    };
    const Case cases[] = {
        {CONNECT_TIMEOUT, REQUEST_TIMEOUT, std::nullopt, CONNECT_TIMEOUT},  // the client's own limits
        {2s, 25s, std::nullopt, 2s},
        {10s, 3s, std::nullopt, 3s},  // the whole limit, shorter than the connect one
        {10s, 25s, 1s, 1s},
    };
    // All at once, each against the same never-answering resolver (its own time-out is 30 s).
    std::vector<std::future<std::pair<ApiResult<std::string>, Clock::duration>>> runs;
    for (const auto& c : cases) {
        runs.push_back(std::async(std::launch::async, [c] {
            ClientOptions o;
            o.base_url = std::string("https://") + UNANSWERED;
            o.ca_pem = testing::test_ca_pem();
            o.connect_timeout = c.connect;
            o.request_timeout = c.total;
            const auto client = make_api_client(std::move(o));
            std::stop_source stop;
            std::jthread stopper;
            if (c.stop_after) stopper = std::jthread([&stop, d = *c.stop_after] {
                std::this_thread::sleep_for(d);
                stop.request_stop();
            });
            const auto start = Clock::now();
            auto r = api_request(*client, "GET", "/api/v1/me", std::nullopt, std::nullopt, stop.get_token());
            return std::make_pair(std::move(r), Clock::now() - start);
        }));
    }
    for (std::size_t i = 0; i < runs.size(); ++i) {
        const auto [result, took] = runs[i].get();
        EXPECT_EQ(result, tl::unexpected(NO_ANSWER)) << i;
        EXPECT_GE(took, cases[i].ends_after - 100ms) << i;
        EXPECT_LT(took, cases[i].ends_after + 3s) << i;  // far below the resolver's 30 s
    }
    EXPECT_GT(resolver.queries(), 0);
}

TEST_F(OwnSystem, StopEndsAnUpdateCheckWhileANameIsLookedUp) {
    // The updater sets no time limit at all: only the stop ends its wait.
    SilentResolver resolver;
    ASSERT_TRUE(resolver.bound());
    const auto u = system_updater(std::string("https://") + UNANSWERED + "/app/desktop.json");
    std::stop_source stop;
    auto check = std::async(std::launch::async, [&] { return u.check(stop.get_token()); });
    std::this_thread::sleep_for(1s);
    const auto start = Clock::now();
    stop.request_stop();
    EXPECT_EQ(check.get(), tl::unexpected(std::string("the update endpoint could not be reached")));
    EXPECT_LT(Clock::now() - start, 3s);
    EXPECT_GT(resolver.queries(), 0);
}

// The version a plain OpenSSL client with the system's settings agrees with the service on at
// 127.0.0.1:`port`, 0 when the handshake fails.
int negotiated_version(int port) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int version = 0;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        SSL* ssl = SSL_new(ctx);
        SSL_set_fd(ssl, fd);
        if (SSL_connect(ssl) == 1) version = SSL_version(ssl);
        SSL_shutdown(ssl);
        SSL_free(ssl);
    }
    ::close(fd);
    SSL_CTX_free(ctx);
    return version;
}

TEST_F(OwnSystem, TlsBelowVersion12IsRefusedWhateverTheSystemAllows) {
    struct Case {
        int version;
        bool accepted;
    };
    for (const auto [version, accepted] : {Case{TLS1_VERSION, false}, Case{TLS1_1_VERSION, false},
                                           Case{TLS1_2_VERSION, true}, Case{TLS1_3_VERSION, true}}) {
        FakeService svc("127.0.0.1", TlsVersions{version, version});
        svc.on("GET", "/api/v1/me", Answer::json(200, R"({"balance_rub":5})"));
        svc.on("GET", "/app/desktop.json", Answer::text(204, "", ""));
        // The system's own settings here would take the service's version.
        ASSERT_EQ(negotiated_version(svc.port()), version) << std::hex << version;
        const auto client = testing::fake_api_client(svc);
        EXPECT_EQ(api_me(client, "tok"), accepted ? ApiResult<json>(json{{"balance_rub", 5}})
                                                  : ApiResult<json>(tl::unexpected(NO_ANSWER)))
            << std::hex << version;
        const auto check = system_updater(svc.base_url() + "/app/desktop.json").check();
        EXPECT_EQ(check.has_value(), accepted) << std::hex << version << (check ? "" : " " + check.error());
        EXPECT_EQ(svc.requests().size(), accepted ? 2u : 0u) << std::hex << version;
    }
}

TEST_F(OwnSystem, TheUpdaterTrustsTheSystemsAuthoritiesAndTheServiceClientItsOwn) {
    FakeService svc;
    svc.on("GET", "/app/desktop.json", Answer::text(204, "", ""));
    svc.on("GET", "/api/v1/me", Answer::json(200, R"({"balance_rub":5})"));
    const auto check = system_updater(svc.base_url() + "/app/desktop.json").check();
    ASSERT_TRUE(check) << check.error();
    EXPECT_FALSE(*check);  // 204: no update
    // The test authority is only in the system's bundle, which the service client never reads.
    const auto client = testing::fake_api_client(svc, [](ClientOptions& c) { c.ca_pem.reset(); });
    EXPECT_EQ(api_me(client, "tok"), tl::unexpected(NO_ANSWER));
    ASSERT_EQ(svc.requests().size(), 1u);
    EXPECT_EQ(svc.requests()[0].path, "/app/desktop.json");
}

}  // namespace
}  // namespace velmorant::api

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // Its files stay in place while the process runs, seen through the mounts.
    const auto dir = std::filesystem::temp_directory_path() / ("velmorant-own-system-" + std::to_string(::getpid()));
    velmorant::api::no_own_system() = velmorant::api::make_own_system(dir);
    const int failed = RUN_ALL_TESTS();
    std::filesystem::remove_all(dir);
    return failed;
}
