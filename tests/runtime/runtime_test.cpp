#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <thread>
#include <vector>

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

TEST(Runtime, TakeMovesTheResultOutWhereJoinCopiesIt) {
    Runtime rt;
    auto t = rt.spawn([](std::stop_token) { return std::make_shared<int>(7); });
    const auto copy = t.join();
    EXPECT_EQ(copy->use_count(), 2);  // the task still holds its own
    const auto taken = t.take();
    EXPECT_EQ(**taken, 7);
    EXPECT_EQ(taken->use_count(), 2);  // the copy and this one: none left in the task
    EXPECT_FALSE(t.take());
    EXPECT_FALSE(t.join());
    rt.wait_idle();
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

// Runs `round(i)` for i = 0 .. rounds-1 on each of four threads at once; returns how many of the
// rounds returned true.
template <class Round>
int rounds_held_on_four_threads(int rounds, Round round) {
    std::atomic<int> held{0};
    std::vector<std::thread> starters;
    for (int s = 0; s < 4; ++s)
        starters.emplace_back([&] {
            for (int i = 0; i < rounds; ++i)
                if (round(i)) ++held;
        });
    for (auto& t : starters) t.join();
    return held;
}

// Tasks that end at once, started from several threads at the same time as the page's commands
// are: every one runs, and its answer reaches the thread that waits for it.
TEST(Runtime, ShortTasksStartedFromSeveralThreadsAllAnswer) {
    Runtime rt;
    const int answered = rounds_held_on_four_threads(500, [&](int i) {
        auto p = std::make_shared<std::promise<int>>();
        auto f = p->get_future();
        rt.spawn([p, i](std::stop_token) { p->set_value(i); });
        return f.wait_for(30s) == std::future_status::ready && f.get() == i;
    });
    rt.wait_idle();
    EXPECT_EQ(answered, 4 * 500);
}

// Sleeping tasks aborted from another thread, one after another from several threads: the abort
// wakes each at once and each one ends (its wait hands the stop over to the aborting thread and
// back).
TEST(Runtime, SleepingTasksAbortedFromSeveralThreadsAllEnd) {
    Runtime rt;
    const int ended = rounds_held_on_four_threads(250, [&](int) {
        auto t = rt.spawn([](std::stop_token st) { return Clock::steady().sleep_for(1h, st); });
        std::this_thread::sleep_for(1ms);  // mostly asleep by now
        t.abort();
        return t.join() == std::optional<bool>(false);
    });
    rt.wait_idle();
    EXPECT_EQ(ended, 4 * 250);
}

}  // namespace
}  // namespace velmorant::runtime
