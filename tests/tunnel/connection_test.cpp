// The connect flow and the connection commands, with the service's configuration and the
// bring-up stood in for. Runs on Linux and under wine.
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <thread>

#include "main/connection.hpp"
#include "main/snapshot.hpp"
#include "support/app_fixture.hpp"
#include "tunnel/uapi.hpp"
#include "tunnel_fixture.hpp"

namespace velmorant::testing {
namespace {

using core::ConnectSteps;
using core::VpnState;

// Fetches and bring-ups may run off the test thread, hence the mutex.
struct Recorded {
    std::mutex m;
    std::vector<std::pair<std::int64_t, std::string>> fetches;
    int bring_ups = 0;
};

// Builds the three steps in order: a fetch that records the device id and mode and answers with
// `answer`, given the fetch's 1-based number, a resolver that always fails, and a bring-up that
// counts and always fails with bring_up_error. Both capture rec by reference, so it must outlive
// the connect.
ConnectSteps steps(Recorded& rec, std::function<api::ApiResult<std::string>(int call)> answer,
                   std::string bring_up_error = "туннель не ответил") {
    return ConnectSteps{
        [&rec, answer](const std::string&, std::int64_t dev, const std::string& mode, std::stop_token) {
            std::lock_guard lock(rec.m);
            rec.fetches.emplace_back(dev, mode);
            return answer(static_cast<int>(rec.fetches.size()));
        },
        [](const std::string&, std::uint16_t) -> tl::expected<std::vector<tunnel::SocketAddr>, std::string> {
            return tl::unexpected(std::string("no lookups here"));
        },
        [&rec, bring_up_error](tunnel::TunnelLaunch) -> tl::expected<tunnel::TunnelHandle, std::string> {
            std::lock_guard lock(rec.m);
            ++rec.bring_ups;
            return tl::unexpected(bring_up_error);
        }};
}

// Puts a token in the first field, unlike the fixture's default, so connect gets past the sign-in
// check.
core::Cfg signed_in(std::optional<std::int64_t> dev, std::string mode = "split") {
    return core::Cfg{"token-1", "iid-1", std::move(mode), dev, {}};
}

// Copies only the fields the tests compare, inside app.vpn.with so the read does not race the
// connect code's updates.
VpnState vpn_of(core::AppState& app) {
    return app.vpn.with([](VpnState& v) {
        VpnState copy;
        copy.st = v.st;
        copy.err = v.err;
        copy.since = v.since;
        copy.rx = v.rx;
        copy.tx = v.tx;
        copy.hs = v.hs;
        return copy;
    });
}

// The fixture's default configuration has no token, so the failure comes before any fetch and is
// also stored as the status's error.
TEST(ConnectTunnel, WithoutTokenFailsBeforeAnyRequest) {
    AppFixture f(api::new_api_client());
    Recorded rec;
    const auto r = core::connect_tunnel(*f.app, {}, steps(rec, [](int) { return std::string("x"); }));
    EXPECT_EQ(r.error(), "Войдите");
    EXPECT_EQ(vpn_of(*f.app).st, "off");
    EXPECT_EQ(vpn_of(*f.app).err, "Войдите");
    EXPECT_TRUE(rec.fetches.empty());
}

// A connect while on or connecting returns success and leaves the status and even the old error as
// they were.
TEST(ConnectTunnel, NothingHappensUnlessOff) {
    for (const char* st : {"on", "connecting"}) {
        AppFixture f(api::new_api_client(), signed_in(5));
        f.app->vpn.with([&](VpnState& v) {
            v.st = st;
            v.err = "earlier";
        });
        Recorded rec;
        EXPECT_TRUE(core::connect_tunnel(*f.app, {}, steps(rec, [](int) { return std::string("x"); })));
        EXPECT_EQ(vpn_of(*f.app).st, st);
        EXPECT_EQ(vpn_of(*f.app).err, "earlier");
        EXPECT_TRUE(rec.fetches.empty());
    }
}

TEST(ConnectTunnel, FetchFailures) {
    {
        // 401: signed out locally, and the answer's message is the failure.
        AppFixture f(api::new_api_client(), signed_in(5, "full"));
        Recorded rec;
        const auto r = core::connect_tunnel(
            *f.app, {}, steps(rec, [](int) { return tl::unexpected(api::ApiError{"Сессия истекла", 401}); }));
        EXPECT_EQ(r.error(), "Сессия истекла");
        // The fetch receives the stored device 5 and the stored mode.
        EXPECT_EQ(rec.fetches, (std::vector<std::pair<std::int64_t, std::string>>{{5, "full"}}));
        EXPECT_FALSE(core::current_token(*f.app));
        EXPECT_EQ(vpn_of(*f.app).err, "Сессия истекла");
    }
    {
        // 404: the device is forgotten and registered again; that registration's failure ends it.
        AppFixture f(api::new_api_client(), signed_in(5));
        Recorded rec;
        const auto r = core::connect_tunnel(
            *f.app, {}, steps(rec, [](int) { return tl::unexpected(api::ApiError{"Не найдено", 404}); }));
        ASSERT_FALSE(r);
        // The error is the one from the registration that follows, not the 404 text.
        EXPECT_NE(r.error(), "Не найдено");
        EXPECT_EQ(rec.fetches.size(), 1u);
        EXPECT_FALSE(f.app->cfg.with([](const core::Cfg& c) { return c.dev; }));
        EXPECT_EQ(vpn_of(*f.app).st, "off");
    }
    {
        // 402 raises the pay flag.
        AppFixture f(api::new_api_client(), signed_in(5));
        Recorded rec;
        const auto r = core::connect_tunnel(
            *f.app, {}, steps(rec, [](int) { return tl::unexpected(api::ApiError{"Пополните баланс", 402}); }));
        EXPECT_EQ(r.error(), "Пополните баланс");
        EXPECT_TRUE(f.app->pay.get());
    }
}

// A device id of 0, a negative one or none skips the fetch and goes straight to registration,
// which fails in this fixture.
TEST(ConnectTunnel, StoredIdBelowOneRegistersFirst) {
    for (const std::optional<std::int64_t>& dev : {std::optional<std::int64_t>(0), std::optional<std::int64_t>(-3),
                                                   std::optional<std::int64_t>()}) {
        AppFixture f(api::new_api_client(), signed_in(dev));
        Recorded rec;
        const auto r = core::connect_tunnel(*f.app, {}, steps(rec, [](int) { return std::string("x"); }));
        ASSERT_FALSE(r);  // registration needs the service
        EXPECT_TRUE(rec.fetches.empty());
    }
}

// since, rx, tx and hs are set first to show that a configuration rejected before bring-up leaves
// the counters untouched.
TEST(ConnectTunnel, RejectedConfigurationNeverStartsTheDaemon) {
    AppFixture f(api::new_api_client(), signed_in(7));
    f.app->vpn.with([](VpnState& v) {
        v.since = 100;
        v.rx = 1;
        v.tx = 2;
        v.hs = 3;
    });
    Recorded rec;
    const auto r = core::connect_tunnel(*f.app, {}, steps(rec, [](int) { return std::string("[Interface]\n"); }));
    EXPECT_EQ(r.error(), "в конфиге нет ключей или адреса");
    EXPECT_EQ(rec.bring_ups, 0);
    const VpnState v = vpn_of(*f.app);
    EXPECT_EQ(v.st, "off");
    EXPECT_EQ(v.err, "в конфиге нет ключей или адреса");
    EXPECT_EQ(v.since, 100u);
    EXPECT_EQ(v.rx, 1u);
    EXPECT_EQ(v.hs, 3u);
}

// The bring-up's text passes through unchanged both as connect's error and as the status's error.
TEST(ConnectTunnel, BringUpFailureIsTheConnectsText) {
    AppFixture f(api::new_api_client(), signed_in(7));
    Recorded rec;
    const auto r = core::connect_tunnel(
        *f.app, {}, steps(rec, [](int) { return simple_config("192.0.2.1:51820"); }, "адаптер не найден"));
    EXPECT_EQ(r.error(), "адаптер не найден");
    EXPECT_EQ(rec.bring_ups, 1);
    EXPECT_EQ(vpn_of(*f.app).err, "адаптер не найден");
}

TEST(ConnectTunnel, ExitWaitsForAConnectUnderWay) {
    AppFixture f(api::new_api_client(), signed_in(7));
    std::promise<void> entered, release;
    auto released = release.get_future().share();
    ConnectSteps s{[](const std::string&, std::int64_t, const std::string&, std::stop_token) -> api::ApiResult<std::string> {
                       return simple_config();
                   },
                   nullptr,
                   [&](tunnel::TunnelLaunch) -> tl::expected<tunnel::TunnelHandle, std::string> {
                       entered.set_value();
                       released.wait();
                       return tl::unexpected(std::string("late"));
                   }};
    // The bring-up signals `entered` and then blocks on `released`, so the exit thread starts only
    // once a connect is under way.
    std::thread connect([&] { (void)core::connect_tunnel(*f.app, {}, s); });
    entered.get_future().wait();
    std::atomic<bool> exited{false};
    std::thread exit([&] {
        core::disconnect_at_exit(*f.app);
        exited = true;
    });
    // 100 ms is a sample: passing shows the exit was held at least that long while the bring-up
    // was blocked.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(exited);
    release.set_value();
    connect.join();
    exit.join();
    EXPECT_EQ(vpn_of(*f.app).st, "off");
    // Once closing, no connect begins.
    Recorded rec;
    // After the exit, connect returns success as in the not-off case, yet sends no fetch.
    EXPECT_TRUE(core::connect_tunnel(*f.app, {}, steps(rec, [](int) { return simple_config(); })));
    EXPECT_TRUE(rec.fetches.empty());
}

// Waits for `stop`, at most 30 s; whether it came.
bool wait_for_stop(std::stop_token stop) {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    // The predicate is never true, so the wait ends only on a stop request or after 30 s; the
    // result tells which.
    cv.wait_for(lock, stop, std::chrono::seconds(30), [] { return false; });
    return stop.stop_requested();
}

TEST(ConnectTunnel, ExitStopsAConnectUnderWay) {
    // Each case stalls one step until it is stopped: the configuration request, then the bring-up.
    for (const bool in_fetch : {true, false}) {
        AppFixture f(api::new_api_client(), signed_in(7));
        std::promise<void> entered;
        std::atomic<bool> stopped{false};
        std::atomic<int> bring_ups{0};
        // entered is set before the wait, so the exit starts only once the step is blocked on its
        // stop token.
        const auto stall = [&](std::stop_token stop) {
            entered.set_value();
            stopped = wait_for_stop(stop);
        };
        ConnectSteps s{[&](const std::string&, std::int64_t, const std::string&,
                           std::stop_token stop) -> api::ApiResult<std::string> {
                           if (in_fetch) {
                               stall(stop);
                               return tl::unexpected(api::ApiError{"прервано", 0});
                           }
                           return simple_config();
                       },
                       nullptr,
                       [&](tunnel::TunnelLaunch l) -> tl::expected<tunnel::TunnelHandle, std::string> {
                           ++bring_ups;
                           stall(l.stop);
                           return tl::unexpected(std::string(tunnel::BRING_UP_ABORTED));
                       }};
        auto connect = std::async(std::launch::async, [&] { return core::connect_tunnel(*f.app, {}, s); });
        entered.get_future().wait();
        auto exit = std::async(std::launch::async, [&] { core::disconnect_at_exit(*f.app); });
        // 10 s is well under the 30 s stall limit, so a ready exit means the stop, not the limit,
        // ended the stall.
        ASSERT_EQ(exit.wait_for(std::chrono::seconds(10)), std::future_status::ready) << in_fetch;
        EXPECT_TRUE(stopped) << in_fetch;
        ASSERT_EQ(connect.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        EXPECT_FALSE(connect.get()) << in_fetch;
        // A stalled fetch ends the connect before any bring-up; a stalled bring-up was reached
        // once.
        EXPECT_EQ(bring_ups, in_fetch ? 0 : 1);
        EXPECT_EQ(vpn_of(*f.app).st, "off");
    }
}

// The program, signed out (so that `state` sends no service request), with the status "on" and
// a daemon that takes every counter request and never answers.
struct SilentDaemon {
    // Runs while `p` is built, after `d` exists: members are made in declaration order f, d, p,
    // reaper, and destroyed in reverse.
    static tunnel::os::Process started(FakeDaemonDir& d) {
        d.install("no_reply=get\n");
        return d.start();
    }
    // The body runs after every member, so the daemon is already up when the status becomes "on".
    SilentDaemon() {
        f.app->vpn.with([](VpnState& v) {
            v.st = "on";
            v.rx = 9;
            v.since = 5;
        });
    }
    AppFixture f{api::new_api_client()};
    FakeDaemonDir d;
    tunnel::os::Process p = started(d);
    Reaper reaper{p};
};

// Such a daemon holds neither the snapshot nor a disconnect: the disconnect cuts the exchange short.
TEST(PollTunnel, SilentDaemonHoldsNothing) {
    SilentDaemon silent;
    AppFixture& f = silent.f;
    FakeDaemonDir& d = silent.d;
    auto state = std::async(std::launch::async, [&] { return f.call("state"); });
    // The daemon's log holding the get request shows that the exchange is under way before the
    // disconnect is sent.
    ASSERT_TRUE(eventually([&] { return d.requests() == "get=1\n\n"; }, std::chrono::seconds(10)));
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(f.call("disconnect"));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
    // Answered well before the exchange's own time limit would have ended it.
    ASSERT_EQ(state.wait_for(tunnel::UAPI_REPLY_TIMEOUT - std::chrono::seconds(1)), std::future_status::ready);
    const auto snap = state.get();
    ASSERT_TRUE(snap);
    const auto vpn = shell::json::parse(snap->dump())["vpn"];
    EXPECT_EQ(vpn["st"], "off");
    // The vpn status reads off while rx keeps 9, the value set before the poll.
    EXPECT_EQ(vpn["rx"], 9);  // a failed poll leaves the counters
    EXPECT_EQ(vpn_of(*f.app).st, "off");
}

// The page's polling (a `state` every 2 s, none waiting for the last) against a daemon that
// takes every counter request and never answers, for a minute: no poll waits behind another,
// each snapshot is whole, and the disconnect at the end is not held up.
TEST(PollTunnel, ThePagesPollingAgainstASilentDaemon) {
    SilentDaemon silent;
    AppFixture& f = silent.f;
    using Clock = std::chrono::steady_clock;
    struct Poll {
        shell::Answer answer;
        Clock::duration took;
    };
    std::vector<std::future<Poll>> polls;
    const auto t0 = Clock::now();
    for (int i = 0; i < 30; ++i) {
        std::this_thread::sleep_until(t0 + i * std::chrono::seconds(2));
        // The futures from std::async wait in their destructors, and `polls` is destroyed before
        // `silent`, so no call outlives the fixture even if an assertion returns early.
        polls.push_back(std::async(std::launch::async, [&] {
            const auto start = Clock::now();
            shell::Answer a = f.call("state");
            return Poll{std::move(a), Clock::now() - start};
        }));
    }
    std::this_thread::sleep_until(t0 + std::chrono::seconds(60));
    const auto off_start = Clock::now();
    EXPECT_TRUE(f.call("disconnect"));
    EXPECT_LT(Clock::now() - off_start, std::chrono::seconds(1));

    // A snapshot must have exactly these keys in this order, even while the daemon does not
    // answer.
    const std::vector<std::string> keys{"auth", "device", "host",     "login",   "me",  "mode", "offline",
                                        "pay",  "platform", "root", "servers", "ver", "vpn"};
    int at_once = 0;
    for (auto& poll : polls) {
        ASSERT_EQ(poll.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        const Poll r = poll.get();
        // One exchange's limit, with a margin for a busy machine.
        EXPECT_LT(r.took, tunnel::UAPI_REPLY_TIMEOUT + std::chrono::milliseconds(1500));
        if (r.took < std::chrono::seconds(1)) ++at_once;
        ASSERT_TRUE(r.answer) << r.answer.error();
        const auto snap = shell::json::parse(r.answer->dump());
        std::vector<std::string> got;
        for (const auto& [k, v] : snap.items()) got.push_back(k);
        EXPECT_EQ(got, keys);
        EXPECT_EQ(snap["vpn"]["rx"], 9);
        EXPECT_EQ(snap["vpn"]["since"], 5);
    }
    // Those that found an exchange under way answered at once instead of starting another.
    EXPECT_GE(at_once, 10);
    EXPECT_EQ(vpn_of(*f.app).st, "off");
}

TEST(SetMode, OnlyFullIsFullAndTheFileIsWritten) {
    AppFixture f(api::new_api_client(), signed_in(7, "full"));
    // Only the exact word "full" gives full; case variants, empty and unknown words give split.
    // The file is removed before each call, so finding the mode in it shows it is rewritten every
    // time, even when unchanged.
    for (const auto& [arg, want] : std::vector<std::pair<std::string, std::string>>{
             {"full", "full"}, {"Full", "split"}, {"FULL", "split"}, {"split", "split"}, {"", "split"}, {"x", "split"}, {"full", "full"}}) {
        fs::remove(f.dir.path() / "state.json");
        const auto r = f.call("set_mode", {{"mode", arg}});
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(r->get(), nullptr);
        EXPECT_EQ(f.app->cfg.with([](const core::Cfg& c) { return c.mode; }), want) << arg;
        EXPECT_NE(read_file(f.dir.path() / "state.json").find("\"mode\": \"" + want + "\""), std::string::npos) << arg;
    }
    // A call without a mode argument fails, and no call here started a connect.
    EXPECT_FALSE(f.call("set_mode", shell::json::object()));
    EXPECT_EQ(vpn_of(*f.app).st, "off");
}

// While connecting, the new mode is saved but the state stays connecting: no reconnect is begun.
TEST(SetMode, WhileConnectingSavesAndDoesNotConnect) {
    AppFixture f(api::new_api_client(), signed_in(7));
    f.app->vpn.with([](VpnState& v) { v.st = "connecting"; });
    ASSERT_TRUE(f.call("set_mode", {{"mode", "full"}}));
    EXPECT_EQ(vpn_of(*f.app).st, "connecting");
    EXPECT_EQ(f.app->cfg.with([](const core::Cfg& c) { return c.mode; }), "full");
}

// Starting from connecting with an error: each disconnect clears the error and sets off, and since
// and rx survive both calls.
TEST(Disconnect, KeepsTheCountersAndIsHarmlessTwice) {
    AppFixture f(api::new_api_client(), signed_in(7));
    f.app->vpn.with([](VpnState& v) {
        v.st = "connecting";
        v.err = "x";
        v.since = 5;
        v.rx = 6;
    });
    for (int i = 0; i < 2; ++i) {
        const auto r = f.call("disconnect");
        ASSERT_TRUE(r);
        const VpnState v = vpn_of(*f.app);
        EXPECT_EQ(v.st, "off");
        EXPECT_FALSE(v.err);
        EXPECT_EQ(v.since, 5u);
        EXPECT_EQ(v.rx, 6u);
    }
}

TEST(PollTunnel, CountersFromTheDaemon) {
    AppFixture f(api::new_api_client(), signed_in(7));
    FakeDaemonDir d;
    // No daemon: the counters stay.
    f.app->vpn.with([&](VpnState& v) {
        v.st = "on";
        v.rx = 9;
    });
    core::poll_tunnel(*f.app);
    EXPECT_EQ(vpn_of(*f.app).rx, 9u);
    // rx_bytes appears twice and the later 13 is what is kept; "1e3" leaves tx at 0, and the
    // handshake time is read as given.
    d.install("get_reply=rx_bytes=+12|tx_bytes=1e3|last_handshake_time_sec=1700000000|rx_bytes=13\n");
    auto p = d.start();
    Reaper reaper{p};
    core::poll_tunnel(*f.app);
    EXPECT_EQ(vpn_of(*f.app).rx, 13u);
    EXPECT_EQ(vpn_of(*f.app).tx, 0u);
    EXPECT_EQ(vpn_of(*f.app).hs, 1700000000u);
    // No request while connecting.
    f.app->vpn.with([&](VpnState& v) {
        v.st = "connecting";
        v.rx = 1;
    });
    // While connecting no request is sent: rx stays 1 and the daemon's log still holds the one
    // earlier get.
    core::poll_tunnel(*f.app);
    EXPECT_EQ(vpn_of(*f.app).rx, 1u);
    EXPECT_EQ(d.requests(), "get=1\n\n");
}

}  // namespace
}  // namespace velmorant::testing
