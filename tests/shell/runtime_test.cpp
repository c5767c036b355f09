/*
 * Tests the Runtime's tasks and the clock's stoppable sleep, then repeats the HeadlessShell and
 * Reply checks. A spawned task gets a stop token; join returns its result in an optional, and
 * abort stops it. sleep_for returns true after its full time and false when the token stops it.
 * Each test calls wait_idle last, so no task outlives the locals it refers to.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "shell/headless.hpp"

namespace velmorant::shell {
namespace {

using namespace std::chrono_literals;

TEST(Runtime, AbortWakesASleepingTask) {
    Runtime rt;
    auto t = rt.spawn([](std::stop_token st) { return Clock::steady().sleep_for(1h, st); });
    std::this_thread::sleep_for(10ms);
    t.abort();
    // The aborted sleep returns false, and join wraps that result.
    EXPECT_EQ(t.join(), std::optional<bool>(false));
    rt.wait_idle();
}

TEST(Runtime, SleepRunsItsTimeWhenNotStopped) {
    const auto start = Clock::steady().now();
    // A default token is never stopped, so the full 20 ms pass.
    EXPECT_TRUE(Clock::steady().sleep_for(20ms, {}));
    EXPECT_GE(Clock::steady().now() - start, 20ms);
}

TEST(Runtime, JoinEndsWhenTheCallerIsStoppedAndAbortsTheTask) {
    Runtime rt;
    std::atomic<bool> child_stopped{false};
    auto parent = rt.spawn([&](std::stop_token st) {
        auto child = rt.spawn([&](std::stop_token cst) {
            Clock::steady().sleep_for(1h, cst);
            child_stopped = cst.stop_requested();
        });
        // A join with the caller's token gives an empty optional once that token stops, and aborts
        // the child, which then reports its own stop.
        return child.join(st).has_value();
    });
    std::this_thread::sleep_for(10ms);
    parent.abort();
    EXPECT_EQ(parent.join(), std::optional<bool>(false));
    rt.wait_idle();
    EXPECT_TRUE(child_stopped);
}

TEST(Runtime, DroppedHandleLeavesTheTaskRunning) {
    Runtime rt;
    std::promise<int> p;
    // The returned handle is discarded without aborting, so the task sleeps its full time and
    // reports 1.
    rt.spawn([&](std::stop_token st) {
        Clock::steady().sleep_for(10ms, st);
        p.set_value(st.stop_requested() ? 0 : 1);
    });
    EXPECT_EQ(p.get_future().get(), 1);
    rt.wait_idle();
}

TEST(HeadlessShell, SetupRunsFirstAndEverythingOnTheMainThread) {
    HeadlessShell shell;
    std::vector<std::string> seen;  // touched only on the main thread
    std::thread::id main_id;
    std::promise<std::string> answered;
    // Queued before run and handled only after setup and Ready.
    shell.invoke("early", json::object(), [&](Answer a) { answered.set_value(a ? a->dump() : a.error()); });
    std::thread loop([&] {
        main_id = std::this_thread::get_id();
        shell.run({
            [&](App& app) {
                seen.push_back("setup");
                app.manage(std::make_shared<int>(7));
            },
            [&](Invocation& inv) {
                EXPECT_EQ(std::this_thread::get_id(), main_id);
                seen.push_back("cmd:" + inv.cmd + ":" + std::to_string(*inv.app.try_state<int>()));
                if (inv.cmd != "early") return false;
                // Answered from a worker; delivered back on the main thread.
                inv.app.runtime().spawn([r = inv.reply](std::stop_token) { r(Value(json("done"))); });
                return true;
            },
            [&](App&, RunEvent e) {
                EXPECT_EQ(std::this_thread::get_id(), main_id);
                seen.push_back(e == RunEvent::Ready ? "ready" : e == RunEvent::Exit ? "exit" : "exit-requested");
            },
        });
    });
    EXPECT_EQ(answered.get_future().get(), "\"done\"");
    std::promise<std::string> missing;
    shell.invoke("nothing", json::object(), [&](Answer a) { missing.set_value(a ? "" : a.error()); });
    EXPECT_EQ(missing.get_future().get(), "Command nothing not found");
    // Requests the end from the test thread; both exit events follow on the loop thread.
    shell.exit();
    loop.join();
    shell.runtime().wait_idle();
    EXPECT_EQ(seen, (std::vector<std::string>{"setup", "ready", "cmd:early:7", "cmd:nothing:7", "exit-requested",
                                              "exit"}));
}

TEST(Reply, TakesOnlyTheFirstAnswer) {
    int calls = 0;
    Reply r([&](Answer) { ++calls; });
    // Both copies share one once-only state, so only the first call of either one reaches the
    // callback.
    Reply copy = r;
    r(Value(json(1)));
    copy(tl::unexpected(std::string("late")));
    EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace velmorant::shell
