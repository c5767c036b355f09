// The bridge's updater facility against the fake HTTPS service: the page's calls as the bridge
// scripts send them (check, the event channel, download and install, close), with the update
// settings taken from the application settings and the installer start recorded.
#include <chrono>
#include <future>
#include <memory>

#include <gtest/gtest.h>

#include "fixtures/fake_service.hpp"
#include "main/settings.hpp"
#include "shell/bridge.hpp"
#include "shell/headless.hpp"
#include "shell/updater_bridge.hpp"
#include "updater/update_fixture.hpp"

namespace {

using namespace velmorant;
using shell::Answer;
using shell::json;
using velmorant::testing::FakeService;
using velmorant::testing::MinisignKey;
using velmorant::testing::RecordingSystem;
using velmorant::testing::SignMode;
namespace fs = std::filesystem;

// Every message sent to the bridge carries this value, the same one the bridge is built with.
const std::string NONCE = "0123456789abcdef0123456789abcdef";
// Starts like a Windows executable and is accepted as an installer, unlike the "PK" text used
// further down, which is refused.
const std::string MZ = "MZ\x90" + std::string(3000, 'n') + "nsis";

// Answers no window operations and ignores exit and relaunch; the exits the tests check are the
// ones recorded by `sys_`.
class NoWindow final : public shell::BridgeHost {
public:
    std::optional<Answer> window_op(std::string_view, const json&) override { return std::nullopt; }
    void exit(int) override {}
    void relaunch() override {}
};

class UpdaterBridgeTest : public velmorant::testing::TwoKeyTest {
protected:
    // Members are built in declaration order before this body, so the fake service and the
    // recording system already exist when their URL and options are taken.
    UpdaterBridgeTest() : ctx_(core::build_context({})) {
        // The updater takes its endpoint and key from the application settings.
        ctx_.updater.endpoints = {svc_.base_url() + "/app/desktop.json"};
        ctx_.updater.pubkey = key_->pubkey();
        updater::UpdaterOptions o;
        o.installer_kind = updater::InstallerKind::Nsis;
        o.transport = *api::make_platform_transport(velmorant::testing::fake_client_options(svc_));
        o.system = sys_;
        bridge_ = std::make_unique<shell::Bridge>(ctx_, "main", NONCE, nullptr, shell::updater_handler(std::move(o)));
    }
    // Waits for worker tasks before any member is destroyed, then removes the folders the
    // recording system handed out.
    ~UpdaterBridgeTest() override {
        app_.runtime().wait_idle();
        for (const auto& d : sys_->dirs()) {
            std::error_code ec;
            fs::remove_all(d, ec);
        }
    }

    // Sends one message and waits for its answer, which may come from a worker thread.
    Answer send(const std::string& cmd, json args = json::object()) {
        // Shared, so the promise still exists if a worker answers after the 60-second wait has
        // given up.
        auto p = std::make_shared<std::promise<Answer>>();
        auto f = p->get_future();
        const json m{{"nonce", NONCE}, {"cmd", cmd}, {"args", std::move(args)}};
        bridge_->handle(m.dump(), true, app_, host_, shell::Reply([p](Answer a) { p->set_value(std::move(a)); }));
        // A guard against a call that is never answered, not a speed target.
        if (f.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
            ADD_FAILURE() << cmd << " was not answered";
            return tl::unexpected(std::string("no answer"));
        }
        return f.get();
    }

    // Publishes the package at /pkg and a release naming it for windows-x86_64; the default
    // version is newer than the current 0.1.3.
    void serve(const std::string& package, const std::string& signature, const std::string& version = "0.1.4") {
        svc_.on("GET", "/pkg", velmorant::testing::Answer::text(200, package, "application/octet-stream"));
        const json release = {{"version", version},
                              {"platforms", {{"windows-x86_64", {{"url", svc_.base_url() + "/pkg"}, {"signature", signature}}}}}};
        svc_.on("GET", "/app/desktop.json", velmorant::testing::Answer::json(200, release.dump()));
    }

    json checked() {
        const auto a = send("plugin:updater|check");
        EXPECT_TRUE(a) << a.error();
        // An update is an object, and no update is null.
        return a ? a->get() : json();
    }

    // The page's downloadAndInstall: opens a channel, calls, and drains the channel.
    std::pair<Answer, std::vector<json>> download_and_install(const json& rid, const char* op = "download_and_install") {
        // The channel must be opened first, so its id can be passed as onEvent and drained
        // afterwards in batches of {"closed", "events"}, up to 100 of them.
        const auto channel = send(std::string(shell::CHANNEL_OPEN));
        EXPECT_TRUE(channel && channel->get().is_number_unsigned());
        const json id = channel ? channel->get() : json(0);
        const Answer answer = send(std::string("plugin:updater|") + op, {{"rid", rid}, {"onEvent", id}});
        std::vector<json> events;
        for (int i = 0; i < 100; ++i) {
            const auto batch = send(std::string(shell::CHANNEL_NEXT), {{"channel", id}});
            EXPECT_TRUE(batch);
            if (!batch) break;
            const json b = batch->get();
            for (const auto& e : b["events"]) events.push_back(e);
            if (b["closed"] == true) break;
        }
        return {answer, events};
    }

    FakeService svc_;
    std::shared_ptr<RecordingSystem> sys_ = std::make_shared<RecordingSystem>();
    shell::Context ctx_;
    std::unique_ptr<shell::Bridge> bridge_;
    shell::HeadlessShell app_;
    NoWindow host_;
};

TEST_F(UpdaterBridgeTest, CheckThenDownloadAndInstallReportsEveryEventAndStartsTheInstaller) {
    serve(MZ, key_->sign(MZ, SignMode::Prehashed));
    const json u = checked();
    EXPECT_EQ(u["version"], "0.1.4");
    EXPECT_EQ(u["currentVersion"], "0.1.3");
    EXPECT_EQ(u["available"], true);
    ASSERT_TRUE(u["rid"].is_number_unsigned());
    // The first request recorded is the check of the endpoint.
    EXPECT_EQ(svc_.requests().at(0).header("Accept"), "application/json");

    const auto [answer, events] = download_and_install(u["rid"]);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_TRUE(answer->get().is_null());
    // The whole package arrives as a single chunk here, so there is exactly one Progress event.
    EXPECT_EQ(events, (std::vector<json>{{{"event", "Started"}, {"data", {{"contentLength", MZ.size()}}}},
                                         {{"event", "Progress"}, {"data", {{"chunkLength", MZ.size()}}}},
                                         {{"event", "Finished"}}}));
    // The installer is started once, and the program then exits with code 0.
    ASSERT_EQ(sys_->starts().size(), 1u);
    EXPECT_EQ(sys_->exits(), std::vector<int>{0});
}

TEST_F(UpdaterBridgeTest, NoUpdateIsNull) {
    // A 204 answer and a release of the current version both count as no update.
    svc_.on("GET", "/app/desktop.json", velmorant::testing::Answer::text(204, "", ""));
    EXPECT_TRUE(checked().is_null());
    serve(MZ, key_->sign(MZ, SignMode::Plain), "0.1.3");
    EXPECT_TRUE(checked().is_null());
}

TEST_F(UpdaterBridgeTest, FailuresReachThePageAsTexts) {
    svc_.on("GET", "/app/desktop.json", velmorant::testing::Answer::json(500, "{}"));
    const auto failed = send("plugin:updater|check");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "the update endpoint answered with status 500");

    // Another key: refused after the download, its events delivered all the same, nothing run.
    serve(MZ, other_->sign(MZ, SignMode::Plain));
    const json u = checked();
    const auto [answer, events] = download_and_install(u["rid"]);
    ASSERT_FALSE(answer);
    EXPECT_FALSE(answer.error().empty());
    EXPECT_EQ(events.size(), 3u);
    EXPECT_TRUE(sys_->starts().empty());
    EXPECT_TRUE(sys_->exits().empty());

    serve("PK?not an installer", key_->sign("PK?not an installer", SignMode::Plain));
    const json v = checked();
    // Each check hands out a new resource id.
    EXPECT_NE(v["rid"], u["rid"]);
    const auto [invalid, _] = download_and_install(v["rid"]);
    ASSERT_FALSE(invalid);
    EXPECT_EQ(invalid.error(), "invalid updater binary format");
}

TEST_F(UpdaterBridgeTest, DownloadThenInstallAndClose) {
    serve(MZ, key_->sign(MZ, SignMode::Plain));
    const json u = checked();
    const auto early = send("plugin:updater|install", {{"rid", u["rid"]}});
    ASSERT_FALSE(early);
    // install needs an earlier download of the same update.
    EXPECT_EQ(early.error(), "the update has not been downloaded");
    // The download reports the same three events but starts nothing until install is called.
    const auto [downloaded, events] = download_and_install(u["rid"], "download");
    ASSERT_TRUE(downloaded) << downloaded.error();
    EXPECT_EQ(events.size(), 3u);
    EXPECT_TRUE(sys_->starts().empty());
    const auto installed = send("plugin:updater|install", {{"rid", u["rid"]}});
    ASSERT_TRUE(installed) << installed.error();
    EXPECT_EQ(sys_->exits(), std::vector<int>{0});

    // A closed update, and one never handed out, are unknown.
    ASSERT_TRUE(send("plugin:resources|close", {{"rid", u["rid"]}}));
    // A closed id, an id never handed out and a non-numeric id all give the same error.
    for (const json& rid : {u["rid"], json(999), json("x")}) {
        const auto gone = send("plugin:updater|download_and_install", {{"rid", rid}});
        ASSERT_FALSE(gone);
        EXPECT_EQ(gone.error(), "the update is unknown or closed");
    }
}

TEST_F(UpdaterBridgeTest, AnUnknownChannelIsClosedAndACallWithoutOneDropsItsEvents) {
    const auto batch = send(std::string(shell::CHANNEL_NEXT), {{"channel", 12345}});
    ASSERT_TRUE(batch);
    // An unknown channel reads as closed with no events, so a page draining it stops at once.
    EXPECT_EQ(batch->get(), (json{{"closed", true}, {"events", json::array()}}));

    serve(MZ, key_->sign(MZ, SignMode::Plain));
    const json u = checked();
    // 777 names no open channel, so the events are dropped while the call still succeeds and
    // installs.
    const auto a = send("plugin:updater|download_and_install", {{"rid", u["rid"]}, {"onEvent", 777}});
    ASSERT_TRUE(a) << a.error();
    EXPECT_EQ(sys_->exits(), std::vector<int>{0});
}

}  // namespace
