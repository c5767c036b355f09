/*
 * Drives a HeadlessShell through one full run and checks that a Reply answers only once. Commands
 * can be invoked before run starts; they are queued until setup has run and Ready has been sent.
 * The "main thread" is whichever thread calls run, here the `loop` thread, not the test's own
 * thread. Command and event handlers run on that thread, including answers sent from worker tasks.
 */
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "shell/headless.hpp"

namespace velmorant::shell {
namespace {

TEST(HeadlessShell, SetupRunsFirstAndEverythingOnTheMainThread) {
    HeadlessShell shell;
    std::vector<std::string> seen;  // touched only on the main thread
    std::thread::id main_id;
    std::promise<std::string> answered;
    // Invoked before run exists, so the command must wait in a queue; the expected order in `seen`
    // shows it is handled only after "setup" and "ready".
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
    // dump() of a JSON string keeps its quotes, hence the escaped quotes in the expected text.
    EXPECT_EQ(answered.get_future().get(), "\"done\"");
    std::promise<std::string> missing;
    // The handler returns false for any command other than "early", and the shell answers that
    // with a not-found error.
    shell.invoke("nothing", json::object(), [&](Answer a) { missing.set_value(a ? "" : a.error()); });
    EXPECT_EQ(missing.get_future().get(), "Command nothing not found");
    // Called from the test thread; it produces "exit-requested" and then "exit" on the loop thread
    // before run returns.
    shell.exit();
    loop.join();
    shell.runtime().wait_idle();
    EXPECT_EQ(seen, (std::vector<std::string>{"setup", "ready", "cmd:early:7", "cmd:nothing:7", "exit-requested",
                                              "exit"}));
}

TEST(Reply, TakesOnlyTheFirstAnswer) {
    int calls = 0;
    Reply r([&](Answer) { ++calls; });
    // A copy shares the original's once-only state, so the copy's later answer is dropped.
    Reply copy = r;
    r(Value(json(1)));
    copy(tl::unexpected(std::string("late")));
    EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace velmorant::shell
