// The Windows build's HTTPS transport (libcurl over Schannel) against peers that run natively on
// loopback. Started by https_win_launcher, which runs the peers, passes their places as
// arguments ("ca=<file of the test authority>", "service=<port>", "proxy=<port>",
// "silent=<port>", "tls10=<port>", "tls11=<port>", "raw=<port>") and checks afterwards what
// the peers saw.
#include <gtest/gtest.h>

#include <windows.h>
#include <psapi.h>
#include <wincrypt.h>

#include <fstream>
#include <future>
#include <iterator>
#include <map>
#include <thread>

#include "api/client_options.hpp"
#include "api_print.hpp"
#include "internet_settings_win.hpp"
#include "updater/recording_system.hpp"
#include "updater/updater.hpp"

namespace velmorant::api {
namespace {

using namespace std::chrono_literals;

const ApiError NO_ANSWER{"Нет связи с сервером", 0};

std::map<std::string, std::string>& peer_arguments() {
    static std::map<std::string, std::string> args;
    return args;
}

std::string peer(const std::string& name) {
    const auto it = peer_arguments().find(name);
    return it == peer_arguments().end() ? std::string() : it->second;
}

std::string test_ca_pem() {
    std::ifstream in(peer("ca"), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The service under the name its certificate gives, which Schannel checks (it takes no address
// in its place under wine).
std::string service_url() { return "https://localhost:" + peer("service"); }

// A client of the service that trusts the built-in authorities and the run's test authority.
ApiClient service_client(const std::function<void(ClientOptions&)>& adjust = {}) {
    ClientOptions o;
    o.base_url = service_url();
    o.ca_pem = std::string(builtin_ca_pem()) + test_ca_pem();
    if (adjust) adjust(o);
    auto client = make_api_client(std::move(o));
    EXPECT_TRUE(client) << client.error();
    return std::move(*client);
}

ApiResult<std::string> get(const ApiClient& c, const std::string& path, std::stop_token stop = {}) {
    return api_request(c, "GET", path, std::nullopt, std::nullopt, std::move(stop));
}

// The test authority in the current user's trusted root store for as long as it lives.
class TrustedBySystem {
public:
    explicit TrustedBySystem(const std::string& pem) {
        DWORD size = 0;
        if (!CryptStringToBinaryA(pem.c_str(), 0, CRYPT_STRING_BASE64HEADER, nullptr, &size, nullptr, nullptr))
            return;
        std::vector<BYTE> der(size);
        if (!CryptStringToBinaryA(pem.c_str(), 0, CRYPT_STRING_BASE64HEADER, der.data(), &size, nullptr, nullptr))
            return;
        store_ = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"Root");
        if (store_)
            CertAddEncodedCertificateToStore(store_, X509_ASN_ENCODING, der.data(), size,
                                             CERT_STORE_ADD_REPLACE_EXISTING, &cert_);
        // Written through at once: the system's chain check reads the store afresh.
        if (cert_) CertControlStore(store_, 0, CERT_STORE_CTRL_COMMIT, nullptr);
    }
    ~TrustedBySystem() {
        if (cert_) CertDeleteCertificateFromStore(cert_);
        if (store_) CertCloseStore(store_, 0);
    }
    TrustedBySystem(const TrustedBySystem&) = delete;
    TrustedBySystem& operator=(const TrustedBySystem&) = delete;

    // Whether the system's own chain check now ends at a trusted root.
    bool trusted() const {
        if (!cert_) return false;
        CERT_CHAIN_PARA para{};
        para.cbSize = sizeof para;
        PCCERT_CHAIN_CONTEXT chain = nullptr;
        if (!CertGetCertificateChain(nullptr, cert_, nullptr, nullptr, &para, 0, nullptr, &chain)) return false;
        const bool ok = !(chain->TrustStatus.dwErrorStatus & CERT_TRUST_IS_UNTRUSTED_ROOT);
        CertFreeCertificateChain(chain);
        return ok;
    }

private:
    HCERTSTORE store_ = nullptr;
    PCCERT_CONTEXT cert_ = nullptr;
};

TEST(WineHttps, AnswersThroughTheBuiltInAndTestAuthorities) {
    const auto client = service_client();
    EXPECT_EQ(api_me(client, "tok"), json({{"balance_rub", 5}}));
    const auto dev = api_register_device(client, "tok", "iid", "ПК");
    EXPECT_EQ(dev, json({{"install_id", "iid"}, {"name", "ПК"}, {"platform", "windows"}}));
    EXPECT_EQ(get(client, "/api/v1/gone"), tl::unexpected(ApiError{"Сессия отозвана", 401}));
}

TEST(WineHttps, BuiltInAuthoritiesAloneRefuseTheService) {
    // Even with the test authority trusted by the system, the client trusts only its own set.
    const TrustedBySystem system_trust(test_ca_pem());
    ASSERT_TRUE(system_trust.trusted());
    const auto client = service_client([](ClientOptions& o) { o.ca_pem.reset(); });
    EXPECT_EQ(api_me(client, "tok"), tl::unexpected(NO_ANSWER));
}

TEST(WineHttps, TlsBelowVersion12IsRefused) {
    for (const char* server : {"tls10", "tls11"}) {
        const auto client = service_client([&](ClientOptions& o) { o.base_url = "https://localhost:" + peer(server); });
        EXPECT_EQ(api_me(client, "tok"), tl::unexpected(NO_ANSWER)) << server;
    }
}

TEST(WineHttps, UpdaterTrustsTheSystemStoreAndSetsNoTimeLimit) {
    // The endpoint takes a few seconds to answer; the updater has no deadline to run into.
    const TrustedBySystem system_trust(test_ca_pem());
    ASSERT_TRUE(system_trust.trusted());
    updater::UpdaterOptions o;
    o.endpoint = service_url() + "/app/slow-desktop.json";
    const auto u = updater::Updater::create(std::move(o));
    ASSERT_TRUE(u) << u.error();
    const auto check = u->check();
    ASSERT_TRUE(check) << check.error();
    EXPECT_FALSE(*check);  // 204: no update
}

TEST(WineHttps, ADeadlineBeyond32BitsOfMillisecondsIsNotCutShort) {
    // 2^32 ms and one second: cut to a 32-bit long it would end the exchange after one second.
    auto transport = make_platform_transport([] {
        ClientOptions o;
        o.ca_pem = test_ca_pem();
        return o;
    }());
    ASSERT_TRUE(transport) << transport.error();
    TransportRequest req;
    req.method = "GET";
    req.url = service_url() + "/api/v1/slow";
    req.deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds((1LL << 32) + 1000);
    req.connect_timeout = CONNECT_TIMEOUT;
    req.max_body = MAX_ANSWER_BYTES;
    const auto answer = (*transport)->send(req, {});
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
    EXPECT_TRUE(answer->body_complete);
}

struct WineHttpsProxy : InternetSettingsTest {};

TEST_F(WineHttpsProxy, InternetSettingsProxyCarriesTheRequest) {
    set_dword(L"ProxyEnable", 1);
    const std::string server = "127.0.0.1:" + peer("proxy");
    set_text(L"ProxyServer", std::wstring(server.begin(), server.end()));
    remove(L"ProxyOverride");
    const auto client = service_client([](ClientOptions& o) { o.proxy = ProxySettings::system(); });
    EXPECT_EQ(api_me(client, "tok"), json({{"balance_rub", 5}}));
}

TEST(WineHttps, TimeLimitsHoldWithSilentPeers) {
    // Both at once, each with the real limits: a listener that never speaks TLS runs into the
    // connect limit, a service that never answers into the total one.
    const auto silent = service_client([](ClientOptions& o) { o.base_url = "https://localhost:" + peer("silent"); });
    const auto service = service_client();
    const auto timed = [](const ApiClient& c, const std::string& path) {
        const auto start = std::chrono::steady_clock::now();
        auto r = get(c, path);
        return std::make_pair(std::move(r), std::chrono::steady_clock::now() - start);
    };
    auto connect = std::async(std::launch::async, timed, std::cref(silent), "/api/v1/me");
    auto total = std::async(std::launch::async, timed, std::cref(service), "/api/v1/hang");
    const auto [connect_result, connect_took] = connect.get();
    EXPECT_EQ(connect_result, tl::unexpected(NO_ANSWER));
    EXPECT_GE(connect_took, CONNECT_TIMEOUT - 100ms);
    EXPECT_LT(connect_took, REQUEST_TIMEOUT);
    const auto [total_result, total_took] = total.get();
    EXPECT_EQ(total_result, tl::unexpected(NO_ANSWER));
    EXPECT_GE(total_took, REQUEST_TIMEOUT - 100ms);
    EXPECT_LT(total_took, 40s);
}

// The service client's answer past its bound breaks off as a cut one does; the updater refuses
// a release description or a package past its bound, announced or endless, and writes nothing.
TEST(WineHttps, AnswersPastTheBoundsEndTheTransfer) {
    EXPECT_EQ(get(service_client(), "/api/v1/endless"),
              tl::unexpected(ApiError{"Сессия истекла, войдите заново", 401}));

    auto sys = std::make_shared<testing::RecordingSystem>();
    const auto updater = [&](const std::string& path) {
        updater::UpdaterOptions o;
        o.endpoint = service_url() + path;
        ClientOptions trust;
        trust.ca_pem = test_ca_pem();
        o.transport = *make_platform_transport(trust);
        o.system = sys;
        return *updater::Updater::create(std::move(o));
    };
    for (const char* path : {"/app/endless.json", "/app/announced.json"}) {
        const auto r = updater(path).check();
        ASSERT_FALSE(r) << path;
        EXPECT_EQ(r.error(), "the release description is larger than 1 MiB") << path;
    }
    for (const char* path : {"/app/to-endless.json", "/app/to-announced.json"}) {
        const auto found = updater(path).check();
        ASSERT_TRUE(found && *found) << path;
        const auto r = (*found)->download_and_install({});
        ASSERT_FALSE(r) << path;
        EXPECT_EQ(r.error(), "the update package is larger than 256 MiB") << path;
    }
    EXPECT_TRUE(sys->dirs().empty());
    EXPECT_TRUE(sys->starts().empty());
    EXPECT_TRUE(sys->exits().empty());
}

// How far the process's peak working set rose while `f` ran.
std::uint64_t peak_growth(const std::function<void()>& f) {
    const auto peak = [] {
        PROCESS_MEMORY_COUNTERS c{};
        c.cb = sizeof c;
        return GetProcessMemoryInfo(GetCurrentProcess(), &c, sizeof c) ? std::uint64_t{c.PeakWorkingSetSize} : 0;
    };
    const std::uint64_t before = peak();
    f();
    return peak() - before;
}

// Trailers and informational answers without end end at the header bound, for the updater and
// the service client, in little memory; a few trailers are an answer like any other. A check or
// a download that stalls fails with the updater's text; one that is slow but moves completes.
TEST(WineHttps, HostileAnswersEndAtTheBounds) {
    const std::string raw = "https://localhost:" + peer("raw");
    auto sys = std::make_shared<testing::RecordingSystem>();
    const auto updater = [&](const std::string& path) {
        updater::UpdaterOptions o;
        o.endpoint = raw + path;
        ClientOptions trust;
        trust.ca_pem = test_ca_pem();
        o.transport = *make_platform_transport(trust);
        o.system = sys;
        o.stall_limit = 3s;
        return *updater::Updater::create(std::move(o));
    };
    const auto client = [&](const std::string& base) {
        return service_client([&](ClientOptions& o) { o.base_url = raw + base; });
    };
    const auto growth = peak_growth([&] {
        for (const char* path : {"/app/trailers.json", "/app/informational.json"}) {
            const auto r = updater(path).check();
            ASSERT_FALSE(r) << path;
            EXPECT_EQ(r.error(), "the update endpoint sent more than 256 KiB of headers") << path;
        }
        EXPECT_EQ(api_me(client("/endless"), "t").error(), (ApiError{"Странный ответ сервера", 0}));
        EXPECT_EQ(api_me(client("/informational"), "t").error(), NO_ANSWER);
    });
    EXPECT_LT(growth, std::uint64_t{64} << 20);
    const auto few = updater("/app/few.json").check();
    EXPECT_TRUE(few && *few) << (few ? "no update" : few.error());
    EXPECT_EQ(api_me(client("/few"), "t"), json({{"balance_rub", 5}}));

    const std::string stalled = " (less than 1 KiB a second for 3 s)";
    const auto dripped = updater("/app/dripped.json").check();
    ASSERT_FALSE(dripped);
    EXPECT_EQ(dripped.error(), "the server stopped sending the release description" + stalled);
    const auto to_dripped = updater("/app/to-dripped.json").check();
    ASSERT_TRUE(to_dripped && *to_dripped);
    EXPECT_EQ((*to_dripped)->download_and_install({}).error(), "the server stopped sending the update package" + stalled);
    // Downloaded whole: only then is its signature (a made-up one here) looked at.
    const auto to_slow = updater("/app/to-slow.json").check();
    ASSERT_TRUE(to_slow && *to_slow);
    EXPECT_EQ((*to_slow)->download_and_install({}).error(), "the update public key could not be decoded");
    EXPECT_TRUE(sys->dirs().empty());
    EXPECT_TRUE(sys->starts().empty());
}

TEST(WineHttps, StopAbandonsTheRequest) {
    const auto client = service_client();
    std::stop_source stop;
    auto pending = std::async(std::launch::async, [&] { return get(client, "/api/v1/hang", stop.get_token()); });
    // Time for the request to reach the service, which never answers it.
    std::this_thread::sleep_for(2s);
    const auto start = std::chrono::steady_clock::now();
    stop.request_stop();
    EXPECT_EQ(pending.get(), tl::unexpected(NO_ANSWER));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);  // far below the 25 s it would wait
    EXPECT_EQ(api_me(client, "tok"), json({{"balance_rub", 5}}));
}

}  // namespace
}  // namespace velmorant::api

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (const auto eq = arg.find('='); eq != std::string::npos)
            velmorant::api::peer_arguments()[arg.substr(0, eq)] = arg.substr(eq + 1);
    }
    const int failed = RUN_ALL_TESTS();
    // A name the launcher asks for that matches no test here must not pass unseen.
    return failed ? failed : ::testing::UnitTest::GetInstance()->test_to_run_count() == 0 ? 3 : 0;
}
