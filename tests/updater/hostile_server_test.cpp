// The updater against a server that sends what no sound server would: trailers or
// informational answers without end, and answers that drip in or never begin. Each ends at a
// bound of the transfer, in little memory; answers within the bounds still go through.
#include <gtest/gtest.h>

#include <stdexcept>

#include "api/client_options.hpp"
#include "fixtures/fake_service.hpp"
#include "support/linux_support.hpp"
#include "updater/update_fixture.hpp"
#include "updater/updater.hpp"

namespace velmorant::updater {
namespace {

using namespace std::chrono_literals;
using testing::http_answer;
using testing::RawService;

const std::string MZ = "MZ\x90" + std::string(96 * 1024, 'n');
// Far below what any of these answers would take without its bound.
constexpr std::uint64_t LITTLE_MEMORY = std::uint64_t{64} << 20;
// What the connections' buffers can take in after the client stops reading.
constexpr std::uint64_t BUFFERED = std::uint64_t{32} << 20;

class HostileServer : public velmorant::testing::TwoKeyTest {
protected:
    HostileServer() {
        raw_.on("/app/desktop.json", RawService::paced(http_answer(200, release("/pkg")), 1 << 20, 0ms));
    }

    std::string release(const std::string& package_path) const {
        return json{{"version", "0.1.4"},
                    {"url", raw_.url(package_path)},
                    {"signature", key_->sign(MZ, velmorant::testing::SignMode::Prehashed)}}
            .dump();
    }

    Updater make(const std::string& endpoint, std::chrono::milliseconds stall_limit = STALL_LIMIT) {
        UpdaterOptions o;
        o.endpoint = endpoint;
        o.pubkey = key_->pubkey();
        api::ClientOptions trust;
        trust.ca_pem = velmorant::testing::test_ca_pem();
        o.transport = *api::make_platform_transport(trust);
        o.system = sys_;
        o.stall_limit = stall_limit;
        return *Updater::create(std::move(o));
    }

    // The update that a check finds; the test stops (by an exception gtest reports) when none.
    static Update found(const Updater& u) {
        auto r = u.check();
        if (!r) throw std::runtime_error("check failed: " + r.error());
        if (!*r) throw std::runtime_error("check found no update");
        return **r;
    }

    RawService raw_;
    std::shared_ptr<velmorant::testing::RecordingSystem> sys_ = std::make_shared<velmorant::testing::RecordingSystem>();
};

TEST_F(HostileServer, HeadersWithoutEndEndAtTheHeaderBound) {
    raw_.on("/app/trailers.json", RawService::trailers(release("/pkg"), std::nullopt));
    raw_.on("/app/informational.json", RawService::endless_informational());
    raw_.on("/pkg/trailers", RawService::trailers(MZ, std::nullopt));
    raw_.on("/pkg/informational", RawService::endless_informational());
    const auto growth = velmorant::testing::peak_growth([&] {
        for (const char* path : {"/app/trailers.json", "/app/informational.json"}) {
            const auto r = make(raw_.url(path)).check();
            ASSERT_FALSE(r) << path;
            EXPECT_EQ(r.error(), "the update endpoint sent more than 256 KiB of headers") << path;
        }
        for (const char* path : {"/pkg/trailers", "/pkg/informational"}) {
            raw_.on("/app/desktop.json", RawService::paced(http_answer(200, release(path)), 1 << 20, 0ms));
            const auto r = found(make(raw_.url("/app/desktop.json"))).download_and_install({});
            ASSERT_FALSE(r) << path;
            EXPECT_EQ(r.error(), "the update package sent more than 256 KiB of headers") << path;
        }
    });
    EXPECT_LT(growth, LITTLE_MEMORY);
    EXPECT_LT(raw_.bytes_sent(), 4 * (api::MAX_HEADER_BYTES + BUFFERED));
    EXPECT_TRUE(sys_->dirs().empty());
    EXPECT_TRUE(sys_->starts().empty());
}

TEST_F(HostileServer, AFewTrailersAreTakenAsAnyAnswer) {
    raw_.on("/app/trailers.json", RawService::trailers(release("/pkg"), 3));
    raw_.on("/pkg", RawService::trailers(MZ, 3));
    const auto r = found(make(raw_.url("/app/trailers.json"))).download_and_install({});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(sys_->exits(), std::vector<int>{0});
}

// One byte every 2 s, in each phase: before the TLS handshake ends (a listener that never
// speaks), in the status line and headers, and in the body after whole headers.
TEST_F(HostileServer, ATransferThatStallsFails) {
    velmorant::testing::SilentListener silent;
    raw_.on("/app/dripped.json", RawService::paced(http_answer(200, release("/pkg")), 1, 2s));
    const std::string package = http_answer(200, MZ, "application/octet-stream");
    const std::size_t head = package.size() - MZ.size();
    raw_.on("/pkg/dripped", [&](RawService::Connection& c) {
        if (!c.send(package.substr(0, head + 100))) return;
        for (std::size_t at = head + 100; at < package.size() && c.pause(2s); ++at)
            if (!c.send(package.substr(at, 1))) return;
    });
    const std::string stalled = " (less than 1 KiB a second for 3 s)";
    for (const auto& endpoint : {silent.url() + "/app/desktop.json", raw_.url("/app/dripped.json")}) {
        const auto r = make(endpoint, 3s).check();
        ASSERT_FALSE(r) << endpoint;
        EXPECT_EQ(r.error(), "the server stopped sending the release description" + stalled) << endpoint;
    }
    raw_.on("/app/desktop.json", RawService::paced(http_answer(200, release("/pkg/dripped")), 1 << 20, 0ms));
    const auto r = found(make(raw_.url("/app/desktop.json"), 3s)).download_and_install({});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "the server stopped sending the update package" + stalled);
    EXPECT_TRUE(sys_->dirs().empty());
}

// 4 KiB every 125 ms, for longer than the stall bound: slow, but never stalled.
TEST_F(HostileServer, ASlowTransferThatMovesCompletes) {
    raw_.on("/pkg", RawService::paced(http_answer(200, MZ, "application/octet-stream"), 4096, 125ms));
    const auto start = std::chrono::steady_clock::now();
    const auto r = found(make(raw_.url("/app/desktop.json"), 2s)).download_and_install({});
    ASSERT_TRUE(r) << r.error();
    EXPECT_GT(std::chrono::steady_clock::now() - start, 2s);  // the download outlasted the bound
    EXPECT_EQ(sys_->exits(), std::vector<int>{0});
}

}  // namespace
}  // namespace velmorant::updater
