#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "runtime/runtime.hpp"

namespace velmorant::runtime {
namespace {

using namespace std::chrono_literals;

TEST(Runtime, AbortWakesASleepingTask) {
    Runtime rt;
    auto t = rt.spawn([](std::stop_token st) { return Clock::steady().sleep_for(1h, st); });
    std::this_thread::sleep_for(10ms);
    t.abort();
    EXPECT_EQ(t.join(), std::optional<bool>(false));
    rt.wait_idle();
}

TEST(Runtime, SleepRunsItsTimeWhenNotStopped) {
    const auto start = Clock::steady().now();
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
    rt.spawn([&](std::stop_token st) {
        Clock::steady().sleep_for(10ms, st);
        p.set_value(st.stop_requested() ? 0 : 1);
    });
    EXPECT_EQ(p.get_future().get(), 1);
    rt.wait_idle();
}

}  // namespace
}  // namespace velmorant::runtime
