// The updater takes in no more than a release description or a package can be: an answer that
// announces more, or whose body grows past the bound, fails the check or the install with a
// text that names the bound, and nothing is written, started or ended. Over the scripted
// transport, on both builds.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

#include "api/scripted_transport.hpp"
#include "updater/recording_system.hpp"
#include "updater/updater.hpp"

namespace velmorant::updater {
namespace {

using api::test::answer;
using api::test::ScriptedTransport;

const std::string ENDPOINT = "https://updates.velmorant.example/app/desktop.json";
const std::string PACKAGE_URL = "https://updates.velmorant.example/Velmorant_0.1.4_x64-setup.exe";
const std::string RELEASE =
    R"({"version":"0.1.4","url":")" + PACKAGE_URL + R"(","signature":"not looked at before the download"})";
constexpr std::uint64_t TEN_GIB = std::uint64_t{10} << 30;

// An answer that announces `length` bytes and brings none of them.
api::TransportAnswer announcing(std::uint64_t length) {
    return answer(200, "", {{"Content-Length", std::to_string(length)}});
}

struct PastTheBound : ::testing::Test {
    Updater updater() {
        UpdaterOptions o;
        o.endpoint = ENDPOINT;
        o.pubkey = "not needed";
        o.transport = transport;
        o.system = sys;
        return *Updater::create(std::move(o));
    }

    void expect_nothing_done() const {
        EXPECT_TRUE(sys->dirs().empty());
        EXPECT_TRUE(sys->starts().empty());
        EXPECT_TRUE(sys->exits().empty());
    }

    std::shared_ptr<ScriptedTransport> transport = std::make_shared<ScriptedTransport>();
    std::shared_ptr<testing::RecordingSystem> sys = std::make_shared<testing::RecordingSystem>();
};

TEST_F(PastTheBound, ReleaseDescription) {
    // At the bound it is read: the description padded with blanks to exactly 1 MiB.
    std::string padded = RELEASE;
    padded.resize(MAX_RELEASE_BYTES, ' ');
    transport->push(answer(200, padded));
    const auto at_bound = updater().check();
    ASSERT_TRUE(at_bound) << at_bound.error();
    EXPECT_TRUE(*at_bound);
    ASSERT_EQ(transport->sent.size(), 1u);
    EXPECT_EQ(transport->sent[0].max_body, MAX_RELEASE_BYTES);

    for (const auto& past : {announcing(TEN_GIB), answer(200, padded + " ")}) {
        transport->push(past);
        const auto r = updater().check();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "the release description is larger than 1 MiB");
    }
    expect_nothing_done();
}

TEST_F(PastTheBound, Package) {
    transport->fallback = [](const api::TransportRequest&) { return answer(200, RELEASE); };
    const auto found = updater().check();
    ASSERT_TRUE(found && *found);
    const Update& update = **found;
    transport->push(announcing(TEN_GIB));
    std::vector<DownloadEvent> events;
    const auto r = update.download_and_install([&](const DownloadEvent& e) { events.push_back(e); });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "the update package is larger than 256 MiB");
    EXPECT_TRUE(events.empty());
    ASSERT_EQ(transport->sent.size(), 2u);
    EXPECT_EQ(transport->sent.back().url, PACKAGE_URL);
    EXPECT_EQ(transport->sent.back().max_body, MAX_PACKAGE_BYTES);
    expect_nothing_done();
}

}  // namespace
}  // namespace velmorant::updater
